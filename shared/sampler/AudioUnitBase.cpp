/*
 * Wraps one audio unit hosted in an engine and passes what it emits to a delegate. create() takes
 * a node from makeNode(), attaches it, then reads and observes its parameter tree; destroy() takes
 * it out of the engine again. Methods that need the hosted unit reach it through audioUnit() or
 * the stored parameterTree_, so create() has to come first. MIDI goes to the delegate straight
 * from the emitting thread through midi(), while parameter changes pass over the main queue. One
 * process-wide slot holds the newest wrapper, which is how midi_static() finds its target.
 */
#include "shared/sampler/AudioUnitBase.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/PropertyList.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// The slot is a function-local static, so it is built on first use and does not depend on start-up
// order between source files. Being an atomic shared_ptr, it can be read by one thread, for
// instance in midi_static(), while another stores a new wrapper.
std::atomic<std::shared_ptr<AudioUnitBase>>& lastCreatedSlot() {
    static std::atomic<std::shared_ptr<AudioUnitBase>> slot;
    return slot;
}

const char* const kNoDelegate = "WARNING: No delegate defined for Audio Unit MIDI messages.";

// One tab per level: 2 gives two tabs. Negative levels are clamped to 0 first, because -1 cast to
// size_t would become a huge length and make the std::string constructor throw.
std::string indentOf(std::int64_t level) { return std::string(static_cast<std::size_t>(std::max<std::int64_t>(level, 0)), '\t'); }

std::string boolText(bool b) { return b ? "true" : "false"; }
std::string orNone(const std::string& s) { return s.empty() ? "none" : s; }

template <typename T>
std::string listText(const std::vector<T>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string stringsText(const std::vector<std::string>& values) {
    std::vector<std::string> quoted;
    for (const auto& v : values) quoted.push_back("\"" + v + "\"");
    return listText(quoted);
}

// Only the sample rate, channel count and interleaving come from f; float samples and 32 bits are
// fixed text. The last key is the negation of f.interleaved, so an interleaved format prints false
// there.
std::string formatSettings(const au::AUAudioFormat& f) {
    return fmt::format("[\"AVSampleRateKey\": {}, \"AVNumberOfChannelsKey\": {}, \"AVLinearPCMIsFloatKey\": true, "
                       "\"AVLinearPCMBitDepthKey\": 32, \"AVLinearPCMIsNonInterleaved\": {}]",
                       fnd::shortest(f.sampleRate), f.channelCount, boolText(!f.interleaved));
}

}  // namespace

AudioUnitBase::AudioUnitBase(std::shared_ptr<av::AVAudioEngine> e) : engine(std::move(e)) {}

// Nothing here takes the node out of the engine. That is the work of destroy(), so call it before
// dropping the last reference to the wrapper.
AudioUnitBase::~AudioUnitBase() = default;

// make() calls this right after construction, so the recorded wrapper may not have a node yet.
// Storing releases the slot's hold on the previous wrapper, which is destroyed right here if
// nobody else owns it.
void AudioUnitBase::recordCreated(std::shared_ptr<AudioUnitBase> unit) { lastCreatedSlot().store(std::move(unit)); }

std::shared_ptr<AudioUnitBase> AudioUnitBase::lastCreatedUnit() { return lastCreatedSlot().load(); }

std::shared_ptr<au::AUAudioUnit> AudioUnitBase::audioUnit() const {
    return avAudioUnit ? avAudioUnit->AUAudioUnit() : nullptr;
}

void AudioUnitBase::setAudioNode(const std::shared_ptr<av::AVAudioNode>& node) {
    avAudioUnit = std::dynamic_pointer_cast<av::AVAudioUnit>(node);
}

