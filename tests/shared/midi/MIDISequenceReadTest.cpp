// Reading a platform sequence into the node tree, and loading standard MIDI files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <typeindex>
#include <unistd.h>

#include "SequenceTestSupport.h"
#include "support/SmfBuilder.h"

namespace {

using namespace zq;
using zq::test::addChannel;
using zq::test::addMeta;
using zq::test::addNote;
using zq::test::RecordingDelegate;
using zq::test::SequenceTest;
using Call = au::MusicSequenceCall;
using Bytes = std::vector<std::uint8_t>;

// Puts raw events into a platform sequence, has musicSequenceToSequenceNode() turn them into
// nodes, and checks the node tree, the delegate calls, the channel assignments and the log. The
// sequence and its recording listener are made anew for each test, and the constructor joins them
// and then clears the log, so that exact log comparisons start from nothing. A later class does
// the same with standard MIDI files, where loadFromFile() has to run before the reading step. Most
// event kinds are filed by channel or on tree track 0, so tests often use a platform track with a
// different index.
class MIDISequenceRead : public SequenceTest {
protected:
    // Both members are initialised before the constructor body runs, so the delegate can be set
    // there.
    std::shared_ptr<MIDISequence16> s = MIDISequence16::make();
    std::shared_ptr<RecordingDelegate> listener = std::make_shared<RecordingDelegate>();
    MIDISequenceRead() {
        s->delegate = listener;
        log.clear();
    }
    // The index is that of a tree track, not of a platform track, and it is not range checked. The
    // reference points into the current tree, so fetch it again after another read.
    const std::vector<std::shared_ptr<EventNode>>& events(int track) { return s->sequenceNode->tracks[track]->events; }
    std::size_t nodeCount() {
        std::size_t n = s->sequenceNode->tempoTrack->events.size();
        for (const auto& t : s->sequenceNode->tracks) n += t->events.size();
        return n;
    }
    // The one node of the tree (tempo track included), with its track index (-1 for the tempo track).
    std::pair<std::shared_ptr<EventNode>, int> onlyNode() {
        // Track -2 stands for nothing found; it differs from the tempo track's -1 and from every
        // real index.
        std::pair<std::shared_ptr<EventNode>, int> found{nullptr, -2};
        // An ASSERT cannot be used in a function that returns a value, so a wrong count is only
        // recorded here. The callers stop on a null node instead.
        EXPECT_EQ(nodeCount(), 1u);
        if (!s->sequenceNode->tempoTrack->events.empty()) found = {s->sequenceNode->tempoTrack->events[0], -1};
        for (std::size_t i = 0; i < s->sequenceNode->tracks.size(); ++i)
            if (!events(int(i)).empty()) found = {events(int(i))[0], int(i)};
        return found;
    }
};

// One raw channel record and what it must become: the dynamic node type, the index of the tree
// track and the name of the delegate call.
struct ChannelRow {
    std::uint8_t status, d1, d2;
    // A type_index can be copied and compared, which a std::type_info itself does not allow for
    // copies, so the expected type can sit in a table.
    std::type_index kind;
    int track;
    const char* call;
};

// Each record lies on platform track 1, but its node goes to the tree track of its channel: 0xB4
// has the low half byte 4 and lands on track 4. Raw note-on and note-off records become
// UnknownEvent nodes on track 0, because real notes come as note events of their own.
TEST_F(MIDISequenceRead, ChannelMessagesByStatus) {
    const std::vector<ChannelRow> rows = {
        {0xA3, 60, 70, typeid(MidiPolyPressureEvent), 3, "foundPolyPressureEvent"},
        {0xB4, 7, 90, typeid(MidiControllerEvent), 4, "foundControllerEvent"},
        {0xC5, 40, 0, typeid(MidiProgramChangeEvent), 5, "foundProgramChangeEvent"},
        {0xD6, 33, 0, typeid(MidiChannelPressureEvent), 6, "foundChannelPressureEvent"},
        {0xEF, 0x00, 0x40, typeid(MidiPitchBendEvent), 15, "foundPitchBendEvent"},
        {0x90, 60, 100, typeid(UnknownEvent), 0, "foundUnknownEvent"},
        {0x81, 60, 0, typeid(UnknownEvent), 0, "foundUnknownEvent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.status));
        // A new sequence for each row, since onlyNode() expects a single node and the record of
        // the row before would be read again.
        s->create(16);
        listener->calls.clear();
        addChannel(s->getTrack(1), 2.5, row.status, row.d1, row.d2);
        s->musicSequenceToSequenceNode();
        auto [node, track] = onlyNode();
        ASSERT_TRUE(node);
        // typeid gives the dynamic type here because it is applied to a reference to a polymorphic
        // class; applied to the shared_ptr it would name the pointer type.
        const zq::EventNode& actual = *node;
        EXPECT_EQ(std::type_index(typeid(actual)), row.kind);
        EXPECT_EQ(track, row.track);
        EXPECT_EQ(node->position, 2.5);
        // ASSERT rather than EXPECT, because the next lines index into the calls.
        ASSERT_EQ(listener->calls.size(), 1u);
        EXPECT_EQ(listener->calls[0].name, row.call);
        // The listener gets the very node that is in the tree, not a copy.
        EXPECT_EQ(listener->calls[0].node, node);
        // Statuses from 0xA0 up count as channel kinds. 0x81 lies below, so its low half byte 1 is
        // not taken over and channel 0 is expected.
        const bool channelKind = row.status >= 0xA0;
        EXPECT_EQ(node->channel, channelKind ? (row.status & 0x0F) : 0);
        // The assignment of platform track 1 takes the channel of channel kinds only.
        EXPECT_EQ(s->getChannelAssignment(1), channelKind ? (row.status & 0x0F) : 0);
        // Of the casts from here on, at most the one that fits the row's kind succeeds; the others
        // give null and their blocks are skipped.
        if (auto n = std::dynamic_pointer_cast<MidiPolyPressureEvent>(node)) {
            // Both fields are packed into one number: 60 * 1000 + 70 = 60070. Swapped fields would
            // give 70060 and fail.
            EXPECT_EQ(n->number * 1000 + n->value, 60070);
        }
        if (auto n = std::dynamic_pointer_cast<MidiControllerEvent>(node)) {
            EXPECT_EQ(n->number * 1000 + n->value, 7090);
        }
        if (auto n = std::dynamic_pointer_cast<MidiProgramChangeEvent>(node)) {
            EXPECT_EQ(n->value, 40);
            // Reading a program change also sets the patch of its channel: 0xC5 with data 40 gives
            // patch 40 on channel 5.
            EXPECT_EQ(s->getPatchForChannel(5), 40);
        }
        if (auto n = std::dynamic_pointer_cast<MidiChannelPressureEvent>(node)) {
            EXPECT_EQ(n->value, 33);
        }
        if (auto n = std::dynamic_pointer_cast<MidiPitchBendEvent>(node)) {
            // The first data byte of the record goes to msb and the second to lsb; the different
            // values 0x00 and 0x40 would show a swap.
            EXPECT_EQ(n->bend->msb, 0x00);
            EXPECT_EQ(n->bend->lsb, 0x40);
        }
    }
}

// Statuses of 0xF0 and above make neither a node nor a delegate call when they arrive in a channel
// record.
TEST_F(MIDISequenceRead, SystemStatusesInChannelRecordsAreDropped) {
    addChannel(s->getTrack(0), 1.0, 0xF8, 0, 0);
    addChannel(s->getTrack(0), 3.0, 0xFF, 0, 0);
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(nodeCount(), 0u);
    EXPECT_TRUE(listener->calls.empty());
    EXPECT_EQ(s->sequenceLength, 3.0);  // the length still counts them
}

// A note on platform track 0 with channel 3 is filed on tree track 3, while the channel assignment
// is kept under the platform track's index 0.
TEST_F(MIDISequenceRead, NoteOnChannelThree) {
    addNote(s->getTrack(0), 1.0, 3, 60, 100, 0.5f);
    s->musicSequenceToSequenceNode();
    ASSERT_EQ(events(3).size(), 1u);
    auto note = std::dynamic_pointer_cast<MidiNoteEvent>(events(3)[0]);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->channel, 3);
    EXPECT_EQ(note->number, 60);
    EXPECT_EQ(note->velocity, 100);
    // 0.5 is exact in binary floating point, so a plain comparison will do.
    EXPECT_EQ(note->duration, 0.5f);
    EXPECT_GE(note->uid, 1);
    // The node points back to its tree track through a weak pointer, which has to be locked before
    // comparing.
    EXPECT_EQ(note->track.lock(), s->sequenceNode->tracks[3]);
    ASSERT_EQ(s->getChannelAssignments().size(), 16u);
    EXPECT_EQ(s->getChannelAssignments()[0]->index, 0);
    EXPECT_EQ(s->getChannelAssignments()[0]->channel, 3);
    ASSERT_EQ(listener->calls.size(), 1u);
    EXPECT_EQ(listener->calls[0].name, "foundNoteEvent");
    EXPECT_EQ(s->sequenceLength, 1.0);  // the end of the note does not count
}

// One meta type and what it must become. With ownTrack the node keeps the index of its platform
// track; otherwise it goes to tree track 0.
struct MetaRow {
    std::uint8_t type;
    std::type_index kind;
    bool ownTrack;
    const char* call;
};

// The records lie on platform track 4, so that the two possible places, track 4 and track 0, can
// be told apart.
TEST_F(MIDISequenceRead, MetaEventsByType) {
    // The last three types have no node class of their own and share MetaUnknownEvent.
    const std::vector<MetaRow> rows = {
        {0x00, typeid(MetaSequenceNumberEvent), false, "foundMetaSequenceNumberEvent"},
        {0x01, typeid(MetaTextEvent), false, "foundMetaTextEvent"},
        {0x02, typeid(MetaCopyrightEvent), false, "foundMetaCopyrightEvent"},
        {0x03, typeid(MetaTrackNameEvent), true, "foundMetaTrackNameEvent"},
        {0x04, typeid(MetaInstrumentNameEvent), true, "foundMetaInstrumentNameEvent"},
        {0x05, typeid(MetaLyricsEvent), false, "foundMetaLyricsEvent"},
        {0x06, typeid(MetaMarkerEvent), false, "foundMetaMarkerEvent"},
        {0x07, typeid(MetaCuePointEvent), false, "foundMetaCuePointEvent"},
        {0x08, typeid(MetaProgramNameEvent), true, "foundMetaProgramNameEvent"},
        {0x09, typeid(MetaDeviceNameEvent), true, "foundMetaDeviceNameEvent"},
        {0x20, typeid(MetaChannelPrefixEvent), true, "foundMetaChannelPrefixEvent"},
        {0x21, typeid(MetaMidiPortEvent), false, "foundMetaMidiPortEvent"},
        {0x2F, typeid(MetaEndOfTrackEvent), true, "foundMetaEndOfTrackEvent"},
        {0x51, typeid(MetaSetTempoEvent), false, "foundMetaSetTempoEvent"},
        {0x54, typeid(MetaSMTPOffsetEvent), false, "foundMetaSMTPOffsetEvent"},
        {0x58, typeid(MetaTimeSignatureEvent), false, "foundMetaTimeSignatureEvent"},
        {0x59, typeid(MetaKeySignatureEvent), false, "foundMetaKeySignatureEvent"},
        {0x7F, typeid(MetaSequencerSpecificEvent), false, "foundMetaSequencerSpecificEvent"},
        {0x4B, typeid(MetaUnknownEvent), false, "foundMetaUnknownEvent"},
        {0x0A, typeid(MetaUnknownEvent), false, "foundMetaUnknownEvent"},
        {0xFF, typeid(MetaUnknownEvent), false, "foundMetaUnknownEvent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.type));
        s->create(16);
        listener->calls.clear();
        // Cleared after create(), so that the log comparison at the end of the row sees only what
        // adding and reading wrote.
        log.clear();
        // The same two bytes serve for each type, 0x51 included: the reader takes the payload over
        // as it is and does not check it against the type.
        addMeta(s->getTrack(4), 1.5, row.type, {0x41, 0x42});
        s->musicSequenceToSequenceNode();
        auto [node, track] = onlyNode();
        ASSERT_TRUE(node);
        const zq::EventNode& actual = *node;
        EXPECT_EQ(std::type_index(typeid(actual)), row.kind);
        EXPECT_EQ(track, row.ownTrack ? 4 : 0);
        auto meta = std::dynamic_pointer_cast<MetaEvent>(node);
        ASSERT_TRUE(meta);
        const bool unknown = row.kind == std::type_index(typeid(MetaUnknownEvent));
        // An unknown event does not keep the type from the record: 0x4B and 0x0A both come out as
        // 0xFF.
        EXPECT_EQ(meta->type, unknown ? 0xFF : row.type);
        EXPECT_EQ(meta->length, 2u);
        EXPECT_EQ(meta->data, (Bytes{0x41, 0x42}));
        EXPECT_EQ(meta->position, 1.5);
        ASSERT_EQ(listener->calls.size(), 1u);
        EXPECT_EQ(listener->calls[0].name, row.call);
        // An unknown type costs exactly one warning, and a known one leaves the log empty.
        EXPECT_EQ(log.lines(), unknown ? std::vector<std::string>{"MIDISequence::Warnung: Unbekanntes Meta Event erhalten."}
                                       : std::vector<std::string>{});
    }
}

// A track name normally stays with its own track, but the tempo track has no number among the tree
// tracks, so track 0 takes the name.
TEST_F(MIDISequenceRead, TrackMetaKindsFromTheTempoTrackGoToTrackZero) {
    addMeta(s->getTempoTrack(), 0.0, 0x03, {0x41});
    s->musicSequenceToSequenceNode();
    ASSERT_EQ(events(0).size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<MetaTrackNameEvent>(events(0)[0]));
    EXPECT_TRUE(log.lines().empty());  // no clamping warning
}

// Covers the platform event types other than plain notes, channel messages and metas. The times
// rise in steps of a quarter beat, so the nodes come out in the order in which the events are
// added.
TEST_F(MIDISequenceRead, PlatformEventTypes) {
    // Platform track 2 is used although the nodes are expected on tree track 0, which shows that
    // these kinds do not follow their platform track.
    au::MusicTrack t = s->getTrack(2);
    au::MusicTrack tempo = s->getTempoTrack();
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 0.0, 90.0), au::noErr);
    // Bytes(8, 0) with round brackets makes eight zero bytes; with braces it would be the two
    // bytes 8 and 0.
    ASSERT_EQ(au::MusicTrackNewEventRecord(t, 0.25, au::kMusicEventType_NULL, Bytes(8, 0)), au::noErr);
    au::ExtendedNoteOnEvent extNote{};
    ASSERT_EQ(au::MusicTrackNewExtendedNoteEvent(t, 0.5, &extNote), au::noErr);
    au::ExtendedControlEvent extControl{};
    ASSERT_EQ(au::MusicTrackNewExtendedControlEvent(t, 0.75, &extControl), au::noErr);
    ASSERT_EQ(au::MusicTrackNewEventRecord(t, 1.0, au::kMusicEventType_User, zq::test::payloadRecord(0, 4, {1, 2, 3})),
              au::noErr);
    ASSERT_EQ(au::MusicTrackNewEventRecord(t, 1.25, au::kMusicEventType_MIDIRawData,
                                           zq::test::payloadRecord(0, 4, {0xF0, 0x7E, 0xF7})),
              au::noErr);
    au::ParameterEvent parameter{};
    ASSERT_EQ(au::MusicTrackNewParameterEvent(t, 1.5, &parameter), au::noErr);
    au::AUPresetEvent preset{};
    ASSERT_EQ(au::MusicTrackNewAUPresetEvent(t, 1.75, &preset), au::noErr);
    s->musicSequenceToSequenceNode();

