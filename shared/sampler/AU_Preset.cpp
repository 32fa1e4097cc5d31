/*
 * Holds the root of the preset tree: it loads the tree from a file or dictionary, repairs sample
 * numbers and paths, and writes it back. Both load paths first set everything to defaults, then
 * parse, then link, because parsing replaces whole nodes that have no parent until link() runs. A
 * weak slot remembers the last preset made by create() or reset on, without keeping it alive. The
 * sample pool in file_references is tied to zones and bank entries only by number, so renumbering
 * has to touch all of them, while path changes touch the pool alone.
 */
#include "shared/sampler/AU_Preset.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/foundation/FileManager.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// A function-local static, so the slot exists from its first use, whichever caller comes first. It
// is weak: the preset goes away with its last owner.
std::weak_ptr<AU_Preset>& lastPresetSlot() {
    static std::weak_ptr<AU_Preset> slot;
    return slot;
}

// The reported property-list format in the read-failure line (reading starts from XML).
constexpr const char* kExpectedFormat = "xml";

// Splits at slashes and drops empty parts, so "/a//kick.wav" gives "a" and "kick.wav", and an
// empty path gives no parts.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Joins the last `count` parts: with "a", "x", "kick.wav" and a count of 2 the result is
// "x/kick.wav". The count must not exceed the number of parts, or the unsigned start index wraps
// around.
std::string joinLast(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = components.size() - count; i < components.size(); ++i) {
        if (!out.empty()) out += '/';
        out += components[i];
    }
    return out;
}

}  // namespace

std::shared_ptr<AU_Preset> lastAUPreset() { return lastPresetSlot().lock(); }

// Does for the remembered preset what link() does for its own object, for use after nodes were
// exchanged from outside. Nothing happens when no such preset is alive.
void relinkLastAUPreset() {
    if (auto preset = lastAUPreset()) {
        preset->_parent.reset();
        preset->_indent = 0;
        preset->setParents(0);
    }
}

std::shared_ptr<AU_Preset> AU_Preset::create() {
    auto preset = std::make_shared<AU_Preset>();
    lastPresetSlot() = preset;
    preset->link();
    return preset;
}

// The defaults here are repeated in setDefaultValues(), and the two have to be changed together,
// or a reset preset would differ from a new one.
AU_Preset::AU_Preset()
    : Instrument(std::make_shared<AU_Instrument>()),
      file_references(std::make_shared<AU_FileReference>()),
      data(std::make_shared<AU_Data>()),
      name(makeField<AU_String>("name", "New Preset")),
      type(makeField<AU_Integer>("type", 1635085685)),
      subtype(makeField<AU_Integer>("subtype", 1935764848)),
      manufacturer(makeField<AU_Integer>("manufacturer", 1634758764)),
      AU_version(makeField<AU_Real>("AU version", 1.0f)),
      version(makeField<AU_Integer>("version", 0)),
      voice_count(makeField<AU_Integer>("voice count", 64)),
      output(makeField<AU_Integer>("output", 0)),
      coarse_tune(makeField<AU_Integer>("coarse tune", 0)),
      fine_tune(makeField<AU_Real>("fine tune", 0.0f)),
      pan(makeField<AU_Real>("pan", 0.0f)),
      gain(makeField<AU_Real>("gain", 0.0f)) {
    _type = "Preset";
}

std::vector<std::shared_ptr<AU_Base>> AU_Preset::children() const {
    return {Instrument, file_references, data,    name,   type,        subtype,   manufacturer, AU_version,
            version,    voice_count,     output,  coarse_tune, fine_tune, pan, gain};
}

// Makes this object the top of the tree and passes the links down from there. It has to run again
// whenever a node below was replaced.
void AU_Preset::link() {
    _parent.reset();
    _indent = 0;
    setParents(0);
}

