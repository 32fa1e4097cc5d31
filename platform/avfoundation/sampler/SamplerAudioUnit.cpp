/*
 * Wraps the sampler engine as an audio unit and connects the unit's parameters, state, MIDI and
 * rendering to it. A parameter written through the tree reaches the engine by the value observer,
 * and a read comes back from the engine by the value provider, so the engine holds the real
 * values. The load calls add the folders set on the unit and leave building and swapping to the
 * engine. The render block checks its arguments, then passes time, frame count and events on.
 * `registerComponent` must have run before the registry can find the unit; `makeUnit` sees to that
 * itself.
 */
#include "platform/avfoundation/sampler/SamplerAudioUnit.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/sampler/SoundFontReader.h"
#include "platform/foundation/Log.h"

namespace av {

namespace {

// Makes sampler units for the component registry, which is given a function that creates a new
// factory at each call.
class SamplerFactory : public au::AUAudioUnitFactory {
public:
    fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& description) override {
        auto unit = au::AUAudioUnit::make<SamplerAudioUnit>(description, 0);
        if (!unit) return unit.error();
        return std::shared_ptr<au::AUAudioUnit>(unit.value());
    }
};

}  // namespace

// The schedule block captures `this` and writes into the engine's queue, so it may be called only
// while the unit lives.
SamplerAudioUnit::SamplerAudioUnit()
    : scheduleMIDI_([this](au::AUEventSampleTime time, std::uint8_t cable, std::size_t length, const std::uint8_t* bytes) {
          engine_.scheduleMIDIEvent(time, cable, length, bytes);
      }) {
    // 44100 Hz is only the starting format: `allocateRenderResources` reads the rate the bus has
    // by then.
    auto bus = std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat::standard(44100, 2));
    bus->setName("Sampler Output");
    bus->setMaximumChannelCount(2);
    bus->setShouldAllocateBuffer(true);
    outputBusses().replaceBusses({bus});
    // An empty instrument, so the state reads as a preset before anything is loaded.
    (void)engine_.loadInstrument(fnd::PlistValue(fnd::PlistDictionary{}));
}

SamplerAudioUnit::~SamplerAudioUnit() = default;

const au::AudioComponentDescription& SamplerAudioUnit::registerComponent() {
    static std::once_flag once;
    // Repeated or simultaneous calls register the component once; each of them returns the same
    // description.
    std::call_once(once, [] {
        au::AudioComponentRegistry::shared().registerComponent(kComponentDescription, kComponentName, kComponentVersion,
                                                               [] { return std::make_shared<SamplerFactory>(); });
    });
    return kComponentDescription;
}

std::shared_ptr<SamplerAudioUnit> SamplerAudioUnit::makeUnit() {
    auto& registry = au::AudioComponentRegistry::shared();
    // The argument itself registers the component, so the search finds it even on the first call
    // of the program.
    for (const auto& component : registry.componentsMatching(registerComponent())) {
        auto unit = registry.instantiateNow(component);
        if (!unit) continue;
        // A matching component may be made by some other class; such a unit is passed over and the
        // search goes on.
        if (auto sampler = std::dynamic_pointer_cast<SamplerAudioUnit>(unit.value())) return sampler;
    }
    // Null is returned only when making the unit directly fails too.
    auto made = au::AUAudioUnit::make<SamplerAudioUnit>(kComponentDescription, 0);
    return made ? made.value() : nullptr;
}

fnd::Result<void> SamplerAudioUnit::init(const au::AudioComponentDescription& description,
                                         au::AudioComponentInstantiationOptions options) {
    if (auto base = AUAudioUnit::init(description, options); !base) return base;
    // The ranges below repeat the limits the engine clamps to (-90 to 12 dB, -100 to 100, -2400 to
    // 2400 cents); change both together, or the tree will accept values that the engine then cuts.
    const auto flags = au::kAudioUnitParameterFlag_IsReadable | au::kAudioUnitParameterFlag_IsWritable;
    auto gain = au::AUParameterTree::createParameter("masterGain", "Master Gain", kMasterGain, -90, 12,
                                                     au::kAudioUnitParameterUnit_Decibels, std::nullopt, flags);
    auto pan = au::AUParameterTree::createParameter("stereoPan", "Stereo Pan", kStereoPan, -100, 100,
                                                    au::kAudioUnitParameterUnit_Pan, std::nullopt, flags);
    auto tuning = au::AUParameterTree::createParameter("globalTuning", "Global Tuning", kGlobalTuning, -2400, 2400,
                                                       au::kAudioUnitParameterUnit_Cents, std::nullopt, flags);
    auto tree = au::AUParameterTree::createTree({gain, pan, tuning});
    // A new parameter needs a case here and in the provider below; without them its writes are
    // dropped and it reads as 0.
    tree->setImplementorValueObserver([this](au::AUParameter& p, au::AUValue value) {
        switch (p.address()) {
            case kMasterGain: engine_.setMasterGain(value); break;
            case kStereoPan: engine_.setStereoPan(value); break;
            case kGlobalTuning: engine_.setGlobalTuning(value); break;
            default: break;
        }
    });
    tree->setImplementorValueProvider([this](au::AUParameter& p) -> au::AUValue {
        switch (p.address()) {
            case kMasterGain: return engine_.masterGain();
            case kStereoPan: return engine_.stereoPan();
            case kGlobalTuning: return engine_.globalTuning();
            default: return 0;
        }
    });
    // Set last, so the tree is already tied to the engine when others can reach it.
    setParameterTree(tree);
    return {};
}