    ASSERT_EQ(s->sequenceNode->tempoTrack->events.size(), 1u);
    auto tempoNode = std::dynamic_pointer_cast<TempoEvent>(s->sequenceNode->tempoTrack->events[0]);
    ASSERT_TRUE(tempoNode);
    EXPECT_EQ(tempoNode->value, 90.0);

    const std::vector<std::pair<std::type_index, const char*>> expected = {
        {typeid(UnknownEvent), "foundUnknownEvent"},            // null event
        {typeid(UnknownEvent), "foundUnknownEvent"},            // extended control
        {typeid(UserEvent), "foundUserEvent"},                  // user data
        {typeid(SystemExclusiveEvent), "foundSysExEvent"},      // raw data
        {typeid(AParameterEvent), "foundParameterEvent"},       // parameter
        {typeid(AAUPresetEvent), "foundAUPresetEvent"},         // preset
    };
    ASSERT_EQ(events(0).size(), expected.size());  // the extended note made no node
    // One call for each node on track 0 and one for the tempo event: 6 + 1 = 7.
    ASSERT_EQ(listener->calls.size(), expected.size() + 1);
    // The tempo track is read before the numbered tracks, so its call comes first and the others
    // are shifted by one.
    EXPECT_EQ(listener->calls[0].name, "foundTempoEvent");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const zq::EventNode& actual = *events(0)[i];
        EXPECT_EQ(std::type_index(typeid(actual)), expected[i].first);
        EXPECT_EQ(listener->calls[i + 1].name, expected[i].second);
        EXPECT_EQ(listener->calls[i + 1].node, events(0)[i]);
    }
    // Index 2, as the null event and the extended control stand before it and the extended note
    // takes no place.
    auto user = std::dynamic_pointer_cast<UserEvent>(events(0)[2]);
    EXPECT_EQ(user->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(user->length, 3u);
    auto sysex = std::dynamic_pointer_cast<SystemExclusiveEvent>(events(0)[3]);
    EXPECT_EQ(sysex->data, (Bytes{0xF0, 0x7E, 0xF7}));
    // The length is the time of the last event, here the preset at 1.75.
    EXPECT_EQ(s->sequenceLength, 1.75);
}

