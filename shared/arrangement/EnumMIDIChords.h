#pragma once
// The chord table: 103 chord kinds, each with a long name, a short symbol and its intervals in
// semitones above the root (in the order of the chord's tones; intervals above 11 lie in the next
// octave). Rows 0-13 are the kinds the chord recogniser knows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {

enum class EnumMIDIChords : std::int64_t {
    C8 = 0, C5 = 1, CM = 2, Cm = 3, Cd = 4, Ca = 5, C7 = 6, CM7 = 7, Cm7 = 8, CSus2 = 9, CSus4 = 10, C_5 = 11, C6 = 12,
    Cm6 = 13, NUMBEROFCHORDSINKEY = 14
};

namespace MIDIChordTable {
constexpr std::int64_t kRows = 103;
std::optional<EnumMIDIChords> fromRaw(std::int64_t raw);
// Long name, short symbol and intervals of a row 0-102; empty for any other row.
std::string getLongName(std::int64_t row);
std::string getShortName(std::int64_t row);
std::vector<std::int64_t> getRule(std::int64_t row);
// Values of 0 and above in order, those of 12 and above lowered by one octave; negatives left out.
std::vector<std::int64_t> limitToOctave(const std::vector<std::int64_t>& array);
}  // namespace MIDIChordTable

}  // namespace zq
