/*
 * Hosts one AVAudioUnitSampler on an engine and keeps a typed model of its state in `preset`. A
 * loader checks its source, hands it to the sampler and then fills the model from the state the
 * sampler reports, so the model follows the sampler and not the source file. Loaders that take a
 * destination also write that state there as XML. EXS instruments are first turned into a sampler
 * preset by EXSInstrument. Until `create()` has made the sampler, the loaders refuse and notes are
 * dropped. Loader failures are reported as log lines.
 */
#include "shared/sampler/AudioUnitSampler.h"

// GCC 12 reports false "maybe uninitialized" warnings inside std::variant copies of property-list trees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "shared/midi/Globals.h"
#include "shared/sampler/EXSInstrument.h"

namespace zq {

namespace {

namespace fs = std::filesystem;

// One override for the whole process, shared by all sampler objects and built on first use. While
// the optional is empty, the main bundle's folder applies.
std::optional<std::string>& resourceFolderOverride() {
    static std::optional<std::string> folder;
    return folder;
}

// The override is looked up at each call, so a folder set between two loads applies to the second
// one.
std::string resourceFolder() {
    if (resourceFolderOverride()) return *resourceFolderOverride();
    return fnd::Bundle::main().resourcePath();
}

bool exists(const std::string& path) {
    // The error_code overload keeps a failed lookup, such as one in a folder without access
    // rights, from throwing; it then reads as not there.
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

// Gives the extension without its dot and in capitals, so kinds can be compared in one spelling:
// "Piano.exs" and "Piano.Exs" both give "EXS". A name without an extension gives an empty string,
// which matches no known kind.
std::string upperExtension(const fnd::URL& url) {
    std::string ext = fs::path(url.path()).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return ext;
}

// The state as one line of property-list text.
std::string describe(const std::optional<fnd::PlistDictionary>& state) {
    // A missing state is written as an empty dictionary, and a failed conversion gives its error
    // text, so the caller has something to log in either case.
    const auto xml = fnd::PropertyList::writeXML(fnd::PlistValue(state.value_or(fnd::PlistDictionary{})));
    if (!xml) return xml.error().description;
    std::string text(xml->begin(), xml->end());
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

}  // namespace

// The model exists from construction on, which is why the refill code uses `preset` without a null
// check, even before `create()`.
AudioUnitSampler::AudioUnitSampler(std::shared_ptr<av::AVAudioEngine> engine)
    : AudioUnitBase(std::move(engine)), preset(AU_Preset::create()) {}

void AudioUnitSampler::setResourceFolder(std::optional<std::string> folder) { resourceFolderOverride() = std::move(folder); }

void AudioUnitSampler::create(const std::string& name) {
    if (!engine) {
        debugprint("AudioUnitSampler::ERROR: Engine is nil.");
        return;
    }
    contextName = name;
    sampler = std::make_shared<av::AVAudioUnitSampler>();
    // Both pointers hold the same node: the methods here play and load through the typed one,
    // while `destroy()` uses the other to take the node off the engine.
    avAudioUnit = sampler;
    sampler->AUAudioUnit()->setContextName(name);
    if (isMIDIGenerator()) {
        debugprint("AudioUnitSampler::create(): The audio unit reports MIDI output names. Assigning a handling block.");
        installMIDIOutputHandler();
    }
    engine->attach(sampler);
    // The delegate is called once the node is attached but before `makeParameters()` has run, so
    // it cannot count on the parameters yet.
    if (delegate) delegate->onFoundComponent(this);
    nodeDiagnostics();
    makeParameters();
}

void AudioUnitSampler::destroy() {
    if (!engine) {
        debugprint("AudioUnitSampler::ERROR: Engine is nil.");
        return;
    }
    // After a first call `avAudioUnit` is empty, so a second call leaves the engine alone and just
    // resets an already empty pointer.
    if (avAudioUnit) {
        engine->disconnectNodeInput(avAudioUnit);
        engine->disconnectNodeOutput(avAudioUnit);
        engine->detach(avAudioUnit);
        avAudioUnit.reset();
    }
    sampler.reset();
}

// Without a sampler the value is dropped and not kept for one created later; pan and tuning behave
// the same way.
void AudioUnitSampler::setGain(float value) {
    if (sampler) sampler->setMasterGain(value);
}

void AudioUnitSampler::setPan(float value) {
    if (sampler) sampler->setStereoPan(value);
}

void AudioUnitSampler::setTuning(float value) {
    if (sampler) sampler->setGlobalTuning(value);
}

// Passes the bytes straight to the sampler, without the delay of `noteOn()`. The channel is
// whatever the low four bits of `status` say.
void AudioUnitSampler::sendMIDI(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    if (sampler) sampler->sendMIDIEvent(status, data1, data2);
}

// The velocity is clamped, so 200 plays as 127 and -5 becomes 0, which MIDI receivers take as a
// note-off. The note number is just narrowed to a byte, so the caller has to keep it within 0 to
// 127.
void AudioUnitSampler::noteOn(int note, int velocity) {
    if (!sampler) return;
    // The note-on carries the velocity it is given, kept to a MIDI data byte.
    const std::uint8_t bytes[3] = {0x90, std::uint8_t(note), std::uint8_t(std::clamp(velocity, 0, 127))};
    // The block can be empty, in which case the note is dropped without a log line.
    if (const auto& block = sampler->AUAudioUnit()->scheduleMIDIEventBlock())
        block(au::AUEventSampleTimeImmediate + 1000, 0, 3, bytes);
}

// Uses the same delay of 1000 frames as `noteOn()`; with a shorter one, a note-off sent right
// after its note-on could come first and leave the note sounding.
void AudioUnitSampler::noteOff(int note) {
    if (!sampler) return;
    const std::uint8_t bytes[3] = {0x80, std::uint8_t(note), 0};
    if (const auto& block = sampler->AUAudioUnit()->scheduleMIDIEventBlock())
        block(au::AUEventSampleTimeImmediate + 1000, 0, 3, bytes);
}

// Replaces the model's source with the sampler's current state; without a sampler the model is
// given an empty optional instead.
void AudioUnitSampler::refill() { preset->loadFromDictionary(sampler ? sampler->AUAudioUnit()->fullState() : std::nullopt); }

// The platform sampler is not given EXS files directly, so they take the longer way through
// EXSInstrument. A failure on either way comes back as an error result, and logging it is left to
// the caller.
fnd::Result<void> AudioUnitSampler::loadInstrumentFile(av::AVAudioUnitSampler& sampler, const fnd::URL& url) {
    if (upperExtension(url) != "EXS") return sampler.loadInstrument(url);
    auto exs = EXSInstrument::create();
    exs->reset();
    if (!exs->load(url.path())) {
        exs->reset();
        return fnd::Error{au::kAudioUnitErr_InvalidFile, "cannot read the EXS instrument \"" + url.path() + "\""};
    }
    exs->parse();
    // The preset is taken before `reset()`, while the parsed instrument is still there to build it
    // from.
    auto preset = exs->samplerPreset();
    exs->reset();
    if (!preset) return preset.error();
    // The folder of the EXS file goes along with the preset, so that samples can be looked for
    // near the instrument: "/a/Piano.exs" passes "/a".
    return sampler.loadInstrument(preset.value(), url.deletingLastPathComponent());
}

// The sampler to load into, or none (with the method's line) when there is no sampler or a source is missing.
std::shared_ptr<av::AVAudioUnitSampler> AudioUnitSampler::readyToLoad(const std::string& method,
                                                                      const std::vector<fnd::URL>& sources) const {
    // The returned copy of the pointer keeps the sampler alive for the rest of the load, even if
    // the member is reset meanwhile.
    auto s = sampler;
    if (!s) {
        debugprint("AudioUnitSampler::" + method + "(): ERROR: The internal sampler is nil.");
        return nullptr;
    }
    // One missing file refuses the whole list, so a load of several files does not start with a
    // part of them.
    for (const auto& url : sources) {
        if (!exists(url.path())) {
            debugprint("AudioUnitSampler::" + method + "(): ERROR: The source file " + url.path() + " does not exist.");
            return nullptr;
        }
    }
    return s;
}

void AudioUnitSampler::loadPreset(const fnd::URL& url) {
    debugprint("AudioUnitSampler::loadPreset(): Loading *.aupreset file at: " + url.path());
    auto s = readyToLoad("loadPreset", {url});
    if (!s) return;
    // The kind is judged by the extension alone, and an unknown one returns before the sampler,
    // the model or `currentPresetURL` is touched.
    const std::string ext = upperExtension(url);
    if (ext == "EXS") {
        debugprint("AudioUnitSampler::loadPreset(): This seems to be an EXS file.");
    } else if (ext == "AUPRESET") {
        debugprint("AudioUnitSampler::loadPreset(): This seems to be a native AUPRESET file.");
    } else {
        debugprint("AudioUnitSampler::loadPreset(): ERROR: This seems not to be a valid sampler patch file.");
        return;
    }
    auto loaded = loadInstrumentFile(*s, url);
    if (!loaded) {
        debugprint("AudioUnitSampler::loadPreset(): ERROR: " + loaded.error().description);
        // After a failed load the earlier URL can no longer be trusted to name what the sampler
        // holds, so it is dropped.
        currentPresetURL.reset();
        return;
    }
    currentPresetURL = url;
    // With `refillPresetWhenRead` set, `preset` still shows the previous instrument after this
    // call, until `refillPreset()` is called.
    if (!refillPresetWhenRead) refill();
}

const std::shared_ptr<AU_Preset>& AudioUnitSampler::refillPreset() {
    refill();
    return preset;
}

void AudioUnitSampler::loadFullState(const std::optional<fnd::PlistDictionary>& fullstate) {
    if (sampler) {
        sampler->AUAudioUnit()->setFullState(fullstate);
        // The state is read back instead of using `fullstate` itself, so the model shows what the
        // sampler made of it.
        preset->loadFromDictionary(sampler->AUAudioUnit()->fullState());
    }
    // A state set directly does not come from a preset file, so no URL describes it any more.
    currentPresetURL.reset();
}

std::optional<std::string> AudioUnitSampler::makeDestinationFolder(const fnd::URL& to) {
    // A bare file name such as "a.aupreset" has an empty parent path, which means there is nothing
    // to create. An empty result stands for success here, and a text for failure.
    const fs::path folder = fs::path(to.path()).parent_path();
    if (folder.empty() || exists(folder.string())) return std::nullopt;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

// Needs a sampler, since it is used without a check. `finishLoad()` and `loadPreset(url, to)` get
// here only after `readyToLoad()` has returned one.
void AudioUnitSampler::saveAndRefill(const fnd::URL& to) {
    AU_Preset::dictionaryToXML(sampler->AUAudioUnit()->fullState().value_or(fnd::PlistDictionary{}), to);
    preset->loadFromDictionary(sampler->AUAudioUnit()->fullState());
}

void AudioUnitSampler::finishLoad(const std::string& method, const fnd::Result<void>& loaded, const fnd::URL& to,
                                  bool logState) {
    // A failed load stops before the destination is touched, so a file saved there earlier keeps
    // its content.
    if (!loaded) {
        debugprint("AudioUnitSampler::" + method + "(): ERROR: " + loaded.error().description);
        return;
    }
    if (auto error = makeDestinationFolder(to)) {
        debugprint("AudioUnitSampler::" + method + "(): ERROR: Could not create destination path. " + *error);
        return;
    }
    if (logState) {
        debugprint("AudioUnitSampler::" + method + "(): The preset will be saved to: " + to.path());
        debugprint(describe(sampler->AUAudioUnit()->fullState()));
    }
    saveAndRefill(to);
}

// Works on a copy of the bundled preset in the "Presets" folder under the documents folder. The
// copy is made only when it is missing, so a default preset the user has changed is loaded as
// changed and not overwritten.
void AudioUnitSampler::loadDefaultPreset() {
    debugprint("AudioUnitSampler::loadDefaultPreset()");
    auto s = sampler;
    if (!s) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR. The internal sampler is nil.");
        return;
    }
    const fs::path documents = fnd::Bundle::main().documentsURL().path();
    // The documents folder itself is ours to provide; a fresh user has none yet.
    if (!documents.empty() && !exists(documents.string())) {
        // An error is not reported at this point: without the documents folder, the creation of
        // "Presets" below fails and logs its own.
        std::error_code ec;
        fs::create_directories(documents, ec);
    }
    const fs::path folder = documents / "Presets";
    if (!exists(folder.string())) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): The preset folder does not exist and must be created.");
        std::error_code ec;
        // Creates a single level only, which is why the documents folder has to be there first.
        fs::create_directory(folder, ec);
        if (ec) {
            debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: The required preset folder could not be created : " +
                       ec.message());
            return;
        }
    }
    const std::string file = (folder / "default.aupreset").string();
    if (!exists(file)) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): The default preset does not exist and must be created.");
        const std::string source = (fs::path(resourceFolder()) / "default.aupreset").string();
        fnd::Log::writeLine(source);
        if (!exists(source)) {
            debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: Resources for 'default.aupreset' not found.");
            return;
        }
        std::error_code ec;
        // Without an overwrite option `copy_file` fails on an existing target, so a file that
        // appears after the check above is kept and reported as an error.
        fs::copy_file(source, file, ec);
        if (ec) {
            debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: The preset file operation generated an error: " +
                       ec.message());
            return;
        }
        if (!exists(file)) {
            debugprint("AudioUnitSampler::loadDefaultPreset() : ERROR: Resource for 'default.aupreset' is not present.");
            return;
        }
        AU_Preset::create()->loadFromFile(fnd::URL::fileURL(file));
    }
    currentPresetURL = fnd::URL::fileURL(file);
    fnd::Log::writeLine(file);
    if (!exists(file)) {
        fnd::Log::writeLine("AudioUnitSampler::loadDefaultPreset(): ERROR: The preset file at " + file + " does not exist.");
        return;
    }
    auto loaded = s->loadInstrument(fnd::URL::fileURL(file));
    if (!loaded) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: Could not load a patch to sampler. " +
                   loaded.error().description);
        return;
    }
    // Refilled from the sampler and not from the file, as in the other loaders. `samplerLoaded`
    // turns true only after that, so the early returns above leave it as it was.
    preset->loadFromDictionary(s->AUAudioUnit()->fullState());
    samplerLoaded = true;
}

