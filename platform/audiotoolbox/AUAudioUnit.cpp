/*
 * Implements the default behaviour that audio units inherit: creation, buses, the guarded path
 * from host to render code, and saved state. Scheduled MIDI and parameter events collect in one
 * queue, which render drains and passes to the unit's internal block. Rendering needs
 * allocateRenderResources to have succeeded and renderBlock to have been read, which builds the
 * block the host calls. The allocated flag links the two sides: it opens rendering and locks the
 * frame limit.
 */
#include "platform/audiotoolbox/AUAudioUnit.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/Log.h"

namespace au {

// Both blocks hold a plain pointer to this unit, so a host must not call them after the unit is
// gone. They only push into events_; nothing reaches the unit's block before the next render call.
AUAudioUnit::AUAudioUnit()
    : scheduleMIDI_([this](AUEventSampleTime time, std::uint8_t cable, std::size_t length, const std::uint8_t* bytes) {
          events_.pushMIDI(time, cable, length, bytes);
      }),
      scheduleParameter_([this](AUEventSampleTime time, AUAudioFrameCount ramp, AUParameterAddress address, AUValue value) {
          events_.pushParameter(time, ramp, address, value);
      }) {}

AUAudioUnit::~AUAudioUnit() = default;

fnd::Result<void> AUAudioUnit::init(const AudioComponentDescription& description, AudioComponentInstantiationOptions) {
    // A refused description is not stored, so the unit keeps its default one.
    if (description.componentType == 0) {
        return fnd::Error{kAudioUnitErr_FailedInitialization,
                          fmt::format("invalid component description ({})", describe(description))};
    }
    componentDescription_ = description;
    return {};
}

void AUAudioUnit::instantiate(const AudioComponentDescription& description, AudioComponentInstantiationOptions options,
                              Completion completion) {
    auto& registry = AudioComponentRegistry::shared();
    auto matches = registry.componentsMatching(description);
    if (matches.empty()) {
        auto message = fmt::format("no audio unit component matches {}", describe(description));
        // The error arrives through the completion on the callback thread, not as a return value.
        // The completion and message move into the task because it may run after this function has
        // returned.
        runOnPlatformCallbackThread([completion = std::move(completion), message = std::move(message)] {
            if (completion) completion(fnd::Error{kAudioUnitErr_FailedInitialization, message});
        });
        return;
    }
    // With several matches the first one wins; the order is the registry's.
    registry.instantiate(matches.front(), options, std::move(completion));
}

// A unit made without the registry has no component_, so the names are empty and the version is 0.
std::string AUAudioUnit::componentName() const { return component_ ? component_->name : std::string(); }
std::string AUAudioUnit::audioUnitName() const { return component_ ? component_->unitName() : std::string(); }
std::string AUAudioUnit::manufacturerName() const { return component_ ? component_->manufacturerName() : std::string(); }
std::uint32_t AUAudioUnit::componentVersion() const { return component_ ? component_->version : 0; }

void AUAudioUnit::setOrigin(std::shared_ptr<const AudioComponent> component, std::shared_ptr<AUAudioUnitFactory> factory) {
    component_ = std::move(component);
    factory_ = std::move(factory);
}

void AUAudioUnit::requestViewController(std::function<void(std::shared_ptr<AUAudioUnitFactory>)> completion) {
    // The task holds its own reference to the factory and none to the unit: the factory stays
    // alive until the completion has run, even if the unit goes first.
    runOnPlatformCallbackThread([completion = std::move(completion), factory = factory_] {
        if (completion) completion(factory);
    });
}

// ---- buses and render resources

AUAudioUnitBusArray& AUAudioUnit::inputBusses() {
    // Built on first use, as is the output array below. The base allocateRenderResources reads
    // both, so they exist before render can pass its allocated check.
    if (!inputBusses_) inputBusses_ = std::make_unique<AUAudioUnitBusArray>(this, AUAudioUnitBusType::Input);
    return *inputBusses_;
}

AUAudioUnitBusArray& AUAudioUnit::outputBusses() {
    if (!outputBusses_) outputBusses_ = std::make_unique<AUAudioUnitBusArray>(this, AUAudioUnitBusType::Output);
    return *outputBusses_;
}

// Checks everything before touching a buffer, so an error return leaves the buses and the
// allocated flag as they were.
fnd::Result<void> AUAudioUnit::allocateRenderResources() {
    const auto caps = channelCapabilities();
    auto& outputs = outputBusses();
    auto& inputs = inputBusses();
    if (!caps.empty()) {
        for (std::size_t b = 0; b < outputs.count(); ++b) {
            const int out = int(outputs[b].format().channelCount);
            const int in = inputs.count() > b ? int(inputs[b].format().channelCount) : -1;
            bool supported = false;
            // One matching pair is enough. With capabilities {-1, 2, 1, 1}, a stereo output passes
            // with any input, a mono output passes with a mono input, and a mono output with a
            // stereo input is refused. An unpaired last value is ignored.
            for (std::size_t i = 0; i + 1 < caps.size(); i += 2) {
                // An output bus without an input bus of the same index is judged by its output
                // count alone.
                const bool inOk = caps[i] == -1 || inputs.count() <= b || caps[i] == in;
                const bool outOk = caps[i + 1] == -1 || caps[i + 1] == out;
                if (inOk && outOk) supported = true;
            }
            if (!supported) {
                return fnd::Error{kAudioUnitErr_FormatNotSupported,
                                  fmt::format("output bus {} format not supported ({})", b, outputs[b].format().description())};
            }
        }
    }
    const AUAudioFrameCount frames = maximumFramesToRender();
    if (frames == 0) return fnd::Error{kAudioUnitErr_FailedInitialization, "maximumFramesToRender is 0"};
    for (const auto& bus : outputs) {
        if (bus->shouldAllocateBuffer()) bus->allocateRenderBuffer(frames);
        else bus->deallocateRenderBuffer();
    }
    // Set after the buffers are ready. The release store pairs with the acquire load in render, so
    // a render thread that sees true also sees the buffers.
    allocated_.store(true, std::memory_order_release);
    return {};
}

void AUAudioUnit::deallocateRenderResources() {
    // The flag falls before the buffers go, so later render calls are refused. A call already past
    // that check is not waited for: the host has to stop rendering first.
    allocated_.store(false, std::memory_order_release);
    for (const auto& bus : outputBusses()) bus->deallocateRenderBuffer();
}

void AUAudioUnit::setMaximumFramesToRender(AUAudioFrameCount frames) {
    // Buffers and everything rendered inside the unit are sized at allocation: the limit changes only
    // while no render resources are allocated, as the platform requires.
    if (allocated_.load(std::memory_order_acquire)) {
        // Setting the current value again is no conflict and writes no warning.
        if (frames != maximumFramesToRender())
            fnd::Log::writeLine(fmt::format("AUAudioUnit: WARNING: maximumFramesToRender stays {} while render resources "
                                            "are allocated ({} refused)",
                                            maximumFramesToRender(), frames));
        return;
    }
    maximumFrames_.store(frames, std::memory_order_relaxed);
}

// Only stores the wish. Neither render nor the base block reads it, so a subclass that supports
// bypass has to check it in its own block.
void AUAudioUnit::setShouldBypassEffect(bool bypass) { bypass_.store(bypass, std::memory_order_relaxed); }

// ---- rendering

AUInternalRenderBlock AUAudioUnit::internalRenderBlock() {
    return [](AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, AUAudioFrameCount frameCount, NSInteger,
              AudioBufferList* outputData, const AURenderEvent*, const AURenderPullInputBlock&) -> OSStatus {
        // Clears one float per frame in each buffer, which fits buffers of one channel each. Null
        // buffers are skipped, and kMaxBuffers bounds the index.
        for (std::uint32_t i = 0; i < outputData->mNumberBuffers && i < AudioBufferList::kMaxBuffers; ++i) {
            auto& buffer = outputData->mBuffers[i];
            if (buffer.mData != nullptr) std::memset(buffer.mData, 0, std::size_t(frameCount) * sizeof(float));
        }
        if (flags != nullptr) *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return noErr;
    };
}

const AURenderBlock& AUAudioUnit::renderBlock() {
    // The virtual internalRenderBlock is read once and its block kept, so a subclass must be ready
    // to give its final block by the first read. The flag is a plain bool: the first read must not
    // race with another one.
    if (!renderBlockBuilt_) {
        internalBlock_ = internalRenderBlock();
        renderBlock_ = [this](AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp,
                              AUAudioFrameCount frameCount, NSInteger outputBusNumber, AudioBufferList* outputData,
                              const AURenderPullInputBlock& pull) {
            return render(flags, timestamp, frameCount, outputBusNumber, outputData, pull);
        };
        renderBlockBuilt_ = true;
    }
    return renderBlock_;
}

OSStatus AUAudioUnit::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp,
                             AUAudioFrameCount frameCount, NSInteger outputBusNumber, AudioBufferList* outputData,
                             const AURenderPullInputBlock& pull) {
    // Every refusal from here to the drain leaves the scheduled events queued, so they reach the
    // next call that gets through.
    if (!allocated_.load(std::memory_order_acquire)) return kAudioUnitErr_Uninitialized;
    if (frameCount > maximumFramesToRender()) return kAudioUnitErr_TooManyFramesToProcess;
    // The buffer count is checked here because the loop below indexes mBuffers with it.
    if (outputData == nullptr || timestamp == nullptr || outputData->mNumberBuffers > AudioBufferList::kMaxBuffers) {
        return kAudio_ParamError;
    }
    // Buffers the host left null render into the bus's own buffer.
    for (std::uint32_t i = 0; i < outputData->mNumberBuffers; ++i) {
        auto& buffer = outputData->mBuffers[i];
        if (buffer.mData != nullptr) continue;
        auto& outputs = outputBusses();
        // The bus number is checked only when a null buffer needs it. When the host supplies all
        // buffers it goes on to the internal block as given.
        if (outputBusNumber < 0 || std::size_t(outputBusNumber) >= outputs.count()) return kAudio_ParamError;
        auto& bus = outputs[std::size_t(outputBusNumber)];
        float* own = bus.renderBuffer(i);
        if (own == nullptr) return kAudioUnitErr_NoConnection;
        // The bus buffer has a length of its own, so passing the unit's limit above is not enough.
        if (frameCount > bus.renderBufferFrames()) return kAudioUnitErr_TooManyFramesToProcess;
        buffer.mData = own;
        // One float per frame: 256 frames make 1024 bytes. Buffers supplied by the host keep the
        // size they came with.
        buffer.mDataByteSize = frameCount * sizeof(float);
    }
    // Taken as late as possible, since drained events are handed over just once, to the call
    // below.
    const AURenderEvent* events = events_.drain();
    if (!internalBlock_) return kAudioUnitErr_Uninitialized;
    return internalBlock_(flags, timestamp, frameCount, outputBusNumber, outputData, events, pull);
}