// weak_from_this() needs a shared_ptr that owns the wrapper, which make() provides. For a wrapper
// built on the stack the weak pointer would be empty and the handler would drop every message.
void AudioUnitBase::installMIDIOutputHandler() {
    auto unit = audioUnit();
    if (!unit) return;
    // Weak: the hosted unit keeps the handler, and the wrapper keeps the unit.
    std::weak_ptr<AudioUnitBase> weak = weak_from_this();
    unit->setMIDIOutputEventBlock([weak](au::AUEventSampleTime time, std::uint8_t cable, std::size_t length,
                                         const std::uint8_t* bytes) -> au::OSStatus {
        // The lock keeps the wrapper alive until midi() returns, even if its last owner lets go
        // meanwhile. Once the wrapper is gone, messages are swallowed with status 0.
        if (auto self = weak.lock()) return self->midi(time, cable, static_cast<std::int64_t>(length), bytes);
        return 0;
    });
}

// An override can supply another kind of unit while create() keeps its sequence. The result is the
// AVAudioUnit base pointer, so a caller that needs the concrete type has to cast.
fnd::Result<std::shared_ptr<av::AVAudioUnit>> AudioUnitBase::makeNode() {
    auto effect = av::AVAudioUnitEffect::make(au::AudioComponentDescription{});
    if (!effect) return effect.error();
    return std::shared_ptr<av::AVAudioUnit>(*effect);
}

// The order matters. The MIDI handler goes in before the node is attached, so it is in place once
// the engine can render the unit. Parameters are read before the delegate is told, so
// onFoundComponent() can already use getParameter() and setParameter().
void AudioUnitBase::create(const std::string& name) {
    contextName = name;
    if (!engine) {
        safeprint("AudioUnitBase::create(): ERROR: Engine is nil.");
        return;
    }
    auto node = makeNode();
    if (!node) {
        avAudioUnit.reset();
        safeprint("AudioUnitBase::create(): ERROR: The audio unit (" + contextName +
                  ") could not be made: " + node.error().description);
        return;
    }
    avAudioUnit = *node;
    if (auto unit = audioUnit()) unit->setContextName(contextName);
    if (isMIDIGenerator()) {
        safeprint("AudioUnitBase:create(): The audio unit reports MIDI output names. Assigning a handling block.");
        installMIDIOutputHandler();
    }
    engine->attach(avAudioUnit);
    makeParameters();
    nodeDiagnostics();
    if (delegate) delegate->onFoundComponent(this);
}

// Does nothing when avAudioUnit is null, so a second call is harmless. The node is unhooked on
// both sides and then detached; the reset comes last because the three engine calls need the
// pointer.
void AudioUnitBase::destroy() {
    if (!engine) {
        safeprint("AudioUnitBase::destroy(): ERROR: Engine is nil.");
        return;
    }
    if (!avAudioUnit) return;
    engine->disconnectNodeInput(avAudioUnit);
    engine->disconnectNodeOutput(avAudioUnit);
    engine->detach(avAudioUnit);
    avAudioUnit.reset();
}

void AudioUnitBase::makeParameters() {
    auto unit = audioUnit();
    if (!unit) {
        safeprint("AudioUnitBase::makeParameters(): ERROR: The audio unit (" + contextName + ") is nil.");
        return;
    }
    safeprint("AudioUnitBase::makeParameters(): Retriving parameters from the audio unit (" + contextName + "): ");
    parameterTree_ = unit->parameterTree();
    if (!parameterTree_) {
        safeprint("AudioUnitBase::makeParameters(): ERROR: Calling up parameter tree from the audio unit (" + contextName +
                  ") failed.");
        return;
    }
    extractParameters(contextName, parameterTree_.get(), 0);
    parameters_ = parameterTree_->allParameters();
    // Weak, because the wrapper owns the tree and the tree keeps the observer: a strong capture
    // would close a cycle and neither would be freed.
    std::weak_ptr<AudioUnitBase> weak = weak_from_this();
    const au::AUParameterObserverToken token = parameterTree_->tokenByAddingParameterObserver([weak](au::AUParameterAddress address, au::AUValue value) {
        auto self = weak.lock();
        if (!self) {
            safeprint("AudioUnitBase::observer(): ERROR: Weak self is nil.");
            return;
        }
        // Hops to the main queue so that onParameter() runs there whatever thread changed the
        // value. The block captures self strongly, which keeps the wrapper alive until it has run.
        // It reads delegate only then, so a delegate set or cleared in between decides who is
        // told.
        fnd::MainQueue::async([self, address, value] {
            if (self->delegate) self->delegate->onParameter(self.get(), address, value);
        });
    });
    // The tree issues tokens from 1 up; 0 is the one it never hands out for an installed observer.
    if (token == 0) {
        parameterObserverToken_.reset();
        safeprint("AudioUnitBase::makeParameters(): ERROR: Could not initialize parameter observer for (" + contextName +
                  ").");
        return;
    }
    parameterObserverToken_ = token;
    safeprint("AudioUnitBase::makeParameters(): Connected parameters to the observer (" + contextName + ").");
}