// The instrument and sample pool become new objects, while the other fields keep theirs and only
// change value. A pointer to `gain` therefore stays current, but one to the old instrument does
// not. The description, unknown keys and currentURL are left alone.
void AU_Preset::setDefaultValues() {
    Instrument = std::make_shared<AU_Instrument>();
    file_references = std::make_shared<AU_FileReference>();
    data->value.clear();
    name->value = "New Preset";
    // These codes are four ASCII characters packed with the first in the highest byte: 1635085685
    // is 0x61756D75, or 61 'a', 75 'u', 6D 'm', 75 'u'.
    type->value = 1635085685;          // "aumu"
    subtype->value = 1935764848;       // "samp"
    manufacturer->value = 1634758764;  // "appl"
    AU_version->value = 1.0f;
    version->value = 0;
    voice_count->value = 64;
    output->value = 0;
    coarse_tune->value = 0;
    fine_tune->value = 0.0f;
    pan->value = 0.0f;
    gain->value = 0.0f;
}

void AU_Preset::reset() {
    // weak_from_this() is empty for a preset that no shared_ptr owns; the slot then keeps what it
    // had. The cast is needed because the pointer comes back as the base type.
    if (auto self = weak_from_this().lock()) lastPresetSlot() = std::static_pointer_cast<AU_Preset>(self);
    _parent.reset();
    _indent = 0;
    setDefaultValues();
    // Comes after setDefaultValues(), whose new instrument and sample pool have no parent yet.
    setParents(0);
}

void AU_Preset::clearForReading() {
    setDefaultValues();
    _description.clear();
    _unknownKeys.clear();
}

// Has to stay in step with the keys that the two parse methods read and toDictionary() writes; a
// new field needs an entry here as well as in children().
bool AU_Preset::knowsKey(const std::string& key) const {
    static const char* const kKeys[] = {"Instrument", "file-references", "data",   "name",        "type",
                                        "subtype",    "manufacturer",    "AU version", "version", "voice count",
                                        "output",     "coarse tune",     "fine tune",  "pan",     "gain",
                                        "description"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

// Each node starts anew, so keys missing from the dictionary take their defaults. The pool is read
// through parseReferences(), not through parse() like the instrument.
void AU_Preset::parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) {
    if (key == "Instrument") {
        Instrument = std::make_shared<AU_Instrument>();
        Instrument->parse(dictionary);
    } else if (key == "file-references") {
        file_references = std::make_shared<AU_FileReference>();
        file_references->parseReferences(dictionary);
    }
}

void AU_Preset::parseValue(const std::string& key, const fnd::PlistValue& value) {
    if (key == "data") {
        // A value of another kind is ignored, which leaves the data as it was, empty after
        // clearForReading().
        if (const auto* bytes = value.data()) data = std::make_shared<AU_Data>(*bytes);
    } else if (key == "name") {
        name->read(value);
    } else if (key == "description") {
        readDescription(*this, value);
    } else {
        // Covers the integer and real fields by name. The name and data have branches above
        // because neither cast would match them.
        for (const auto& child : children()) {
            if (child->_name != key) continue;
            if (auto* i = dynamic_cast<AU_Integer*>(child.get())) i->read(value);
            else if (auto* r = dynamic_cast<AU_Real*>(child.get())) r->read(value);
            return;
        }
    }
}

bool AU_Preset::loadFromFile(const fnd::URL& url) {
    // The stored dictionary is emptied even if loading fails further down; the nodes and
    // currentURL keep their contents in that case.
    _dictionary.clear();
    const auto& files = fnd::FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExists(url, &isDirectory)) {
        safeprint("AUPresetFile::loadFromFile() : ERROR: The path " + url.path() + " does not exist.");
        return false;
    }
    // A folder passes the existence test, so it is turned into an error here and takes the same
    // exit as an unreadable file.
    auto bytes = isDirectory ? fnd::Result<fnd::PlistData>(fnd::Error{EISDIR, "is a folder"}) : files.contents(url);
    if (!bytes) {
        safeprint("AUPresetFile::loadFromFile() : ERROR: The file is not readable.");
        return false;
    }
    auto value = fnd::PropertyList::read(*bytes);
    std::string failure;
    if (!value) {
        failure = value.error().description;
    } else if (!value->isDictionary()) {
        failure = "the top level of the property list is not a dictionary";
    }
    if (!failure.empty()) {
        safeprint("AUPresetFile::loadFromFile() ERROR: Could not read the file: " + failure + ", Format: " + kExpectedFormat);
        return false;
    }
    // The old contents are given up only now, after the last check that can fail.
    clearForReading();
    _dictionary = *value->dictionary();
    parse(_dictionary);
    link();
    // Set on success only. replaceSampleFor() takes this file's folder as the sample folder when
    // it is given none.
    currentURL = url;
    return true;
}

