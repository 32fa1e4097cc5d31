/*
 * Lists, loads and saves preset files in two folders below the documents folder, and moves their
 * values to and from the parameters through hooks. Loading has two stages: a file or dictionary is
 * read into a temporary preset while its parameter values are collected, and they reach the
 * parameters only if the component description matches. Saving goes the other way, from the
 * parameter tree to a dictionary and then to a file. setCurrentPreset() looks factory presets up
 * in the list that factoryPresets() builds, so that list must be filled first.
 */
#include "extension/audiounit/InstrumentPresets.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fmt/format.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Holds the values a patch reports while it is being read, so that nothing reaches the parameters
// before the description has been checked. It keeps a reference to the caller's vector, which must
// outlive the read.
class Collector final : public ZOVPresetDelegate {
public:
    explicit Collector(std::vector<std::pair<std::uint64_t, float>>& out) : out_(out) {}
    void onFoundParameter(std::int64_t, const std::string&, std::uint64_t address, float value) override {
        out_.emplace_back(address, value);
    }

private:
    std::vector<std::pair<std::uint64_t, float>>& out_;
};

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

InstrumentPresets::InstrumentPresets(au::AudioComponentDescription description, fnd::URL documents, Hooks hooks)
    : description_(description), documents_(std::move(documents)), hooks_(std::move(hooks)) {}

fnd::URL InstrumentPresets::factoryFolder() const { return documents_.appendingPathComponent("Presets/Factory", true); }
fnd::URL InstrumentPresets::userFolder() const { return documents_.appendingPathComponent("Presets/User", true); }

bool InstrumentPresets::ensureDirectoryExists(const fnd::URL& url) {
    auto& files = fnd::FileManager::defaultManager();
    if (files.fileExists(url.path())) return true;
    auto made = files.createDirectory(url, true);
    if (made) return true;
    debugprint(fmt::format("ZOVQuintara_AudioUnit::ensureDirectoryExists() : ERROR: Creating required directory '{}' "
                           "failed: {}",
                           fnd::printable(url.path()), made.error().description));
    return false;
}

bool InstrumentPresets::ensurePresetFolder(const fnd::URL& folder) const {
    // No documents folder at all: the real cause, not a folder at the root that cannot be made.
    if (documents_.isEmpty()) {
        const std::string why = fnd::Bundle::documentsProblem();
        debugprint(fmt::format("ZOVQuintara_AudioUnit::ensureDirectoryExists() : ERROR: The presets have no folder: {}",
                               why.empty() ? std::string("no documents folder was given") : why));
        return false;
    }
    return ensureDirectoryExists(folder);
}

// Keeps a name inside the folder it is appended to: a slash or ".." could lead out of it, and a
// zero byte would cut the path short in calls that take C strings.
bool InstrumentPresets::isPlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name.find('\0') == std::string::npos;
}

// True means refused, so callers leave at once; the refusal is already logged under the name of
// the operation.
bool InstrumentPresets::refuseName(const std::string& operation, const std::string& name) const {
    if (isPlainFileName(name)) return false;
    debugprint(fmt::format("ZOVQuintara_AudioUnit::{}() : ERROR: The preset name '{}' is not a file name.", operation,
                           fnd::printable(name)));
    return true;
}

// Leaves the loaded flag untouched, since there is no file to fail on; setFullState() judges the
// result by the description alone.
InstrumentPresets::Read InstrumentPresets::readDocument(const fnd::PlistDictionary& document) const {
    Read read{std::make_unique<ZOVPreset>(), {}};
    Collector collector(read.values);
    read.preset->patch->fromDictionary(document, &collector);
    return read;
}

InstrumentPresets::Read InstrumentPresets::readFile(const fnd::URL& url) const {
    Read read{std::make_unique<ZOVPreset>(), {}};
    Collector collector(read.values);
    read.loaded = read.preset->patch->loadFromFile(url, &collector);
    return read;
}

