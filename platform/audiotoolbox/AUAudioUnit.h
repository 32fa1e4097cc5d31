#pragma once
// Base class of every audio unit: component description, buses, render resources, the render and
// schedule blocks, MIDI output, parameter tree, state and presets. Subclasses override the virtual
// members; hosts use the public ones. Units are created in two phases (`make`), so that a failing
// `init` gives an error instead of a half-built unit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnitBus.h"
#include "platform/audiotoolbox/AUAudioUnitEventQueue.h"
#include "platform/audiotoolbox/AUParameter.h"
#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"

namespace au {

class AudioComponent;
class AUAudioUnitFactory;

using NSInteger = std::int64_t;
using AudioComponentInstantiationOptions = std::uint32_t;
using AUHostTransportStateFlags = std::uint32_t;
constexpr AUHostTransportStateFlags AUHostTransportStateChanged = 1;
constexpr AUHostTransportStateFlags AUHostTransportStateMoving = 2;
constexpr AUHostTransportStateFlags AUHostTransportStateRecording = 4;
constexpr AUHostTransportStateFlags AUHostTransportStateCycling = 8;

using AURenderPullInputBlock = std::function<OSStatus(AudioUnitRenderActionFlags* actionFlags,
                                                      const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                                                      NSInteger inputBusNumber, AudioBufferList* inputData)>;
// What a unit renders with: the event list holds the slice's events sorted by time, or is null.
using AUInternalRenderBlock = std::function<OSStatus(
    AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
    NSInteger outputBusNumber, AudioBufferList* outputData, const AURenderEvent* realtimeEventListHead,
    const AURenderPullInputBlock& pullInputBlock)>;
// What a host renders with.
using AURenderBlock = std::function<OSStatus(AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
                                             AUAudioFrameCount frameCount, NSInteger outputBusNumber,
                                             AudioBufferList* outputData, const AURenderPullInputBlock& pullInputBlock)>;
using AUScheduleMIDIEventBlock =
    std::function<void(AUEventSampleTime eventSampleTime, std::uint8_t cable, std::size_t length, const std::uint8_t* midiBytes)>;
using AUScheduleParameterBlock = std::function<void(AUEventSampleTime eventSampleTime, AUAudioFrameCount rampDurationSampleFrames,
                                                    AUParameterAddress parameterAddress, AUValue value)>;
// The bytes are valid only during the call.
using AUMIDIOutputEventBlock =
    std::function<OSStatus(AUEventSampleTime eventSampleTime, std::uint8_t cable, std::size_t length, const std::uint8_t* midiBytes)>;
using AUHostMusicalContextBlock = std::function<bool(double* currentTempo, double* timeSignatureNumerator,
                                                     NSInteger* timeSignatureDenominator, double* currentBeatPosition,
                                                     NSInteger* sampleOffsetToNextBeat, double* currentMeasureDownbeatPosition)>;
using AUHostTransportStateBlock = std::function<bool(AUHostTransportStateFlags* transportStateFlags,
                                                    double* currentSamplePosition, double* cycleStartBeatPosition,
                                                    double* cycleEndBeatPosition)>;

struct AUAudioUnitPreset {
    std::string name;
    NSInteger number = 0;  // negative for user presets
    bool operator==(const AUAudioUnitPreset&) const = default;
};

struct AUAudioUnitViewConfiguration {
    double width = 0;
    double height = 0;
    bool hostHasController = false;
};

// Error domain of status-code errors.
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

// A named channel through which a host, or the unit's own view, calls operations of a unit that the
// base class does not know, with property-list messages (a plug-in's classes are not visible
// outside it). Called on the caller's thread, never on the render thread.
class AUMessageChannel {
public:
    using CallHostBlock = std::function<fnd::PlistDictionary(const fnd::PlistDictionary& message)>;
    virtual ~AUMessageChannel() = default;
    virtual fnd::PlistDictionary callAudioUnit(const fnd::PlistDictionary& message) = 0;
    // The other way: set by the host on the channel it was given, called by the unit (its view) with
    // messages for the host; empty while the host has set none. Set and called on the main thread.
    CallHostBlock callHostBlock;
};

class AUAudioUnit : public std::enable_shared_from_this<AUAudioUnit> {
public:
    using Completion = std::function<void(fnd::Result<std::shared_ptr<AUAudioUnit>>)>;

    AUAudioUnit();
    virtual ~AUAudioUnit();
    AUAudioUnit(const AUAudioUnit&) = delete;
    AUAudioUnit& operator=(const AUAudioUnit&) = delete;

    // Second phase of construction. Stores the description; fails for a description without a type.
    // Subclasses that override it call the base first and stop on its error.
    virtual fnd::Result<void> init(const AudioComponentDescription& description,
                                   AudioComponentInstantiationOptions options = 0);

