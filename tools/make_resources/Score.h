#pragma once
// Note data of a piece, read from the small text notation kept under resources/scores/:
//
//   title: Minuet in G major          composer: ...        file: <output file name without ".mid">
//   meter: 3/4                        tempo: 112           (quarter notes per minute at the start)
//   voice RH: !mf D5:4 G4:8 A4:8 | [: ... :]             notes, chords (C4+E4), rests (r), pedal (P),
//                                                         durations 1 2 4 8 16 32, "." dotted, "t" triplet,
//                                                         sums (2+8), "'" staccato, @N tempo, !pp..!ff
//   figure arp: LH{$1:2} RH{r:8 $3:16 $4:16}             a pattern over several voices
//   play arp: C3 E3 G3 C4 | @60 D3 F3 A3 D4               the pattern once per group of notes
//
// Times are in ticks of kTicksPerQuarter per quarter note.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace zq::tools {

constexpr int kTicksPerQuarter = 480;

struct ScoreNote {
    std::int64_t tick = 0;
    std::int64_t length = 0;
    int key = 60;
    int velocity = 80;
    int voice = 0;
};

struct TempoChange {
    std::int64_t tick = 0;
    double quarterPerMinute = 120;
};

struct PedalSpan {
    std::int64_t tick = 0;  // pedal goes down
    std::int64_t end = 0;   // and up again
};

struct Score {
    std::string title;
    std::string composer;
    std::string fileName;
    int meterNumerator = 4;
    int meterDenominator = 4;
    std::vector<std::string> voices;     // names, in order of appearance
    std::vector<ScoreNote> notes;        // sorted by tick, then key
    std::vector<TempoChange> tempos;     // sorted, the first at tick 0
    std::vector<PedalSpan> pedal;        // sorted
    std::int64_t endTick = 0;            // end of the longest voice
    std::vector<std::int64_t> voiceEnds; // end of each voice

    double secondsAt(std::int64_t tick) const;
    double durationSeconds() const { return secondsAt(endTick); }
};

// Parses a score; errors name the source and line.
fnd::Result<Score> parseScore(const std::string& text, const std::string& sourceName);
fnd::Result<Score> readScoreFile(const std::string& path);

}  // namespace zq::tools