// Loads "minimal.aupreset" directly from the resource folder. Nothing is copied, so this needs
// neither a documents folder nor write access.
void AudioUnitSampler::loadMinimalDefaultPreset() {
    debugprint("AudioUnitSampler::loadDefaultPreset()");
    auto s = sampler;
    if (!s) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR. The internal sampler is nil.");
        return;
    }
    const std::string folder = resourceFolder();
    if (folder.empty()) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: Could not locate resources path.");
        return;
    }
    const std::string path = (fs::path(folder) / "minimal.aupreset").string();
    if (!exists(path)) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: Could not find aupreset  " + path + " in resources.");
        return;
    }
    currentPresetURL = fnd::URL::fileURL(path);
    auto loaded = s->loadInstrument(*currentPresetURL);
    if (!loaded) {
        debugprint("AudioUnitSampler::loadDefaultPreset(): ERROR: Could not load a patch to sampler. " +
                   loaded.error().description);
        return;
    }
    preset->loadFromDictionary(s->AUAudioUnit()->fullState());
    samplerLoaded = true;
}

void AudioUnitSampler::loadSoundPatch(const fnd::URL& url, std::uint8_t bankMSB, std::uint8_t bankLSB, std::uint8_t program,
                                      const fnd::URL& to) {
    debugprint("source: " + url.path());
    debugprint("destination: " + to.path());
    auto s = readyToLoad("loadSoundPatch", {url});
    if (!s) return;
    // The order of the numbers changes here: this method takes MSB, LSB and program, while the
    // sampler wants the program first. All are bytes, so the compiler would not notice a mix-up.
    finishLoad("loadSoundPatch", s->loadSoundBankInstrument(url, program, bankMSB, bankLSB), to, false);
}

