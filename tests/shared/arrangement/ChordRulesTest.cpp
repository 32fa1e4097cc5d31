/*
 * Checks the chord rule list, the recognition of played notes and the fitting of notes to a chord.
 * A fresh object holds 168 rules, laid out as 14 kinds of 12 roots, and the transposing tests
 * address rules by that position. Recognition works in steps on one object: findMatches takes the
 * notes and leaves the octave pattern and the matching index behind, and getExactMatch then picks
 * from the returned list. Transposing leaves key marks in the same way, so what the getters return
 * depends on the call made before.
 */
#include "shared/arrangement/ChordRules.h"

#include <gtest/gtest.h>

#include "platform/foundation/Log.h"

namespace zq {
namespace {

using V = std::vector<std::int64_t>;

std::vector<std::string> names(const std::vector<ChordRules::RulePtr>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r->shortName);
    return out;
}

TEST(ChordRules, BuildsOneRulePerKindAndRoot) {
    ChordRules c;
    ASSERT_EQ(c.rules.size(), 168u);
    struct E {
        std::size_t i;
        const char *shortName, *longName;
        V tones;
    };
    // The position is 12 * kind + root: 102 = 8 * 12 + 6 is kind 8 on F#. Tones are root plus
    // interval, wrapped at 12 and left in chord order, so F#-5 reads 6, 10, 0 and not 0, 6, 10.
    for (const E& e : {E{0, "C8", "C key", {0}}, E{33, "AM", "A Major", {9, 1, 4}}, E{167, "Bo7", "B Diminished 7th", {11, 2, 5, 8}},
                       E{13, "C#5", "C# 5th", {1, 8}}, E{102, "F#-5", "F# Flat 5th", {6, 10, 0}}}) {
        EXPECT_EQ(c.rules[e.i]->index, static_cast<std::int64_t>(e.i));
        EXPECT_EQ(c.rules[e.i]->shortName, e.shortName);
        EXPECT_EQ(c.rules[e.i]->longName, e.longName);
        EXPECT_EQ(c.rules[e.i]->rule, e.tones);
    }
    for (const auto& r : c.rules) EXPECT_EQ(r->inversion, 0);
    // A second call appends another 168 rules instead of replacing the list, and their index
    // starts at 0 again, so index equals position just in a list built once.
    c.makeRules();
    EXPECT_EQ(c.rules.size(), 336u);
    EXPECT_EQ(c.rules[168]->index, 0);
}

struct MatchCase {
    const char* name;
    V notes;
    std::vector<std::string> matches;
    std::int64_t exact;
};

class Recogniser : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Recogniser, FindsMatchesAndTheExactOne) {
    ChordRules c;
    auto m = c.findMatches(GetParam().notes);
    EXPECT_EQ(names(m), GetParam().matches);
    EXPECT_EQ(c.getMatchingIndex(), GetParam().exact);
    auto exact = c.getExactMatch(m);
    // The matching index is a position in the returned list, not in the rule list; -1 goes with a
    // null exact match.
    if (GetParam().exact < 0)
        EXPECT_EQ(exact, nullptr);
    else
        EXPECT_EQ(exact, m[static_cast<std::size_t>(GetParam().exact)]);
}