// A payload of 3000 bytes is stored with its first 1024 bytes, while length goes on naming the
// declared 3000. Code that uses these nodes must therefore not take length for the size of data.
TEST_F(MIDISequenceRead, PayloadsAreCutAt1024Bytes) {
    Bytes big(3000);
    // Neighbouring bytes differ, and the pattern repeats only after 256 bytes (1, 8, 15, ...), so
    // a copy that starts at a wrong offset is noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + 1);
    ASSERT_EQ(au::MusicTrackNewEventRecord(s->getTrack(0), 0.0, au::kMusicEventType_User, zq::test::payloadRecord(0, 4, big)),
              au::noErr);
    addMeta(s->getTrack(0), 0.0, 0x01, big);
    s->musicSequenceToSequenceNode();
    ASSERT_EQ(events(0).size(), 2u);
    for (const auto& node : events(0)) {
        // Both nodes are used through UserEvent without a null check, so this relies on the text
        // meta being a UserEvent as well.
        auto user = std::dynamic_pointer_cast<UserEvent>(node);
        EXPECT_EQ(user->length, 3000u);
        EXPECT_EQ(user->data, Bytes(big.begin(), big.begin() + 1024));
    }
}

TEST_F(MIDISequenceRead, ShortRecordsAreNotReadBeyondTheirEnd) {
    // Records that declare more payload than they hold.
    Bytes user = zq::test::payloadRecord(0, 4, {9, 8});
    // The record starts with its declared length, so this makes it claim 200 bytes while it holds
    // two.
    user[0] = 200;
    ASSERT_EQ(au::MusicTrackNewEventRecord(s->getTrack(0), 0.0, au::kMusicEventType_User, user), au::noErr);
    // Three bytes are too few for the header of a meta record, and one byte below is too few for
    // the length of a raw data record. Neither makes a node, and each leaves one log line, in the
    // order of the records.
    ASSERT_EQ(au::MusicTrackNewEventRecord(s->getTrack(0), 0.0, au::kMusicEventType_Meta, Bytes{0x01, 0, 0}), au::noErr);
    ASSERT_EQ(au::MusicTrackNewEventRecord(s->getTrack(0), 0.0, au::kMusicEventType_MIDIRawData, Bytes{1}), au::noErr);
    s->musicSequenceToSequenceNode();
    ASSERT_EQ(events(0).size(), 1u);
    auto node = std::dynamic_pointer_cast<UserEvent>(events(0)[0]);
    EXPECT_EQ(node->length, 200u);
    EXPECT_EQ(node->data, (Bytes{9, 8}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"MIDISequence::Fehler: Es wurde ein NULL Pointer als Event übergeben!",
                                                     "MIDISequence::Error: Sysex event pointer is nil."}));
}