void AudioUnitSampler::loadAudioFile(const fnd::URL& url, const fnd::URL& to) {
    debugprint("source: " + url.path());
    debugprint("destination: " + to.path());
    auto s = readyToLoad("loadAudioFile", {url});
    if (!s) return;
    // A single file goes through the same sampler call as a list, as a list of one.
    finishLoad("loadAudioFile", s->loadAudioFiles({url}), to, true);
}

void AudioUnitSampler::loadAudioFiles(const std::vector<fnd::URL>& urls, const fnd::URL& to) {
    debugprint("destination: " + to.path());
    auto s = readyToLoad("loadAudioFiles", urls);
    if (!s) return;
    finishLoad("loadAudioFiles", s->loadAudioFiles(urls), to, true);
}

// Unlike the overload with one URL, this one saves the resulting state at `to` and leaves
// `currentPresetURL` alone. The source and both extensions are checked before `prepareEXS()` gets
// to write files.
void AudioUnitSampler::loadPreset(const fnd::URL& url, const fnd::URL& to) {
    debugprint("source: " + url.path());
    debugprint("destination: " + to.path());
    auto s = readyToLoad("loadPreset", {url});
    if (!s) return;
    const std::string ext = upperExtension(url);
    const bool isEXS = ext == "EXS";
    if (isEXS) {
        debugprint("AudioUnitSampler::loadPreset(): This seems to be an EXS file, which must be prepared.");
    } else if (ext == "AUPRESET") {
        debugprint("AudioUnitSampler::loadPreset(): This seems to be a native AUPRESET file, we will try to load directly.");
    } else {
        debugprint("AudioUnitSampler::loadPreset(): ERROR: This seems not to be a valid sampler patch file.");
        return;
    }
    // The saved state never takes the place of an instrument file (for an EXS source: the converted copy).
    if (upperExtension(to) == "EXS") {
        debugprint("AudioUnitSampler::loadPreset(): ERROR: The destination " + to.path() + " is an EXS file.");
        return;
    }
    fnd::URL source = url;
    if (isEXS) {
        if (!prepareEXS(url, to)) {
            debugprint("AudioUnitSampler::loadPreset(): ERROR: The EXS instrument could not be prepared; nothing was loaded.");
            return;
        }
        // Has to be derived in the same way as in `prepareEXS()`, which wrote the file: for
        // "/out/Piano.aupreset" both arrive at "/out/Piano.exs".
        source = to.deletingPathExtension().appendingPathExtension("exs");
    }
    auto loaded = loadInstrumentFile(*s, source);
    if (!loaded) {
        debugprint("AudioUnitSampler::loadPreset(): ERROR: " + loaded.error().description);
        return;
    }
    // Matters for a native preset, whose destination folder may be missing; for an EXS source
    // `prepareEXS()` has already made it.
    if (auto error = makeDestinationFolder(to)) {
        debugprint("AudioUnitSampler::loadPreset(): ERROR: Could not create destination path. " + *error);
        return;
    }
    debugprint("AudioUnitSampler::loadPreset(): The preset will be saved to: " + to.path());
    debugprint(describe(s->AUAudioUnit()->fullState()));
    saveAndRefill(to);
}