void AudioUnitBase::setParameter(std::int64_t address, float value) {
    if (!parameterTree_) {
        safeprint("AudioUnitBase::setParameter(): ERROR: The parameter tree is not initialized.");
        return;
    }
    // A negative address names no parameter (it is not wrapped into a large unsigned one).
    auto parameter = address < 0 ? nullptr : parameterTree_->parameterWithAddress(static_cast<au::AUParameterAddress>(address));
    if (!parameter) {
        safeprint("AudioUnitBase::setParameter(): ERROR: The parameter address " + std::to_string(address) +
                  " is not there in " + contextName + ".");
        return;
    }
    parameter->setValue(value);
}

// 0.0f stands for a missing tree and for a negative or unknown address, but it can equally be a
// real value. A caller that must tell these apart has only the log to go by.
float AudioUnitBase::getParameter(std::int64_t address) {
    if (!parameterTree_) {
        safeprint("AudioUnitBase::getParameter(): ERROR: The parameter tree is not initialized.");
        return 0.0f;
    }
    auto parameter = address < 0 ? nullptr : parameterTree_->parameterWithAddress(static_cast<au::AUParameterAddress>(address));
    if (!parameter) {
        safeprint("AudioUnitBase::getParameter(): ERROR: The parameter address " + std::to_string(address) +
                  " is not therein " + contextName + ".");
        return 0.0f;
    }
    return parameter->value();
}

// Serialises to memory first and writes afterwards, so a state that cannot be turned into XML
// leaves the file at url untouched.
void AudioUnitBase::saveFullState(const fnd::URL& url) {
    auto unit = audioUnit();
    if (!unit) {
        safeprint("AudioUnitBase::saveFullState(): ERROR: The audio unit (" + contextName + ") is nil.");
        return;
    }
    // A unit that reports no state is saved as an empty dictionary. The file is still written, and
    // its top level has the type that loadFullState() asks for.
    const auto state = unit->fullState().value_or(fnd::PlistDictionary{});
    const auto bytes = fnd::PropertyList::writeXML(fnd::PlistValue(state));
    if (!bytes) {
        safeprint("AudioUnitBase::saveFullState(): FEHLER: Die Daten konnten nicht serialisiert werden.");
        return;
    }
    auto written = fnd::writeFileAtomically(*bytes, url.path());
    if (!written)
        safeprint("AudioUnitBase::saveFullState(): FEHLER: Die Daten konnten nicht gespeichert werden. (" +
                  written.error().description + ")");
}

// Each check returns before setFullState(), so a missing, empty, unreadable or malformed file
// leaves the unit's present state as it was.
void AudioUnitBase::loadFullState(const fnd::URL& url) {
    auto unit = audioUnit();
    if (!unit) {
        safeprint("AudioUnitBase::loadFullState(): ERROR: The audio unit (" + contextName + ") is nil.");
        return;
    }
    const auto& files = fnd::FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExists(url, &isDirectory)) {
        safeprint("AudioUnitBase::loadFullState(): ERROR: The path " + url.path() + " for loading presets does not exist.");
        return;
    }
    // A folder also counts as existing, so that case is turned into an error here and takes the
    // same exit as a failed read. An empty file ends there too, as it has no property list to
    // parse.
    auto bytes = isDirectory ? fnd::Result<fnd::PlistData>(fnd::Error{0, "is a folder"}) : files.contents(url);
    if (!bytes || bytes->empty()) {
        safeprint("AudioUnitBase::loadFullState(): ERROR: The file is not readable.");
        return;
    }
    auto value = fnd::PropertyList::read(*bytes);
    // Two different failures end in one log line: bytes that do not parse, and a list that parses
    // but has, say, an array on top. isDictionary() is asked only once value is known to hold a
    // result.
    std::string failure;
    if (!value) failure = value.error().description;
    else if (!value->isDictionary()) failure = "the top level of the property list is not a dictionary";
    if (!failure.empty()) {
        safeprint("AudioUnitBase::loadFullState(): FEHLER: Die Datei konnte nicht eingelesen werden: " + failure +
                  ", Format: xml");
        return;
    }
    unit->setFullState(*value->dictionary());
}

