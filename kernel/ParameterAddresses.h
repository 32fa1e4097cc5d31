#pragma once
// Addresses of the instrument's parameters. The numbers are the ones the audio unit publishes, the kernel
// stores, the panel shows and the preset files hold; the names only name them.

#include <cstdint>

namespace zq {

// The global parameters, 0-19. The identifiers are those of the parameter tree.
enum GlobalParameter : std::uint64_t {
    kClavorineVolume = 0,
    kClavorineExpression = 1,
    kClavorinePan = 2,
    kClavorineCutoff = 3,     // "Brightness"
    kClavorineResonance = 4,  // "Tonal Presence"
    kClavorineDecay = 5,
    kClavorineRelease = 6,
    kClavorineModel = 7,  // the piano model, 1-44
    kClavorineSterowidth = 8,
    kClavorineTonalBalance = 9,
    kClavorineAmbience = 10,
    kClavorineBodyResonance = 11,  // "Body Tone"
    kClavorineStringsPresence = 12,
    kClavorineStringsResonance = 13,
    kClavorineEQPeak = 14,
    kClavorineEQFrequency = 15,
    kClavorineEQGain = 16,
    kClavorineReserved1 = 17,
    kClavorineReserved2 = 18,
    kClavorineReserved3 = 19,
};

inline constexpr std::uint64_t kGlobalParameterCount = 20;

// The first global parameters, volume to release, also reach the samplers as controller messages.
inline constexpr std::uint64_t kControllerParameterCount = kClavorineRelease + 1;

// The model-select range.
inline constexpr float kModelSelectMin = 1.0f;
inline constexpr float kModelSelectMax = 44.0f;

// The velocity curve: entry i (0-127) at address 1000 + i, each value 1-127.
inline constexpr std::uint64_t kVelocityTableBase = 1000;
inline constexpr std::uint64_t kVelocityTableSize = 128;
inline constexpr float kVelocityMin = 1.0f;
inline constexpr float kVelocityMax = 127.0f;

constexpr std::uint64_t velocityAddress(std::uint64_t entry) { return kVelocityTableBase + entry; }
constexpr bool isGlobalAddress(std::uint64_t address) { return address < kGlobalParameterCount; }
constexpr bool isVelocityAddress(std::uint64_t address) {
    return address >= kVelocityTableBase && address < kVelocityTableBase + kVelocityTableSize;
}

}  // namespace zq