// Checks both sound folders before anything is written, then analyzes the instrument and converts
// it only if it can be played.
bool AudioUnitSampler::prepareEXS(const fnd::URL& url, const fnd::URL& to) {
    auto exs = EXSInstrument::create();
    const fs::path sourceSounds = fs::path(url.path()).parent_path() / "Sounds";
    if (!exists(sourceSounds.string())) {
        debugprint("AudioUnitSampler::prepareEXS(): ERROR: The source sound folder is not present in the given EXS package.");
        return false;
    }
    // The samples go beside the destination file: for "/out/Piano.aupreset" the folder is
    // "/out/Sounds".
    const fs::path destinationSounds = fs::path(to.path()).parent_path() / "Sounds";
    // The copy must never land on the source, nor the source inside the copy.
    if (exsFoldersOverlap(sourceSounds.string(), destinationSounds.string())) {
        debugprint("AudioUnitSampler::prepareEXS(): ERROR: The destination sound folder " + destinationSounds.string() +
                   " is the source sound folder or lies inside it or around it.");
        return false;
    }
    std::error_code ec;
    // A folder that cannot be read is refused like a full one, because a failed `is_directory` or
    // `is_empty` query returns false.
    if (exists(destinationSounds.string())) {
        // The converter replaces the destination folder: only an empty one may be replaced.
        if (!fs::is_directory(destinationSounds, ec) || !fs::is_empty(destinationSounds, ec) || ec) {
            debugprint("AudioUnitSampler::prepareEXS(): ERROR: The destination sound folder " +
                       destinationSounds.string() + " already holds files, which are not replaced.");
            return false;
        }
    } else {
        // A folder created here is not removed when a later step fails; while it is empty, the
        // next attempt accepts it.
        fs::create_directories(destinationSounds, ec);
        if (ec) {
            debugprint("AudioUnitSampler::prepareEXS(): ERROR: Could not create destination path. " + ec.message());
            return false;
        }
    }
    const fnd::URL converted = to.deletingPathExtension().appendingPathExtension("exs");
    exs->loadAndAnalyze(url.path());
    // An instrument that cannot be played is not copied.
    bool done = false;
    // `samplerPreset()` serves as a test here: its value is not used, and its error stops the
    // conversion before samples are copied.
    if (auto playable = exs->samplerPreset(); !playable) {
        exsLog("EXSConverter: ERROR: " + playable.error().description);
    } else {
        // Success needs both a true result from the converter and the file on disk, since
        // `loadPreset()` goes on to load that file.
        done = exs->convert(converted.lastPathComponent(), sourceSounds.string(), destinationSounds.string()) &&
               exists(converted.path());
    }
    exsLog(done ? "EXSConverter: The file was successfully rewritten." : "EXSConverter: The file could not be converted.");
    exsLog("EXSConverter: Finished.");
    exs->reset();
    return done;
}

// Only writes to the log, so it works without a sampler and leaves the loaded instrument and
// `preset` alone. The EXS object is local and is reset after the analysis.
void AudioUnitSampler::analyzePreset(const std::string& path) {
    debugprint("source: " + path);
    if (!exists(path)) {
        debugprint("AudioUnitSampler::analyzePreset(): ERROR: The source file " + path + " does not exist.");
        return;
    }
    const std::string ext = upperExtension(fnd::URL::fileURL(path));
    if (ext == "EXS") {
        debugprint("AudioUnitSampler::analyzePreset(): This seems to be an EXS file. We wil try to analyze...");
        auto exs = EXSInstrument::create();
        exs->loadAndAnalyze(fnd::URL::fileURL(path).path());
        exs->reset();
    } else if (ext == "AUPRESET") {
        debugprint("AudioUnitSampler::analyzePreset(): WARNING: This seems to be a native AUPRESET file.");
    } else {
        debugprint("AudioUnitSampler::analyzePreset(): ERROR: This seems not to be a valid sampler patch file.");
    }
}

}  // namespace zq