// ---- parameters

std::vector<AUParameterAddress> AUAudioUnit::parametersForOverview(NSInteger count) const {
    std::vector<AUParameterAddress> out;
    // Gives the first count parameters in tree order, fewer if the tree is smaller, and none
    // without a tree or for a count of 0 or less.
    if (auto tree = parameterTree(); tree && count > 0) {
        for (const auto& p : tree->allParameters()) {
            if (NSInteger(out.size()) >= count) break;
            out.push_back(p->address());
        }
    }
    return out;
}

// ---- state and presets

std::optional<fnd::PlistDictionary> AUAudioUnit::fullState() const {
    fnd::PlistDictionary state;
    state["type"] = fnd::PlistValue(std::int64_t(componentDescription_.componentType));
    state["subtype"] = fnd::PlistValue(std::int64_t(componentDescription_.componentSubType));
    state["manufacturer"] = fnd::PlistValue(std::int64_t(componentDescription_.componentManufacturer));
    state["version"] = fnd::PlistValue(std::int64_t(componentVersion()));
    state["name"] = fnd::PlistValue(currentPreset() ? currentPreset()->name : std::string("Untitled"));
    fnd::PlistDictionary values;
    // parameterTree and currentPreset are virtual, so a subclass's own tree and preset name are
    // what gets saved.
    if (auto tree = parameterTree()) {
        // The address becomes a text key: address 12 with value 0.5 is stored as "12" -> 0.5.
        // setFullState parses the same form.
        for (const auto& p : tree->allParameters()) values[std::to_string(p->address())] = fnd::PlistValue(double(p->value()));
    }
    state["parameters"] = fnd::PlistValue(std::move(values));
    return state;
}