// The first byte decides: 0x90 (note on) has its high bit set and goes on, while 0x45 is a data
// byte and the message is dropped. Testing data and length first keeps data[0] from being read on
// a null or empty buffer. The delegate gets the caller's pointer, not a copy.
std::int32_t AudioUnitBase::midi(std::int64_t sampleTime, std::uint8_t cable, std::int64_t length,
                                 const std::uint8_t* data) {
    if (!data || length <= 0 || data[0] < 0x80) return 0;
    if (delegate) {
        delegate->onMIDI(this, sampleTime, cable, length, data);
    } else {
        safeprint(kNoDelegate);
    }
    return 0;
}

// Picks the wrapper anew at each call, so making another wrapper redirects these messages. Only a
// zero first byte is dropped here; 0x45 passes this test and is then refused by midi(). The local
// shared_ptr keeps the wrapper alive during the call, even if a newer one replaces it in the slot.
std::int32_t midi_static(std::int64_t sampleTime, std::uint8_t cable, std::int64_t length, const std::uint8_t* data) {
    if (!data || length <= 0 || data[0] == 0) return 0;
    if (auto unit = AudioUnitBase::lastCreatedUnit()) {
        unit->midi(sampleTime, cable, length, data);
    } else {
        safeprint(kNoDelegate);
    }
    return 0;
}

// A unit counts as a generator when it names at least one MIDI output. Asking has a side effect:
// the names are logged, so another call repeats the list.
bool AudioUnitBase::isMIDIGenerator() {
    auto unit = audioUnit();
    if (!unit) {
        safeprint("AudioUnitBase::isMIDIGenerator(): ERROR: The audio unit (" + contextName + ") is nil.");
        return false;
    }
    const auto names = unit->MIDIOutputNames();
    for (const auto& n : names) safeprint(" - '" + n + "'");
    return !names.empty();
}

bool AudioUnitBase::isMIDIReceiver() {
    auto unit = audioUnit();
    if (!unit) {
        safeprint("AudioUnitBase::isMIDIReceiver(): ERROR: The audio unit (" + contextName + ") is nil.");
        return false;
    }
    return static_cast<bool>(unit->scheduleMIDIEventBlock());
}

// ---- diagnostics

std::string AudioUnitBase::verboseParameterKind(std::uint32_t kind) {
    // The position is the kind: 0 is generic, 8 hertz, 13 decibels, 26 customUnit. Inserting or
    // removing an entry in the middle would mislabel the later kinds.
    static const char* const kNames[] = {
        "generic",  "indexed",  "boolean",      "percent",          "seconds",         "sampleFrames", "phase",
        "rate",     "hertz",    "cents",        "relativeSemiTones", "midiNoteNumber", "midiController", "decibels",
        "linearGain", "degrees", "equalPowerCrossfade", "mixerFaderCurve1", "pan",         "meters",       "absoluteCents",
        "octaves",  "BPM",      "beats",        "milliseconds",     "ratio",           "customUnit"};
    // With 27 entries, 26 is the last kind that has a name; 27 and above take the fallback instead
    // of reading past the end.
    if (kind < std::size(kNames)) return kNames[kind];
    return "unknown parameter kind";
}