    // Creates a T with `args` and runs its `init`.
    template <typename T, typename... Args>
    static fnd::Result<std::shared_ptr<T>> make(const AudioComponentDescription& description,
                                                AudioComponentInstantiationOptions options, Args&&... args) {
        auto unit = std::make_shared<T>(std::forward<Args>(args)...);
        auto status = unit->init(description, options);
        if (!status) return status.error();
        return unit;
    }

    // Finds the first registered component matching `description` and instantiates it; the completion
    // runs on the platform callback thread.
    static void instantiate(const AudioComponentDescription& description, AudioComponentInstantiationOptions options,
                            Completion completion);

    const AudioComponentDescription& componentDescription() const { return componentDescription_; }
    // Registry entry the unit was instantiated from (null for units made directly).
    std::shared_ptr<const AudioComponent> component() const { return component_; }
    std::string componentName() const;     // "Manufacturer: Name"
    std::string audioUnitName() const;     // the part after "Manufacturer: "
    std::string manufacturerName() const;  // the part before ": "
    virtual std::string audioUnitShortName() const { return {}; }
    std::uint32_t componentVersion() const;

    // ---- buses and render resources
    virtual AUAudioUnitBusArray& inputBusses();
    virtual AUAudioUnitBusArray& outputBusses();
    // Checks the output formats against `channelCapabilities` (kAudioUnitErr_FormatNotSupported),
    // gives buses that ask for it a buffer of `maximumFramesToRender` frames, and marks the unit
    // allocated. Subclasses call the base first.
    virtual fnd::Result<void> allocateRenderResources();
    virtual void deallocateRenderResources();
    virtual bool renderResourcesAllocated() const { return allocated_.load(std::memory_order_acquire); }
    virtual void reset() {}

    AUAudioFrameCount maximumFramesToRender() const { return maximumFrames_.load(std::memory_order_relaxed); }
    // Refused (the value stays, with a warning line) while render resources are allocated.
    virtual void setMaximumFramesToRender(AUAudioFrameCount frames);
    bool shouldBypassEffect() const { return bypass_.load(std::memory_order_relaxed); }
    virtual void setShouldBypassEffect(bool bypass);

    // ---- rendering
    // The unit's own render block; each read may give a new block. The base renders silence.
    virtual AUInternalRenderBlock internalRenderBlock();
    // Built from `internalRenderBlock` on the first read and kept. Per call: refuses slices longer than
    // `maximumFramesToRender` (kAudioUnitErr_TooManyFramesToProcess) or a unit without render resources
    // (kAudioUnitErr_Uninitialized), points null buffers at the output bus's own buffer, and passes
    // everything scheduled since the previous call as the event list. The block refers to the unit and
    // must not be called after the unit is gone.
    const AURenderBlock& renderBlock();
    // Callable from any thread; the bytes are copied. Messages starting with 0xF0 become
    // system-exclusive events. A full queue drops the message and counts it.
    // Units that take MIDI another way (straight into their engine) return their own block.
    virtual const AUScheduleMIDIEventBlock& scheduleMIDIEventBlock() const { return scheduleMIDI_; }
    const AUScheduleParameterBlock& scheduleParameterBlock() const { return scheduleParameter_; }
    std::uint64_t droppedScheduledEventCount() const { return events_.droppedCount(); }
    // The scheduled messages refused for their length (see AUAudioUnitEventQueue).
    const AUAudioUnitEventQueue& scheduledEvents() const { return events_; }

    // ---- MIDI output
    virtual std::vector<std::string> MIDIOutputNames() const { return {}; }
    virtual NSInteger virtualMIDICableCount() const { return 0; }
    virtual AUMIDIOutputEventBlock MIDIOutputEventBlock() const { return midiOutput_; }
    virtual void setMIDIOutputEventBlock(AUMIDIOutputEventBlock block) { midiOutput_ = std::move(block); }
    NSInteger MIDIOutputBufferSizeHint() const { return midiOutputBufferSizeHint_; }
    void setMIDIOutputBufferSizeHint(NSInteger hint) { midiOutputBufferSizeHint_ = hint; }

    // ---- parameters
    virtual std::shared_ptr<AUParameterTree> parameterTree() const { return parameterTree_; }
    virtual void setParameterTree(std::shared_ptr<AUParameterTree> tree) { parameterTree_ = std::move(tree); }
    virtual std::vector<AUParameterAddress> parametersForOverview(NSInteger count) const;
    bool allParameterValues() const { return false; }

