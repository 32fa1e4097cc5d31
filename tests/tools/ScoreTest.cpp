/*
 * Feeds small score texts to `parseScore` and checks the ticks, keys, pedal spans and tempos it
 * returns, or the error it gives. Expected positions are multiples of `kTicksPerQuarter`, worked
 * out by hand from the durations in the text. Success is asserted before a score is read, and list
 * sizes before they are indexed, so a failed parse stops the test there.
 */
#include <gtest/gtest.h>

#include "tools/make_resources/Score.h"

using namespace zq::tools;

namespace {
const char* kHeader = "title: T\ncomposer: C\nfile: F\n";
// Puts the three header fields before `body`, so a case holds only the lines it is about; an empty
// body still has a valid header.
fnd::Result<Score> parse(const std::string& body) { return parseScore(kHeader + body, "test.score"); }
}  // namespace

TEST(Score, NotesChordsRestsAndDurations) {
    auto s = parse("meter: 3/4\ntempo: 60\nvoice A: C4:4 D#4+F4:8. r:16 Bb-1:2+8 G9:8t E4:4'\n");
    ASSERT_TRUE(s.ok()) << s.error().description;
    const int q = kTicksPerQuarter;
    ASSERT_EQ(s->notes.size(), 6u);
    EXPECT_EQ(s->notes[0].key, 60);
    EXPECT_EQ(s->notes[1].key, 63);
    EXPECT_EQ(s->notes[2].key, 65);
    EXPECT_EQ(s->notes[1].tick, q);
    EXPECT_EQ(s->notes[3].key, 10);  // Bb-1
    // The dotted eighth of the chord (3/4 of a quarter) and the sixteenth rest fill one quarter,
    // so this note starts at 2q.
    EXPECT_EQ(s->notes[3].tick, q + q * 3 / 4 + q / 4);
    EXPECT_EQ(s->notes[4].key, 127);  // G9
    EXPECT_EQ(s->notes[4].tick, s->notes[3].tick + 2 * q + q / 2);
    EXPECT_EQ(s->notes[5].tick, s->notes[4].tick + q / 3);
    EXPECT_EQ(s->notes[5].length, q / 2);  // staccato
    // Staccato halves the sounding length only: the voice still moves on by the full quarter.
    EXPECT_EQ(s->endTick, s->notes[5].tick + q);
    EXPECT_EQ(s->meterNumerator, 3);
    // At 60 beats a minute a quarter lasts one second.
    EXPECT_DOUBLE_EQ(s->durationSeconds(), double(s->endTick) / q);
}

TEST(Score, TempoChangesRepeatsAndFiguresOverSeveralVoices) {
    auto s = parse("tempo: 120\n"
                   "figure f: A{$1:4 $2:4} B{P:2}\n"
                   "voice A: [: C4:4 @60 D4:4 :]\n"
                   "voice B: [: P:2 :]\n"
                   "play f: E4 F4 | @30 G4 A4\n");
    ASSERT_TRUE(s.ok()) << s.error().description;
    const int q = kTicksPerQuarter;
    ASSERT_EQ(s->notes.size(), 8u);
    EXPECT_EQ(s->notes[2].key, 60);  // the repeat
    EXPECT_EQ(s->notes[2].tick, 2 * q);
    EXPECT_EQ(s->notes[7].key, 69);
    ASSERT_EQ(s->pedal.size(), 4u);
    // Two pedals come from voice B's repeat (0 and 2q), two from the figure's bars (4q and 6q).
    EXPECT_EQ(s->pedal[3].tick, 6 * q);
    EXPECT_EQ(s->pedal[3].end, 8 * q);
    ASSERT_EQ(s->tempos.size(), 4u);  // 120 at 0, 60 at q, 60 at 3q (repeated), 30 at 6q
    EXPECT_EQ(s->tempos[3].tick, 6 * q);
    EXPECT_EQ(s->voiceEnds, (std::vector<std::int64_t>{8 * q, 8 * q}));
    // 1 beat at 120, 5 beats at 60, 2 beats at 30.
    EXPECT_NEAR(s->durationSeconds(), 0.5 + 5.0 + 4.0, 1e-9);
}

TEST(Score, BadInputIsAnErrorNamingTheLine) {
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {"voice A: H4:4\n", "bad pitch"},
        {"voice A: C4:3\n", "bad duration"},
        {"voice A: C4\n", "without duration"},
        {"voice A: C10:4\n", "bad pitch"},
        {"voice A: [: [: C4:4 :] :]\n", "nested repeat"},
        {"voice A: C4:4 :]\n", "without"},
        {"voice A: [: C4:4\n", "unclosed repeat"},
        {"play nothing: C4\n", "unknown figure"},
        {"figure f: A{$1:4 $2:4}\nplay f: C4\n", "lacks an argument"},
        {"voice A: !loud C4:4\n", "unknown dynamic"},
        {"voice A: @1000 C4:4\n", "bad tempo"},
        {"meter: 3/5\n", "bad meter"},
        {"nonsense\n", "expected"},
        {"", "no voices"},
    };
    for (const auto& c : cases) {
        auto s = parse(c.body);
        ASSERT_FALSE(s.ok()) << c.body;
        EXPECT_NE(s.error().description.find(c.text), std::string::npos) << s.error().description;
        EXPECT_NE(s.error().description.find("test.score"), std::string::npos);
    }
    // Calls `parseScore` directly, since the helper's header would supply the title.
    auto noTitle = parseScore("composer: C\nfile: F\nvoice A: C4:4\n", "x");
    EXPECT_FALSE(noTitle.ok());
}