// A second read rebuilds the tree and the assignments instead of adding to them, but it reports
// its nodes to the listener again: 2 events times 2 reads give 4 calls.
TEST_F(MIDISequenceRead, ReadingTwiceDoesNotDuplicate) {
    addNote(s->getTrack(0), 0.0, 0, 60, 100, 1.0f);
    addChannel(s->getTrack(0), 1.0, 0xC2, 5, 0);
    s->musicSequenceToSequenceNode();
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(nodeCount(), 2u);
    EXPECT_EQ(s->getChannelAssignments().size(), 16u);
    EXPECT_EQ(s->getPatchForChannel(2), 5);
    EXPECT_EQ(listener->calls.size(), 4u);
    EXPECT_EQ(s->sequenceNode->tracks.size(), 16u);
}

TEST_F(MIDISequenceRead, NoListenerNoCalls) {
    // The fixture still holds the listener, so its empty call list can be checked afterwards.
    s->delegate.reset();
    addNote(s->getTrack(0), 0.0, 0, 60, 100, 1.0f);
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(nodeCount(), 1u);
    EXPECT_TRUE(listener->calls.empty());
}

// Track 2 first has a controller on channel 2 and then a note on channel 4, and the later one
// wins. Track 1 is empty and track 7 does not exist among the three; both answer with channel 0.
TEST_F(MIDISequenceRead, AssignmentsFollowTheLastChannelOfEachTrack) {
    s->create(3);
    addNote(s->getTrack(0), 0.0, 9, 36, 100, 0.5f);
    addChannel(s->getTrack(2), 0.0, 0xB2, 7, 100);
    addNote(s->getTrack(2), 1.0, 4, 60, 100, 0.5f);
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(s->getChannelAssignment(0), 9);
    EXPECT_EQ(s->getChannelAssignment(1), 0);
    EXPECT_EQ(s->getChannelAssignment(2), 4);
    EXPECT_EQ(s->getChannelAssignment(7), 0);
}

