#pragma once
// The instrument's audio unit: two internal samplers (even keys and odd keys) summed and shaped by
// the signal-processing kernel, a parameter tree whose values are routed to the samplers (as MIDI
// controllers), the piano models and the mixers' velocity curve, MIDI output and a monitor of the
// played events, its own MIDI-file player (which also carries the live events), and presets and full
// state in its own preset document.
//
// The render block refers to the unit without owning it: the platform's block must not outlive the
// unit, and the unit and its samples are freed with their last owner. Work that leaves the render
// thread (monitor copies, re-applied parameter events) goes through preallocated rings that the main
// queue empties (`drainRenderQueues`, also run by a timer on the main run loop).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <readerwriterqueue/readerwriterqueue.h>

#include "extension/audiounit/InstrumentPresets.h"
#include "extension/audiounit/InstrumentSampler.h"
#include "extension/audiounit/ZOVPreset.h"
#include "extension/audiounit/ZOVQuintara_Parameters.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "shared/realtime/AUMIDIEventListMixer.h"
#include "shared/realtime/AUMIDIMonitor.h"
#include "shared/realtime/AUMIDISequencer.h"
#include "shared/sampler/AudioUnitBaseDelegate.h"

namespace zq {

class ZOVQuintaraDSPKernelAdapter;

// The tempo factor of a player tempo record [0xFD, 0x51, bpm, 0xFF, 0x51, 0x03, t2, t1, t0] whose bytes
// 6-8 hold tempo x 500000 (high bytes): tempo / 120, within 0.1-10. Nothing for any other record or a
// record shorter than nine bytes (a track's own set-tempo record).
std::optional<double> tempoFactorFromRecord(const std::uint8_t* bytes, std::size_t length);

// The instrument's component.
constexpr au::AudioComponentDescription kZOVQuintaraComponent{au::fourCC("aumu"), au::fourCC("zqnt"),
                                                              au::fourCC("RKVN"), 0, 0};

class ZOVQuintara_AudioUnit final : public au::AUAudioUnit, public ZOVPresetDelegate, public AudioUnitBaseDelegate {
public:
    struct Locations {
        fnd::URL resources;  // the bundle's Resources folder (sampler presets, samples, impulse response)
        fnd::URL documents;  // the documents folder (Presets/Factory, Presets/User)
    };
    // Locations of the module that holds this code (the plug-in's bundle in the plug-in).
    static Locations defaultLocations();

    explicit ZOVQuintara_AudioUnit(Locations locations = defaultLocations());
    ~ZOVQuintara_AudioUnit() override;

    // Creation: base initialisation, the internal engine, samplers, model and velocity curve.
    fnd::Result<void> init(const au::AudioComponentDescription& description,
                           au::AudioComponentInstantiationOptions options = 0) override;

    static std::int64_t instanceCounter() { return instanceCounter_.load(); }

    // ---- render resources and host-facing properties
    au::AUAudioUnitBusArray& inputBusses() override;
    au::AUAudioUnitBusArray& outputBusses() override;
    fnd::Result<void> allocateRenderResources() override;
    void deallocateRenderResources() override;
    bool renderResourcesAllocated() const override;
    void reset() override;
    void setMaximumFramesToRender(au::AUAudioFrameCount frames) override;
    void setShouldBypassEffect(bool bypass) override;
    bool isMusicDeviceOrEffect() const override;
    au::NSInteger virtualMIDICableCount() const override;
    std::vector<std::string> MIDIOutputNames() const override;
    void setMIDIOutputEventBlock(au::AUMIDIOutputEventBlock block) override;
    au::AUMIDIOutputEventBlock MIDIOutputEventBlock() const override { return midiOutputEventBlock_; }
    std::shared_ptr<au::AUParameterTree> parameterTree() const override;
    void setParameterTree(std::shared_ptr<au::AUParameterTree> tree) override;
    std::vector<au::AUParameterAddress> parametersForOverview(au::NSInteger count) const override;
    double latency() const override;
    double tailTime() const override;
    std::vector<int> channelCapabilities() const override;
    bool canPerformInput() const override;
    bool canPerformOutput() const override;
    bool canProcessInPlace() const override;
    std::set<std::size_t> supportedViewConfigurations(
        const std::vector<au::AUAudioUnitViewConfiguration>& configurations) const override;