// The rows fit a rule matching when its first n tones are the n played pitch classes. {0, 4, 7}
// finds C7 {0, 4, 7, 10}, but {0, 4, 10} skips the 7 and finds nothing. Where several rules have
// exactly the played tones, as with C+, E+ and G#+, the last in the list is the exact one.
INSTANTIATE_TEST_SUITE_P(
    Chords, Recogniser,
    ::testing::Values(
        MatchCase{"CMajor", {60, 64, 67}, {"CM", "C6", "C7"}, 0},
        MatchCase{"CMajorOtherOrderAndOctave", {64, 67, 72}, {"CM", "C6", "C7"}, 0},
        MatchCase{"Sus", {60, 62, 67}, {"Csus2", "Gsus4"}, 1},
        MatchCase{"Augmented", {60, 64, 68}, {"C+", "E+", "G#+"}, 2},
        MatchCase{"AMinor7", {57, 60, 64, 67}, {"C6", "Am7"}, 1},
        MatchCase{"DMinor7", {62, 65, 69, 72}, {"F6", "Dm7"}, 1},
        MatchCase{"Diminished7", {60, 63, 66, 69}, {"Co7", "D#o7", "F#o7", "Ao7"}, 3},
        MatchCase{"SingleNote",
                  {60},
                  {"C8", "C5", "CM", "Cm", "Co", "C+", "Csus2", "Csus4", "C-5", "C6", "Cm6", "C7", "Cm7", "Co7"},
                  0},
        MatchCase{"NinthMatchesNothing", {60, 64, 67, 70, 74}, {}, -1},
        MatchCase{"ToneOrderMatters", {60, 64, 70}, {}, -1},
        MatchCase{"Cluster", {60, 61}, {}, -1},
        MatchCase{"Empty", {}, {}, -1}),
    [](const ::testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

TEST(ChordRules, OctavePattern) {
    ChordRules c;
    c.findMatches({60, 64, 67, 72});
    V expected(12, 0);
    expected[0] = 2;
    expected[4] = expected[7] = 1;
    EXPECT_EQ(c.getOctavePattern(), expected);
    // An empty input leaves the pattern of the previous call standing.
    c.findMatches({});
    EXPECT_EQ(c.getOctavePattern(), expected);
}

TEST(ChordRules, ReduceToOctaveKeepsPitchClassesOfNotesOutOfRange) {
    ChordRules c;
    // 128 is G#, -1 is B, 255 is D#, 254 is D.
    EXPECT_EQ(c.reduceToOctave({128, -1, 255, 254}), (V{2, 3, 8, 11}));
    EXPECT_EQ(c.reduceToOctave({67, 60, 64, 72}), (V{0, 4, 7}));
    fnd::LogCapture log;
    EXPECT_TRUE(c.reduceToOctave({}).empty());
    EXPECT_EQ(log.text(), "Warning: The notes array is empty.\n");
}

struct TransposeCase {
    std::size_t rule;  // index in the rule list, or 999 for the C Major with an octave doubling
    V notes, result;
};

TEST(ChordRules, TransposeOntoTheNearestFreeKeys) {
    ChordRules c;
    ChordRule doubled = *c.rules[24];
    doubled.rule.push_back(12);
    // The rows fit an upward search for a free key among the first n tones of the rule, n being
    // the number of notes. For {62, 65} just C and E count: 62 goes to 64, and 65 passes 67, a G,
    // to reach 72. 127 has no C above it and is dropped, as are numbers outside 0 to 127.
    for (const TransposeCase& t : {TransposeCase{24, {60, 64}, {60, 64}}, TransposeCase{24, {62, 65}, {64, 72}},
                                   TransposeCase{24, {60, 60}, {60, 64}}, TransposeCase{24, {62, 65, 69}, {64, 67, 72}},
                                   TransposeCase{24, {127}, {}}, TransposeCase{26, {60, 64, 67}, {62, 66, 69}},
                                   TransposeCase{999, {60, 64, 67, 71}, {60, 64, 67, 72}},
                                   TransposeCase{24, {128, -5, 300, 60}, {60}}}) {
        const ChordRule& rule = t.rule == 999 ? doubled : *c.rules[t.rule];
        EXPECT_EQ(c.transpose(rule, t.notes), t.result) << rule.shortName << " " << t.notes.size();
        EXPECT_LE(t.result.size(), t.notes.size());
    }
    // Marks: 2 on taken keys, 1 on the other keys of the marked classes, 0 elsewhere.
    c.transpose(*c.rules[24], {62, 65, 69});
    const auto& keys = c.getCurrentKeys();
    EXPECT_EQ(keys[64], 2);
    EXPECT_EQ(keys[67], 2);
    EXPECT_EQ(keys[72], 2);
    EXPECT_EQ(keys[60], 1);
    EXPECT_EQ(keys[7], 1);
    EXPECT_EQ(keys[62], 0);
    ChordRule empty;
    EXPECT_TRUE(c.transpose(empty, {60}).empty());
}

TEST(ChordRules, Dumpout) {
    ChordRules c;
    fnd::LogCapture log;
    c.dumpout();
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 169u);
    EXPECT_EQ(lines[0], "The count of chord rules is: 168");
    EXPECT_EQ(lines[1], "0: C8, C key");
    EXPECT_EQ(lines[168], "167: Bo7, B Diminished 7th");
}

}  // namespace
}  // namespace zq
