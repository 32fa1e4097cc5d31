#pragma once
// What a standard MIDI file will cost in memory once it is read into the players, estimated from
// its size before it is read, against a bound. The smallest event a file can hold is a note-on of
// three bytes (delta time and two data bytes under running status); read, it becomes a stored event,
// a tree node and two render records, about 330 bytes. A file that would need more than the bound
// is refused with both figures.

#include <cstdint>
#include <optional>
#include <string>

namespace zq {

// What one read event costs, and the fewest file bytes an event takes.
constexpr std::uint64_t kMIDIFileBytesPerEvent = 330;
constexpr std::uint64_t kMIDIFileSmallestEvent = 3;

// The estimate for a file of `fileSize` bytes: its most events (at most `maxEvents`, the reader's
// limit) times the cost of one.
std::uint64_t estimatedMIDIFileMemory(std::uint64_t fileSize);

// Half of this machine's memory (at least 256 MiB), unless setMIDIFileMemoryBound gave another.
std::uint64_t midiFileMemoryBound();
// 0 goes back to the machine's figure.
void setMIDIFileMemoryBound(std::uint64_t bytes);

// Why a file of that size is not read ("the MIDI file (20 MB) may need up to 2.2 GB of memory; at
// most 1.0 GB are used for one file"), or nothing when it fits.
std::optional<std::string> midiFileMemoryRefusal(std::uint64_t fileSize, std::uint64_t bound);
// The same for a file on disk with the current bound; a file that cannot be measured passes (its
// reading reports why).
std::optional<std::string> midiFileMemoryRefusal(const std::string& path);

}  // namespace zq