void AudioUnitBase::verboseFlags(std::uint32_t flags, std::int64_t level) {
    struct Entry {
        std::uint32_t bits;
        const char* text;
    };
    static constexpr Entry kFlags[] = {
        {1u << 4, " - flag_CFNameRelease"},
        {1u << 13, " - flag_OmitFromPresets"},
        {1u << 14, " - flag_PlotHistory"},
        {1u << 15, " - flag_MeterReadOnly"},
        {(1u << 16) | (1u << 17) | (1u << 18) | (1u << 22), " - flag_DisplayMask"},
        {1u << 16, " - flag_DisplaySquareRoot"},
        {1u << 17, " - flag_DisplaySquared"},
        {(1u << 16) | (1u << 17), " - flag_DisplayCubed"},
        {1u << 18, " - flag_DisplayCubeRoot"},
        {(1u << 16) | (1u << 18), " - flag_DisplayExponential"},
        {1u << 20, " - flag_HasClump"},
        {1u << 21, " - flag_ValuesHaveStrings"},
        {1u << 22, " - flag_DisplayLogarithmic"},
        {1u << 23, " - flag_IsHighResolution"},
        {1u << 24, " - flag_NonRealTime"},
        {1u << 25, " - flag_CanRamp"},
        {1u << 26, " - flag_ExpertMode"},
        {1u << 27, " - flag_HasCFNameString"},
        {1u << 28, " - flag_IsGlobalMeta"},
        {1u << 29, " - flag_IsElementMeta"},
        {1u << 30, " - flag_IsReadable"},
        {1u << 31, " - flag_IsWritable"},
    };
    const std::string indent = indentOf(level);
    safeprint(indent + "- The flag value includes the following flags... ");
    // An entry prints when all its bits are set, and entries overlap. Flags with bits 16 and 17
    // print SquareRoot, Squared and Cubed, but not DisplayMask, which also wants 18 and 22.
    for (const auto& e : kFlags)
        if ((flags & e.bits) == e.bits) safeprint(indent + e.text);
}

void AudioUnitBase::printParameter(const au::AUParameter& p, std::int64_t level) {
    const std::string indent = indentOf(level);
    safeprint("\n" + indent + "AudioUnitBase::printParameter(): Folllowing AU parameter " + contextName + " was found... ");
    safeprint(indent + "- address: " + std::to_string(p.address()));
    safeprint(indent + "- displayName: " + p.displayName());
    safeprint(indent + "- value: " + fnd::shortest(p.value()));
    safeprint(indent + "- options: " + fmt::format("AudioUnitParameterOptions(rawValue: {})", p.flags()));
    verboseFlags(p.flags(), level);
    safeprint(indent + "- maxValue: " + fnd::shortest(p.maxValue()));
    safeprint(indent + "- minValue: " + fnd::shortest(p.minValue()));
    const auto unit = static_cast<std::uint32_t>(p.unit());
    safeprint(indent + "- unit: (type " + std::to_string(unit) + ") " + verboseParameterKind(unit));
    safeprint(indent + "- unitName: " + p.unitName().value_or(""));
    safeprint(indent + "- valueStrings: " + stringsText(p.valueStrings().value_or(std::vector<std::string>{})));
}

// Walks the tree depth first: for each subgroup it prints the parameters, then the key path, then
// descends with level + 1, which adds one tab to the log. The recursion ends at a group without
// subgroups.
void AudioUnitBase::extractParameters(const std::string&, const au::AUParameterGroup* group, std::int64_t level) {
    const std::string indent = indentOf(level);
    safeprint(indent + "AudioUnitBase::extractParameters(): Extracting the parameter tree for " + contextName +
              ", level " + std::to_string(level) + ": ");
    if (!group) {
        safeprint("AudioUnitBase::extractParameters(): The parameter group for " + contextName + " has no children.");
        return;
    }
    for (const auto& child : group->children()) {
        // Single parameters and groups share one child list, and the isGroup() test is what makes
        // the static_cast below valid. Null children are passed over.
        if (!child || !child->isGroup()) continue;
        const auto* sub = static_cast<const au::AUParameterGroup*>(child.get());
        for (const auto& p : sub->allParameters()) printParameter(*p, level + 1);
        safeprint(indent + "-> " + sub->keyPath());
        extractParameters(sub->identifier(), sub, level + 1);
    }
}