    au::AUInternalRenderBlock internalRenderBlock() override;

    // "player": the player operations below as property-list messages (see the channel's file).
    static constexpr const char* kPlayerChannel = "player";
    // One channel for the unit's life, so that what the host sets on it (its callHostBlock) stays.
    std::shared_ptr<au::AUMessageChannel> messageChannelFor(const std::string& channelName) override;
    // A message for the host through the player channel's callHostBlock; nothing when the host set none.
    std::optional<fnd::PlistDictionary> callHost(const fnd::PlistDictionary& message);

    // ---- state and presets
    std::optional<fnd::PlistDictionary> fullState() const override;
    void setFullState(const std::optional<fnd::PlistDictionary>& state) override;
    std::vector<au::AUAudioUnitPreset> factoryPresets() const override;
    std::optional<au::AUAudioUnitPreset> currentPreset() const override;
    void setCurrentPreset(const std::optional<au::AUAudioUnitPreset>& preset) override;
    fnd::Result<fnd::PlistDictionary> presetState(const au::AUAudioUnitPreset& preset) override;
    bool supportsUserPresets() const override;
    using au::AUAudioUnit::saveUserPreset;
    // The error says why the file was not written.
    fnd::Result<void> saveUserPreset(const std::string& filename);
    void loadPresetFile(const fnd::URL& url);
    void loadFactoryPreset(const std::string& filename);
    bool loadUserPreset(const std::string& filename);
    static bool ensureDirectoryExists(const fnd::URL& url) { return InstrumentPresets::ensureDirectoryExists(url); }
    void onFoundParameter(std::int64_t group, const std::string& identifier, std::uint64_t address,
                          float value) override;

    // ---- parameters and piano models
    void setParameter(std::int64_t index, float value);
    float getParameter(std::int64_t index);
    void updateParameters();
    void setVelocities(const std::vector<std::uint8_t>& values);
    void loadPreset(std::int64_t number);
    // Loads a bundled preset into sampler 1 and then sampler 2, whatever sampler 1 made of it; each
    // sampler's `currentPresetURL` says whether it holds the file now.
    void loadBundledPreset(const std::string& name, const std::string& ext);
    // Load-into-both family: "default" first, then the file into sampler 1 and then sampler 2 (with
    // a destination, both save their result there, sampler 2 last).
    void loadPreset(const fnd::URL& url);
    void loadPreset(const fnd::URL& url, const fnd::URL& to);
    void loadAudioFile(const fnd::URL& url, const fnd::URL& to);
    void loadAudioFiles(const std::vector<fnd::URL>& urls, const fnd::URL& to);
    void loadSoundPatch(const fnd::URL& url, std::uint8_t bankMSB, std::uint8_t bankLSB, std::uint8_t program,
                        const fnd::URL& to);
    // Sampler 1 only.
    void analyzePreset(const std::string& path);
    void preloadPresets() {}
    // Sampler 1's preset model, or null (with a log line) without sampler 1.
    std::shared_ptr<AU_Preset> getPreset();
    // Sampler 1's full state written to `url`.
    void savePreset(const fnd::URL& url);
    // Resource name of a model number; the default model for numbers without one.
    static std::optional<std::string> modelResource(std::int64_t number);

