/*
 * Holds the chord table as constant data and answers lookups by row number. The accessors check
 * the row first and then read one shared table that is built on first use; a bad row gives an
 * empty result instead of an error. Names and intervals are handed out as copies, so callers may
 * change what they get, as the rule builder does when it transposes a chord. A separate helper
 * folds intervals into the first octave.
 */
#include "shared/arrangement/EnumMIDIChords.h"


namespace zq {

namespace {
// One chord kind. The names point to string literals, which live as long as the program, so a row
// owns only its interval list.
struct Row {
    const char* longName;
    // Neither name identifies a row: "9sus4" and "Minor 9th" each occur twice, and some rows share
    // the same intervals. Only the row number is unique.
    const char* shortName;
    // The order matters beyond display, because ChordRules::findMatches compares a prefix of this
    // list. Moving a tone forward or back changes which incomplete chords fit.
    std::vector<std::int64_t> intervals;
};

// The function-local static is built once, on the first call, and that initialisation is
// thread-safe. It also makes the table usable from constructors of other static objects, whatever
// order they run in.
const std::vector<Row>& rows() {
    // The position in this list is the chord kind. ChordRules takes its kinds from the first 14
    // rows and numbers its rules from them, so inserting or reordering rows there changes both the
    // recognised chords and their indices.
    static const std::vector<Row> table = {
    {"key", "8", {0}},
    {"5th", "5", {0, 7}},
    {"Major", "M", {0, 4, 7}},
    {"Minor", "m", {0, 3, 7}},
    {"Diminished", "o", {0, 3, 6}},
    {"Augmented", "+", {0, 4, 8}},
    {"Suspended 2nd", "sus2", {0, 2, 7}},
    {"Suspended 4th", "sus4", {0, 5, 7}},
    {"Flat 5th", "-5", {0, 4, 6}},
    {"6th", "6", {0, 4, 7, 9}},
    {"Minor 6th", "m6", {0, 3, 7, 9}},
    {"7th", "7", {0, 4, 7, 10}},
    {"Minor 7th", "m7", {0, 3, 7, 10}},
    {"Diminished 7th", "o7", {0, 3, 6, 9}},
    {"Major 7th", "M7", {0, 4, 7, 11}},
    {"Minor, Major 7th", "m,M7", {0, 3, 7, 11}},
    {"Added 9th", "add9", {0, 4, 7, 14}},
    {"Minor Added 9th", "madd9", {0, 3, 7, 14}},
    {"Added 11th", "add11", {0, 4, 7, 17}},
    {"Minor Added 11th", "madd11", {0, 3, 7, 17}},
    {"Added 13th", "add13", {0, 4, 7, 21}},
    {"Minor Added 13th", "madd13", {0, 3, 7, 21}},
    {"7th Suspended 2nd", "7sus2", {0, 2, 7, 10}},
    {"7th Suspended 4th", "7sus4", {0, 5, 7, 10}},
    {"7th -5", "7-5", {0, 4, 6, 10}},
    {"7th +5", "7+5", {0, 4, 8, 10}},
    {"Minor 7th -5", "m7-5", {0, 3, 6, 10}},
    {"Minor 7th +5", "m7+5", {0, 3, 8, 10}},
    {"Major 7th Suspended 2nd", "M7sus2", {0, 2, 7, 11}},
    {"Major 7th Suspended 4th", "M7sus4", {0, 5, 7, 11}},
    {"Major 7th -5", "M7-5", {0, 4, 6, 11}},
    {"Major 7th +5", "M7+5", {0, 4, 8, 11}},
    {"Minor, Major 7th -5", "m,M7-5", {0, 3, 6, 11}},
    {"Minor, Major 7th +5", "m,M7+5", {0, 3, 8, 11}},
    {"Seven-Six", "7/6", {0, 4, 7, 9, 10}},
    {"9th", "9", {0, 4, 7, 10, 14}},
    {"Minor 9th", "m9", {0, 3, 7, 10, 14}},
    {"Flat 9th", "-9", {0, 4, 7, 10, 13}},
    {"Minor Flat 9th", "m-9", {0, 3, 7, 10, 13}},
    {"Augmented 9th", "+9", {0, 4, 7, 10, 15}},
    {"Nine-Six", "9/6", {0, 4, 7, 9, 14}},
    {"Minor Nine Six", "m9/6", {0, 3, 7, 9, 14}},
    {"Major 9th", "M9", {0, 4, 7, 11, 14}},
    {"9th Suspended 4th", "9sus4", {0, 5, 7, 10, 14}},
    {"9th -5", "9-5", {0, 4, 6, 10, 14}},
    {"9th +5", "9+5", {0, 4, 8, 10, 14}},
    {"9th 7", "97", {0, 4, 7, 10, 14}},
    {"Minor 9th -5", "m9-5", {0, 3, 6, 10, 14}},
    {"Minor 9th +5", "m9+5", {0, 3, 8, 10, 14}},
    {"Minor 9th", "m97", {0, 3, 7, 10, 14}},
    {"Flat 9th Suspended 4th", "-9sus4", {0, 5, 7, 10, 13}},
    {"Flat 9th -5", "-9-5", {0, 4, 6, 10, 13}},
    {"Flat 9th +5", "-9+5", {0, 4, 8, 10, 13}},
    {"Flat 9th 7", "-97", {0, 4, 7, 10, 13}},
    {"Minor Flat 9th -5", "m-9-5", {0, 3, 6, 10, 13}},
    {"Minor Flat 9th +5", "m-9+5", {0, 3, 8, 10, 13}},
    {"Minor Flat 9th 7", "m-97", {0, 3, 7, 10, 13}},
    {"Augmented 9th sus4", "9sus4", {0, 5, 7, 10, 15}},
    {"Augmented 9th -5", "9+-5", {0, 4, 6, 10, 15}},
    {"Augmented 9th +5", "9++5", {0, 4, 8, 10, 15}},
    {"Augmented 9th 7", "9+7", {0, 4, 7, 10, 15}},
    {"11th", "11", {0, 4, 7, 10, 14, 17}},
    {"Minor 11th", "n11", {0, 3, 7, 10, 14, 17}},
    {"Augmented 11th", "11+", {0, 4, 7, 10, 14, 18}},
    {"Minor Augmented 11th", "m11+", {0, 3, 7, 10, 14, 18}},
    {"Major 11th", "M11", {0, 4, 7, 11, 14, 17}},
    {"11th -5", "11-5", {0, 4, 6, 10, 14, 17}},
    {"11th +5", "11+5", {0, 4, 8, 10, 14, 17}},
    {"11th 7", "117", {0, 4, 7, 10, 14, 17}},
    {"11th -9", "11-9", {0, 4, 7, 10, 13, 17}},
    {"11th +9", "11+9", {0, 4, 7, 10, 15, 17}},
    {"Minor 11th -5", "m11-5", {0, 3, 6, 10, 14, 17}},
    {"Minor 11th +5", "m11+5", {0, 3, 8, 10, 14, 17}},
    {"Minor 11th 7", "m117", {0, 3, 7, 10, 14, 17}},
    {"Minor 11th -9", "m11-9", {0, 3, 7, 10, 13, 17}},
    {"Augmented 11th +5", "11++5", {0, 4, 8, 10, 14, 18}},
    {"Augmented 11th 7", "11+7", {0, 4, 7, 10, 14, 18}},
    {"Augmented 11th -9", "11+-9", {0, 4, 7, 10, 13, 18}},
    {"Augmented 11th +9", "11++9", {0, 4, 7, 10, 15, 18}},
    {"Minor Augmented 11th +5", "m11++5", {0, 3, 8, 10, 14, 18}},
    {"Minor Augmented 11th 7", "m11+7", {0, 3, 7, 10, 14, 18}},
    {"Minor Augmented 11th -9", "m11+-9", {0, 3, 7, 10, 13, 18}},
    {"13th", "13", {0, 4, 7, 10, 14, 17, 21}},
    {"Minor 13th", "m13", {0, 3, 7, 10, 14, 17, 21}},
    {"13th Augmented 11th", "13#11", {0, 4, 7, 10, 14, 18, 21}},
    {"Minor 13th Augmented 11th", "m13#11", {0, 3, 7, 10, 14, 18, 21}},
    {"Major 13th", "M13", {0, 4, 7, 11, 14, 17, 21}},
    {"13th -5", "13-5", {0, 4, 6, 10, 14, 17, 21}},
    {"13th +5", "13+5", {0, 4, 8, 10, 14, 17, 21}},
    {"13th 7", "137", {0, 4, 7, 10, 14, 17, 21}},
    {"13th -9", "13-9", {0, 4, 7, 10, 13, 17, 21}},
    {"13th +9", "13+9", {0, 4, 7, 10, 15, 17, 21}},
    {"Minor 13th -5", "m13-5", {0, 3, 6, 10, 14, 17, 21}},
    {"Minor 13th +5", "m13+5", {0, 3, 8, 10, 14, 17, 21}},
    {"Minor 13th 7", "m137", {0, 3, 7, 10, 14, 17, 21}},
    {"Minor 13th -9", "m13-9", {0, 3, 7, 10, 13, 17, 21}},
    {"13th Augmented 11th +5", "13#11+5", {0, 4, 8, 10, 14, 18, 21}},
    {"13th Augmented 11th 7", "13#117", {0, 4, 7, 10, 14, 18, 21}},
    {"13th Augmented 11th -9", "13#11-9", {0, 4, 7, 10, 13, 18, 21}},
    {"13th Augmented 11th +9", "13#11+9", {0, 4, 7, 10, 15, 18, 21}},
    {"Minor 13th Augmented 11th -5", "m13#11-5", {0, 3, 8, 10, 14, 18, 21}},
    {"Minor 13th Augmented 11th 7", "m13#117", {0, 3, 7, 10, 14, 18, 21}},
    {"Minor 13th Augmented 11th -9", "m13#11-9", {0, 3, 7, 10, 13, 18, 21}},
    };
    return table;
}

// The limit is the constant kRows and is not taken from the table, so both must change together
// when rows are added or removed. Vector indexing does no check of its own, which is why the
// accessors ask here first.
bool valid(std::int64_t row) { return row >= 0 && row < MIDIChordTable::kRows; }
}  // namespace

// The accepted range ends at 14 and so includes NUMBEROFCHORDSINKEY, which is a count and not a
// chord kind. A caller that needs a kind has to exclude that value itself.
std::optional<EnumMIDIChords> MIDIChordTable::fromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 14) return std::nullopt;
    return static_cast<EnumMIDIChords>(raw);
}

