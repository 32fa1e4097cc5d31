// The one-track pattern: range checks, range edits with their shifts, writers and files.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "shared/arrangement/MIDIPattern.h"
#include "tests/shared/arrangement/PatternTestUtil.h"

namespace zq {
namespace {

using test::trackEvents;

// Note start times of the pattern's track.
std::vector<double> noteTimes(const MIDIPattern& p) {
    // Other event types are skipped, so the lists compared below hold note starts alone; keys and
    // durations are not looked at.
    std::vector<double> out;
    for (const auto& e : trackEvents(p.musicTrack))
        if (e.type == au::kMusicEventType_MIDINoteMessage) out.push_back(e.time);
    return out;
}

// A pattern with one note of one beat at each of the given beats; key = 60 + beat.
std::shared_ptr<MIDIPattern> withNotes(std::initializer_list<double> beats) {
    auto p = MIDIPattern::make();
    for (double b : beats) {
        // The key is cut to a whole number: beat 0.5 gives 60 and 1.5 gives 61. Each note lasts
        // one beat, so the pattern ends one beat after its last note, and notes at 0, 1, 2, 3 make
        // a length of 4.
        au::MIDINoteMessage n{0, static_cast<std::uint8_t>(60 + b), 100, 0, 1.0f};
        EXPECT_EQ(au::MusicTrackNewMIDINoteEvent(p->musicTrack, b, &n), au::noErr);
    }
    return p;
}

// Captures the log and runs the work still waiting on the main queue at the end of a test. The
// destructor body runs before the member log is destroyed, so lines printed by that work are still
// captured. Declared ahead of the patterns, it outlives them.
struct Quiet {
    fnd::LogCapture log;
    ~Quiet() { fnd::MainQueue::drain(); }
};

TEST(MIDIPattern, NewPatternHasOneSequenceWithOneTrack) {
    Quiet q;
    auto p = MIDIPattern::make();
    EXPECT_EQ(p->trackCount, 1);
    EXPECT_EQ(p->maxTracks, 1);
    EXPECT_EQ(p->loadFlag, 0u);
    ASSERT_NE(p->musicSequence, nullptr);
    EXPECT_EQ(test::trackCount(p->musicSequence), 1u);
    EXPECT_EQ(test::trackAt(p->musicSequence, 0), p->musicTrack);
    EXPECT_EQ(p->getTrack(0), p->musicTrack);
    // The index makes no difference here: 12 gives the same one track as 0.
    EXPECT_EQ(p->getTrack(12), p->musicTrack);
    EXPECT_EQ(p->getLength(), 0.0);
}

TEST(MIDIPattern, CreationFailuresArePrinted) {
    Quiet q;
    test::FailureGuard guard;
    auto p = MIDIPattern::make();
    // The failure is set after make(), so it hits the create() call that follows and not the
    // setup.
    au::test::failCall(au::MusicSequenceCall::NewMusicSequence, -10863);
    p->create(1);
    EXPECT_TRUE(q.log.contains("51 Fehler: -10863. \nEs konnte keine Sequenz erzeugt werden."));
    // This time the sequence can be made but not its track, which leaves musicTrack null for the
    // calls below.
    au::test::failCall(au::MusicSequenceCall::MusicSequenceNewTrack, -10863);
    p->create(1);
    EXPECT_TRUE(q.log.contains("Fehler: Die interne Spur konnte nicht erzeugt werden. : -10863"));
    EXPECT_EQ(p->musicTrack, nullptr);
    // Without a track nothing fails.
    EXPECT_EQ(p->getLength(), 0.0);
    EXPECT_TRUE(q.log.contains("83 Fehler: "));
    p->cut(0, 1);
    p->sequenceNodeToMusicSequence();
    EXPECT_TRUE(q.log.contains("Fehler: Die Ziel Spur ist undefiniert."));
}

TEST(MIDIPattern, CheckClampsOrdersAndRefusesEmptyRanges) {
    // from and to are passed by reference and come back corrected. Each end is clamped to 0 and
    // the length, then the two are swapped if out of order, and equal ends are refused. So 6 and 1
    // become 4 and 1, then 1 and 4; -2 and -1 both become 0, which is empty.
    struct Case {
        double from, to;
        bool ok;
        double outFrom, outTo;
        std::vector<std::string> lines;
    };
    const std::string lengthLine = "Warnung: Die Anfangsposition ist größer als die Länge 4.0.";
    const Case cases[] = {
        {-1, 2, true, 0, 2, {"Warnung: Die Anfangsposition ist kleiner als 0.0."}},
        {6, 1, true, 1, 4, {lengthLine, "Warnung: Die Anfangsposition ist größer als die Endposition."}},
        {1, 9, true, 1, 4, {"Warnung: Die Endposition ist größer als die Länge 4.0."}},
        {3, 3, false, 3, 3, {"Fehler: Die Anfangsposition ist gleich der Endposition."}},
        {-2, -1, false, 0, 0,
         {"Warnung: Die Anfangsposition ist kleiner als 0.0.", "Warnung: Die Endposition ist kleiner als 0.0.",
          "Fehler: Die Anfangsposition ist gleich der Endposition."}},
        {0.5, 2.5, true, 0.5, 2.5, {}},
    };
    for (const auto& c : cases) {
        Quiet q;
        auto p = withNotes({0, 1, 2, 3});
        ASSERT_EQ(p->getLength(), 4.0);
        // Drops the lines printed while the pattern was built, since the newlines are counted
        // below.
        q.log.clear();
        double from = c.from, to = c.to;
        EXPECT_EQ(p->check(from, to), c.ok) << c.from << " " << c.to;
        EXPECT_EQ(from, c.outFrom) << c.from << " " << c.to;
        EXPECT_EQ(to, c.outTo) << c.from << " " << c.to;
        const std::string text = q.log.text();
        // Counting the newlines as well as looking for the texts catches a message too many.
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lines.size()) << text;
        for (const auto& line : c.lines) EXPECT_TRUE(q.log.contains(line)) << line;
    }
}

TEST(MIDIPattern, CheckOfATargetClampsAndSucceeds) {
    // A single position has no empty case: it is clamped and the result is true. The one note at 3
    // gives the length 4, so 5 becomes 4.
    struct Case {
        double to, out;
        const char* line;
    };
    const Case cases[] = {{5, 4, "Warnung: Die Zielposition ist kleiner die Länge 4.0."},
                          {-1, 0, "Warnung: Die Zielposition ist 0.0."},
                          {2, 2, nullptr}};
    for (const auto& c : cases) {
        Quiet q;
        auto p = withNotes({3});
        double to = c.to;
        EXPECT_TRUE(p->check(to));
        EXPECT_EQ(to, c.out);
        if (c.line) {
            EXPECT_TRUE(q.log.contains(c.line)) << c.line;
        }
    }
}

TEST(MIDIPattern, RangeEditsShiftTheEvents) {
    using Edit = std::function<void(MIDIPattern&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::vector<double> times;
    };
    // Ranges are half open: [1,3) takes the notes at 1 and 2 and leaves 3. clearRange leaves a
    // gap, while cut closes it, so 3 moves to 1. move lays the notes over what is at the target
    // and shifts nothing else: [2,3) to 0 gives 0, 0, 1, 3. The last three rows have equal ends,
    // at once or after clamping, and change nothing.
    const Case cases[] = {
        {"clear [1,3)", [](MIDIPattern& p) { p.clearRange(1, 3); }, {0, 3}},
        {"cut [1,3)", [](MIDIPattern& p) { p.cut(1, 3); }, {0, 1}},
        {"move [2,3) to 0", [](MIDIPattern& p) { p.move(2, 3, 0); }, {0, 0, 1, 3}},
        {"move [0,1) to 2.5", [](MIDIPattern& p) { p.move(0, 1, 2.5); }, {1, 2, 2.5, 3}},
        {"move [1,2) to 9: the target is clamped to the length", [](MIDIPattern& p) { p.move(1, 2, 9); },
         {0, 2, 3, 4}},
        {"clear of an empty range", [](MIDIPattern& p) { p.clearRange(2, 2); }, {0, 1, 2, 3}},
        {"cut of an empty range", [](MIDIPattern& p) { p.cut(-3, -1); }, {0, 1, 2, 3}},
        {"move of an empty range", [](MIDIPattern& p) { p.move(5, 6, 0); }, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        Quiet q;
        auto p = withNotes({0, 1, 2, 3});
        c.edit(*p);
        EXPECT_EQ(noteTimes(*p), c.times) << c.what;
    }
}

TEST(MIDIPattern, MergesAndCopiesBetweenPatterns) {
    using Edit = std::function<void(MIDIPattern& self, const std::shared_ptr<MIDIPattern>& other)>;
    // merge lays notes over the target and moves nothing; copy makes room by pushing later events
    // back. Merging 1 to 2 of other in at 3 puts its 1.5 at 3 + (1.5 - 1) = 3.5. Copying 0 to 1 in
    // at 1 puts 0.5 at 1.5 and moves 1, 2, 3 to 2, 3, 4. mergeTo without a range takes the notes
    // before 2.5, the length of other, so 3 stays out.
    struct Case {
        const char* what;
        Edit edit;
        std::vector<double> self, other;
    };
    // self: notes at 0, 1, 2, 3 (length 4); other: notes at 0.5 and 1.5 (length 2.5).
    const Case cases[] = {
        {"merge the whole other in", [](auto& s, auto& o) { s.mergeFrom(o); }, {0, 0.5, 1, 1.5, 2, 3}, {0.5, 1.5}},
        {"merge into the other up to its length", [](auto& s, auto& o) { s.mergeTo(o); }, {0, 1, 2, 3},
         {0, 0.5, 1, 1.5, 2}},
        {"merge a range in at 3", [](auto& s, auto& o) { s.mergeFrom(o, 1, 2, 3); }, {0, 1, 2, 3, 3.5}, {0.5, 1.5}},
        {"merge a range out at 0.25", [](auto& s, auto& o) { s.mergeTo(o, 2, 4, 0.25); }, {0, 1, 2, 3},
         {0.25, 0.5, 1.25, 1.5}},
        {"copy in: later events move by the range", [](auto& s, auto& o) { s.copyFrom(o, 0, 1, 1); },
         {0, 1.5, 2, 3, 4}, {0.5, 1.5}},
        {"copy out", [](auto& s, auto& o) { s.copyTo(o, 3, 4, 1); }, {0, 1, 2, 3}, {0.5, 1, 2.5}},
        {"copy of an empty range", [](auto& s, auto& o) { s.copyTo(o, 4, 7, 0); }, {0, 1, 2, 3}, {0.5, 1.5}},
    };
    for (const auto& c : cases) {
        Quiet q;
        auto self = withNotes({0, 1, 2, 3});
        auto other = withNotes({0.5, 1.5});
        c.edit(*self, other);
        EXPECT_EQ(noteTimes(*self), c.self) << c.what;
        EXPECT_EQ(noteTimes(*other), c.other) << c.what;
    }
}

TEST(MIDIPattern, MergingAnEmptyPatternChangesNothing) {
    Quiet q;
    auto self = withNotes({0, 1});
    // The empty pattern has length 0, so the whole of it is the range 0 to 0, which is refused.
    self->mergeFrom(MIDIPattern::make());
    EXPECT_EQ(noteTimes(*self), (std::vector<double>{0, 1}));
    EXPECT_TRUE(q.log.contains("Fehler: Die Anfangsposition ist gleich der Endposition."));
}

TEST(MIDIPattern, MissingOtherPatternsAndPlatformFailuresArePrinted) {
    using C = au::MusicSequenceCall;
    // Each row names an edit, the platform call it ends up making, and the line printed when that
    // call fails.
    struct Case {
        std::function<void(MIDIPattern&, const std::shared_ptr<MIDIPattern>&)> edit;
        C call;
        const char* line;
    };
    const Case cases[] = {
        {[](auto& s, auto&) { s.clearRange(0, 1); }, C::MusicTrackClear, "Fehler: Die Spur konnte nicht geleert werden."},
        {[](auto& s, auto&) { s.cut(0, 1); }, C::MusicTrackCut, "Fehler: Die Events konnten nicht ausgeschnitten werden."},
        {[](auto& s, auto&) { s.move(0, 1, 2); }, C::MusicTrackMoveEvents, "Fehler: Die Events konnten nicht verschoben werden."},
        {[](auto& s, auto& o) { s.mergeFrom(o); }, C::MusicTrackMerge, "Fehler: Die Spuren konnten nicht zusammengeführt werden."},
        {[](auto& s, auto& o) { s.mergeTo(o, 0, 1, 0); }, C::MusicTrackMerge,
         "Fehler: Die Spuren konnten nicht zusammengeführt werden."},
        {[](auto& s, auto& o) { s.copyFrom(o, 0, 1, 0); }, C::MusicTrackCopyInsert,
         "Fehler: Die Events konnten nicht in diese Spur eingefügt werden."},
        {[](auto& s, auto& o) { s.copyTo(o, 0, 1, 0); }, C::MusicTrackCopyInsert,
         "Fehler: Die Events konnten nicht in die andere Spur eingefügt werden."},
    };
    for (const auto& c : cases) {
        Quiet q;
        test::FailureGuard guard;
        auto self = withNotes({0, 1, 2, 3});
        auto other = withNotes({0.5, 1.5});
        // Set after both patterns exist, so that the failure is left for the edit.
        au::test::failCall(c.call, -10863);
        c.edit(*self, other);
        EXPECT_TRUE(q.log.contains(c.line)) << c.line;
        // A failed call has to leave the notes of self as they were, with no half-done edit.
        EXPECT_EQ(noteTimes(*self), (std::vector<double>{0, 1, 2, 3})) << c.line;
    }
    Quiet q;
    auto self = withNotes({0});
    self->mergeFrom(nullptr);
    self->mergeTo(nullptr, 0, 1, 0);
    // mergeFrom and mergeTo print the same line for a missing pattern, hence two.
    EXPECT_EQ(test::occurrences(q.log, "Fehler: Die Quell Spur ist undefiniert."), 2);
    self->copyFrom(nullptr, 0, 1, 0);
    self->copyTo(nullptr, 0, 1, 0);
    EXPECT_TRUE(q.log.contains("Fehler: Die Ziel Spur ist undefiniert."));
}

TEST(MIDIPattern, PatternWriterSetsTheTrackProperties) {
    Quiet q;
    auto p = MIDIPattern::make();
    auto node = std::make_shared<PatternNode>();
    node->bars = 2;
    node->beats = 4;
    node->loop = true;
    node->mute = true;
    node->solo = true;
    node->offset = -1.0;
    auto n = std::make_shared<MidiNoteEvent>();
    n->position = 1.0;
    n->number = 64;
    n->duration = 1.0f;
    node->addEvent(n);
    // Set to 2 beforehand to show that the offset -1 of the node leaves the old value alone.
    p->setOfssetTime(p->musicTrack, 2.0);
    p->patternNodeToMusicTrack(node, nullptr);
    EXPECT_EQ(noteTimes(*p), std::vector<double>{1.0});
    // The note ends at 2, so 8 comes from 2 bars of 4 beats and not from the events.
    EXPECT_EQ(p->getTrackLength(p->musicTrack), 8.0);
    const auto loop = p->getTrackLoopInfo(p->musicTrack);
    EXPECT_EQ(loop.loopDuration, 8.0);  // bars x beats
    // In the platform's loop info 0 loops means repeating without end.
    EXPECT_EQ(loop.numberOfLoops, 0);
    EXPECT_TRUE(p->getTrackMuteStaus(p->musicTrack));
    EXPECT_TRUE(p->getTrackSoloStatus(p->musicTrack));
    EXPECT_EQ(p->getTrackOffsetTime(p->musicTrack), 2.0);  // a negative offset is not written

    node->offset = 3.0;
    p->patternNodeToMusicSequence(node);
    EXPECT_EQ(p->getTrackOffsetTime(p->musicTrack), 3.0);
    // Still one note after the second write: the writer replaces the notes in the track instead of
    // adding to them.
    EXPECT_EQ(noteTimes(*p), std::vector<double>{1.0});

    p->patternNodeToMusicTrack(nullptr, nullptr);
    EXPECT_TRUE(q.log.contains("Fehler: Das Quell Pattern ist undefiniert."));
}

TEST(MIDIPattern, TrackWriterWritesEveryPattern) {
    Quiet q;
    // The note at 3 has to be gone afterwards while the notes of both patterns remain: the track
    // is emptied once, not before each pattern.
    auto p = withNotes({3});
    auto track = std::make_shared<TrackNode>();
    for (double at : {0.0, 2.0}) {
        auto pattern = std::make_shared<PatternNode>();
        auto n = std::make_shared<MidiNoteEvent>();
        n->position = at;
        n->duration = 0.5f;
        pattern->addEvent(n);
        track->addPattern(pattern);
    }
    p->trackNodeToMusicTrack(track, nullptr);
    EXPECT_EQ(noteTimes(*p), (std::vector<double>{0.0, 2.0}));
    p->trackNodeToMusicSequence(nullptr);
    EXPECT_TRUE(q.log.contains("Fehler: Die Quell Spur ist undefiniert."));
}

TEST(MIDIPattern, EditsOfALoadedFileAreSaved) {
    Quiet q;
    test::TempDir dir("midipattern");
    auto source = withNotes({0, 1, 2, 3});
    source->loadFromFile(dir.url("missing.mid"));  // a failed load leaves a fresh, empty pattern
    fnd::MainQueue::drain();
    EXPECT_TRUE(q.log.contains("Die MIDI Datei konnte nicht geladen werden."));
    EXPECT_TRUE(noteTimes(*source).empty());

    // A two-track file: the pattern gets one track holding both.
    auto twoTracks = MIDISequence16::make();
    // The second argument picks the track: 62 goes to track 1, the others to track 0.
    twoTracks->createNoteEvent(0.0, 0, 60, 100, 0, 1.0f);
    twoTracks->createNoteEvent(2.0, 1, 62, 100, 0, 1.0f);
    twoTracks->createNoteEvent(3.0, 0, 63, 100, 0, 1.0f);
    auto path = dir.url("two.mid");
    twoTracks->saveToFile(path);

    auto p = MIDIPattern::make();
    p->loadFromFile(path);
    EXPECT_EQ(test::trackCount(p->musicSequence), 1u);
    EXPECT_EQ(test::trackAt(p->musicSequence, 0), p->musicTrack);
    EXPECT_EQ(noteTimes(*p), (std::vector<double>{0, 2, 3}));
    EXPECT_EQ(p->getLength(), 4.0);
    ASSERT_EQ(p->sequenceNode->getTrack(0)->events.size(), 3u);

    // No note starts in [1,2), so cutting just pulls 2 and 3 forward by one beat. Reading the
    // saved file back shows that the shift reached the file and not just the track in memory.
    p->cut(1, 2);
    EXPECT_EQ(noteTimes(*p), (std::vector<double>{0, 1, 2}));
    auto saved = dir.url("cut.mid");
    p->saveToFile(saved);
    auto back = MIDIPattern::make();
    back->loadFromFile(saved);
    EXPECT_EQ(noteTimes(*back), (std::vector<double>{0, 1, 2}));
}

TEST(MIDIPattern, SavingWithoutSequenceIsLogged) {
    Quiet q;
    test::TempDir dir("midipatternnoseq");
    auto p = MIDIPattern::make();
    p->musicSequence.reset();
    p->saveToFile(dir.url("x.mid"));
    fnd::MainQueue::drain();
    EXPECT_TRUE(q.log.contains("MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden."));
}

}  // namespace
}  // namespace zq