// Callers check matches() first, as nothing here does. Values go out in the order they were read,
// so for an address that occurs twice the later value is set last.
void InstrumentPresets::apply(Read& read) {
    for (const auto& [address, value] : read.values) {
        // Addresses beyond the signed index range reach no parameter.
        if (address > static_cast<std::uint64_t>(INT64_MAX)) continue;
        if (hooks_.setParameter) hooks_.setParameter(static_cast<std::int64_t>(address), value);
    }
    // The snapshot is taken from the preset just read, not from the parameters, so it also keeps
    // what the patch holds for addresses skipped above.
    fullState_ = read.preset->patch->toDictionary();
}

// Parameters and fullState_ change only when the answer is yes. The other two answers are kept
// apart so that callers can report a mismatch in their own words.
InstrumentPresets::Applied InstrumentPresets::applyFile(const fnd::URL& url) {
    Read read = readFile(url);
    if (!read.loaded) return Applied::unreadable;
    if (!read.preset->matches(description_)) return Applied::mismatch;
    apply(read);
    return Applied::yes;
}

// Builds the state anew from the parameter tree on each call and replaces fullState_ with it, so
// the save paths that call this refresh the snapshot too.
fnd::PlistDictionary InstrumentPresets::fullState() {
    ZOVPreset preset;
    preset.set(description_, 1, "ZOV Quintara Vozer Preset");
    // The local keeps the tree owned while makeFrom() works on the raw pointer.
    auto tree = hooks_.parameterTree ? hooks_.parameterTree() : nullptr;
    preset.makeFrom(tree.get());
    fullState_ = preset.patch->toDictionary();
    return *fullState_;
}

void InstrumentPresets::setFullState(const std::optional<fnd::PlistDictionary>& document) {
    if (document) {
        Read read = readDocument(*document);
        if (read.preset->matches(description_)) {
            apply(read);
            return;
        }
    }
    debugprint("ZOVQuintara_AudioUnit::fullState() : ERROR: The component description of the patch does not match.");
    // Reached for an absent document as well as for a mismatch: no value has been applied, and the
    // hook is told to update the parameters instead.
    if (hooks_.updateParameters) hooks_.updateParameters();
}

// Rebuilds presets_ and presetFiles_ together; index i must mean the same preset in both, as
// setCurrentPreset() takes the name from one and the file from the other. Without the folder the
// previous list is returned unchanged, while a failed directory listing returns an empty one.
std::vector<au::AUAudioUnitPreset> InstrumentPresets::factoryPresets() {
    const fnd::URL folder = factoryFolder();
    if (!ensurePresetFolder(folder)) {
        debugprint(hooks_.logPrefix() + "::factoryPresets : ERROR: Could not create required preset folders.");
        return presets_;
    }
    presets_.clear();
    presetFiles_.clear();
    auto entries = fnd::FileManager::defaultManager().contentsOfDirectory(folder);
    if (!entries) {
        debugprint(hooks_.logPrefix() + "::factoryPresets : ERROR: Creating factory presets failed: " +
                   entries.error().description);
        return presets_;
    }
    // Numbered by position among the presets; each remembers its real file name.
    for (const auto& entry : *entries) {
        bool isDirectory = false;
        if (!fnd::FileManager::defaultManager().fileExists(entry.path(), &isDirectory) || isDirectory) continue;
        if (upper(entry.pathExtension()) != "AUPRESET") continue;
        // The number is the size before the push, so numbering starts at 0 and skipped entries
        // leave no gaps. The extension is compared without regard to case, so the real file name
        // cannot be rebuilt from the preset's name and is stored beside it.
        presets_.push_back({entry.deletingPathExtension().lastPathComponent(),
                            static_cast<au::NSInteger>(presets_.size())});
        presetFiles_.push_back(entry.lastPathComponent());
    }
    return presets_;
}

