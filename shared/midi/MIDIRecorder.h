#pragma once
// A sixteen-track MIDI sequence that records incoming MIDI: note-ons wait until their note-off and
// then become one note event with its length; other messages become events at once. Events are
// placed either by the wall clock since start() or by the sample time that comes with them.
// One thread at a time uses a recorder.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "shared/midi/MIDISequence.h"

namespace zq {

class MIDIRecorder : public MIDISequence {
public:
    // One pending note.
    class Note {
    public:
        std::uint8_t number = 0;
        std::uint8_t channel = 0;
        std::uint8_t velocity = 0;
        std::uint8_t release = 0;          // release velocity, 0 until the note-off
        double position = 0.0;             // beats
        double duration = 0.0;             // beats, 0.0 while open
        std::int64_t samplePosition = 0;   // 0 for wall-clock notes
        std::int64_t sampleDuration = 0;
    };

    static std::shared_ptr<MIDIRecorder> make();

    std::uint16_t trackCount = 16;
    std::vector<au::MusicTrack> tracks;
    std::vector<std::shared_ptr<Note>> notes;  // pending, in arrival order
    bool isStarted = false;
    double startTime = 0.0;      // seconds since 1970, set by start()
    double startPosition = 0.0;  // seconds added to the wall clock; samples taken off sample times
    double beatsFactor = 2.0;    // beats per second of the wall clock
    double tempoFactor = 1.0;    // tempo relative to 120 beats per minute, 0.1 ... 10
    double tempo = 120.0;        // beats per minute, 12 ... 1200
    double sampleRate = 48000.0; // of the sample times handed in

    // The wall clock in seconds since 1970; tests replace it.
    std::function<double()> clock;

    virtual void setBeatPosition(double position);
    virtual void start();
    virtual void pause();
    virtual void stop();
    // Empties the node tree; the platform tracks keep their events.
    virtual void reset();
    // The wall-clock position in beats (logged).
    virtual double currentBeatPosition();

    virtual void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);
    virtual void noteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);
    virtual void controller(std::uint8_t channel, std::uint8_t number, std::uint8_t value);

    virtual void setStartPosition(double sampletime);
    virtual void setTempofactor(double value);
    // Clamps and stores the tempo, then sets it as the sequence's one tempo change.
    virtual void setTempoValue(double value);
    // Samples per second of the sample times; one beat is half a second of samples at 120 bpm.
    virtual void setSampleRate(double value);
    double samplesPerBeat() const { return sampleRate * 0.5; }

    virtual void noteOnAtSamplePosition(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                        std::int64_t position);
    virtual void noteOffAtSamplePosition(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                         std::int64_t position);
    virtual void controllerAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                            std::int64_t position);
    virtual void aftertouchAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                            std::int64_t position);
    virtual void pitchWheelAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                            std::int64_t position);
    virtual void polyPressureAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                              std::int64_t position);
    virtual void programChangeAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                               std::int64_t position);
    virtual void sysexAtSamplePosition(std::int64_t length, const Bytes& data, std::int64_t position);
    virtual void metaAtSamplePosition(std::int64_t length, const Bytes& data, std::int64_t position,
                                      std::uint8_t type);
    virtual void addAUMIDIEvent(const AUMIDIEventEx& event);
    virtual void addAUMIDIEvents(const std::vector<std::shared_ptr<AUMIDIEventEx>>& events);

    // The beat position of a sample time.
    double samplePositionToBeats(std::int64_t sampletime) const;

protected:
    MIDIRecorder() = default;
    void init() override;

private:
    // False (with the warning) while stopped.
    bool taking();
};

}  // namespace zq
