// The sequence object: creation, track properties with injected failures, status texts, clearing
// and ownership of the platform sequence.

#include <gtest/gtest.h>

#include <functional>

#include "SequenceTestSupport.h"
#include "shared/midi/MIDISequence.h"

namespace {

using namespace zq;
using zq::test::SequenceTest;
using Call = au::MusicSequenceCall;

using MIDISequenceObject = SequenceTest;

// Counts on the platform side, so the tests can compare the real sequence with the object's own
// trackCount field and node tree. n starts at 0, so a call that fails without writing it yields 0
// besides the recorded failure.
std::uint32_t trackCount(const au::MusicSequence& s) {
    std::uint32_t n = 0;
    EXPECT_EQ(au::MusicSequenceGetTrackCount(s, &n), au::noErr);
    return n;
}

TEST_F(MIDISequenceObject, NewObjectsHoldOneOrSixteenTracks) {
    auto one = MIDISequence::make();
    // A null here ends the test, because the next lines dereference sequenceNode.
    ASSERT_TRUE(one->musicSequence && one->sequenceNode);
    EXPECT_EQ(trackCount(one->musicSequence), 1u);
    EXPECT_EQ(one->sequenceNode->tracks.size(), 1u);
    EXPECT_TRUE(one->sequenceNode->tempoTrack);

    auto sixteen = MIDISequence16::make();
    EXPECT_EQ(trackCount(sixteen->musicSequence), 16u);
    EXPECT_EQ(sixteen->sequenceNode->tracks.size(), 16u);
    EXPECT_EQ(sixteen->maxTracks, 16);
    EXPECT_EQ(sixteen->trackCount, 16);
    // The two factories return different pointer types, and a braced list needs a single element
    // type, hence the casts to the base class.
    for (auto* s : {static_cast<MIDISequence*>(one.get()), static_cast<MIDISequence*>(sixteen.get())}) {
        EXPECT_EQ(s->sequenceLength, 0.0);
        EXPECT_EQ(s->currentTempo, 120.0);
        EXPECT_EQ(s->loadFlag, 1u);
        EXPECT_EQ(s->midiResolution, 480);
        EXPECT_TRUE(s->getChannelAssignments().empty());
        // The value-initialised array is sixteen zeros, so this compares the patch of each channel
        // with program 0.
        EXPECT_EQ(s->getPatches(), (std::array<std::uint8_t, 16>{}));
        // With no assignments stored, the lookup falls back to 0. That is also a valid channel, so
        // a caller can't tell the two cases apart from the result.
        EXPECT_EQ(s->getChannelAssignment(0), 0);
    }
    EXPECT_TRUE(log.lines().empty());
}

// A subclass's own create() runs during creation.
class CountingSequence : public MIDISequence {
public:
    // init() runs on the finished object, because a virtual call made inside the base constructor
    // would not reach CountingSequence::create. The test below shows that this path ends in
    // create(1).
    static std::shared_ptr<CountingSequence> make() {
        std::shared_ptr<CountingSequence> s(new CountingSequence());
        s->init();
        return s;
    }
    // Notes the track count before handing over to the base, so a call is recorded even if
    // building the sequence then fails.
    void create(std::uint16_t n) override {
        created.push_back(n);
        MIDISequence::create(n);
    }
    std::vector<std::uint16_t> created;
};

TEST_F(MIDISequenceObject, CreationRunsTheSubclassCreate) {
    auto s = CountingSequence::make();
    // Comparing the whole vector checks two things: create() ran exactly once, and it was asked
    // for one track.
    EXPECT_EQ(s->created, std::vector<std::uint16_t>{1});
}

TEST_F(MIDISequenceObject, FailedCreationKeepsTheTreeAndLogs) {
    auto s = MIDISequence16::make();
    // Holding both pointers keeps the old objects alive, so the equality checks further down can't
    // succeed through a reused address.
    auto tree = s->sequenceNode;
    auto seq = s->musicSequence;
    // The injected failure is used up by one call: the second create() below gets past
    // NewMusicSequence without any reset.
    au::test::failCall(Call::NewMusicSequence, -10854);
    s->create(4);
    EXPECT_EQ(s->sequenceNode, tree);
    EXPECT_EQ(s->musicSequence, seq);
    EXPECT_EQ(log.lines(), std::vector<std::string>({"MIDISequence::Fehler: -10854. ", "Es konnte keine Sequenz erzeugt werden."}));

    log.clear();
    // The third argument lets two calls through first. Of the four tracks asked for, two are made
    // and the third call fails, which gives the track count of 2 below.
    au::test::failCall(Call::MusicSequenceNewTrack, -10863, 2);
    s->create(4);
    EXPECT_EQ(s->sequenceNode, tree);  // tree unchanged
    // Unlike after the first failure, the object now holds the new, partly built platform
    // sequence. It has two tracks while the tree still has its sixteen, so code that runs after a
    // failed create() can't assume that the two sides match.
    EXPECT_EQ(trackCount(s->musicSequence), 2u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "MIDISequence::Fehler: Die Spuren für die Aufnahme konnten nicht erzeugt werden. : -10863");
    EXPECT_EQ(lines[1], "Fehler: -10863");
    // Index 2 is the system's description of the status and is left unchecked here.
    EXPECT_EQ(lines[3], "Aktion im momentanen Kontext nicht möglich.");
}

TEST_F(MIDISequenceObject, CheckStatusTexts) {
    // Pairs of status and expected last line. Several codes share the general text, and so do 0
    // and -50, which stand for any status without a text of its own.
    const std::vector<std::pair<std::int32_t, std::string>> rows = {
        {-10863, "Aktion im momentanen Kontext nicht möglich."},
        {-10862, "Etwas ist fehlgeschlagen."},
        {-10860, "Etwas ist fehlgeschlagen."},
        {-10859, "Falscher Spur Index."},
        {-10858, "Spur wurde nicht gefunden."},
        {-10857, "Ende der Spur."},
        {-10856, "Anfang der Spur."},
        {-10855, "Ungültiges Spurenziel."},
        {-10854, "Keine Sequenz."},
        {-10853, "Ungültiger Event Typ."},
        {-10852, "Ungültiger Player Status."},
        {-10851, "Etwas ist fehlgeschlagen."},
        {-10850, "Etwas ist fehlgeschlagen."},
        {-10847, "Etwas ist fehlgeschlagen."},
        {-10846, "Ungültiger Sequenztyp."},
        {0, "Etwas ist fehlgeschlagen."},
        {-50, "Etwas ist fehlgeschlagen."},
    };
    auto s = MIDISequence::make();
    for (const auto& [status, text] : rows) {
        log.clear();
        // checkStatus doesn't filter success: 0 gets three lines as well. Callers therefore have
        // to test the status before they call it.
        s->checkStatus(status);
        auto lines = log.lines();
        // The status is streamed into the message because the loop would otherwise not show which
        // row failed. ASSERT also guards the indexing that follows.
        ASSERT_EQ(lines.size(), 3u) << status;
        EXPECT_EQ(lines[0], "Fehler: " + std::to_string(status));
        // The wording of the description isn't fixed by this test, only that it contains the
        // number.
        EXPECT_NE(lines[1].find(std::to_string(status)), std::string::npos);
        EXPECT_EQ(lines[2], text);
    }
}

// One row is one failing platform call. The check of the fallback value sits inside run, so
// operations returning double, bool, a struct or nothing can share one table.
struct PropertyRow {
    const char* name;
    Call call;
    std::function<void(MIDISequence&, const au::MusicTrack&)> run;  // runs the operation, checks its failure value
    std::string expected;
};

TEST_F(MIDISequenceObject, PropertyFailuresLogTheirLinesAndGiveDefaults) {
    // The line break belongs to the message. splitLines below turns the expected text into the two
    // entries that the log gives.
    const std::string F = "MIDISequence::Fehler: -10858. \n";
    // The fallbacks differ: a failed offset read gives -1.0, while length, loop, mute, solo and
    // the others give 0 or false. For those, a failure looks like an ordinary value and only the
    // log tells. The loop setter also differs in form, with a single line that ends in the status.
    const std::vector<PropertyRow> rows = {
        {"length", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { EXPECT_EQ(s.getTrackLength(t), 0.0); },
         F + "Die Länge der Spur konnte nicht ermittelt werden."},
        {"loop", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) {
             // Both fields are taken from one read, since the injected failure covers a single
             // call and a second read would succeed.
             auto info = s.getTrackLoopInfo(t);
             EXPECT_EQ(info.loopDuration, 0.0);
             EXPECT_EQ(info.numberOfLoops, 0);
         },
         F + "Loop Info für die Spur konnte nicht ermittelt werden."},
        {"offset", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { EXPECT_EQ(s.getTrackOffsetTime(t), -1.0); },
         F + "Der Zeitverstaz der Spur konnte nicht ermittelt werden."},
        {"mute", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { EXPECT_FALSE(s.getTrackMuteStaus(t)); },
         F + "Die Stumm Schaltung der Spur konnte nicht ermittelt werden."},
        {"solo", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { EXPECT_FALSE(s.getTrackSoloStatus(t)); },
         F + "Die Solo Schaltung der Spur konnte nicht ermittelt werden."},
        {"automated", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { EXPECT_FALSE(s.getTrackAutomatedParameters(t)); },
         F + "Die Automations Info der Spur konnte nicht ermittelt werden."},
        {"resolution", Call::MusicTrackGetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { EXPECT_EQ(s.getTrackTimeResolution(t), 0); },
         F + "Die Zeitauflösung der Spur konnte nicht ermittelt werden."},
        {"set length", Call::MusicTrackSetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { s.setTrackLength(t, 8.0); },
         F + "Die Länge der Spur konnte nicht gesetzt werden."},
        {"set offset", Call::MusicTrackSetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { s.setOfssetTime(t, 2.0); },
         F + "Der Zeitverstaz der Spur konnte nicht gestzt werden."},
        {"set mute", Call::MusicTrackSetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { s.setMuteStatus(t, true); },
         F + "Die Stumm Schaltung der Spur konnte nicht gestzt werden."},
        {"set loop", Call::MusicTrackSetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { s.setLoopInfo(t, 0.0, 4.0, 2); },
         "MIDISequence::Fehler: Die Loop Information konnte nicht zur Spur hinzugefügt werden: -10858"},
        {"set solo", Call::MusicTrackSetProperty,
         [](MIDISequence& s, const au::MusicTrack& t) { s.setSoloStatus(t, true); },
         F + "Die Solo Schaltung der Spur konnte nicht gesetzt werden."},
    };
    auto s = MIDISequence16::make();
    // Fetched before any failure is set up, so every row works on the same valid track.
    au::MusicTrack track = s->getTrack(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        au::test::failCall(row.call, -10858);
        row.run(*s, track);
        // The whole log is compared, so an additional line fails the row as much as a missing one.
        EXPECT_EQ(log.lines(), zq::test::splitLines(row.expected));  // no checkStatus lines
        // Drops a failure that the row didn't use. Otherwise an operation that never reached its
        // platform call would make a later row fail instead.
        au::test::clearCallFailures();
    }
}

