// The staged bundle as the instrument uses it: every MIDI file of the collection read by the MIDI layer
// (as the player reads it) without a warning or error line and as long as the piece is, and the default
// impulse response read by the kernel's loader and prepared by the hall.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "kernel/AIFFLoader.h"
#include "kernel/Faltungshall.h"
#include "kernel/KernelLog.h"
#include "kernel/ZOVQuintara_DSPKernel.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "shared/midi/MIDISequence.h"
#include "tools/make_resources/Score.h"

namespace fs = std::filesystem;

namespace {

const fs::path kStaged(ZQ_STAGED_RESOURCES);

// Lines that report a problem, in the MIDI layer's words and the kernel's.
bool isProblemLine(const std::string& line) {
    for (const char* word : {"Fehler", "Warnung", "Error", "ERROR", "Warning", "error", "warning"})
        if (line.find(word) != std::string::npos) return true;
    return false;
}

// Seconds at a beat position through the tree's tempo changes (120 beats per minute before the first).
double secondsAt(const std::vector<std::pair<double, double>>& tempos, double beat) {
    double seconds = 0, at = 0, bpm = 120;
    for (const auto& [position, value] : tempos) {
        if (position >= beat) break;
        seconds += (position - at) * 60.0 / bpm;
        at = position, bpm = value;
    }
    return seconds + (beat - at) * 60.0 / bpm;
}

struct Note {
    double beat;
    int key, velocity;
    double beats;
    bool operator<(const Note& o) const { return std::tie(beat, key, velocity, beats) < std::tie(o.beat, o.key, o.velocity, o.beats); }
    bool operator==(const Note& o) const { return !(*this < o) && !(o < *this); }
};

struct Loaded {
    std::vector<std::string> lines;  // everything the reading logged
    double seconds = 0;              // end of the last note or pedal release
    int notes = 0;
    int pedalDowns = 0, pedalUps = 0;
    std::set<int> keys;
    std::set<int> velocities;
    std::set<int> programs;          // program changes on any channel
    std::vector<Note> noteList;      // sorted
    std::size_t tempoChanges = 0;
};

Loaded loadThroughMidiLayer(const fs::path& file) {
    Loaded out;
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    auto sequence = zq::MIDISequence16::make();
    sequence->loadFromFile(fnd::URL::fileURL(file.string()));
    sequence->musicSequenceToSequenceNode();
    fnd::MainQueue::drain();
    out.lines = log.lines();
    if (!out.lines.empty() && out.lines.back().empty()) out.lines.pop_back();

    std::vector<std::pair<double, double>> tempos;
    for (const auto& e : sequence->sequenceNode->tempoTrack->events)
        if (auto t = std::dynamic_pointer_cast<zq::TempoEvent>(e)) tempos.push_back({t->position, t->value});
    std::stable_sort(tempos.begin(), tempos.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out.tempoChanges = tempos.size();
    double endBeat = 0;
    for (const auto& track : sequence->sequenceNode->tracks)
        for (const auto& e : track->events) {
            double end = e->position;
            if (auto note = std::dynamic_pointer_cast<zq::MidiNoteEvent>(e)) {
                end += note->duration;
                ++out.notes;
                out.keys.insert(note->number);
                out.velocities.insert(note->velocity);
                out.noteList.push_back({e->position, note->number, note->velocity, note->duration});
            } else if (auto cc = std::dynamic_pointer_cast<zq::MidiControllerEvent>(e); cc && cc->number == 64) {
                (cc->value >= 64 ? out.pedalDowns : out.pedalUps)++;
            } else if (auto pc = std::dynamic_pointer_cast<zq::MidiProgramChangeEvent>(e)) {
                out.programs.insert(pc->value);
            }
            endBeat = std::max(endBeat, end);
        }
    std::sort(out.noteList.begin(), out.noteList.end());
    out.seconds = secondsAt(tempos, endBeat);
    return out;
}

const fs::path kCollection = kStaged / "MIDI" / "Classical Piano";

// Pieces written from our note data: their length worked out by hand from the bars and tempo marks of the
// score: beats at each tempo, times 60 / tempo.
const struct {
    const char* file;
    const char* score;
    double seconds;
} kScoredPieces[] = {
    // 31 bars at 69, one at 66, then 60, 54 and 40.
    {"Bach - Prelude in C major BWV 846", "bach-prelude-c-major.score",
     124 * 60.0 / 69 + 4 * 60.0 / 66 + 4 * 60.0 / 60 + 4 * 60.0 / 54 + 4 * 60.0 / 40},
    // Both halves twice: 14 bars at 112 and two at 104; then 14 at 112, one at 100, one at 88.
    {"Petzold - Minuet in G major BWV Anh 114", "petzold-minuet-g-major.score",
     2 * (42 * 60.0 / 112 + 6 * 60.0 / 104) + 2 * (42 * 60.0 / 112 + 3 * 60.0 / 100 + 3 * 60.0 / 88)},
    // 8 bars twice at 100; 16 bars twice: 14 at 100, one at 88, one at 76.
    {"Mozart - Ah vous dirai-je Maman K 265 (theme)", "mozart-twinkle-theme.score",
     32 * 60.0 / 100 + 2 * (28 * 60.0 / 100 + 2 * 60.0 / 88 + 2 * 60.0 / 76)},
};

// The Mutopia engravings, with the bars of each edition as played (repeats written out) and the tempo its
// MIDI file gives (quarters per minute). A piece lasts its bars at that tempo: it sounds into its last bar
// and not past it. The rags: introduction and nine 16-bar strains (AABBACCDD) or, without an introduction,
// Maple Leaf's nine strains; The Entertainer and The Easy Winners add a 4-bar interlude before the last
// strain. Gymnopedie No. 1 is bars 1-39 and, after the repeat, 1-31 with the second ending 40-47.
const struct {
    const char* file;
    const char* original;  // in resources/engravings
    int bars;
    double quarters;       // all bars, in quarter notes
    double lastBarQuarters;
    double tempo;
} kEngravedPieces[] = {
    {"Debussy - Arabesque No 1 L 66", "debussy-arabesque-no-1.mid", 107, 106 * 4 + 2, 4, 144},  // one bar in 2/4
    {"Joplin - Bethena", "joplin-bethena.mid", 219, 219 * 3, 3, 150},
    {"Joplin - Elite Syncopations", "joplin-elite-syncopations.mid", 148, 148 * 2, 2, 60},
    {"Joplin - Maple Leaf Rag", "joplin-maple-leaf-rag.mid", 144, 144 * 2, 2, 120},
    {"Joplin - Pineapple Rag", "joplin-pineapple-rag.mid", 148, 148 * 2, 2, 100},
    {"Joplin - Solace", "joplin-solace.mid", 148, 148 * 2, 2, 72},
    {"Joplin - The Easy Winners", "joplin-the-easy-winners.mid", 152, 152 * 2, 2, 60},
    {"Joplin - The Entertainer", "joplin-the-entertainer.mid", 152, 152 * 2, 2, 72},
    {"Satie - Gymnopedie No 1", "satie-gymnopedie-no-1.mid", 78, 78 * 3, 3, 60},
};

}  // namespace

TEST(StagedCollection, HoldsTheScoredAndTheEngravedPiecesAndNothingElse) {
    std::set<std::string> staged, expected;
    for (const auto& e : fs::directory_iterator(kCollection)) staged.insert(e.path().filename().string());
    for (const auto& p : kScoredPieces) expected.insert(std::string(p.file) + ".mid");
    for (const auto& p : kEngravedPieces) expected.insert(std::string(p.file) + ".mid");
    EXPECT_EQ(staged, expected);
    EXPECT_GE(expected.size(), 8u);
    // The first piece by name is the one the main job plays.
    EXPECT_EQ(*staged.begin(), "Bach - Prelude in C major BWV 846.mid");
}

TEST(StagedCollection, ScoredPiecesLoadThroughTheMidiLayerCleanlyAndLastAsLongAsTheirScores) {
    for (const auto& piece : kScoredPieces) {
        SCOPED_TRACE(piece.file);
        const fs::path file = kCollection / (std::string(piece.file) + ".mid");
        ASSERT_TRUE(fs::is_regular_file(file));
        auto score = zq::tools::readScoreFile((fs::path(ZQ_RESOURCES_SOURCE_DIR) / "scores" / piece.score).string());
        ASSERT_TRUE(score.ok()) << score.error().description;
        EXPECT_NEAR(score->durationSeconds(), piece.seconds, 1e-6);

        const Loaded loaded = loadThroughMidiLayer(file);
        for (const std::string& line : loaded.lines) EXPECT_FALSE(isProblemLine(line)) << line;
        EXPECT_NEAR(loaded.seconds, piece.seconds, 1e-3);
        EXPECT_EQ(loaded.notes, int(score->notes.size()));
        EXPECT_EQ(loaded.tempoChanges, score->tempos.size());
        EXPECT_EQ(loaded.pedalDowns, int(score->pedal.size()));
        EXPECT_EQ(loaded.pedalUps, int(score->pedal.size()));
        ASSERT_FALSE(loaded.keys.empty());
        EXPECT_GE(*loaded.keys.begin(), 21);
        EXPECT_LE(*loaded.keys.rbegin(), 108);
    }
}

// Each engraving loads without a complaint, lasts its bars at its tempo, plays no other instrument than
// the piano, and keeps the typesetter's notes and velocities: the same notes as the file in the repository,
// or, for the piece whose repeat is written out here, those notes twice over in the bar order.
TEST(StagedCollection, EngravedPiecesLoadCleanlyLastTheirBarsAndKeepTheEngraversNotes) {
    for (const auto& piece : kEngravedPieces) {
        SCOPED_TRACE(piece.file);
        const Loaded loaded = loadThroughMidiLayer(kCollection / (std::string(piece.file) + ".mid"));
        for (const std::string& line : loaded.lines) EXPECT_FALSE(isProblemLine(line)) << line;
        const double full = piece.quarters * 60.0 / piece.tempo;
        EXPECT_LE(loaded.seconds, full + 1e-6);
        EXPECT_GT(loaded.seconds, full - piece.lastBarQuarters * 60.0 / piece.tempo);
        EXPECT_EQ(loaded.tempoChanges, 1u);
        EXPECT_TRUE(loaded.programs.empty() || loaded.programs == std::set<int>{0});
        ASSERT_FALSE(loaded.keys.empty());
        EXPECT_GE(*loaded.keys.begin(), 21);
        EXPECT_LE(*loaded.keys.rbegin(), 108);

        const Loaded original = loadThroughMidiLayer(fs::path(ZQ_RESOURCES_SOURCE_DIR) / "engravings" / piece.original);
        EXPECT_EQ(loaded.velocities, original.velocities);
        if (std::string(piece.file).rfind("Satie", 0) != 0) {
            EXPECT_TRUE(loaded.noteList == original.noteList);
            continue;
        }
        // Bars 1-31, 32-39, 1-31, 40-47 of three quarters each.
        std::vector<Note> unfolded;
        const double bar = 3;
        const std::pair<int, int> order[] = {{1, 31}, {32, 39}, {1, 31}, {40, 47}};
        double at = 0;
        for (const auto& [first, last] : order) {
            for (const Note& n : original.noteList)
                if (n.beat >= (first - 1) * bar && n.beat < last * bar) unfolded.push_back({at + n.beat - (first - 1) * bar, n.key, n.velocity, n.beats});
            at += (last - first + 1) * bar;
        }
        std::sort(unfolded.begin(), unfolded.end());
        EXPECT_EQ(loaded.noteList.size(), unfolded.size());
        EXPECT_TRUE(loaded.noteList == unfolded);
    }
}

TEST(StagedCollection, Test1LoadsThroughTheMidiLayerCleanly) {
    const Loaded loaded = loadThroughMidiLayer(kStaged / "test1.mid");
    for (const std::string& line : loaded.lines) EXPECT_FALSE(isProblemLine(line)) << line;
    EXPECT_GT(loaded.notes, 0);
    EXPECT_GT(loaded.seconds, 1.0);
    // The capture sees the layer's complaints: a file that is not there is reported.
    const Loaded missing = loadThroughMidiLayer(kStaged / "MIDI" / "no such piece.mid");
    EXPECT_TRUE(std::any_of(missing.lines.begin(), missing.lines.end(), isProblemLine));
    EXPECT_EQ(missing.notes, 0);
}

namespace {

std::string& kernelText() {
    static std::string text;
    return text;
}

class KernelLogCapture {
public:
    KernelLogCapture() {
        kernelText().clear();
        previous_ = zq::KernelLog::setSink([](std::string_view t) { kernelText().append(t); });
    }
    ~KernelLogCapture() { zq::KernelLog::setSink(previous_); }

private:
    zq::KernelLog::Sink previous_;
};

}  // namespace

TEST(StagedImpulseResponse, KernelLoaderReadsTheStereoResponse) {
    const std::string path = (kStaged / "Sounds" / "IRs" / "Default.aif").string();
    const zq::AiffFileData data = zq::loadAiffFile(path.c_str());
    ASSERT_GT(data.result, 0);
    EXPECT_EQ(data.channels, 2);
    EXPECT_EQ(data.bits, 16);
    EXPECT_EQ(data.sampleRate, 48000.0);
    EXPECT_EQ(data.getAiffFileSize(), 96000);
    EXPECT_EQ(data.right.size(), data.left.size());
    float peak = 0;
    for (std::size_t i = 0; i < data.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(data.left[i]) && std::isfinite(data.right[i]));
        peak = std::max({peak, std::fabs(data.left[i]), std::fabs(data.right[i])});
    }
    EXPECT_GT(peak, 0.3f);
    EXPECT_LE(peak, 1.0f);
}