// Exceeding maxTracks only brings a warning: the note on the fourth platform track is still read
// and filed under its channel 1.
TEST_F(MIDISequenceRead, MoreTracksThanTheMaximumAreStillRead) {
    s->maxTracks = 2;
    s->create(4);
    addNote(s->getTrack(3), 0.0, 1, 60, 100, 0.5f);
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(events(1).size(), 1u);
    // The log has not been cleared since the constructor, so the expected lines cover creating the
    // tracks as well as reading them.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MIDISequence::Warnung: Die Anzahl der Spuren (4) in der Sequenz ist größer als das Maximum: 2.",
                               "MIDISequence::Warnung: Die Anzahl der Spuren (4) in der Sequenz ist größer als das Maximum: 2."}));
}

// Each injected failure hits one call and is then used up, so the calls after it work again. The
// last argument of failCall() is the number of calls that still succeed before it.
TEST_F(MIDISequenceRead, IteratorFailuresNeitherLoopNorRepeat) {
    addNote(s->getTrack(0), 0.0, 0, 60, 100, 1.0f);
    addNote(s->getTrack(0), 1.0, 0, 62, 100, 1.0f);
    // Tempo track walk, then track 0: the first move on track 0 fails.
    au::test::failCall(Call::MusicEventIteratorNextEvent, -10857, 0);
    s->musicSequenceToSequenceNode();
    // The tempo track is empty, so the failing move is track 0's first one: one node, no repeats.
    EXPECT_EQ(events(0).size(), 1u);
    auto lines = log.lines();
    // The injected status is logged first and the explanation second, a pattern that the checks on
    // lines()[1] below rely on.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "MIDISequence::Fehler: -10857. ");
    EXPECT_EQ(lines[1], "Das Folge Event konnte nicht abgerufen werden (Ende der Spur?).");

    log.clear();
    au::test::failCall(Call::MusicEventIteratorGetEventInfo, -10853, 0);
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(events(0).size(), 1u);  // the unreadable event is left out, the next one read
    EXPECT_EQ(std::dynamic_pointer_cast<MidiNoteEvent>(events(0)[0])->number, 62);
    EXPECT_EQ(log.lines()[1], "Zum Event konnten keine Informationen abgerufen werden.");

    log.clear();
    // The lookup of track 0 succeeds and that of track 1 fails. The reading stops there, which
    // leaves an assignment for track 0 alone.
    au::test::failCall(Call::MusicSequenceGetIndTrack, -10859, 1);
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(nodeCount(), 2u);  // track 0 read, then the reading stopped
    EXPECT_EQ(log.lines()[1], "Für den Index konnte keine Spur ermittelt werden.");
    EXPECT_EQ(s->getChannelAssignments().size(), 1u);
}

