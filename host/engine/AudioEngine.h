#pragma once
// The host's sound engine: finds and instantiates the instrument, asks for its view, builds the
// chain instrument -> reverb -> equaliser -> peak limiter -> main mixer and starts the engine. MIDI
// reaches the instrument through `sendMIDI`; MIDI the instrument emits is forwarded to the host's MIDI
// output and reported to the delegate. It also carries a MIDI-file player on the engine's sequencer
// (AudioEngineSequencer.cpp).
//
// Threads: `make` runs on the main thread and waits for the registry search. The instantiation
// completes on the platform callback thread, where the graph is built and the engine started. The
// view controller arrives on the main queue. `sendMIDI` runs on the caller's thread (the MIDI thread)
// without locks or allocation for short messages. Instrument MIDI arrives on the render thread: short
// messages go to the MIDI output at once, and everything for the main queue (delegate notifications,
// system-exclusive messages) passes through a preallocated ring that the main run loop empties every
// 20 ms (or `drainInstrumentMIDI`).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/engine/ExternalAudioUnit.h"
#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioSequencer.h"
#include "platform/avfoundation/AVAudioUnitSampler.h"
#include "platform/avfoundation/effects/AVAudioUnitEQ.h"
#include "platform/avfoundation/effects/AVAudioUnitReverb.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

class AudioUnitMIDISynth;

// What the engine reports; every notification but `onMIDIFileLoaded` arrives on the main queue.
class AudioEngineDelegate {
public:
    virtual ~AudioEngineDelegate() = default;
    virtual void onSequencerState(const std::string& state) = 0;  // "play", "pause" or "stop"
    virtual void onMIDIFileLoaded(const fnd::URL& url) = 0;
    virtual void onInstrumentMIDI(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) = 0;
    virtual void onInstrumentSysEx(const std::vector<std::uint8_t>& data) = 0;
    virtual void onSequencerProgress(double position, double length) = 0;
    virtual void onSequencerFinished() = 0;
    // The engine started (after the instrument was found, or on a later start); nothing by default.
    virtual void onEngineStarted() {}
};

// The host's MIDI output (the MIDI connection): short messages from the render thread, system
// exclusive from the main queue.
class AudioEngineMIDIOutput {
public:
    virtual ~AudioEngineMIDIOutput() = default;
    virtual void sendMidiMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1, std::uint8_t data2,
                                 std::uint64_t timestamp) = 0;
    virtual void sendSysExToActiveOutputs(std::uint32_t length, const std::vector<std::uint8_t>& data) = 0;
};

// Where the instrument's view goes (the main screen's plug-in container). Main queue.
class AudioEngineViewHost {
public:
    virtual ~AudioEngineViewHost() = default;
    virtual void embedViewController(const std::shared_ptr<au::AUAudioUnitFactory>& viewController) = 0;
};

class AudioEngine : public std::enable_shared_from_this<AudioEngine> {
public:
    // The instrument's description and name as the host searches for them.
    static const au::AudioComponentDescription kInstrumentDescription;
    static constexpr const char* kInstrumentName = "RKVN: ZOV Quintara Extension";