void AUAudioUnit::setFullState(const std::optional<fnd::PlistDictionary>& state) {
    if (!state) return;
    // A missing code, or one that is not an integer, gives nullopt, which the comparison below
    // treats as no objection. Only a code that is present and different rejects the state.
    const auto code = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = state->find(key);
        if (it == state->end() || it->second.integer() == nullptr) return std::nullopt;
        return *it->second.integer();
    };
    const auto type = code("type");
    const auto subtype = code("subtype");
    const auto manufacturer = code("manufacturer");
    if ((type && *type != componentDescription_.componentType) ||
        (subtype && *subtype != componentDescription_.componentSubType) ||
        (manufacturer && *manufacturer != componentDescription_.componentManufacturer)) {
        fnd::Log::writeLine(fmt::format("AUAudioUnit: state of another component ignored ({})", describe(componentDescription_)));
        return;
    }
    auto tree = parameterTree();
    auto it = state->find("parameters");
    // Without a tree or a parameters dictionary nothing is applied. The saved version and name are
    // not read back.
    if (!tree || it == state->end() || it->second.dictionary() == nullptr) return;
    for (const auto& [key, value] : *it->second.dictionary()) {
        AUParameterAddress address = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), address);
        // The whole key must be a number: parsing "12a" stops at the letter, so that entry is
        // skipped and the others still apply.
        if (ec != std::errc() || end != key.data() + key.size()) continue;
        double v = 0;
        // A whole value may be held as an integer instead of a real, so both kinds are accepted.
        if (value.real() != nullptr) v = *value.real();
        else if (value.integer() != nullptr) v = double(*value.integer());
        else continue;
        // Addresses the tree does not know are passed over, and parameters the state does not
        // mention keep their values.
        if (auto p = tree->parameterWithAddress(address)) p->setValue(AUValue(v));
    }
}