void AU_Preset::loadFromDictionary(const std::optional<fnd::PlistDictionary>& dictionary) {
    if (dictionary) {
        _dictionary.clear();
        clearForReading();
        parse(*dictionary);
        link();
    }
    // Cleared in both cases, because the preset is no longer tied to the file it was loaded from.
    currentURL.reset();
}

void AU_Preset::correctSamplePool() {
    auto& samples = file_references->Samples;
    // Old number -> new number, decided for the whole pool before anything changes, so no zone is
    // renumbered twice. A number shared by several samples keeps pointing at the first of them.
    std::map<std::int64_t, std::int64_t> renumbered;
    std::int64_t counter = kFirstSampleUID;
    for (const auto& sample : samples->values) {
        if (sample->uidstring != "Sample:") continue;  // "Bank:" entries are numbered apart
        // emplace() keeps the first entry for a number. With pool numbers 5 and 268435456 the map
        // holds 5 to 268435456 and 268435456 to 268435457; a zone on 5 is looked up once and stops
        // at 268435456.
        renumbered.emplace(sample->uid->value, counter);
        sample->uid->value = counter++;
    }
    // After three samples the counter stands at 268435459, so startingUID becomes at least
    // 268435458, the last number given out. It is never lowered.
    samples->startingUID = std::max(samples->startingUID, counter - 1);

    for (const auto& layer : Instrument->Layers->values) {
        for (const auto& zone : layer->Zones->values) {
            auto it = renumbered.find(zone->waveform->value);
            // Numbers that belong to no renumbered sample, such as those of "Bank:" entries, stay
            // as they are.
            if (it == renumbered.end() || it->second == it->first) continue;
            zone->waveform->value = it->second;
            safeprint("AUPresetFile::rewriteZoneSampleWithNumber() : WARNING: The zone with sample number " +
                      std::to_string(it->first) + " was renumbered with " + std::to_string(it->second) + ".");
        }
    }
    for (const auto& bank : Instrument->Banks->values) {
        for (const auto& entry : bank->values) {
            auto it = renumbered.find(entry->value);
            if (it != renumbered.end()) entry->value = it->second;
        }
    }
}

// Stops at the first missing file. An empty pool counts as complete.
bool AU_Preset::checkFileReferences() const {
    const auto& files = fnd::FileManager::defaultManager();
    for (const auto& sample : file_references->Samples->values)
        if (!files.fileExists(sample->path->value)) return false;
    return true;
}