// The label uses the position the caller counted, while bus.index() is what the bus reports about
// itself. Both are logged, so a mismatch can be seen.
void AudioUnitBase::busDiagnostics(const au::AUAudioUnitBus& bus, std::int64_t index) {
    const std::string p = " --- bus " + std::to_string(index);
    const auto& f = bus.format();
    safeprint(p + " type: " + (bus.busType() == au::AUAudioUnitBusType::Input ? "input" : "output"));
    safeprint(p + " representation latency: " + fnd::shortest(bus.contextPresentationLatency()));
    safeprint(p + " format: " + f.description());
    safeprint(p + " format channel count: " + std::to_string(f.channelCount));
    safeprint(p + " format common format: pcmFormatFloat32");
    safeprint(p + " format channel layout: none");
    safeprint(p + " format interleaved: " + boolText(f.interleaved));
    safeprint(p + " format standard: " + boolText(!f.interleaved));
    safeprint(p + " format samplerate: " + fnd::shortest(f.sampleRate));
    safeprint(p + " format settings: " + formatSettings(f));
    safeprint(p + " index: " + std::to_string(bus.index()));
    safeprint(p + " enabled: " + boolText(bus.isEnabled()));
    safeprint(p + " max. channel count: " + std::to_string(bus.maximumChannelCount()));
    safeprint(p + " name: " + orNone(bus.name()));
    safeprint(p + " should allocate buffer: " + boolText(bus.shouldAllocateBuffer()));
}

void AudioUnitBase::unitDiagnostics(au::AUAudioUnit& u) {
    const auto& d = u.componentDescription();
    safeprint(" -- unit all parameter values: " + boolText(u.allParameterValues()));
    safeprint(" -- unit name: " + orNone(u.audioUnitName()));
    safeprint(" -- unit short name: " + orNone(u.audioUnitShortName()));
    safeprint(" -- unit can process inplace: " + boolText(u.canProcessInPlace()));
    const auto caps = u.channelCapabilities();
    safeprint(" -- unit channel capabilities: " + (caps.empty() ? std::string("nil") : listText(caps)));
    safeprint(" -- unit channel map: " + (u.channelMap() ? listText(*u.channelMap()) : std::string("nil")));
    // fmt formats only void pointers, so the component's address has to be cast; the line shows
    // identity, not content.
    safeprint(" -- unit component: " + fmt::format("{}", static_cast<const void*>(u.component().get())));
    safeprint(" -- unit component description: " +
              fmt::format("AudioComponentDescription(componentType: {}, componentSubType: {}, componentManufacturer: {}, "
                          "componentFlags: {}, componentFlagsMask: {})",
                          d.componentType, d.componentSubType, d.componentManufacturer, d.componentFlags,
                          d.componentFlagsMask));
    safeprint(" -- unit component name: " + orNone(u.componentName()));
    safeprint(" -- unit component version: " + std::to_string(u.componentVersion()));
    safeprint(" -- unit context name: " + orNone(u.contextName()));
    const auto preset = u.currentPreset();
    safeprint(" -- unit current preset: " + (preset ? fmt::format("{} ({})", preset->name, preset->number) : std::string("nil")));
    std::vector<std::string> factory;
    for (const auto& fp : u.factoryPresets()) factory.push_back(fp.name);
    safeprint(" -- unit .factory presets: " + stringsText(factory));
    safeprint(" -- unit input busses: " + u.inputBusses().description());
    safeprint(" -- unit input bus count: " + std::to_string(u.inputBusses().count()));
    safeprint(" -- unit input bus type: input");
    for (std::size_t i = 0; i < u.inputBusses().count(); ++i) busDiagnostics(u.inputBusses()[i], std::int64_t(i));
    safeprint(" -- unit music device: " + boolText(u.isMusicDeviceOrEffect()));
    safeprint(" -- unit rendering offline: " + boolText(u.isRenderingOffline()));
    safeprint(" -- unit latency: " + fnd::shortest(u.latency()));
    safeprint(" -- unit manufacturer name: " + orNone(u.manufacturerName()));
    safeprint(" -- unit max. frames to render: " + std::to_string(u.maximumFramesToRender()));
    safeprint(" -- unit midi buffer size: " + std::to_string(u.MIDIOutputBufferSizeHint()));
    // The std::string wrapper is needed: a literal plus the const char* chosen by the ternary
    // would add two pointers, which does not compile. The other present/nil lines do the same.
    safeprint(std::string(" -- unit midi output event block: ") + (u.MIDIOutputEventBlock() ? "present" : "nil"));
    safeprint(" -- unit midi output names:" + stringsText(u.MIDIOutputNames()));
    safeprint(std::string(" -- unit musical context block: ") + (u.musicalContextBlock() ? "present" : "nil"));
    safeprint(" -- unit output busses: " + u.outputBusses().description());
    safeprint(" -- unit output bus count: " + std::to_string(u.outputBusses().count()));
    safeprint(" -- unit output bus type: output");
    for (std::size_t i = 0; i < u.outputBusses().count(); ++i) busDiagnostics(u.outputBusses()[i], std::int64_t(i));
    safeprint(" -- unit parameters for overview: " + listText(u.parametersForOverview(1)));
    safeprint(std::string(" -- unit parameter tree: ") + (u.parameterTree() ? "present" : "nil"));
    safeprint(" -- unit provides user interface: " + boolText(u.providesUserInterface()));
    safeprint(" -- unit render quality: " + std::to_string(u.renderQuality()));
    safeprint(" -- unit resources allocated: " + boolText(u.renderResourcesAllocated()));
    safeprint(" -- unit should bypass effect: " + boolText(u.shouldBypassEffect()));
    const auto views = u.supportedViewConfigurations({});
    safeprint(" -- unit supported view configurations: " + listText(std::vector<std::size_t>(views.begin(), views.end())));
    safeprint(" -- unit suppoerts MPE: " + boolText(u.supportsMPE()));
    safeprint(" -- unit supports user presets: " + boolText(u.supportsUserPresets()));
    safeprint(" -- unit tail time: " + fnd::shortest(u.tailTime()));
    safeprint(std::string(" -- unit transport state block: ") + (u.transportStateBlock() ? "present" : "nil"));
    std::vector<std::string> user;
    for (const auto& up : u.userPresets()) user.push_back(up.name);
    safeprint(" -- unit user presets: " + stringsText(user));
    safeprint(" -- unit midi cable count: " + std::to_string(u.virtualMIDICableCount()));
}