// Goes through the tree, so its value changes too and the observer passes it to the engine. Before
// `init` has set a tree the engine is written directly. Pan and tuning take the same route.
void SamplerAudioUnit::setMasterGain(float dB) {
    if (auto p = parameterTree() ? parameterTree()->parameterWithAddress(kMasterGain) : nullptr) p->setValue(dB);
    else engine_.setMasterGain(dB);
}

void SamplerAudioUnit::setStereoPan(float pan) {
    if (auto p = parameterTree() ? parameterTree()->parameterWithAddress(kStereoPan) : nullptr) p->setValue(pan);
    else engine_.setStereoPan(pan);
}

void SamplerAudioUnit::setGlobalTuning(float cents) {
    if (auto p = parameterTree() ? parameterTree()->parameterWithAddress(kGlobalTuning) : nullptr) p->setValue(cents);
    else engine_.setGlobalTuning(cents);
}

// The sounds folder is read at the time of the call, so it has to be set before loading.
fnd::Result<void> SamplerAudioUnit::loadInstrumentFile(const std::string& path) {
    return engine_.loadInstrumentFile(path, soundsFolder_);
}

fnd::Result<void> SamplerAudioUnit::loadInstrument(const fnd::PlistDictionary& preset, const std::string& folder) {
    return engine_.loadInstrument(fnd::PlistValue(preset), SampleSearch{folder, soundsFolder_});
}

fnd::Result<void> SamplerAudioUnit::loadAudioFiles(const std::vector<std::string>& paths) {
    return engine_.loadAudioFiles(paths);
}

fnd::Result<void> SamplerAudioUnit::loadSoundBankInstrument(const std::string& path, std::uint8_t program,
                                                            std::uint8_t bankMSB, std::uint8_t bankLSB) {
    auto preset = soundFontPreset(path, soundFontBank(bankMSB, bankLSB), program,
                                  soundBankCacheFolder_.empty() ? defaultSoundBankCacheFolder() : soundBankCacheFolder_);
    // A bank or patch that can't be read returns here, before the engine is touched.
    if (!preset) return preset.error();
    return engine_.loadInstrument(std::move(preset.value()));
}

fnd::Result<void> SamplerAudioUnit::allocateRenderResources() {
    if (auto base = AUAudioUnit::allocateRenderResources(); !base) return base;
    // The engine runs at the output bus's current rate; 44100 only stands in when there is no bus.
    const double rate = outputBusses().count() > 0 ? outputBusses()[0].format().sampleRate : 44100;
    if (auto ready = engine_.allocateRenderResources(rate, maximumFramesToRender()); !ready) {
        // Undoes the base class's part, so the unit does not count as allocated while its engine
        // refuses to render.
        AUAudioUnit::deallocateRenderResources();
        return ready;
    }
    return {};
}

void SamplerAudioUnit::deallocateRenderResources() {
    AUAudioUnit::deallocateRenderResources();
    engine_.deallocateRenderResources();
}

void SamplerAudioUnit::reset() { engine_.reset(); }

au::AUInternalRenderBlock SamplerAudioUnit::internalRenderBlock() {
    // The input block is ignored because the sampler takes no audio in, and only bus 0 exists. The
    // block holds a plain `this` and must not outlive the unit.
    return [this](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                  au::AUAudioFrameCount frameCount, au::NSInteger outputBusNumber, au::AudioBufferList* outputData,
                  const au::AURenderEvent* events, const au::AURenderPullInputBlock&) -> au::OSStatus {
        // Checked before the arguments, so a forced status comes back even for a call with null
        // buffers.
        if (const au::OSStatus forced = forcedStatus_.load(std::memory_order_relaxed); forced != au::noErr) return forced;
        if (timestamp == nullptr || outputData == nullptr || outputBusNumber != 0) return au::kAudio_ParamError;
        const au::OSStatus status = engine_.render(*timestamp, frameCount, events, outputData);
        // Only after a successful render: on an error the engine has not updated its silence
        // value, which would still describe an earlier slice.
        if (status == au::noErr) au::setOutputIsSilence(flags, engine_.lastSliceSilent());
        return status;
    };
}

std::optional<fnd::PlistDictionary> SamplerAudioUnit::fullState() const {
    fnd::PlistValue state = engine_.fullState();
    // The state is a local copy, so its dictionary can be moved out; a state that is no dictionary
    // gives nullopt.
    if (auto* d = state.dictionary()) return std::move(*d);
    return std::nullopt;
}

void SamplerAudioUnit::setFullState(const std::optional<fnd::PlistDictionary>& state) {
    // No state means no change: the instrument stays, and so does the last error.
    if (!state) return;
    // The preset's own folder is left empty, since a dictionary comes from no file; samples are
    // found by the paths in it or in the sounds folder.
    auto loaded = engine_.loadInstrument(fnd::PlistValue(*state), SampleSearch{{}, soundsFolder_});
    if (!loaded) {
        lastStateError_ = loaded.error().description;
        fnd::Log::writeLine(fmt::format("AUSampler: the state was not loaded: {}", lastStateError_));
    } else {
        lastStateError_.clear();
    }
}

std::string SamplerAudioUnit::lastStateError() const { return lastStateError_; }

}  // namespace av