// Returns one suffix per sample, in pool order. Each starts with the bare file name and grows by
// one parent folder while another path ends the same way: "/a/x/kick.wav" and "/a/y/kick.wav"
// clash at "kick.wav" and settle on "x/kick.wav" and "y/kick.wav".
std::vector<std::string> AU_Preset::keptPathSuffixes() const {
    const auto& samples = file_references->Samples->values;
    std::vector<std::vector<std::string>> components;
    components.reserve(samples.size());
    for (const auto& s : samples) components.push_back(pathComponents(s->path->value));

    std::vector<std::string> out;
    out.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& mine = components[i];
        // Starts at 0 for an empty path, whose suffix is then empty. The loop ends at the full
        // length, where the whole path is kept without its leading slash.
        std::size_t count = std::min<std::size_t>(1, mine.size());
        for (; count < mine.size(); ++count) {
            const std::string suffix = joinLast(mine, count);
            bool clash = false;
            for (std::size_t j = 0; j < samples.size() && !clash; ++j) {
                // Samples with the same path are the same file and may share a suffix. A path with
                // fewer parts than `count` cannot end in it.
                if (samples[j]->path->value == samples[i]->path->value || components[j].size() < count) continue;
                clash = joinLast(components[j], count) == suffix;
            }
            if (!clash) break;
        }
        out.push_back(joinLast(mine, count));
    }
    return out;
}

// Only the stored paths change; no file is copied or moved. A missing folder or target is logged
// and the path is rewritten all the same.
void AU_Preset::rewritePaths(const fnd::URL& url) {
    const auto& files = fnd::FileManager::defaultManager();
    if (!files.fileExists(url)) debugprint("AUPresetFile::rewritePaths() : WARNING: The url path does not exist!");
    // Worked out for the whole pool before the first path changes, since the suffixes depend on
    // comparing all the old paths.
    const auto suffixes = keptPathSuffixes();
    const auto& samples = file_references->Samples->values;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const fnd::URL target = url.appendingPathComponent(suffixes[i]);
        if (!files.fileExists(target)) safeprint("AUPresetFile::rewritePaths() : WARNING: The new file path does not exist!");
        safeprint("AUPresetFile::rewritePaths() : The new file path for the sample is " + target.path());
        samples[i]->path->value = target.path();
    }
}

void AU_Preset::rewritePaths(const std::string& prefix) {
    const auto suffixes = keptPathSuffixes();
    const auto& samples = file_references->Samples->values;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The prefix has to bring its own slash: "Sounds/" gives "Sounds/kick.wav", while "Sounds"
        // gives "Soundskick.wav".
        samples[i]->path->value = prefix + suffixes[i];
        safeprint("AUPresetFile::rewritePaths() : The new file path for the sample is " + samples[i]->path->value);
    }
}

// Unlike a layer, the preset writes its values even when they equal the defaults. The description
// and unknown keys are added last, straight into _dictionary, so it must be assigned before them.
fnd::PlistDictionary AU_Preset::toDictionary() {
    fnd::PlistDictionary d;
    d["Instrument"] = Instrument->toDictionary();
    d["file-references"] = file_references->toDictionary();
    d["data"] = data->value;
    d["AU version"] = AU_version->value;
    d["name"] = name->value;
    d["type"] = type->value;
    d["subtype"] = subtype->value;
    d["manufacturer"] = manufacturer->value;
    d["version"] = version->value;
    d["voice count"] = voice_count->value;
    d["output"] = output->value;
    d["coarse tune"] = coarse_tune->value;
    d["fine tune"] = fine_tune->value;
    d["pan"] = pan->value;
    d["gain"] = gain->value;
    _dictionary = std::move(d);
    writeDescription(*this);
    writeUnknownKeys();
    return _dictionary;
}

void AU_Preset::dictionaryToXML(const fnd::PlistDictionary& dictionary, const fnd::URL& url) {
    // Serialized completely before the file is touched, so a failure here leaves an existing file
    // as it was.
    const auto bytes = fnd::PropertyList::writeXML(fnd::PlistValue(dictionary));
    if (!bytes) {
        safeprint("AUPresetFile::dictionaryToXML() : FEHLER: Data could not be serialized: " + bytes.error().description);
        return;
    }
    auto written = fnd::writeFileAtomically(*bytes, url.path());
    if (!written)
        safeprint("AUPresetFile::dictionaryToXML() : ERROR: Data could not be written to file. (" +
                  written.error().description + ")");
}

}  // namespace zq
