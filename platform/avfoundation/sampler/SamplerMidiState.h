#pragma once
// The MIDI state a sampler keeps for all its channels at once (the panel sends its controllers on
// channel 0 while files play on sixteen): controller values, the sustain pedal, the pitch bend and its
// range (registered parameter 0, 2 semitones until a message sets it, as General MIDI players have it).
// It decodes each message, takes in what it changes and says what the voices have to do.
// Render thread only.

#include <array>
#include <cstdint>

namespace av {

// What a message asks of the voices once the state has taken it in.
enum class VoiceAction {
    none,
    noteOn,       // start `key` on `channel` at `velocity`
    noteOff,      // release `key` on `channel`, or hold it while the pedal is down
    pedalUp,      // release the voices the pedal held
    allSoundOff,  // cut every voice at once
    allNotesOff,  // release every voice
};

struct MidiCommand {
    VoiceAction action = VoiceAction::none;
    int channel = 0, key = 0, velocity = 0;
};

class SamplerMidiState {
public:
    static constexpr int kCenteredPitchBend = 8192;
    static constexpr double kDefaultBendRangeCents = 200;

    SamplerMidiState();

    // Decodes one channel message of up to three bytes. Program changes, pressure and system
    // messages change nothing.
    MidiCommand take(const std::uint8_t* bytes, int length);

    // Every controller, the pedal, the bend and its range as a new unit has them, without asking for
    // releases: for a reset, which silences every voice anyway.
    void startAfresh() { resetControllers(true); }

    float controller(std::uint32_t number) const { return controllers_[number]; }
    int pitchBend() const { return pitchBend_; }
    // The pitch wheel's range either way: registered parameter 0 (data entry: semitones, then cents).
    double bendRangeCents() const { return bendRangeCents_; }
    bool sustainPedal() const { return sustainPedal_; }
    // Changes whenever a controller or the pitch bend does, so voices can cache what follows them.
    std::uint32_t generation() const { return generation_; }

private:
    MidiCommand controlChange(int number, int value);
    // Controller 121 resets the performance controllers; `all` also sets volume, pan and brightness,
    // as a new unit has them.
    void resetControllers(bool all);

    std::array<float, 128> controllers_{};
    int pitchBend_ = kCenteredPitchBend;
    double bendRangeCents_ = kDefaultBendRangeCents;
    int rpn_ = kNoParameter;  // registered parameter selected for data entry (MSB * 128 + LSB)
    static constexpr int kNoParameter = 0x3FFF;
    std::uint32_t generation_ = 1;
    bool sustainPedal_ = false;
};

}  // namespace av