    // ---- controller operations
    void soundsOff();
    void sendAllNotesOff();
    void sendAllSoundsOff();
    void resetAllControllers();
    void resetPrograms();
    void sendAllNotesOff(std::uint8_t channel);
    void sendAllSoundsOff(std::uint8_t channel) { sendAllNotesOff(channel); }
    void resetAllControllers(std::uint8_t channel);
    void resetProgram(std::uint8_t channel);
    void sendNoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t time = 0);
    void sendNoteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t time = 0);
    void sendController(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::int64_t time = 0);
    void sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t value1, std::uint8_t value2,
                   std::int64_t time = 0);
    void startSequencer();
    void stopSequencer();
    void pauseSequencer();
    void continueSequencer();
    void toggleSequencer();
    void seekSequencer(double value);
    void setRate(double value);
    double getRate() const;
    // Parses the file on the calling thread (never the render thread) and hands it to the player,
    // stopped, with the file's opening tempo as its tempo factor.
    void loadMIDIFile(const fnd::URL& url);
    bool isSequencerPlaying() const;
    double getSequencerPositionInBeats() const;
    double getSequenceerDurationInBeats() const;
    std::int64_t getSequencerPositionInSamples() const;
    std::int64_t getSequenceerDurationInSamples() const;
    double getSequencerPositionInSeconds() const;
    double getSequencerDurationInSeconds() const;
    std::int64_t getSequencerCurrentEventIndex() const;
    double getSequencerProgress() const;
    std::int64_t getRunningNotesCount() const;
    // The player's running notes as its last render call left them.
    std::vector<std::shared_ptr<AUMIDIEventEx>> getRunningNotes() const;
    const AUMIDIEventList& getEvents() const;
    std::optional<fnd::URL> getCurrentFile() const;
    std::uint8_t getPatchForChannel(std::uint8_t channel);
    std::shared_ptr<AUMIDIEventEx> getMonitorEvents();
    void clearMonitoring();
    bool isEngineRunning() const;
    std::optional<fnd::URL> getPresetURL() const;
    double getSamplerate();
    void setInternalName(const std::string& name) { internalName_ = name; }
    const std::string& getInternalName() const { return internalName_; }

    // ---- as the delegate of a hosted-unit wrapper: the unit wraps no hosted units of its own, so it
    // only logs a found one and leaves MIDI and parameter reports alone.
    void onFoundComponent(AudioUnitBase* unit) override;
    void onMIDI(AudioUnitBase* unit, std::int64_t time, std::uint8_t cable, std::int64_t length,
                const std::uint8_t* data) override;
    void onParameter(AudioUnitBase* unit, std::uint64_t address, float value) override;

    // ---- the host's musical context and transport state. The unit never asks the host for them, so
    // they keep these values unless a caller sets them.
    double currentTempo = 120.0;
    double timeSignatureNumerator = 4.0;
    std::int64_t timeSignatureDenominator = 4;
    double currentBeatPosition = 0.0;
    std::int64_t sampleOffsetToNextBeat = 0;
    double currentMeasureDownbeatPosition = 0.0;
    bool hostMusicalContextBlockResult = false;
    au::AUHostTransportStateFlags transportStateFlags = 0;
    double currentSamplePosition = 0.0;
    double cycleStartBeatPosition = 0.0;
    double cycleEndBeatPosition = 0.0;
    bool hostTransportStateBlockResult = false;

    // ---- parts, for the view controller and tests
    InstrumentSampler* getSampler1() const;
    InstrumentSampler* getSampler2() const;
    AUMIDIMonitor& monitor() { return monitor_; }
    AUMIDISequencer& sequencer() { return *sequencer_; }
    // The three mixers: every note (for the MIDI output and the monitor), the first sampler's even notes
    // and the second sampler's odd notes.
    enum Mixer : int { kAllNotesMixer = 0, kEvenNotesMixer = 1, kOddNotesMixer = 2, kMixerCount = 3 };
    AUMIDIEventListMixer& eventMixer(int i) { return *mixers_[static_cast<std::size_t>(i)]; }
    ZOVQuintaraDSPKernelAdapter& kernelAdapter() { return *kernelAdapter_; }
    av::AVAudioEngine* engine() const { return engine_.get(); }
    const Locations& locations() const { return locations_; }
    std::int64_t currentSampletime() const { return currentSampletime_.load(std::memory_order_relaxed); }
    void setCurrentSampletime(std::int64_t t) { currentSampletime_.store(t, std::memory_order_relaxed); }
    std::uint32_t currentFrameCount() const { return currentFrameCount_.load(std::memory_order_relaxed); }
    void setCurrentFrameCount(std::uint32_t n) { currentFrameCount_.store(n, std::memory_order_relaxed); }
    // The sample time of the last render call, as the render block wrote it.
    std::int64_t internalSampletime() const { return internalSampletime_.load(std::memory_order_relaxed); }
    void setInternalSampletime(std::int64_t t) { internalSampletime_.store(t, std::memory_order_relaxed); }

    // Main queue: passes the render thread's monitor copies and parameter events on. Returns the
    // number of items handled.
    std::size_t drainRenderQueues();
    // Replaces a sampler (tests); not while rendering.
    void setSamplerForTesting(int index, std::unique_ptr<InstrumentSampler> sampler);

    std::string logPrefix() const;