void AudioUnitBase::nodeDiagnostics() {
    if (!avAudioUnit) return;
    const std::string header =
        "\nAudioUnitBase::nodeDiagnostics(): ---------------------------------------------\n";
    // A node may have no hosted unit. Then both names print as none and the unit section is left
    // out, but the bus listing still follows.
    auto unit = audioUnit();
    auto& node = *avAudioUnit;
    safeprint(header);
    safeprint(" - node name: " + (unit ? orNone(unit->audioUnitName()) : std::string("none")));
    safeprint(" - node unit: " + (unit ? orNone(unit->componentName()) : std::string("none")));
    if (unit) unitDiagnostics(*unit);
    // There may be no render time yet, for example when create() logs a node it has just attached.
    // A time made from 0 stands in so the line can still be printed.
    const auto time = node.lastRenderTime().value_or(av::AVAudioTime(std::uint64_t(0)));
    safeprint(" - node last render time: " + time.description());
    safeprint(" - node latency: " + fnd::shortest(node.latency()));
    safeprint(" - node number of inputs: " + std::to_string(node.numberOfInputs()));
    for (av::AVAudioNodeBus b = 0; b < node.numberOfInputs(); ++b) {
        safeprint(" - node input bus " + std::to_string(b) + " format: " + node.inputFormatForBus(b).description());
        safeprint(" - node input bus " + std::to_string(b) + " name: " + orNone(node.nameForInputBus(b)));
    }
    safeprint(" - node number of outputs: " + std::to_string(node.numberOfOutputs()));
    for (av::AVAudioNodeBus b = 0; b < node.numberOfOutputs(); ++b) {
        safeprint(" - node output bus " + std::to_string(b) + " format: " + node.outputFormatForBus(b).description());
        safeprint(" - node output bus " + std::to_string(b) + " name: " + orNone(node.nameForOutputBus(b)));
    }
    safeprint(" - node output presentation latency: " + fnd::shortest(node.outputPresentationLatency()));
    safeprint(header);
}

}  // namespace zq
