#pragma once
// The numbered kinds a sampler preset stores (loop modes, envelope stages and curves, connection
// transforms, filter types, zone selection) and the MIDI controllers the sampler answers, by name.
// Presets keep the numbers; the code and its tests say the names.

#include <cstdint>

namespace av {

// A zone's "looping mode".
enum class LoopMode : int { forward = 0, alternating = 1, backward = 2 };

// An envelope stage's "stage". A voice's envelope also ends in `done`, which no preset stores.
enum class EnvelopeStage : int {
    delay = 0,
    attack = 1,
    hold = 2,
    decay = 3,
    sustain = 4,
    release = 5,
    fastRelease = 6,  // used when a voice is stolen or cut by its key group
    done = 7,
};

// An envelope stage's "curve"; any other number plays linear.
enum class EnvelopeCurve : int { linear = 20, exponential = 22 };

// A connection's "transform"; any other number maps linearly.
enum class ConnectionTransform : int { linear = 1, concave = 2 };

// A layer filter's "type"; a filter of any other type passes audio untouched.
enum class FilterType : int { resonantLowPass = 40 };

// A layer's "zone select": layers with the same ranges and `roundRobin` alternate per note-on.
enum class ZoneSelect : int { notSet = -12345678, roundRobin = 1 };

// The "waveform" number of the first sample a preset names; the others follow it.
constexpr std::int64_t kFirstSampleWaveform = 0x10000001;

// The number a preset stores for a kind.
template <typename Kind>
constexpr int presetNumber(Kind kind) {
    return static_cast<int>(kind);
}

// MIDI controller numbers the sampler's default connections and its MIDI handling use.
namespace controller {
constexpr std::uint8_t kModWheel = 1;
constexpr std::uint8_t kDataEntry = 6;
constexpr std::uint8_t kVolume = 7;
constexpr std::uint8_t kPan = 10;
constexpr std::uint8_t kExpression = 11;
constexpr std::uint8_t kDataEntryLSB = 38;
constexpr std::uint8_t kSustainPedal = 64;
constexpr std::uint8_t kResonance = 71;
constexpr std::uint8_t kRelease = 72;
constexpr std::uint8_t kAttack = 73;
constexpr std::uint8_t kBrightness = 74;
constexpr std::uint8_t kDecay = 75;
constexpr std::uint8_t kNRPNLSB = 98;
constexpr std::uint8_t kNRPNMSB = 99;
constexpr std::uint8_t kRPNLSB = 100;
constexpr std::uint8_t kRPNMSB = 101;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kResetControllers = 121;
constexpr std::uint8_t kAllNotesOff = 123;
}  // namespace controller

// Status nibbles of the channel messages the sampler plays.
namespace midistatus {
constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kController = 0xB0;
constexpr std::uint8_t kPitchBend = 0xE0;
}  // namespace midistatus

}  // namespace av