private:
    std::shared_ptr<au::AUMessageChannel> playerChannel_;
    struct MonitorRecord {
        std::int64_t time;
        std::uint8_t type;
        std::uint16_t length;
        std::uint8_t bytes[AUMIDIEventEx::MAXBYTES];
    };
    struct ParameterRecord {
        std::uint64_t address;
        float value;
    };

    void internalInit();
    void sendLive(std::uint8_t channel, std::uint8_t status, std::uint8_t d1, std::uint8_t d2);
    // The default preset, then `op` on sampler 1 and sampler 2, with the family's log lines.
    void loadIntoBoth(const std::function<void(InstrumentSampler&)>& op);
    // Whether `sampler` holds the bundled preset `name` (".aupreset"): its last load of that file succeeded.
    bool holds(const InstrumentSampler* sampler, const std::string& name) const;
    // What a sampler that misses the model plays: the default preset, the piano it held before, or nothing.
    enum class Instead { defaultPiano, earlierPiano, nothing };
    // The warning for a model that one sampler or both did not load, naming what plays instead.
    void warnIfModelNotLoaded(std::int64_t number, const std::string& name, const std::array<Instead, 2>& instead) const;
    void scheduleDrainTimer();

    // Render thread.
    au::OSStatus renderSlice(au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                             au::AUAudioFrameCount frames, au::NSInteger bus, au::AudioBufferList* output,
                             const au::AURenderEvent* hostEvents, const au::AURenderPullInputBlock& pull,
                             const au::AUMIDIOutputEventBlock& midiOut);
    void sendOut(const au::AUMIDIOutputEventBlock& midiOut, au::AUEventSampleTime e, au::AUEventSampleTime t,
                 std::uint8_t type, std::size_t length, const std::uint8_t* bytes);
    void silence(au::AudioUnitRenderActionFlags* flags, au::AudioBufferList* output, au::AUAudioFrameCount frames);
    // The line of a sampler (1 or 2) whose render call failed.
    void engineFailed(int engine, au::OSStatus status) const;

    static std::atomic<std::int64_t> instanceCounter_;

    Locations locations_;
    std::string internalName_;
    std::shared_ptr<ZOVQuintaraDSPKernelAdapter> kernelAdapter_;
    std::unique_ptr<ZOVQuintara_Parameters> parameters_;
    std::shared_ptr<av::AVAudioEngine> engine_;
    std::unique_ptr<InstrumentSampler> sampler1_;
    std::unique_ptr<InstrumentSampler> sampler2_;
    std::unique_ptr<au::AUAudioUnitBusArray> inputBusArray_;
    std::unique_ptr<au::AUAudioUnitBusArray> outputBusArray_;
    std::vector<std::string> midiOutputs_{"ZOV Quintara Vozer MIDI OUT"};
    au::AUMIDIOutputEventBlock midiOutputEventBlock_;
    std::unique_ptr<InstrumentPresets> presets_;
    AUMIDIMonitor monitor_;
    std::unique_ptr<AUMIDISequencer> sequencer_;
    std::array<std::unique_ptr<AUMIDIEventListMixer>, kMixerCount> mixers_;
    std::atomic<bool> resourcesAllocated_{false};
    std::atomic<std::int64_t> currentSampletime_{0};
    std::atomic<std::int64_t> internalSampletime_{0};
    std::atomic<std::uint32_t> currentFrameCount_{0};

    // Render thread -> main queue.
    moodycamel::ReaderWriterQueue<MonitorRecord> monitorRing_{1024};
    moodycamel::ReaderWriterQueue<ParameterRecord> parameterRing_{1024};
    // Dry sum under bypass.
    std::vector<float> scratchL_, scratchR_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace zq