// Passing no preset only clears the selection and leaves the parameters alone. On the paths that
// log an error and return, the earlier selection stays.
void InstrumentPresets::setCurrentPreset(const std::optional<au::AUAudioUnitPreset>& preset) {
    if (!preset) {
        currentPreset_.reset();
        return;
    }
    // Negative numbers mark user presets, which are found by name in the user folder rather than
    // in the factory list.
    if (preset->number < 0) {
        auto state = presetState(*preset);
        if (!state) {
            debugprint("ZOVQuintara_AudioUnit::currentPreset() : ERROR: Unable to restore set for preset " + fnd::printable(preset->name) +
                       ".aupreset");
            return;
        }
        setFullState(*state);
        currentPreset_ = preset;
        return;
    }
    // The listed preset with that number; its name must agree, else the preset of that name.
    std::optional<std::size_t> index;
    // Numbers follow the directory listing and can shift when files come or go, so the name
    // decides. With 0 "Bass" and 1 "Lead", a request for 1 "Bass" fails here and the search below
    // finds index 0. If two entries share a name, the search takes the first.
    if (static_cast<std::size_t>(preset->number) < presets_.size() && presets_[preset->number].name == preset->name)
        index = static_cast<std::size_t>(preset->number);
    for (std::size_t i = 0; !index && i < presets_.size(); ++i)
        if (presets_[i].name == preset->name) index = i;
    if (!index) {
        debugprint(fmt::format("ZOVQuintara_AudioUnit::currentPreset() : ERROR: The preset number {} is invalid.",
                               preset->number));
        return;
    }
    const fnd::URL folder = factoryFolder();
    if (!ensurePresetFolder(folder)) {
        debugprint(hooks_.logPrefix() + "::factoryPresets : Could not create required preset folders.");
        return;
    }
    // The stored file name is used, not the preset's name plus ".aupreset", because the extension
    // on disk may be in another case.
    const fnd::URL file = folder.appendingPathComponent(presetFiles_[*index]);
    if (!fnd::FileManager::defaultManager().fileExists(file.path())) {
        debugprint("ZOVQuintara_AudioUnit::currentPreset() : ERROR: The preset file '" + fnd::printable(preset->name) +
                   ".aupreset' does not exist.");
        return;
    }
    const Applied applied = applyFile(file);
    if (applied == Applied::yes) {
        currentPreset_ = preset;
    } else if (applied == Applied::mismatch) {
        debugprint("ZOVQuintara_AudioUnit::currentPreset() : ERROR: The component description of the patch does not match.");
    }
}

// Reads a user preset without touching parameters, fullState_ or the selection. A refused name, a
// folder that cannot be made and a missing file all give the invalid-path error; a description
// that does not match gives the invalid-file error.
fnd::Result<fnd::PlistDictionary> InstrumentPresets::presetState(const au::AUAudioUnitPreset& preset) {
    debugprint(hooks_.logPrefix() + "::presetState.");
    const fnd::Error invalidPath{au::kAudioUnitErr_InvalidFilePath, au::NSOSStatusErrorDomain};
    // The extension is added before the test, so the name checked is the one opened below.
    if (refuseName("presetState", preset.name + ".aupreset")) return invalidPath;
    const fnd::URL folder = userFolder();
    if (!ensurePresetFolder(folder)) {
        debugprint(hooks_.logPrefix() + "::presetState : ERROR: Could not create required preset folders.");
        return invalidPath;
    }
    const fnd::URL file = folder.appendingPathComponent(preset.name + ".aupreset");
    if (!fnd::FileManager::defaultManager().fileExists(file.path())) {
        debugprint("ZOVQuintara_AudioUnit::presetState() : ERROR: The preset file '" + fnd::printable(preset.name) +
                   ".aupreset' does not exist.");
        return invalidPath;
    }
    ZOVPreset read;
    read.patch->loadFromFile(file);  // no receiver: a query applies nothing
    if (!read.matches(description_)) {
        debugprint("ZOVQuintara_AudioUnit::presetState() : ERROR: The component description of the patch does not match.");
        return fnd::Error{au::kAudioUnitErr_InvalidFile, au::NSOSStatusErrorDomain};
    }
    return read.patch->toDictionary();
}