    // ---- state and presets
    // Base: type, subtype, manufacturer, version, name (of the current preset) and "parameters"
    // (address as text -> value) of the tree.
    virtual std::optional<fnd::PlistDictionary> fullState() const;
    // Base: applies the "parameters" values; a state of another component is ignored.
    virtual void setFullState(const std::optional<fnd::PlistDictionary>& state);
    virtual std::vector<AUAudioUnitPreset> factoryPresets() const { return {}; }
    virtual std::vector<AUAudioUnitPreset> userPresets() const { return {}; }
    virtual std::optional<AUAudioUnitPreset> currentPreset() const { return currentPreset_; }
    virtual void setCurrentPreset(const std::optional<AUAudioUnitPreset>& preset) { currentPreset_ = preset; }
    virtual fnd::Result<fnd::PlistDictionary> presetState(const AUAudioUnitPreset& preset);
    virtual bool supportsUserPresets() const { return false; }
    virtual fnd::Result<void> saveUserPreset(const AUAudioUnitPreset& preset);

    // ---- fixed answers
    virtual double latency() const { return 0; }
    virtual double tailTime() const { return 0; }
    // Pairs of (input, output) channel counts; -1 means any. Empty: any configuration.
    virtual std::vector<int> channelCapabilities() const { return {}; }
    virtual bool canPerformInput() const { return false; }
    virtual bool canPerformOutput() const { return false; }
    virtual bool canProcessInPlace() const { return false; }
    // True for instruments, effects and music effects.
    virtual bool isMusicDeviceOrEffect() const;
    virtual bool providesUserInterface() const { return false; }
    virtual bool supportsMPE() const { return false; }
    // Indices of the configurations the unit supports. Base: all of them.
    virtual std::set<std::size_t> supportedViewConfigurations(
        const std::vector<AUAudioUnitViewConfiguration>& configurations) const;
    // The unit's channel of that name, or null (the base has none).
    virtual std::shared_ptr<AUMessageChannel> messageChannelFor(const std::string& /*channelName*/) { return nullptr; }

    // ---- host context
    const std::string& contextName() const { return contextName_; }
    void setContextName(std::string name) { contextName_ = std::move(name); }
    bool isRenderingOffline() const { return renderingOffline_; }
    void setRenderingOffline(bool value) { renderingOffline_ = value; }
    NSInteger renderQuality() const { return renderQuality_; }
    void setRenderQuality(NSInteger quality) { renderQuality_ = quality; }
    const std::optional<std::vector<int>>& channelMap() const { return channelMap_; }
    void setChannelMap(std::optional<std::vector<int>> map) { channelMap_ = std::move(map); }
    const AUHostMusicalContextBlock& musicalContextBlock() const { return musicalContext_; }
    void setMusicalContextBlock(AUHostMusicalContextBlock block) { musicalContext_ = std::move(block); }
    const AUHostTransportStateBlock& transportStateBlock() const { return transportState_; }
    void setTransportStateBlock(AUHostTransportStateBlock block) { transportState_ = std::move(block); }

    // The object that created the unit (its view controller in a plug-in), on the platform callback
    // thread; null for units made directly.
    void requestViewController(std::function<void(std::shared_ptr<AUAudioUnitFactory>)> completion);
    std::shared_ptr<AUAudioUnitFactory> factory() const { return factory_; }

    // Set by the registry when it instantiates the unit.
    void setOrigin(std::shared_ptr<const AudioComponent> component, std::shared_ptr<AUAudioUnitFactory> factory);

private:
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                    NSInteger outputBusNumber, AudioBufferList* outputData, const AURenderPullInputBlock& pull);

    AudioComponentDescription componentDescription_;
    std::shared_ptr<const AudioComponent> component_;
    std::shared_ptr<AUAudioUnitFactory> factory_;

    std::unique_ptr<AUAudioUnitBusArray> inputBusses_;
    std::unique_ptr<AUAudioUnitBusArray> outputBusses_;
    std::atomic<bool> allocated_{false};
    std::atomic<AUAudioFrameCount> maximumFrames_{512};
    std::atomic<bool> bypass_{false};

    bool renderBlockBuilt_ = false;
    AUInternalRenderBlock internalBlock_;
    AURenderBlock renderBlock_;
    AUAudioUnitEventQueue events_;
    AUScheduleMIDIEventBlock scheduleMIDI_;
    AUScheduleParameterBlock scheduleParameter_;

    AUMIDIOutputEventBlock midiOutput_;
    NSInteger midiOutputBufferSizeHint_ = 0;
    std::shared_ptr<AUParameterTree> parameterTree_;
    std::optional<AUAudioUnitPreset> currentPreset_;

    std::string contextName_;
    bool renderingOffline_ = false;
    NSInteger renderQuality_ = 127;
    std::optional<std::vector<int>> channelMap_;
    AUHostMusicalContextBlock musicalContext_;
    AUHostTransportStateBlock transportState_;
};

}  // namespace au