TEST_F(MIDISequenceObject, PropertyWritesReadBack) {
    auto s = MIDISequence16::make();
    au::MusicTrack t = s->getTrack(3);
    // A negative length is stored as 0: writing -3.0 reads back 0.0, without a log line.
    s->setTrackLength(t, -3.0);
    EXPECT_EQ(s->getTrackLength(t), 0.0);
    s->setTrackLength(t, 12.5);
    EXPECT_EQ(s->getTrackLength(t), 12.5);
    s->setLoopInfo(t, 8.0, 4.0, 3);
    EXPECT_EQ(s->getTrackLoopInfo(t).loopDuration, 4.0);
    EXPECT_EQ(s->getTrackLoopInfo(t).numberOfLoops, 3);
    // The duration read back is 4.0 after both writes, which is the distance between the first two
    // values each time: 8.0 and 4.0 before, 2.0 and 6.0 here. The second value alone would have
    // given 6.0.
    s->setLoopInfo(t, 2.0, 6.0, 1);
    EXPECT_EQ(s->getTrackLoopInfo(t).loopDuration, 4.0);
    s->setOfssetTime(t, 1.5);
    EXPECT_EQ(s->getTrackOffsetTime(t), 1.5);
    s->setSoloStatus(t, true);
    EXPECT_TRUE(s->getTrackSoloStatus(t));
    // Solo and mute are separate flags; setting one leaves the other as it was.
    EXPECT_FALSE(s->getTrackMuteStaus(t));
    s->setMuteStatus(t, true);
    EXPECT_TRUE(s->getTrackMuteStaus(t));
    // Both take a list of tracks. Afterwards the automated flag still reads false, and nothing is
    // logged.
    s->setAutomatedParameters({t});
    s->setTimeResolution({t});
    EXPECT_FALSE(s->getTrackAutomatedParameters(t));
    au::MusicTrack tempo = s->getTempoTrack();
    // The resolution is read from the tempo track and matches the midiResolution of 480 that a new
    // object has.
    EXPECT_EQ(s->getTrackTimeResolution(tempo), 480);
    EXPECT_EQ(s->getTrackIndex(t), 3u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MIDISequenceObject, TrackLookupsAndTheirFailures) {
    auto s = MIDISequence16::make();
    EXPECT_EQ(s->getNumberOfTracks(), 16);
    EXPECT_TRUE(s->getTrack(15));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(s->getTrack(16), nullptr);
    EXPECT_EQ(s->getTrack(-1), nullptr);
    auto lines = log.lines();
    // Each failed lookup logs five lines: two of its own, then the three from checkStatus. Index 4
    // is thus the status text of the first lookup, and two lookups make ten.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "MIDISequence::Fehler: -10859. ");
    EXPECT_EQ(lines[1], "Für den Index konnte keine Spur gefunden werden.");
    EXPECT_EQ(lines[4], "Falscher Spur Index.");

    log.clear();
    au::test::failCall(Call::MusicSequenceGetTrackCount, -10854);
    // A failed count gives 0, whereas an object without a platform sequence gives -1.
    EXPECT_EQ(s->getNumberOfTracks(), 0);
    EXPECT_EQ(log.lines()[1], "Die Anzahl der Spuren konnte nicht ermittelt werden.");

    log.clear();
    // The tempo track has no index among the ordinary tracks. The result 0 equals the index of the
    // first track, so only the log shows the failure.
    EXPECT_EQ(s->getTrackIndex(s->getTempoTrack()), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MIDISequence::Fehler: Der Spur Index konnte nicht ermittelt werden."});

    log.clear();
    au::MusicTrack t = s->getTrack(2);
    s->deleteTrack(t);
    EXPECT_EQ(s->getNumberOfTracks(), 15);
    EXPECT_EQ(s->sequenceNode->tracks.size(), 16u);  // the tree is not changed
    // The track no longer belongs to the sequence, so the second deletion fails. rfind with
    // position 0 tests for a prefix, which leaves the status at the end of the line open.
    s->deleteTrack(t);
    lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("MIDISequence::Fehler: Die Spur konnte nicht gelöscht werden. : ", 0), 0u);
}

TEST_F(MIDISequenceObject, ClearEmptiesEveryTrackAlsoEventsAtBeatZero) {
    auto s = MIDISequence16::make();
    au::MusicTrack t0 = s->getTrack(0);
    au::MusicTrack t1 = s->getTrack(1);
    zq::test::addChannel(t0, 0.0, 0xC0, 5, 0);  // length 0, and still an event
    zq::test::addNote(t1, 2.0, 1, 60, 100, 1.0f);
    zq::test::addChannel(t1, 3.0, 0xB1, 7, 100);  // exactly at the track's length
    // ensureSongLength only raises the length: 5.0 stays when 2.0 is asked for afterwards.
    s->ensureSongLength(5.0);
    s->ensureSongLength(2.0);
    EXPECT_EQ(s->getLength(), 5.0);
    // A range that ends just before the track's length would miss the program change at beat 0 and
    // the controller at beat 3.0. Clearing therefore has to reach past the stored length.
    s->clear();
    EXPECT_TRUE(s->isEmpty(t0));
    EXPECT_TRUE(s->isEmpty(t1));
    EXPECT_EQ(s->getLength(), 0.0);
    EXPECT_EQ(s->getNumberOfTracks(), 16);
    EXPECT_TRUE(log.lines().empty());  // empty tracks of length 0 say nothing
}

TEST_F(MIDISequenceObject, ClearTrackLines) {
    auto s = MIDISequence16::make();
    au::MusicTrack t = s->getTrack(0);
    // A length without events is what triggers the warning below. Empty tracks of length 0 are
    // cleared silently, as the test above shows.
    s->setTrackLength(t, 4.0);
    s->clear(t);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MIDISequence::Warnung: Die Spur ist leer."});

    log.clear();
    zq::test::addNote(t, 1.0, 0, 60, 100, 1.0f);
    // This failure gives just a warning without the status, and the note stays in the track. A
    // caller learns of it through isEmpty(), not through clear().
    au::test::failCall(Call::MusicTrackClear, -10863);
    s->clear(t);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"MIDISequence::Warnung: Die Spur konnte nicht geleert werden oder hatte keine Events."});
    EXPECT_FALSE(s->isEmpty(t));

    log.clear();
    // An undefined track counts as empty, so a true result doesn't prove that there is a track to
    // write to.
    EXPECT_TRUE(s->isEmpty(nullptr));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MIDISequence::Fehler: Die Spur ist undefiniert."});
}