TEST_F(MIDISequenceRead, WithoutATreeNothingIsRead) {
    // The tree has to exist before reading; the reader does not make one, but logs the error and
    // returns.
    s->sequenceNode.reset();
    addNote(s->getTrack(0), 0.0, 0, 60, 100, 1.0f);
    s->musicSequenceToSequenceNode();
    EXPECT_TRUE(listener->calls.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MIDISequence::Fehler: Der Knotenbaum ist undefiniert."});
}

// Writes files into a directory of its own and loads them. The process id in its name keeps test
// processes that run at the same time apart.
class MIDISequenceLoad : public SequenceTest {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq_seqload_" + std::to_string(::getpid()));
    MIDISequenceLoad() { std::filesystem::create_directories(dir); }
    ~MIDISequenceLoad() override { std::filesystem::remove_all(dir); }
    fnd::URL write(const std::string& name, const Bytes& bytes) {
        auto path = dir / name;
        // The stream is a temporary, so it is closed at the end of this statement and the bytes
        // are in the file before anyone opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return fnd::URL::fileURL(path.string());
    }
};

// The bad inputs are an empty file, a header cut off after six bytes, and plain text. After each
// of them the sequence must be usable, with 16 empty tracks.
TEST_F(MIDISequenceLoad, FailedLoadLeavesSixteenEmptyTracks) {
    for (const Bytes& bad : {Bytes{}, Bytes{'M', 'T', 'h', 'd', 0, 0}, zq::test::text("not a midi file at all")}) {
        auto s = MIDISequence16::make();
        // This note belongs to the sequence before the load; the empty tracks checked below show
        // that it is gone.
        addNote(s->getTrack(0), 0.0, 0, 60, 100, 1.0f);
        log.clear();
        s->loadFromFile(write("bad.mid", bad));
        auto lines = log.lines();
        // The service's own line on what is wrong comes first.
        ASSERT_GE(lines.size(), 5u);
        // Counted from the end, because the service may write a varying number of lines of its own
        // first. The size check above keeps n - 5 from wrapping below zero.
        const std::size_t n = lines.size();
        // rfind with position 0 tests for a prefix; the rest of the line is left open.
        EXPECT_EQ(lines[n - 5].rfind("MIDISequence::Fehler: ", 0), 0u);
        EXPECT_EQ(lines[n - 4], "Die MIDI Datei konnte nicht geladen werden.");
        EXPECT_EQ(lines[n - 3].rfind("Fehler: ", 0), 0u);
        EXPECT_EQ(s->getNumberOfTracks(), 16);
        s->musicSequenceToSequenceNode();
        EXPECT_EQ(s->sequenceNode->tracks.size(), 16u);
        for (const auto& t : s->sequenceNode->tracks) EXPECT_TRUE(t->events.empty());
        EXPECT_TRUE(s->sequenceNode->tempoTrack->events.empty());
        ASSERT_EQ(s->getChannelAssignments().size(), 16u);
        for (std::int64_t i = 0; i < 16; ++i) {
            EXPECT_EQ(s->getChannelAssignments()[i]->index, i);
            EXPECT_EQ(s->getChannelAssignments()[i]->channel, 0);
        }
    }
    auto s = MIDISequence16::make();
    log.clear();
    s->loadFromFile(fnd::URL::fileURL((dir / "missing.mid").string()));
    const auto all = log.lines();
    EXPECT_NE(std::find(all.begin(), all.end(), "Die MIDI Datei konnte nicht geladen werden."), all.end());
    EXPECT_EQ(s->getNumberOfTracks(), 16);
}

// The new sequence is created before the file is opened, so the log speaks of the creation and not
// of the absent file. The member is replaced only after success.
TEST_F(MIDISequenceLoad, FailureToCreateKeepsTheOldSequence) {
    auto s = MIDISequence16::make();
    auto old = s->musicSequence;
    au::test::failCall(Call::NewMusicSequence, -10854);
    s->loadFromFile(fnd::URL::fileURL("/nonexistent.mid"));
    EXPECT_EQ(s->musicSequence, old);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"MIDISequence::Fehler: -10854. ", "Es konnte keine Sequenz erzeugt werden."}));
}

