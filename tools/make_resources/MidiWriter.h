#pragma once
// A small standard MIDI file writer (format 1): a conductor track with the title, composer, meter and
// tempo map, then one track per voice on channel 1, and the sustain pedal on its own track.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"
#include "tools/make_resources/Score.h"

namespace zq::tools {

std::vector<std::uint8_t> midiFileBytes(const Score& score);
fnd::Result<void> writeMidiFile(const Score& score, const std::string& path);

// Ticks after a pedal span's start at which the pedal goes down (after the new harmony has sounded).
constexpr std::int64_t kPedalDelayTicks = kTicksPerQuarter / 16;

}  // namespace zq::tools