TEST_F(MIDISequenceObject, WithoutAPlatformSequenceNothingBreaks) {
    // The failure has to last, as creation would succeed once a single injected failure was used
    // up. Because the tree is replaced only after the platform sequence exists, both pointers stay
    // null.
    au::test::failCallAlways(Call::NewMusicSequence, -10854);
    auto s = MIDISequence16::make();
    EXPECT_FALSE(s->musicSequence);
    EXPECT_FALSE(s->sequenceNode);
    log.clear();
    s->clear();
    EXPECT_EQ(s->getNumberOfTracks(), -1);
    EXPECT_EQ(s->getTrack(0), nullptr);
    s->diagnostics();
    s->musicSequenceToSequenceNode();
    EXPECT_TRUE(s->nodesToAUMIDIEvent(48000.0, 1).empty());
    EXPECT_TRUE(s->nodesToAUMIDIEvent(48000.0).empty());
    const auto lines = log.lines();
    // Seven calls were made for five lines, so at least two of them return without logging.
    EXPECT_EQ(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_EQ(line, "MIDISequence::Fehler: Die Sequenz ist undefiniert.");
    s.reset();  // destruction is safe too
}

TEST_F(MIDISequenceObject, PlatformSequenceIsSharedAndNeverClearedByADyingObject) {
    // A sequence handed in keeps its events when the object that borrowed it goes away.
    au::MusicSequence foreign;
    ASSERT_EQ(au::NewMusicSequence(&foreign), au::noErr);
    au::MusicTrack track;
    ASSERT_EQ(au::MusicSequenceNewTrack(foreign, &track), au::noErr);
    zq::test::addNote(track, 1.0, 0, 60, 100, 1.0f);
    {
        auto s = MIDISequence16::make();
        // Only the platform side is swapped. The tree keeps its sixteen tracks although the
        // foreign sequence has one, until something rebuilds it.
        s->setMusicSequence(foreign);
        EXPECT_EQ(s->getMusicSequence(), foreign);
        EXPECT_EQ(s->sequenceNode->tracks.size(), 16u);  // tree unchanged
    }
    bool has = false;
    au::MusicEventIterator it = nullptr;
    ASSERT_EQ(au::NewMusicEventIterator(track, &it), au::noErr);
    // has starts as false, so a call that fails without writing it makes the test fail rather than
    // pass. The iterator is disposed before the check.
    au::MusicEventIteratorHasCurrentEvent(it, &has);
    au::DisposeMusicEventIterator(it);
    EXPECT_TRUE(has);

    // A sequence handed out outlives its object; replaced sequences are released.
    std::weak_ptr<au::OpaqueMusicSequence> first;
    au::MusicSequence kept;
    {
        auto s = MIDISequence16::make();
        // A weak pointer adds no ownership. With a strong one the old sequence would outlive
        // create(2), and expired() could not show that the object let go of it.
        first = s->musicSequence;
        s->create(2);
        EXPECT_TRUE(first.expired());
        // This strong copy is what keeps the sequence alive once the object is gone at the end of
        // the block.
        kept = s->getMusicSequence();
    }
    EXPECT_EQ(trackCount(kept), 2u);
}

TEST_F(MIDISequenceObject, DiagnosticsWritesTheSequence) {
    auto s = MIDISequence::make();
    zq::test::addNote(s->getTrack(0), 0.5, 0, 60, 100, 1.0f);
    s->diagnostics();
    auto text = log.lines();
    ASSERT_FALSE(text.empty());
    // Only the kind of the dump is checked, by one word in its first line; the layout stays free
    // to change.
    EXPECT_NE(text[0].find("MusicSequence"), std::string::npos);
}

TEST_F(MIDISequenceObject, PatchAndAssignmentLookups) {
    auto s = MIDISequence16::make();
    std::array<std::uint8_t, 16> p{};
    p[2] = 5;
    s->setPatches(p);
    EXPECT_EQ(s->getPatchForChannel(2), 5);
    // Channel 16 lies just past the sixteen patches and gives 0 instead of reading outside the
    // array.
    EXPECT_EQ(s->getPatchForChannel(16), 0);
    auto a = std::make_shared<MIDISequence::ChannelAssignment>();
    a->index = 0;
    a->channel = 9;
    s->setChannelAssignments({a});
    EXPECT_EQ(s->getChannelAssignment(0), 9);
    // No assignment carries index 1, so the lookup falls back to 0, as it does for an empty list.
    EXPECT_EQ(s->getChannelAssignment(1), 0);
}

}  // namespace
