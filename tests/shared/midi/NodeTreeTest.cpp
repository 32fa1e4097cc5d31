/*
 * Small trees of sequence, tracks, patterns and events are built here, and their numbering, links,
 * bounds, clearing, lifetime and text dumps are checked. Every add draws from one uid counter for
 * the whole process, which SequenceNode::create() restarts, so a test that expects literal uids
 * creates a sequence first. Parents own their children through shared pointers, while children
 * look upwards through weak ones that have to be locked. Text goes through CapturedLog:
 * directLines() has to be read before lines(), because lines() runs the main queue and mixes in
 * the posted lines.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "MidiTestSupport.h"
#include "shared/midi/EventNodes.h"

namespace {

using namespace zq;
using zq::test::CapturedLog;
using zq::test::splitLines;

// The dumps print node addresses, which change from run to run, so expected text has to be put
// together at run time. Taking a void pointer matters because fmt formats no other object pointers
// by default.
std::string addr(const void* p) { return fmt::format("{}", p); }

TEST(PatternNode, Defaults) {
    PatternNode pattern;
    EXPECT_EQ(pattern.id, 0);
    EXPECT_EQ(pattern.channel, 0);
    EXPECT_EQ(pattern.offset, 0.0);
    EXPECT_EQ(pattern.bars, 1);
    EXPECT_EQ(pattern.beats, 4);
    EXPECT_FALSE(pattern.loop || pattern.mute || pattern.solo);
    EXPECT_EQ(pattern.text, "Pattern Beschreibung");
    EXPECT_EQ(pattern.name, "Pattern Name");
    EXPECT_EQ(pattern.deviceName, "Geraete Name");
    EXPECT_EQ(pattern.instrumentName, "Instrument Name");
    EXPECT_EQ(pattern.programName, "Programm Name");
    EXPECT_EQ(pattern.lyrics, "Songtext");
    EXPECT_EQ(pattern.marker, "Marker");
    EXPECT_EQ(pattern.cue, "Abspielmarke");
    EXPECT_EQ(pattern.link, nullptr);
    // isEmpty() takes no notice of the texts: it is true although every string above is filled in.
    EXPECT_TRUE(pattern.isEmpty());
    TrackNode track;
    EXPECT_EQ(track.text, "Spur Beschreibung");
    EXPECT_EQ(track.name, "Spur Name");
    EXPECT_EQ(track.lyrics, "Songtext");
    EXPECT_FALSE(track.isTempoTrack);
}

// The counter is shared by the tracks, not kept in each: the first event of t1 gets 2 because t0
// has already taken 1. addEvent() returns the same number that it stores in the event.
TEST(UidCounter, NewSequenceRestartsItAndEveryAddTakesTheNext) {
    auto sequence = SequenceNode::create(2);
    auto t0 = sequence->getTrack(0);
    auto t1 = sequence->getTrack(1);
    auto a = std::make_shared<MidiNoteEvent>();
    auto b = std::make_shared<MidiNoteEvent>();
    auto c = std::make_shared<MidiNoteEvent>();
    EXPECT_EQ(t0->addEvent(a), 1);
    EXPECT_EQ(t1->addEvent(b), 2);
    EXPECT_EQ(a->uid, 1);
    EXPECT_EQ(b->uid, 2);
    // A pattern takes a number that nobody gets.
    t0->addPattern(std::make_shared<PatternNode>());
    // After the restart, a took 1, b took 2 and addPattern() used up 3, which leaves 4 for c.
    EXPECT_EQ(t0->addEvent(c), 4);
    // A new sequence restarts the counter.
    auto other = SequenceNode::create();
    auto d = std::make_shared<UnknownEvent>();
    // The first tree is still alive, so a and d now both carry uid 1. A uid therefore identifies
    // an event only among those numbered since the last restart.
    EXPECT_EQ(other->getTrack(0)->addEvent(d), 1);
}

// Each thread fills a pattern of its own, so the event lists need no lock and the uid counter is
// the only thing the threads compete for. No sequence may be created while they run, since the
// restart would hand out numbers a second time.
TEST(UidCounter, IsSafeFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kEvents = 2000;
    std::vector<std::shared_ptr<PatternNode>> patterns;
    // All patterns exist before the first thread starts: the threads hold a reference to this
    // vector, and growing it later could move its elements under them.
    for (int t = 0; t < kThreads; ++t) patterns.push_back(std::make_shared<PatternNode>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // vector can be captured by reference since it outlives the joins.
        threads.emplace_back([&patterns, t] {
            for (int i = 0; i < kEvents; ++i) patterns[static_cast<std::size_t>(t)]->addEvent(std::make_shared<EventNode>());
        });
    }
    // The lists are read without a lock further down, which is allowed only once every writer has
    // been joined.
    for (auto& th : threads) th.join();
    std::set<std::int64_t> uids;
    for (const auto& p : patterns) {
        for (const auto& e : p->events) uids.insert(e->uid);
    }
    // The set drops repeated values, so a single uid given out twice would leave fewer than 4 *
    // 2000 = 8000 entries.
    EXPECT_EQ(uids.size(), static_cast<std::size_t>(kThreads * kEvents));
}

TEST(PatternNode, AddingTheSameEventTwiceListsItTwiceWithTheSecondUid) {
    // The returned sequence is dropped at once; the call is here only to restart the counter, so
    // that the uids below begin at 1.
    SequenceNode::create();
    auto pattern = std::make_shared<PatternNode>();
    auto event = std::make_shared<MidiNoteEvent>();
    pattern->addEvent(event);
    pattern->addEvent(event);
    ASSERT_EQ(pattern->getEventCount(), 2);
    EXPECT_EQ(pattern->events[0], pattern->events[1]);
    // Both entries are the same object, so the second add replaced uid 1 with 2 in both places,
    // and no event in the list answers to 1 any more.
    EXPECT_EQ(pattern->events[0]->uid, 2);
    EXPECT_EQ(event->pattern.lock(), pattern);
    EXPECT_FALSE(event->track.lock());  // a pattern leaves the track field alone
}

TEST(PatternNode, LookupsAndRemovals) {
    SequenceNode::create();
    auto pattern = std::make_shared<PatternNode>();
    auto a = std::make_shared<MidiNoteEvent>();
    auto b = std::make_shared<MidiControllerEvent>();
    auto c = std::make_shared<MetaTextEvent>();
    pattern->addEvent(a);
    pattern->addEvent(b);
    pattern->addEvent(c);

    EXPECT_EQ(pattern->getEvent(2), b);
    EXPECT_EQ(pattern->eventChildWithUID(3), c);
    auto missing = pattern->getEvent(99);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->uid, -1);
    EXPECT_EQ(pattern->getEventCount(), 3);

    // Two events of one uid: only the first goes.
    c->uid = 1;
    // The explicit integer type picks the overload that takes a uid; the calls further down pass
    // an event and reach the other one. Both a and c carry uid 1 here, and a goes because it was
    // added first.
    EXPECT_TRUE(pattern->removeEvent(std::int64_t{1}));
    ASSERT_EQ(pattern->getEventCount(), 2);
    EXPECT_EQ(pattern->events[0], b);
    EXPECT_EQ(pattern->events[1], c);
    EXPECT_FALSE(pattern->removeEvent(std::int64_t{42}));

    // c is still listed with the same uid as a, so the false result shows that this overload
    // compares the objects and not their uids.
    EXPECT_FALSE(pattern->removeEvent(a));  // no longer in the list
    EXPECT_TRUE(pattern->removeEvent(c));
    EXPECT_EQ(pattern->eventChildren(), (std::vector<std::shared_ptr<EventNode>>{b}));

    pattern->clearEvents();
    EXPECT_TRUE(pattern->isEmpty());
}

// An index outside 0 to count - 1 changes nothing: the lookup returns null, the removal leaves the
// list as it is, and each writes one warning with the index as passed, negative ones included.
TEST(PatternNode, IndexOperationsCheckTheirBounds) {
    auto pattern = std::make_shared<PatternNode>();
    auto a = std::make_shared<MidiNoteEvent>();
    auto b = std::make_shared<MidiNoteEvent>();
    pattern->addEvent(a);
    pattern->addEvent(b);
    CapturedLog log;
    EXPECT_EQ(pattern->eventChildAtIndex(1), b);
    EXPECT_EQ(pattern->eventChildAtIndex(2), nullptr);
    EXPECT_EQ(pattern->eventChildAtIndex(-1), nullptr);
    pattern->removeEventAtIndex(5);
    EXPECT_EQ(pattern->getEventCount(), 2);
    // With two events the valid indexes are 0 and 1, so 2 already fails. The warnings are printed
    // directly, which is why they are there without draining the queue.
    EXPECT_EQ(log.directLines(), (std::vector<std::string>{
                                     "Warnung: Der Event Index 2 liegt ausserhalb der Liste (Anzahl 2).",
                                     "Warnung: Der Event Index -1 liegt ausserhalb der Liste (Anzahl 2).",
                                     "Warnung: Der Event Index 5 liegt ausserhalb der Liste (Anzahl 2).",
                                 }));
    pattern->removeEventAtIndex(0);
    EXPECT_EQ(pattern->eventChildren(), (std::vector<std::shared_ptr<EventNode>>{b}));
}

// The two numbers passed to getElementsOfClass() do not filter: the note at position 100 is found
// even with the range 0 to 1. Only the class counts, and derived classes match as well.
TEST(PatternNode, ElementsOfClassIgnoreBeginAndEnd) {
    auto pattern = std::make_shared<PatternNode>();
    auto note = std::make_shared<MidiNoteEvent>();
    auto text = std::make_shared<MetaTextEvent>();
    auto sysex = std::make_shared<SystemExclusiveEvent>();
    auto tempo = std::make_shared<MetaSetTempoEvent>();
    note->position = 100.0;
    // Naming the element type converts four different pointer types to the common base, so that
    // one loop can add them all.
    for (const std::shared_ptr<EventNode>& e : std::vector<std::shared_ptr<EventNode>>{note, text, sysex, tempo}) {
        pattern->addEvent(e);
    }
    EXPECT_EQ(pattern->getElementsOfClass<EventNode>(5.0, 6.0).size(), 4u);
    auto metas = pattern->getElementsOfClass<MetaEvent>(0.0, 0.0);
    // MetaEvent is a base here: it finds the text and the tempo event, in the order in which they
    // were added.
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0], text);
    EXPECT_EQ(metas[1], tempo);
    EXPECT_EQ(pattern->getElementsOfClass<UserEvent>().size(), 3u);
    EXPECT_EQ(pattern->getElementsOfClass<MidiNoteEvent>(0.0, 1.0).size(), 1u);
}

// One event can sit in a pattern and in a track at the same time. Each add sets only its own back
// link, so the event ends up with both.
TEST(TrackNode, AddEventSetsTheTrackAndLeavesThePattern) {
    auto sequence = SequenceNode::create();
    auto track = sequence->getTrack(0);
    auto pattern = std::make_shared<PatternNode>();
    auto event = std::make_shared<MidiNoteEvent>();
    pattern->addEvent(event);
    // The pattern's add took 1 after the restart, so the track's add returns 2.
    EXPECT_EQ(track->addEvent(event), 2);
    EXPECT_EQ(event->track.lock(), track);
    EXPECT_EQ(event->pattern.lock(), pattern);
}

// Pattern ids are checked only for being nonzero, distinct and usable for lookup. No literal
// values are expected, so nothing here depends on how they are chosen.
TEST(TrackNode, PatternsGetIdsThatFindThemAgain) {
    auto sequence = SequenceNode::create();
    auto track = sequence->getTrack(0);
    auto p1 = std::make_shared<PatternNode>();
    auto p2 = std::make_shared<PatternNode>();
    auto early = std::make_shared<MidiNoteEvent>();
    p1->addEvent(early);
    const auto id1 = track->addPattern(p1);
    const auto id2 = track->addPattern(p2);
    EXPECT_NE(id1, 0);
    EXPECT_NE(id2, 0);
    EXPECT_NE(id1, id2);
    EXPECT_EQ(track->getPattern(id1), p1);
    EXPECT_EQ(track->patternChildWithUID(id2), p2);
    EXPECT_EQ(track->getPatternCount(), 2);

    // The pattern joins the track and the sequence; its events at that moment join the track.
    EXPECT_EQ(p1->track.lock(), track);
    EXPECT_EQ(p1->sequence.lock(), sequence);
    EXPECT_EQ(early->track.lock(), track);
    auto late = std::make_shared<MidiNoteEvent>();
    p1->addEvent(late);
    // addPattern() hands the track only to events already in the pattern. One added afterwards
    // stays without a track, so the order of the two calls decides what an event knows about its
    // place.
    EXPECT_FALSE(late->track.lock());

    // An unknown id yields a blank pattern, not null, and the track does not keep it. Changing the
    // result of a failed lookup would therefore have no effect on the tree.
    auto blank = track->getPattern(999);
    ASSERT_TRUE(blank);
    EXPECT_NE(blank, p1);
    EXPECT_NE(blank, p2);
    EXPECT_EQ(track->getPatternCount(), 2);

    EXPECT_TRUE(track->removePattern(id1));
    EXPECT_FALSE(track->removePattern(id1));
    EXPECT_EQ(track->patternChildren(), (std::vector<std::shared_ptr<PatternNode>>{p2}));
    // An id is not handed out again while its pattern is in the track.
    auto p3 = std::make_shared<PatternNode>();
    EXPECT_NE(track->addPattern(p3), id2);
    EXPECT_TRUE(track->removePattern(p2));
    EXPECT_FALSE(track->removePattern(p2));
    track->clearPatterns();
    EXPECT_EQ(track->getPatternCount(), 0);
}

// The bounds rule is the same as for events in a pattern, with "Pattern" in the warning. With one
// pattern only index 0 is valid.
TEST(TrackNode, PatternIndexOperationsCheckTheirBounds) {
    auto sequence = SequenceNode::create();
    auto track = sequence->getTrack(0);
    auto p = std::make_shared<PatternNode>();
    track->addPattern(p);
    CapturedLog log;
    EXPECT_EQ(track->patternChildAtIndex(0), p);
    EXPECT_EQ(track->patternChildAtIndex(1), nullptr);
    track->removePatternAtIndex(3);
    EXPECT_EQ(track->getPatternCount(), 1);
    EXPECT_EQ(log.directLines(), (std::vector<std::string>{
                                     "Warnung: Der Pattern Index 1 liegt ausserhalb der Liste (Anzahl 1).",
                                     "Warnung: Der Pattern Index 3 liegt ausserhalb der Liste (Anzahl 1).",
                                 }));
    track->removePatternAtIndex(0);
    EXPECT_EQ(track->getPatternCount(), 0);
}

// clear() on a track drops its events and patterns but not what makes it the tempo track. Compare
// the clear() of the whole sequence, which leaves the patterns of the tempo track in place.
TEST(TrackNode, ClearOnTheTempoTrackKeepsItsFlagAndChannel) {
    auto sequence = SequenceNode::create();
    auto tempo = sequence->getTempoTrack();
    tempo->addEvent(std::make_shared<TempoEvent>());
    tempo->addPattern(std::make_shared<PatternNode>());
    tempo->clear();
    EXPECT_TRUE(tempo->isEmpty());
    EXPECT_EQ(tempo->getPatternCount(), 0);
    EXPECT_TRUE(tempo->isTempoTrack);
    EXPECT_EQ(tempo->channel, 255);
}

TEST(SequenceNode, Construction) {
    auto one = SequenceNode::create(1);
    ASSERT_EQ(one->getTrackCount(), 1);
    EXPECT_EQ(one->numberOfTracks, 1);
    EXPECT_EQ(one->tracks[0]->channel, 0);
    ASSERT_TRUE(one->tempoTrack);
    EXPECT_TRUE(one->tempoTrack->isTempoTrack);
    EXPECT_EQ(one->tempoTrack->channel, 255);
    EXPECT_EQ(one->tempoTrack->sequence.lock(), one);
    EXPECT_EQ(one->text, "Song Beschreibung");
    EXPECT_EQ(SequenceNode::maxTracks, 1000);

    auto sixteen = SequenceNode::create(16);
    ASSERT_EQ(sixteen->getTrackCount(), 16);
    EXPECT_EQ(sixteen->numberOfTracks, 16);
    std::set<std::uint16_t> ids;
    for (std::size_t i = 0; i < 16; ++i) {
        // Tracks made by create() get their index as channel, 0 to 15 in this case.
        EXPECT_EQ(sixteen->tracks[i]->channel, i);
        EXPECT_EQ(sixteen->tracks[i]->sequence.lock(), sixteen);
        EXPECT_FALSE(sixteen->tracks[i]->isTempoTrack);
        ids.insert(sixteen->tracks[i]->id);
        EXPECT_EQ(sixteen->getrack(sixteen->tracks[i]->id), sixteen->tracks[i]);
    }
    EXPECT_EQ(ids.size(), 16u);
    // No track has id 0, which lets addTrack() return 0 when it could not add one.
    EXPECT_EQ(ids.count(0), 0u);
    // children() lists the music tracks only; the tempo track is held in a separate field and is
    // not counted by getTrackCount() either.
    EXPECT_EQ(sixteen->children(), sixteen->tracks);
}

// The limit of 1000 is inclusive. A request for 1001 is not cut down to 1000 but falls back to a
// single track, with an error in the log.
TEST(SequenceNode, TrackLimit) {
    // The capture starts before the sequence is created because create() itself writes the error.
    CapturedLog log;
    auto tooMany = SequenceNode::create(1001);
    EXPECT_EQ(tooMany->getTrackCount(), 1);
    EXPECT_EQ(tooMany->numberOfTracks, 1);
    EXPECT_EQ(log.directLines(), std::vector<std::string>{"Fehler: Die Anzahl der Spuren ist auf 1000 begrenzt"});

    log.clear();
    auto full = SequenceNode::create(1000);
    EXPECT_EQ(full->getTrackCount(), 1000);
    // Channel 255 is also what the tempo track carries, so the channel alone does not tell the two
    // apart; isTempoTrack does.
    EXPECT_EQ(full->tracks[255]->channel, 255);
    EXPECT_TRUE(log.directLines().empty());
    EXPECT_EQ(full->addTrack(), 0);
    EXPECT_EQ(full->getTrackCount(), 1000);
    EXPECT_EQ(log.directLines(), std::vector<std::string>{"Fehler: Die Anzahl der Spuren ist auf 1000 begrenzt"});
}

// A track added later always starts on channel 0, even at index 16, whereas create() numbers the
// channels by index. The id is the way to find it again, and an unknown id gives null.
TEST(SequenceNode, AddTrackAppendsChannelZeroWithAFindableId) {
    auto sequence = SequenceNode::create(16);
    const auto id = sequence->addTrack();
    ASSERT_EQ(sequence->getTrackCount(), 17);
    EXPECT_EQ(sequence->numberOfTracks, 17);
    EXPECT_NE(id, 0);
    auto added = sequence->tracks[16];
    EXPECT_EQ(added->channel, 0);
    EXPECT_EQ(added->sequence.lock(), sequence);
    EXPECT_EQ(sequence->getrack(id), added);
    EXPECT_EQ(sequence->getrack(9999), nullptr);
}

// An index past the end yields the last track and a warning. The number in the warning is the
// count, 16, and not the highest index, 15; the blank before the closing quote belongs to the
// expected text.
TEST(SequenceNode, GetTrackClampsWithTheTrackCountInTheWarning) {
    auto sequence = SequenceNode::create(16);
    CapturedLog log;
    EXPECT_EQ(sequence->getTrack(15), sequence->tracks[15]);
    EXPECT_TRUE(log.directLines().empty());
    EXPECT_EQ(sequence->getTrack(16), sequence->tracks[15]);
    EXPECT_EQ(sequence->child(20), sequence->tracks[15]);
    EXPECT_EQ(log.directLines(), (std::vector<std::string>{
                                     "Warnung: Der Spur Index wurde auf das Maximum (16) gesetzt. ",
                                     "Warnung: Der Spur Index wurde auf das Maximum (16) gesetzt. ",
                                 }));
}

TEST(SequenceNode, RemovalsKeepTheCountAndIndexLookupsStayInRange) {
    auto sequence = SequenceNode::create(4);
    // This pointer keeps the track alive after its removal, so that its id can still be read for
    // the lookup that has to fail.
    auto second = sequence->tracks[1];
    sequence->removeTrack(second->id);
    EXPECT_EQ(sequence->getTrackCount(), 3);
    EXPECT_EQ(sequence->numberOfTracks, 4);  // unchanged by a removal
    EXPECT_EQ(sequence->getrack(second->id), nullptr);
    sequence->removeTrack(9999);  // no match: nothing happens
    EXPECT_EQ(sequence->getTrackCount(), 3);

    CapturedLog log;
    // Index 3 is below numberOfTracks but beyond the list: the last track, with a warning.
    EXPECT_EQ(sequence->getTrack(3), sequence->tracks[2]);
    EXPECT_EQ(log.directLines(),
              std::vector<std::string>{"Warnung: Der Spur Index wurde auf das Maximum (3) gesetzt. "});

    log.clear();
    while (!sequence->tracks.empty()) sequence->removeTrack(sequence->tracks.front()->id);
    // With no track left there is nothing to clamp to, so even index 0 gives null, and an error
    // takes the place of the warning.
    EXPECT_EQ(sequence->getTrack(0), nullptr);
    EXPECT_EQ(log.directLines(), std::vector<std::string>{"Fehler: Die Sequenz enthaelt keine Spuren."});
}

// The sequence treats its tracks differently: music tracks lose events and patterns, the tempo
// track loses its events only. The tracks themselves stay.
TEST(SequenceNode, ClearEmptiesEventsAndKeepsTracksAndTempoPatterns) {
    auto sequence = SequenceNode::create(3);
    sequence->getTempoTrack()->addEvent(std::make_shared<TempoEvent>());
    sequence->getTempoTrack()->addPattern(std::make_shared<PatternNode>());
    for (const auto& track : sequence->tracks) {
        track->addEvent(std::make_shared<MidiNoteEvent>());
        track->addPattern(std::make_shared<PatternNode>());
    }
    sequence->clear();
    EXPECT_EQ(sequence->getTrackCount(), 3);
    // isEmpty() is true here while one pattern is still in the track, so on a track it speaks of
    // the events alone.
    EXPECT_TRUE(sequence->getTempoTrack()->isEmpty());
    EXPECT_EQ(sequence->getTempoTrack()->getPatternCount(), 1);
    for (const auto& track : sequence->tracks) {
        EXPECT_TRUE(track->isEmpty());
        EXPECT_EQ(track->getPatternCount(), 0);
    }
}

// The weak pointers watch one node of each level. They can expire only if no child holds its
// parent strongly; such a link would form a cycle and keep the tree alive after the last outside
// owner is gone.
TEST(Ownership, TheLastOwnerFreesTheWholeTree) {
    std::weak_ptr<SequenceNode> weakSequence;
    std::weak_ptr<TrackNode> weakTrack;
    std::weak_ptr<PatternNode> weakPattern;
    std::weak_ptr<EventNode> weakEvent;
    // Declared outside the block so that it survives the tree and can be asked for its track
    // afterwards.
    auto kept = std::make_shared<MidiNoteEvent>();
    {
        auto sequence = SequenceNode::create(2);
        auto track = sequence->getTrack(1);
        auto pattern = std::make_shared<PatternNode>();
        auto event = std::make_shared<MidiNoteEvent>();
        pattern->addEvent(event);
        track->addPattern(pattern);
        track->addEvent(kept);
        weakSequence = sequence;
        weakTrack = track;
        weakPattern = pattern;
        weakEvent = event;
        EXPECT_EQ(kept->track.lock(), track);
    }
    EXPECT_TRUE(weakSequence.expired());
    EXPECT_TRUE(weakTrack.expired());
    EXPECT_TRUE(weakPattern.expired());
    EXPECT_TRUE(weakEvent.expired());
    // An event that outlives its tree sees no track.
    EXPECT_FALSE(kept->track.lock());
    CapturedLog log;
    kept->dumpout();
    // An event's dump is posted to the main queue, so lines() is needed to see it. Index 1 is the
    // second line; the pattern comes first.
    EXPECT_EQ(log.lines()[1], "\t\ttrack: nil.");
}

// A dump arrives in two parts: the pattern's own lines and the heading of each event at once, the
// details of the events only when the queue runs. In the full log the details therefore stand
// after everything printed directly.
TEST(NodeDumps, PatternLinesThenQueuedEventLines) {
    auto sequence = SequenceNode::create();
    auto track = sequence->getTrack(0);
    auto pattern = std::make_shared<PatternNode>();
    pattern->offset = 8.0;
    pattern->bars = 2;
    pattern->loop = true;
    pattern->channel = 3;
    auto program = std::make_shared<MidiProgramChangeEvent>();
    program->position = 0.5;
    pattern->addEvent(program);
    // Comes after addEvent() so that the event is given the track, which the queued lines below
    // print.
    track->addPattern(pattern);

    CapturedLog log;
    pattern->dumpout();
    const std::string expectedDirect =
        "\tsequence: <SequenceNode: " + addr(sequence.get()) + ">.\n"
        "\ttrack: <TrackNode: " + addr(track.get()) + ">.\n" +
        fmt::format("\tid: {}.\n", pattern->id) +
        "\tchannel: 3.\n"
        "\toffset: 8.0.\n"
        "\tbars: 2.\n"
        "\tbeats: 4.\n"
        "\tloop: true.\n"
        "\tmute: false.\n"
        "\tsolo: false.\n"
        "\n\tDie Anzahl der Events ist 1.\n"
        "\tEvents:\n"
        "\n\t\tEvent <MidiProgramChangeEvent: " + addr(program.get()) + ">:\n";
    // Has to be compared before lines() is called, as that call would add the queued part.
    EXPECT_EQ(log.directLines(), splitLines(expectedDirect));
    // The channel is the event's own, 0, and not the 3 set on the pattern. The status of a program
    // change is 0xC0, or 192, and channel 0 adds nothing to it. The uid is 1 because the event was
    // the first add after the restart.
    const std::string expectedQueued =
        "\t\tpattern: <PatternNode: " + addr(pattern.get()) + ">.\n"
        "\t\ttrack: <TrackNode: " + addr(track.get()) + ">.\n"
        "\t\tuid: 1.\n"
        "\t\tstatus mask: 192.\n"
        "\t\tstatus byte: 192.\n"
        "\t\tposition: 0.5.\n"
        "\t\tchannel: 0.\n";
    EXPECT_EQ(log.lines(), splitLines(expectedDirect + expectedQueued));
}

TEST(NodeDumps, DiagnosticsOfASmallSequence) {
    auto sequence = SequenceNode::create(2);
    auto tempo = std::make_shared<TempoEvent>();
    sequence->getTempoTrack()->addEvent(tempo);
    auto t0 = sequence->getTrack(0);
    auto t1 = sequence->getTrack(1);
    auto pattern = std::make_shared<PatternNode>();
    t1->addPattern(pattern);

    CapturedLog log;
    sequence->diagnostics();
    const std::string open =
        "\n\n+++++++++++++++++++++++++++++++++++++ Sequence +++++++++++++++++++++++++++++++++++++START\n\n";
    // One more plus sign than in the opening banner makes up for STOP being a letter shorter than
    // START, which keeps both at 93 characters.
    const std::string close =
        "\n\n+++++++++++++++++++++++++++++++++++++ Sequence ++++++++++++++++++++++++++++++++++++++STOP\n\n";
    EXPECT_EQ(open.size(), 93u);  // line feeds included
    EXPECT_EQ(close.size(), 93u);
    const std::string seq = "<SequenceNode: " + addr(sequence.get()) + ">";
    // Builds the block that tempo and music tracks have in common. The tempo track passes an empty
    // header because its heading has another form and is written by the caller.
    auto trackLines = [&](const std::string& header, const std::shared_ptr<TrackNode>& t, bool isTempo, int channel,
                          const std::string& eventsPart, const std::string& patternsPart) {
        return header + "\tsequence: " + seq + ".\n" + fmt::format("\tisTempoTrack: {}.\n", isTempo ? "true" : "false") +
               fmt::format("\tchannel: {}.\n", channel) + eventsPart + patternsPart;
        (void)t;
    };
    const std::string noEvents = "\n\tDie Anzahl der Events ist 0.\n\tEvents:\n";
    const std::string noPatterns = "\n\tDie Anzahl der Patterns ist 0.\n\tPatterns:\n";
    // The order is fixed: banner, sequence, tempo track, number of music tracks, then each track
    // with its events before its patterns. A nested pattern repeats the same layout, with its own
    // channel 0 inside the track on channel 1.
    const std::string expected =
        open + "\n" + seq + "\n" + "\n\tTrack 0 / Tempo Track:\n" +
        trackLines("", sequence->tempoTrack, true, 255,
                   "\n\tDie Anzahl der Events ist 1.\n\tEvents:\n\n\t\tEvent <TempoEvent: " + addr(tempo.get()) + ">:\n",
                   noPatterns) +
        "\nDie Anzahl der (Music) Tracks ist 2.\n" + "Tracks:\n" +
        trackLines("\n\tTrack <TrackNode: " + addr(t0.get()) + ">:\n", t0, false, 0, noEvents, noPatterns) +
        trackLines("\n\tTrack <TrackNode: " + addr(t1.get()) + ">:\n", t1, false, 1, noEvents,
                   "\n\tDie Anzahl der Patterns ist 1.\n\tPatterns:\n\n\t\tPattern <PatternNode: " +
                       addr(pattern.get()) + ">:\n" + "\tsequence: " + seq + ".\n\ttrack: <TrackNode: " +
                       addr(t1.get()) + ">.\n" + fmt::format("\tid: {}.\n", pattern->id) +
                       "\tchannel: 0.\n\toffset: 0.0.\n\tbars: 1.\n\tbeats: 4.\n\tloop: false.\n\tmute: false.\n"
                       "\tsolo: false.\n" + noEvents) +
        close + "\n";
    EXPECT_EQ(log.directLines(), splitLines(expected));
    // The tempo event's own dump follows through the main queue.
    auto all = log.lines();
    const auto direct = splitLines(expected);
    // The one tempo event adds eight queued lines. Offset 4 is the fifth of them, the status byte,
    // in the same place as in the pattern dump above; the tempo value closes the list.
    ASSERT_EQ(all.size(), direct.size() + 8);
    EXPECT_EQ(all.back(), "\t\tvalue: 120.0.");
    EXPECT_EQ(all[direct.size() + 4], "\t\tstatus byte: 255.");
}

}  // namespace