    // Makes the engine and starts the instrument search. `engine` comes with its driver (or manual
    // rendering) set; without one, the engine uses the driver `av::chooseAudioDriver` picks.
    // `viewHost` receives the instrument's view controller.
    // A subclass that overrides operations is made the same way (its constructor takes the two).
    template <typename T = AudioEngine>
    static std::shared_ptr<T> make(std::shared_ptr<av::AVAudioEngine> engine = nullptr,
                                   std::shared_ptr<AudioEngineViewHost> viewHost = nullptr) {
        std::shared_ptr<T> self(new T(withDriver(std::move(engine)), std::move(viewHost)));
        self->init();
        return self;
    }
    virtual ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // ---- fields
    const std::shared_ptr<av::AVAudioEngine>& engine() const { return engine_; }
    std::shared_ptr<AudioEngineDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<AudioEngineDelegate>& delegate) { delegate_ = delegate; }
    // Not owned; must outlive the engine (the MIDI connection is process-wide).
    void setMIDIOutput(AudioEngineMIDIOutput* output) { midiOutput_.store(output, std::memory_order_release); }
    std::int64_t currentSoundfont = 0;
    std::shared_ptr<AudioUnitMIDISynth> synth;  // never set
    std::shared_ptr<av::AVAudioUnitSampler> sampler;  // never set; only the test notes use it
    std::shared_ptr<av::AVAudioUnitReverb> reverb() const;
    std::shared_ptr<av::AVAudioUnitEQ> eq() const;
    std::shared_ptr<av::AVAudioUnitEffect> limiter() const;
    const av::AVAudioFormat& hardwareFormat() const { return hardwareFormat_; }
    const std::shared_ptr<ExternalAudioUnit>& instrument() const { return instrument_; }
    // True once the graph was built and the engine started (any thread).
    bool isInstrumentReady() const { return ready_.load(std::memory_order_acquire); }

    // ---- set-up and engine control
    virtual void setupEngine();
    virtual void startEngine();
    virtual void stopEngine();
    virtual void pauseEngine();
    virtual double sessionSampleRate();
    // Always false: the player does not play afterwards.
    bool stopSequencer();

    // ---- MIDI to the instrument (immediate, cable 0)
    void sendMIDI(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    void sendMIDI(const std::uint8_t* bytes, std::size_t length);
    // The forms with a leading value (a time stamp the caller has; not used): named apart, as
    // integer literals would make them clash with the forms above.
    void sendMIDIStamped(std::uint64_t unused, std::uint8_t status);
    void sendMIDIStamped(std::uint64_t unused, std::uint8_t status, std::uint8_t data1);
    void sendMIDIStamped(std::uint64_t unused, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    void sendMIDIStamped(std::uint64_t unused, const std::uint8_t* bytes, std::size_t length);
    void sendAllNotesOff();
    void resetAllControllers();
    void resetAllControllers(std::uint8_t channel);
    void sendNoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t sampleTime);
    void sendNoteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::int64_t sampleTime);
    void playTestNote();
    void stopTestNote();

    // ---- effect values (before the graph exists they do nothing and read 0)
    virtual void setReverbMix(float percent);
    virtual float reverbMix();
    virtual void setLowGain(float dB);
    virtual float lowGain();
    virtual void setMidGain(float dB);
    virtual float midGain();
    virtual void setHighGain(float dB);
    virtual float highGain();
    // Not clamped: the settings screen writes up to 2.
    virtual void setVolume(float volume);
    virtual float volume();

    // Main queue: hands waiting instrument MIDI to the delegate and the MIDI output. The run loop's
    // timer calls it; tests may too.
    void drainInstrumentMIDI();

    // ---- MIDI-file player
    void loadMIDIFile(const fnd::URL& url);
    void closeMIDIFile();
    std::optional<std::vector<std::uint8_t>> sequenceData(const au::MusicSequence* sequence);
    void connectTracks();
    void makeEvents();
    void updateLengths();
    bool playSequencer();
    // Plays the loaded file from `seconds` (clamped to the piece); false when it does not start.
    bool playSequencerFrom(double seconds);
    bool pauseSequencer();
    bool toggleSequencer();
    void onTimer();
    // An offline render runs ahead of the timer's clock: what the timer does at a piece's end (All Notes
    // Off, the player stopped) would land wherever the render had got to by then. A render that ends the
    // piece itself, after its tail, leaves it to itself.
    void setPieceEndLeftToRender(bool left) { pieceEndLeftToRender_ = left; }
    double sequencerPosition();
    double sequencerPositionInBeats();
    void setSequencerPosition(double seconds);
    void setSequencerPositionInBeats(double beats);
    double sequencerProgress();
    double sequencerProgressInBeats();
    std::int64_t sequencerSamplePosition();
    std::int64_t sequencerSamplePositionInBeats();
    bool isSequencerPlaying();
    void setSequencerRate(float rate);
    float sequencerRate();
    virtual void loadPreset(std::int64_t number);
    void loadPresetFile(const std::string& name, const std::string& extension);

    virtual std::shared_ptr<MIDISequence16> getSequence() { return sequence_; }
    // The loaded file's render records, made on the first call after a load: playback goes through
    // the engine's sequencer, so a load does not pay for them.
    virtual const AUMIDIEventList& getEvents();
    virtual std::string getCurrentMIDIFile() { return currentMIDIFile_; }
    // Why the last MIDI file loaded or played could not be (plain words), empty after a success.
    const std::string& midiFileProblem() const { return midiFileProblem_; }
    virtual double getLengthInBeats() { return lengthInBeats_; }
    virtual double getLengthInSeconds() { return lengthInSeconds_; }
    double currentPosition() const { return currentPosition_; }
    const std::shared_ptr<av::AVAudioSequencer>& sequencer() const { return sequencer_; }
    const std::shared_ptr<fnd::Timer>& timer() const { return timer_; }