TEST_F(MIDISequenceLoad, AFileBecomesTheTree) {
    using zq::test::SmfBuilder;
    const Bytes conductor = {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0};  // 100 bpm (600000 us)
    // The delta time 0x83 0x60 is 3 * 128 + 96 = 480 ticks, which is one beat at the division of
    // 480 and gives the duration 1.0 below.
    const Bytes piano = {0x00, 0xFF, 0x03, 0x02, 'P', 'n', 0x00, 0xC2, 0x05, 0x00, 0x92, 0x3C, 0x64,
                         0x83, 0x60, 0x82, 0x3C, 0x40};  // note 60 on channel 2 for 480 ticks
    const Bytes file = SmfBuilder().header(1, 2, 480).track(conductor).track(piano).bytes();
    auto s = MIDISequence16::make();
    auto listener = std::make_shared<RecordingDelegate>();
    s->delegate = listener;
    s->loadFromFile(write("piece.mid", file));
    s->musicSequenceToSequenceNode();
    ASSERT_EQ(s->sequenceNode->tempoTrack->events.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<TempoEvent>(s->sequenceNode->tempoTrack->events[0])->value, 100.0);
    const auto& t2 = s->sequenceNode->tracks[2]->events;
    ASSERT_EQ(t2.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<MidiProgramChangeEvent>(t2[0])->value, 5);
    auto note = std::dynamic_pointer_cast<MidiNoteEvent>(t2[1]);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->duration, 1.0f);
    // The release velocity comes from the note-off, which has no node of its own.
    EXPECT_EQ(note->releaseVelocity, 0x40);
    EXPECT_EQ(s->getPatchForChannel(2), 5);
    // The conductor's tempo went to the tempo track, so the piano track is platform track 0, and
    // its channel is 2.
    EXPECT_EQ(s->getChannelAssignment(0), 2);
    std::size_t names = 0;
    for (const auto& t : s->sequenceNode->tracks)
        for (const auto& e : t->events)
            if (auto name = std::dynamic_pointer_cast<MetaTrackNameEvent>(e)) names += name->getText() == "Pn";
    // The name must turn up once in the whole tree, whichever track holds it.
    EXPECT_EQ(names, 1u);
    // Tempo, track name, program change and note: one call each.
    EXPECT_EQ(listener->calls.size(), 4u);
}

}  // namespace