fnd::Result<void> InstrumentPresets::saveUserPreset(const std::string& filename) {
    if (refuseName("saveUserPreset", filename)) return fnd::Error{EINVAL, "the name is not a file name"};
    // Said before anything is tried: the file system's own answer names no limit.
    if (filename.size() > NAME_MAX) {
        const std::string why = fmt::format("the name is longer than the file system takes: {} bytes with its "
                                            "extension, at most {}",
                                            filename.size(), NAME_MAX);
        debugprint(fmt::format("ZOVQuintara_AudioUnit::saveUserPreset() : ERROR: Could not save the preset: {}.", why));
        return fnd::Error{ENAMETOOLONG, why};
    }
    const fnd::URL folder = userFolder();
    if (!ensurePresetFolder(folder)) return fnd::Error{ENOENT, "the folder of the user presets cannot be made"};
    ZOVPreset preset;
    // No collector is passed, so copying the current state into this preset sends nothing back to
    // the parameters.
    preset.patch->fromDictionary(fullState());
    return preset.patch->saveToFile(folder.appendingPathComponent(filename));
}

void InstrumentPresets::writeDefaultPresetIfNeeded() {
    if (fnd::FileManager::defaultManager().fileExists(userFolder().appendingPathComponent("default.aupreset").path()))
        return;
    const fnd::URL folder = factoryFolder();
    if (!ensurePresetFolder(folder)) return;
    ZOVPreset preset;
    preset.patch->fromDictionary(fullState());
    preset.patch->saveToFile(folder.appendingPathComponent("default.aupreset"));
}

void InstrumentPresets::loadPresetFile(const fnd::URL& url) {
    // The paths are compared as plain text, so another spelling of the same path is loaded again.
    // Without the hook or a current path, the file is loaded.
    auto current = hooks_.sampler1PresetPath ? hooks_.sampler1PresetPath() : std::nullopt;
    if (current && *current == url.path()) {
        safeprint("ZOVQuintara_AudioUnit::loadPresetFile() : " + (hooks_.internalName ? hooks_.internalName() : std::string()) +
                  " : Skipping preset loading due to the fact, that is the same as the loaded file.");
        return;
    }
    if (applyFile(url) == Applied::mismatch)
        debugprint("ZOVQuintara_AudioUnit::loadPresetFile() : ERROR: The component description of the loaded preset does "
                   "not match.");
}

// Takes a file name with its extension, unlike setCurrentPreset(), and leaves currentPreset_ as it
// was.
void InstrumentPresets::loadFactoryPreset(const std::string& filename) {
    if (refuseName("loadFactoryPreset", filename)) return;
    const fnd::URL folder = factoryFolder();
    if (!ensurePresetFolder(folder)) return;
    if (applyFile(folder.appendingPathComponent(filename)) == Applied::mismatch)
        debugprint("ZOVQuintara_AudioUnit::loadFactoryPreset() : ERROR: The component description of the loaded preset "
                   "does not match.");
}

// True only when the values were applied. A missing file returns false without a message, whereas
// a mismatch is logged first.
bool InstrumentPresets::loadUserPreset(const std::string& filename) {
    if (refuseName("loadUserPreset", filename)) return false;
    const fnd::URL folder = userFolder();
    if (!ensurePresetFolder(folder)) return false;
    const fnd::URL file = folder.appendingPathComponent(filename);
    if (!fnd::FileManager::defaultManager().fileExists(file.path())) return false;
    const Applied applied = applyFile(file);
    if (applied == Applied::yes) return true;
    if (applied == Applied::mismatch)
        debugprint("ZOVQuintara_AudioUnit::loadUserPreset() : ERROR: The component description of the loaded preset does not "
               "match.");
    return false;
}

}  // namespace zq