protected:
    AudioEngine(std::shared_ptr<av::AVAudioEngine> engine, std::shared_ptr<AudioEngineViewHost> viewHost);
    void init();

private:
    class Relay;
    friend class Relay;
    class InstrumentMIDIRing;

    // The engine given, or a new one on the driver `av::chooseAudioDriver` picks.
    static std::shared_ptr<av::AVAudioEngine> withDriver(std::shared_ptr<av::AVAudioEngine> engine);
    void createInstrument();
    // The delegate callbacks of the instrument wrapper.
    void onFoundComponent(AudioUnitBase* unit);
    void onMIDI(AudioUnitBase* unit, std::int64_t time, std::uint8_t cable, std::int64_t length, const std::uint8_t* data);
    void openAUView(AudioUnitBase* unit, const std::shared_ptr<AudioEngineViewHost>& container);
    // Sends through the instrument's schedule block; the texts name the operation for its log lines.
    void send(const std::uint8_t* bytes, std::size_t length, au::AUEventSampleTime time, const char* warning,
              const char* error);
    bool startPlaying(const char* operation);
    // Live input on JACK: the driver hands the MIDI service's input to the instrument before it renders
    // the cycle it arrived in. The callback is set while the driver is stopped; the MIDI service is
    // pointed at the driver's port after each start (a deactivated client loses its connections).
    void prepareLiveInput();
    void connectLiveInput();

    std::shared_ptr<av::AVAudioEngine> engine_;
    std::weak_ptr<AudioEngineDelegate> delegate_;
    std::weak_ptr<AudioEngineViewHost> viewHost_;
    std::atomic<AudioEngineMIDIOutput*> midiOutput_{nullptr};
    std::shared_ptr<Relay> relay_;
    std::shared_ptr<ExternalAudioUnit> instrument_;
    av::AVAudioFormat hardwareFormat_;
    mutable std::mutex nodesMutex_;  // the effect nodes, set on the completion thread
    std::shared_ptr<av::AVAudioUnitReverb> reverb_;
    std::shared_ptr<av::AVAudioUnitEQ> eq_;
    std::shared_ptr<av::AVAudioUnitEffect> limiter_;
    std::atomic<bool> ready_{false};
    std::unique_ptr<InstrumentMIDIRing> instrumentMIDI_;
    std::shared_ptr<fnd::Timer> drainTimer_;

    // Player (caller's thread).
    std::shared_ptr<av::AVAudioSequencer> sequencer_;
    std::shared_ptr<fnd::Timer> timer_;
    bool pieceEndLeftToRender_ = false;  // main thread
    std::shared_ptr<MIDISequence16> sequence_;
    AUMIDIEventList events_;
    bool eventsMade_ = false;  // events_ belongs to sequence_
    std::string currentMIDIFile_;
    std::string midiFileProblem_;
    double lengthInSeconds_ = 0;
    double lengthInBeats_ = 0;
    double currentPosition_ = 0;
};

}  // namespace zq