// The base holds no preset data, so this and saveUserPreset answer with an error naming the
// preset. A subclass that offers presets overrides them.
fnd::Result<fnd::PlistDictionary> AUAudioUnit::presetState(const AUAudioUnitPreset& preset) {
    return fnd::Error{kAudioUnitErr_InvalidPropertyValue, fmt::format("no state for preset \"{}\"", preset.name)};
}

fnd::Result<void> AUAudioUnit::saveUserPreset(const AUAudioUnitPreset& preset) {
    return fnd::Error{kAudioUnitErr_InvalidPropertyValue,
                      fmt::format("user presets are not supported (\"{}\")", preset.name)};
}

// ---- fixed answers

bool AUAudioUnit::isMusicDeviceOrEffect() const {
    const OSType t = componentDescription_.componentType;
    // The music effect type is spelled as its four-character code.
    return t == kAudioUnitType_MusicDevice || t == kAudioUnitType_Effect || t == fourCC("aumf");
}

std::set<std::size_t> AUAudioUnit::supportedViewConfigurations(
    const std::vector<AUAudioUnitViewConfiguration>& configurations) const {
    // The sizes are not looked at: three configurations give {0, 1, 2}, and an empty list gives an
    // empty set.
    std::set<std::size_t> all;
    for (std::size_t i = 0; i < configurations.size(); ++i) all.insert(i);
    return all;
}

}  // namespace au