std::string MIDIChordTable::getLongName(std::int64_t row) {
    return valid(row) ? rows()[static_cast<std::size_t>(row)].longName : "";
}

std::string MIDIChordTable::getShortName(std::int64_t row) {
    return valid(row) ? rows()[static_cast<std::size_t>(row)].shortName : "";
}

// Returns a copy in the chord's tone order. An empty list means a bad row, since even the shortest
// row holds the root's 0; makeRules relies on this to skip such a row.
std::vector<std::int64_t> MIDIChordTable::getRule(std::int64_t row) {
    if (!valid(row)) return {};
    return rows()[static_cast<std::size_t>(row)].intervals;
}

// Order and duplicates are kept, so {0, 4, 7, 14} becomes {0, 4, 7, 2}, unsorted. The result can
// be shorter than the input because negatives are left out.
std::vector<std::int64_t> MIDIChordTable::limitToOctave(const std::vector<std::int64_t>& array) {
    std::vector<std::int64_t> out;
    for (std::int64_t v : array) {
        if (v < 0) continue;
        // One octave is taken off once, which is enough for the table's largest interval: 21
        // becomes 9. A value of 24 or more would still be above 11.
        out.push_back(v >= 12 ? v - 12 : v);
    }
    return out;
}

}  // namespace zq
