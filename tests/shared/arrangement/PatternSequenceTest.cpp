// Sections and patterns of the pattern sequence, and writing them into the platform sequence.

#include <gtest/gtest.h>

#include "shared/arrangement/MIDIPatternSequence.h"
#include "tests/shared/arrangement/PatternTestUtil.h"

namespace zq {
namespace {

using test::describe;
using test::occurrences;
using test::trackAt;
using test::trackCount;
using test::trackEvents;

// Velocity 90 and duration 0.5 are fixed, so tests differ just in position, key and channel. Key
// and channel are narrowed to 8 bits and have to stay in the MIDI ranges 0 to 127 and 0 to 15.
std::shared_ptr<MidiNoteEvent> note(double pos, int key, int channel = 0) {
    auto n = std::make_shared<MidiNoteEvent>();
    n->position = pos;
    n->number = static_cast<std::uint8_t>(key);
    n->velocity = 90;
    n->duration = 0.5f;
    n->channel = static_cast<std::uint8_t>(channel);
    return n;
}

// Members are built in the order they stand, so the log is already capturing when make() runs, and
// it is destroyed last.
struct Fixture {
    fnd::LogCapture log;
    std::shared_ptr<MIDIPatternSequence> seq = MIDIPatternSequence::make();
    std::shared_ptr<test::SectionRecorder> listener = std::make_shared<test::SectionRecorder>();
    Fixture() {
        // The listener is attached after make(), so the creation of the first section is not among
        // its calls; the first one a test can see is "created 2". Draining and then clearing the
        // log removes what the setup itself printed.
        seq->pattern_delegate = listener;
        fnd::MainQueue::drain();
        log.clear();
    }
    // The destructor body runs before the members go away, so queued blocks still find the
    // sequence, the listener and the log.
    ~Fixture() { fnd::MainQueue::drain(); }
};

// make() does more than create the section: it also writes it, which is why pattern 0 starts out
// with a link and a platform track.
TEST(MIDIPatternSequence, NewSequenceHasOneWrittenSection) {
    Fixture f;
    auto& seq = *f.seq;
    EXPECT_EQ(seq.maxTracks, 10000);
    EXPECT_EQ(seq.loadFlag, 0u);
    ASSERT_EQ(seq.sections.size(), 1u);
    const auto& patterns = seq.sections[0]->patterns;
    ASSERT_EQ(patterns.size(), 16u);
    // The marks stand ahead of the pattern's own events.
    MetaTrackNameEvent name;
    name.setText("New Pattern");
    // Types are printed in decimal, so type32 is meta type 0x20, the channel prefix, and type0 is
    // the sequence number with its two data bytes.
    EXPECT_EQ(describe(*patterns[0]),
              (std::vector<std::string>{"meta@0 type0 [0,0]", "meta@0 type32 [0]", describe(name)}));
    ASSERT_NE(seq.linkedTrack(*patterns[0]), nullptr);
    for (int c = 1; c < 16; ++c) {
        EXPECT_TRUE(patterns[c]->events.empty());
        EXPECT_EQ(patterns[c]->link, nullptr);
    }
    // One platform track: pattern 0's, holding its three events.
    ASSERT_EQ(trackCount(seq.musicSequence), 1u);
    EXPECT_EQ(trackAt(seq.musicSequence, 0), seq.linkedTrack(*patterns[0]));
    EXPECT_EQ(trackEvents(trackAt(seq.musicSequence, 0)).size(), 3u);
}

// The list grows past the index: asking for section 3 with one section present leaves index + 2 =
// 5 sections. The warning is printed once for the request, not once per added section, and the
// listener gets the new count after each creation.
TEST(MIDIPatternSequence, GetPatternGrowsTheListToTheIndex) {
    Fixture f;
    auto pattern = f.seq->getPattern(3, 0);
    EXPECT_EQ(occurrences(f.log, "Warnung: Der Index ist größer als die Anzahl der verfügbaren Sektionen."), 1);
    ASSERT_EQ(f.seq->sections.size(), 5u);
    EXPECT_EQ(pattern, f.seq->sections[3]->patterns[0]);
    EXPECT_EQ(f.listener->calls, (std::vector<std::string>{"created 2", "created 3", "created 4", "created 5"}));
}

// The order of the checks shows in the section counts. An impossible section such as 16384 is
// refused before the list grows, so one section remains. The channel is checked after growing:
// section 9 with channel 16 returns null but leaves 9 + 2 = 11 sections.
TEST(MIDIPatternSequence, GetPatternRefusesChannelsAndSectionsBeyondTheLimits) {
    struct Case {
        std::uint16_t section;
        std::uint8_t channel;
        std::size_t sectionsAfter;
        const char* line;
    };
    const Case cases[] = {
        {0, 16, 1, "Fehler: Der Index ist größer als die Anzahl der verfügbaren Kanäle."},
        {9, 16, 11, "Fehler: Der Index ist größer als die Anzahl der verfügbaren Kanäle."},
        {16384, 0, 1, "Fehler: Der Index ist größer als die größte mögliche Sektion (16383)."},
        {65535, 0, 1, "Fehler: Der Index ist größer als die größte mögliche Sektion (16383)."},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.seq->getPattern(c.section, c.channel), nullptr) << c.section;
        EXPECT_EQ(f.seq->sections.size(), c.sectionsAfter) << c.section;
        EXPECT_TRUE(f.log.contains(c.line)) << c.section;
    }
}

// At the upper end the growth is capped: index 16383 gives 16384 sections, not 16385. Creating one
// more by hand is then refused with the same message and leaves the count as it is.
TEST(MIDIPatternSequence, TheLastWritableSectionCanBeReached) {
    Fixture f;
    ASSERT_NE(f.seq->getPattern(16383, 15), nullptr);
    EXPECT_EQ(f.seq->sections.size(), 16384u);
    EXPECT_EQ(f.listener->calls.back(), "created 16384");
    f.seq->createSection();
    EXPECT_EQ(f.seq->sections.size(), 16384u);
    EXPECT_TRUE(f.log.contains("Fehler: Der Index ist größer als die größte mögliche Sektion (16383)."));
}

TEST(MIDIPatternSequence, DeleteSectionChecksTheIndexAndDeletesItsTracks) {
    Fixture f;
    auto& seq = *f.seq;
    seq.createSection();
    // A created section gets its track when the sections are written, so this call has to come
    // before two tracks can be counted.
    seq.sectionsToMusicSequence();
    ASSERT_EQ(trackCount(seq.musicSequence), 2u);
    f.listener->calls.clear();

    // With two sections, index 2 is the first one out of range. The refusal must not reach the
    // listener either.
    seq.deleteSection(2);
    EXPECT_TRUE(f.log.contains("Fehler: Die Anzahl der Sektionen ist kleiner als der Index."));
    EXPECT_EQ(seq.sections.size(), 2u);
    EXPECT_TRUE(f.listener->calls.empty());

    auto second = seq.sections[1];
    auto firstPattern = second->patterns[0];
    // The later section moves down to index 0 as the same object. Its link stays valid without a
    // new write, and its track becomes track 0.
    seq.deleteSection(0);
    EXPECT_EQ(seq.sections.size(), 1u);
    EXPECT_EQ(seq.sections[0], second);
    EXPECT_EQ(trackCount(seq.musicSequence), 1u);
    EXPECT_EQ(trackAt(seq.musicSequence, 0), seq.linkedTrack(*firstPattern));
    EXPECT_EQ(f.listener->calls, (std::vector<std::string>{"deleted 0"}));
}

TEST(MIDIPatternSequence, ClearAllSectionsLeavesOneFreshSection) {
    Fixture f;
    auto& seq = *f.seq;
    seq.createSection();
    seq.createSection();
    seq.sectionsToMusicSequence();
    f.listener->calls.clear();
    seq.clearAllSections();
    // Sections are removed from the back, so the indices reported are 2, 1, 0, each valid at its
    // time. The fresh section is created after the list is empty and is therefore reported with
    // count 1.
    EXPECT_EQ(f.listener->calls,
              (std::vector<std::string>{"deleted 2", "deleted 1", "deleted 0", "created 1"}));
    ASSERT_EQ(seq.sections.size(), 1u);
    EXPECT_EQ(trackCount(seq.musicSequence), 0u);
    // The fresh section has not been written yet: no marks and no track, only the name, so one
    // event where a written pattern has three.
    EXPECT_EQ(seq.sections[0]->patterns[0]->events.size(), 1u);  // "New Pattern"
}

TEST(MIDIPatternSequence, ClearSectionUnlinksAndEmptiesEveryPattern) {
    Fixture f;
    auto& seq = *f.seq;
    // Clearing keeps the section and its pattern nodes in the list; what goes is their events,
    // their links and the platform track.
    seq.clearSection(0);
    EXPECT_EQ(trackCount(seq.musicSequence), 0u);
    for (const auto& p : seq.sections[0]->patterns) {
        EXPECT_TRUE(p->events.empty());
        EXPECT_EQ(p->link, nullptr);
    }
    seq.clearSection(1);
    EXPECT_TRUE(f.log.contains("Fehler: Die Anzahl der Sektionen ist kleiner als der Index."));
}

TEST(MIDIPatternSequence, ClearPatternTouchesOnlyLinkedPatterns) {
    Fixture f;
    auto& seq = *f.seq;
    // Pattern 4 was never written, so it has no link, and clearPattern leaves its note alone.
    // Pattern 0 was written by make() and is emptied.
    auto unlinked = seq.getPattern(0, 4);
    unlinked->addEvent(note(1.0, 60));
    seq.clearPattern(0, 4);
    EXPECT_EQ(unlinked->events.size(), 1u);

    auto linked = seq.sections[0]->patterns[0];
    seq.clearPattern(0, 0);
    EXPECT_TRUE(linked->events.empty());
    EXPECT_EQ(linked->link, nullptr);
    EXPECT_EQ(trackCount(seq.musicSequence), 0u);

    seq.clearPattern(1, 0);
    EXPECT_TRUE(f.log.contains("Fehler: Der Index ist größer als die Anzahl der verfügbaren Sektionen."));
    seq.clearPattern(0, 16);
    EXPECT_TRUE(f.log.contains("Fehler: Der Index ist größer als die Anzahl der verfügbaren Kanäle."));
}

TEST(MIDIPatternSequence, SetPatternPutsTheNodeInPlaceOfTheClearedOne) {
    Fixture f;
    auto& seq = *f.seq;
    auto old = seq.sections[0]->patterns[0];
    // A null node is refused before the old pattern is cleared, so its three events survive.
    seq.setPattern(nullptr, 0, 0);
    EXPECT_TRUE(f.log.contains("Warnung: Das Pattern ist undefiniert."));
    EXPECT_EQ(seq.sections[0]->patterns[0], old);
    EXPECT_EQ(old->events.size(), 3u);

    auto fresh = std::make_shared<PatternNode>();
    fresh->addEvent(note(2.0, 64));
    // The replaced node is emptied and its track deleted, but the new node is not written here.
    // The platform sequence has no tracks until the sections are written again.
    seq.setPattern(fresh, 0, 0);
    EXPECT_EQ(seq.sections[0]->patterns[0], fresh);
    EXPECT_TRUE(old->events.empty());
    EXPECT_EQ(trackCount(seq.musicSequence), 0u);
}

TEST(MIDIPatternSequence, OperationsWithoutEffectChangeNothing) {
    Fixture f;
    auto& seq = *f.seq;
    seq.createSection();
    seq.sectionsToMusicSequence();
    // The description covers events by section and channel but not links, so the link is compared
    // separately; a rewrite of the pattern would change it.
    const auto before = describe(seq);
    const void* link = seq.sections[0]->patterns[0]->link;
    seq.moveSection(0, 1);
    seq.muteSection(0);
    seq.soloSection(1);
    seq.copyPattern(std::make_shared<PatternNode>(), 1, 3);
    seq.movePattern(0, 0, 1, 1);
    seq.soloPattern(0, 0, 1, 1);
    seq.mutePattern(0, 0, 1, 1);
    seq.muteTrack(0);
    seq.soloTrack(0);
    EXPECT_EQ(describe(seq), before);
    EXPECT_EQ(seq.sections[0]->patterns[0]->link, link);
}

TEST(MIDIPatternSequence, WritingAgainReplacesTheMarksAndTheTrack) {
    Fixture f;
    auto& seq = *f.seq;
    auto pattern = seq.sections[0]->patterns[0];
    const auto first = seq.linkedTrack(*pattern);
    // The second write takes out the two old marks before adding new ones. Otherwise the pattern
    // would grow from 3 to 5 events.
    seq.sectionsToMusicSequence();
    EXPECT_EQ(pattern->events.size(), 3u);
    ASSERT_EQ(trackCount(seq.musicSequence), 1u);
    EXPECT_NE(seq.linkedTrack(*pattern), first);
    EXPECT_EQ(trackAt(seq.musicSequence, 0), seq.linkedTrack(*pattern));
}

TEST(MIDIPatternSequence, EachPatternIsWrittenIntoItsOwnTrack) {
    Fixture f;
    auto& seq = *f.seq;
    seq.createSection();
    auto& section = *seq.sections[1];
    // Removing the name event leaves pattern 0 of this section empty, and an empty pattern gets no
    // track.
    section.patterns[0]->clearEvents();
    section.patterns[2]->addEvent(note(0.5, 60, 5));
    section.patterns[7]->addEvent(note(1.5, 62, 9));
    seq.sectionsToMusicSequence();

    auto p2 = section.patterns[2];
    auto p7 = section.patterns[7];
    // The pattern's channel is a running number among the patterns with events, so indices 2 and 7
    // become 0 and 1. The notes' own channels 5 and 9 play no part in it.
    EXPECT_EQ(p2->channel, 0);  // the first pattern of its section that holds events
    EXPECT_EQ(p7->channel, 1);
    EXPECT_EQ(p2->offset, 4.0);
    EXPECT_EQ(describe(*p2)[0], "meta@0 type0 [0,1]");  // section 1
    // The prefix names the channel index, so that reading puts the events back in place.
    EXPECT_EQ(describe(*p2)[1], "meta@0 type32 [2]");
    EXPECT_EQ(describe(*p7)[1], "meta@0 type32 [7]");

    // Section 0's pattern, then the two of section 1 in channel order.
    ASSERT_EQ(trackCount(seq.musicSequence), 3u);
    EXPECT_EQ(trackAt(seq.musicSequence, 1), seq.linkedTrack(*p2));
    EXPECT_EQ(trackAt(seq.musicSequence, 2), seq.linkedTrack(*p7));
    using E = test::TrackEvent;
    // Times in the track count from the start of the pattern: the note stays at 0.5 although the
    // pattern's offset is 4.0. The third value is the meta type or the key.
    EXPECT_EQ(trackEvents(seq.linkedTrack(*p2)),
              (std::vector<E>{{0.0, au::kMusicEventType_Meta, 0x00}, {0.0, au::kMusicEventType_Meta, 0x20},
                              {0.5, au::kMusicEventType_MIDINoteMessage, 60}}));
    EXPECT_EQ(trackEvents(seq.linkedTrack(*p7)),
              (std::vector<E>{{0.0, au::kMusicEventType_Meta, 0x00}, {0.0, au::kMusicEventType_Meta, 0x20},
                              {1.5, au::kMusicEventType_MIDINoteMessage, 62}}));
    EXPECT_EQ(trackEvents(trackAt(seq.musicSequence, 0)).size(), 3u);
}

TEST(MIDIPatternSequence, WritingASectionThatIsNotThereIsRefused) {
    Fixture f;
    f.seq->sectionToMusicSequence(1);
    EXPECT_TRUE(f.log.contains("Fehler: Mit der Anzahl der Sektionen stimmt etwas nicht."));
}

TEST(MIDIPatternSequence, AFailedTrackCreationLeavesThePatternUnlinked) {
    Fixture f;
    // Declared after the fixture, so it is destroyed first and the failure is switched off before
    // the fixture is torn down.
    test::FailureGuard guard;
    au::test::failCall(au::MusicSequenceCall::MusicSequenceNewTrack, au::kAudioToolboxErr_CannotDoInCurrentContext);
    // The pattern already had a track from make(). Rewriting gives that one up before it asks for
    // a new one, so a failed creation ends with no track and a null link, not with the old track.
    f.seq->sectionsToMusicSequence();
    fnd::MainQueue::drain();
    EXPECT_TRUE(f.log.contains("MIDISequence::Fehler: Die Spur konnte nicht erzeugt werden. : -10863"));
    EXPECT_EQ(f.seq->sections[0]->patterns[0]->link, nullptr);
    EXPECT_EQ(trackCount(f.seq->musicSequence), 0u);
}

TEST(MIDIPatternSequence, WriterGuardsItsArguments) {
    Fixture f;
    // The other argument is valid in each call, so the message can come only from the null one.
    f.seq->patternNodeToMusicTrack(nullptr, trackAt(f.seq->musicSequence, 0));
    EXPECT_TRUE(f.log.contains("Fehler: Das Quell Pattern ist undefiniert."));
    f.seq->patternNodeToMusicTrack(std::make_shared<PatternNode>(), nullptr);
    EXPECT_TRUE(f.log.contains("Fehler: Die Ziel Spur ist undefiniert."));
}

}  // namespace
}  // namespace zq
