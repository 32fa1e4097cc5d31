/*
 * Checks the lookup tables for chords and note names against an independent list and against
 * values worked out by hand. The chord table is compared row by row with a CSV file read by
 * readTable, and then its regular shape and its repeated rows are pinned. The note tests cover the
 * 128 named notes, the single octave and transposition. Transposing changes a note in place, so
 * the shared note table is just read here, and transposed notes come from a table of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/arrangement/EnumMIDIChords.h"
#include "shared/arrangement/MIDINote.h"

namespace zq {
namespace {

using V = std::vector<std::int64_t>;

struct TableRow {
    std::int64_t row;
    std::string longName, shortName;
    V intervals;
};

// The chord table as written down independently in chord_table.csv beside this file.
std::vector<TableRow> readTable() {
    // A file that cannot be opened gives no rows, and the row count of 103 checked by the caller
    // then fails.
    std::ifstream in(ZQ_CHORD_TABLE_CSV);
    std::vector<TableRow> rows;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string row, longName, shortName, intervals;
        std::getline(ss, row, ';');
        std::getline(ss, longName, ';');
        std::getline(ss, shortName, ';');
        // The last column has no semicolon after it, so the rest of the line is taken: numbers
        // with blanks between them.
        std::getline(ss, intervals);
        TableRow r{std::stoll(row), longName, shortName, {}};
        std::stringstream is(intervals);
        for (std::int64_t v; is >> v;) r.intervals.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

TEST(ChordTable, EqualsTheTableFileRowByRow) {
    const auto rows = readTable();
    ASSERT_EQ(rows.size(), 103u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        EXPECT_EQ(MIDIChordTable::getLongName(r.row), r.longName);
        EXPECT_EQ(MIDIChordTable::getShortName(r.row), r.shortName);
        EXPECT_EQ(MIDIChordTable::getRule(r.row), r.intervals);
    }
}

TEST(ChordTable, ShapeAndIrregularRows) {
    // Row and number of tones on both sides of a change: row 33 still has 4 tones, row 34 has 5.
    const std::vector<std::pair<int, std::size_t>> sizes = {{0, 1}, {1, 2}, {8, 3}, {9, 4}, {33, 4}, {34, 5},
                                                            {60, 5}, {61, 6}, {81, 6}, {82, 7}, {102, 7}};
    for (auto [row, n] : sizes) EXPECT_EQ(MIDIChordTable::getRule(row).size(), n) << row;
    for (std::int64_t r = 0; r < 103; ++r) {
        V v = MIDIChordTable::getRule(r);
        EXPECT_EQ(v.front(), 0);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
    // These rows share their tones with another row, and names repeat too, so neither tones nor
    // names identify a row; the row number does.
    for (auto [a, b] : std::vector<std::pair<int, int>>{{46, 35}, {49, 36}, {53, 37}, {56, 38}, {60, 39}, {68, 61}, {73, 62},
                                                       {76, 63}, {80, 64}, {89, 82}, {94, 83}, {97, 84}, {101, 85}})
        EXPECT_EQ(MIDIChordTable::getRule(a), MIDIChordTable::getRule(b)) << a;
    EXPECT_EQ(MIDIChordTable::getLongName(49), MIDIChordTable::getLongName(36));
    EXPECT_EQ(MIDIChordTable::getShortName(43), MIDIChordTable::getShortName(57));
    EXPECT_EQ(MIDIChordTable::getShortName(62), "n11");
    EXPECT_EQ(MIDIChordTable::getRule(100), (V{0, 3, 8, 10, 14, 18, 21}));
}

TEST(ChordTable, OutOfRangeAndEnums) {
    EXPECT_EQ(MIDIChordTable::getLongName(103), "");
    EXPECT_EQ(MIDIChordTable::getShortName(-1), "");
    EXPECT_TRUE(MIDIChordTable::getRule(103).empty());
    EXPECT_TRUE(MIDIChordTable::getRule(-1).empty());
    EXPECT_EQ(MIDIChordTable::getShortName(0), "8");
    EXPECT_EQ(MIDIChordTable::getRule(0), V{0});
    // 14 is the count of the kinds, yet it is a valid raw value itself; the first refused one is
    // 15.
    EXPECT_EQ(MIDIChordTable::fromRaw(14), EnumMIDIChords::NUMBEROFCHORDSINKEY);
    EXPECT_FALSE(MIDIChordTable::fromRaw(15));
    EXPECT_EQ(MIDINoteNames::fromRaw(11), EnumMIDINotes::B);
    EXPECT_FALSE(MIDINoteNames::fromRaw(12));
    EXPECT_FALSE(MIDINoteNames::fromRaw(-1));
}

TEST(ChordTable, LimitToOctave) {
    EXPECT_EQ(MIDIChordTable::limitToOctave({0, 4, 7, 14, 21}), (V{0, 4, 7, 2, 9}));
    // Negative intervals are dropped and 12 is taken off once, so 25 becomes 13 and not 1.
    EXPECT_EQ(MIDIChordTable::limitToOctave({-1, 3, 25}), (V{3, 13}));
    EXPECT_TRUE(MIDIChordTable::limitToOctave({}).empty());
}

TEST(NoteNames, PitchClassesAndBlackKeys) {
    const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(MIDINoteNames::getName(i), names[i]);
    EXPECT_EQ(MIDINoteNames::getName(12), "");
    EXPECT_EQ(MIDINoteNames::getName(-1), "");
    for (const char* n : {"C#", "F#3"}) EXPECT_TRUE(MIDINoteNames::isBlackKey(n)) << n;
    // Black keys are told by the sharp sign in the name, so Bb does not count as one here.
    for (const char* n : {"C", "B-2", "", "Bb"}) EXPECT_FALSE(MIDINoteNames::isBlackKey(n)) << n;
}

TEST(MIDINotes, AllNotesNamedByOctave) {
    MIDINotes t;
    ASSERT_EQ(t.notes.size(), 128u);
    struct E {
        int n;
        const char* name;
        int octave, pc;
    };
    // The octave is index / 12 - 2 and the pitch class index % 12: 59 gives 4 - 2 = 2 and 11,
    // which is B2.
    for (E e : {E{0, "C-2", -2, 0}, E{1, "C#-2", -2, 1}, E{11, "B-2", -2, 11}, E{12, "C-1", -1, 0}, E{59, "B2", 2, 11},
                E{60, "C3", 3, 0}, E{127, "G8", 8, 7}}) {
        const MIDINote& n = *t.notes[static_cast<std::size_t>(e.n)];
        EXPECT_EQ(n.index, e.n);
        EXPECT_EQ(n.name, e.name);
        EXPECT_EQ(n.octaveIndex, e.octave);
        EXPECT_EQ(n.noteIndex, e.pc);
    }
    EXPECT_EQ(&MIDINotes::sharedInstance(), &MIDINotes::sharedInstance());
    EXPECT_EQ(MIDINotes::sharedInstance().notes[60]->name, "C3");
}

TEST(MIDIOctave, TwelveNotesInOctaveTwo) {
    MIDIOctave o;
    ASSERT_EQ(o.notes.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(o.notes[static_cast<std::size_t>(i)]->index, i);
        EXPECT_EQ(o.notes[static_cast<std::size_t>(i)]->noteIndex, i);
        EXPECT_EQ(o.notes[static_cast<std::size_t>(i)]->octaveIndex, 2);
        EXPECT_EQ(o.notes[static_cast<std::size_t>(i)]->name, MIDINoteNames::getName(i));
    }
}

TEST(MIDINote, DefaultsAndTransposition) {
    MIDINote n;
    EXPECT_EQ(n.index, -1);
    EXPECT_EQ(n.octaveIndex, -3);
    EXPECT_EQ(n.noteIndex, 0);
    EXPECT_EQ(n.name, "C");
    EXPECT_FALSE(n.isSharp());
    // The index starts at -1, so 61 steps lead to 60. After a transposition the octave is index /
    // 12, here 5, and the name has no octave number, while the table calls 60 C3 in octave 3.
    n.transpose(61);
    EXPECT_EQ(n.index, 60);
    EXPECT_EQ(n.noteIndex, 0);
    EXPECT_EQ(n.octaveIndex, 5);
    EXPECT_EQ(n.name, "C");

    struct T {
        std::int64_t from, by, to, octave;
        const char* name;
    };
    // The index wraps at 128: 127 + 1 gives 0, and 0 - 1 gives 127. Steps of 128 or -128 change
    // nothing, marked by octave -1 in the row. A step of 0 still rewrites the name, from C#3 to
    // C#.
    for (T t : {T{127, 1, 0, 0, "C"}, T{0, -1, 127, 10, "G"}, T{61, 0, 61, 5, "C#"}, T{64, 128, 64, -1, ""},
                T{64, -128, 64, -1, ""}}) {
        MIDINotes table;
        MIDINote& m = *table.notes[static_cast<std::size_t>(t.from)];
        const std::string before = m.name;
        m.transpose(t.by);
        EXPECT_EQ(m.index, t.to) << t.from << "+" << t.by;
        if (t.octave >= 0) {
            EXPECT_EQ(m.octaveIndex, t.octave);
            EXPECT_EQ(m.name, t.name);
        } else {
            EXPECT_EQ(m.name, before);  // no change at all
        }
    }
    MIDINote sharp;
    sharp.name = "F#3";
    EXPECT_TRUE(sharp.isSharp());
}

}  // namespace
}  // namespace zq