// The kernel loads the response from its resources folder when it starts, at the rates a host uses; the hall then holds a
// prepared response and turns a click into a tail.
TEST(StagedImpulseResponse, TheKernelLoadsItAndTheHallPreparesIt) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        auto kernel = std::make_unique<zq::ZOVQuintara_DSPKernel>();
        kernel->setResourcesPath(kStaged.string());
        KernelLogCapture log;
        kernel->init(2, rate);  // loads the default response
        const std::string path = (kStaged / "Sounds" / "IRs" / "Default.aif").string();
        EXPECT_EQ(kernelText(), "App's resource location is: " + kStaged.string() + "\n" +
                                    "INFO: Following IR file will be loaded: '" + path + "'\n");
        zq::FaltungshallProzessor& hall = kernel->convolution;
        EXPECT_FALSE(hall.busy);
        ASSERT_TRUE(hall.hasResponse());
        EXPECT_NEAR(hall.irLength, 2.0 * rate, 2.0);  // 2 s at the kernel's rate
        EXPECT_GT(hall.convolverLength, 0);
    }

    // A click through the hall alone: the output is finite and still rings a quarter second later.
    auto hall = std::make_unique<zq::FaltungshallProzessor>();
    hall->setSampleRate(48000.0f);
    hall->setParameter(25, 1.0f);  // full rate
    KernelLogCapture log;
    hall->loadFile(0, (kStaged / "Sounds" / "IRs" / "Default.aif").string().c_str());
    hall->resume();
    ASSERT_TRUE(hall->hasResponse());
    const int block = 512, blocks = 48;
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    double early = 0, late = 0;
    for (int b = 0; b < blocks; ++b) {
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        if (b == 0) inL[0] = inR[0] = 0.5f;
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        hall->processReplacing(in, out, block);
        for (int k = 0; k < block; ++k) {
            ASSERT_TRUE(std::isfinite(outL[std::size_t(k)]) && std::isfinite(outR[std::size_t(k)]));
            const double e = double(outL[std::size_t(k)]) * outL[std::size_t(k)] + double(outR[std::size_t(k)]) * outR[std::size_t(k)];
            if (b < 8) early += e;                  // the first 85 ms
            else if (b >= 24 && b < 32) late += e;  // 0.26 ... 0.34 s
        }
    }
    EXPECT_GT(early, 0.0);
    EXPECT_GT(late, 0.0);
    EXPECT_LT(late, early);
    EXPECT_EQ(kernelText().find("ERROR"), std::string::npos) << kernelText();
}
