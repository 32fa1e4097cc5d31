// Adding events: every event operation puts its node into the tree track of its channel, its
// record into the platform track of that channel (system exclusive and metas into track 0), and
// reports it on the main queue; a refused platform call gives its failure and status lines.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "PlatformTrackReader.h"
#include "SequenceTestSupport.h"
#include "shared/midi/MIDISequence.h"

namespace {

using namespace zq;
using zq::test::metaRecord;
using zq::test::noteRecord;
using zq::test::rawRecord;
using zq::test::readTrack;
using zq::test::RecordingDelegate;
using zq::test::SequenceTest;
using Call = au::MusicSequenceCall;
using Bytes = std::vector<std::uint8_t>;

using EventCreation = SequenceTest;

// Also records the system-message calls.
class Listener : public RecordingDelegate {
public:
// #op turns the method name into the string that is stored with the node, and the tests compare
// that string with Row::callback. An override and its table entry therefore have to be renamed
// together. Because of override, a changed delegate signature stops the build instead of leaving a
// method that is never called.
#define ZQ_RECORD(op, Kind) \
    void op(const std::shared_ptr<Kind>& event) override { calls.push_back({#op, event}); }
    ZQ_RECORD(foundSystemTimeCodeEvent, SystemTimeCodeEvent)
    ZQ_RECORD(foundSystemSongPositionPointerEvent, SystemSongPositionPointerEvent)
    ZQ_RECORD(foundSystemSongSelectEvent, SystemSongSelectEvent)
    ZQ_RECORD(foundSystemTuneRequestEvent, SystemTuneRequestEvent)
    ZQ_RECORD(foundSystemClockEvent, SystemClockEvent)
    ZQ_RECORD(foundSystemStartEvent, SystemStartEvent)
    ZQ_RECORD(foundSystemContinueEvent, SystemContinueEvent)
    ZQ_RECORD(foundSystemStopEvent, SystemStopEvent)
    ZQ_RECORD(foundSystemActiveSensingEvent, SystemActiveSensingEvent)
    ZQ_RECORD(foundSystemResetEvent, SystemResetEvent)
#undef ZQ_RECORD
};

// One event operation with everything it should leave behind. The success test and the refusal
// test both loop over the same rows, so a new operation needs one entry to be covered by both. The
// reference member rules out assigning rows, but they can still be copied into the vector.
struct Row {
    const char* name;
    // Runs on a fresh sequence. The arguments are fixed inside the lambda, so the position,
    // channel and record columns must be kept in step with them by hand.
    std::function<void(MIDISequence&)> create;
    // A reference is enough here, since type_info objects live until the program ends.
    const std::type_info& nodeClass;
    std::uint8_t channel;       // tree and platform track of the node
    // Equal to channel in every row of the table; it is kept apart because the tree and the
    // platform sequence are checked separately.
    std::uint32_t platformTrack;
    // Also the expected sequenceLength when raisesLength is set.
    double position;
    au::MusicEventType type;
    // The complete stored record, header or padding bytes included, not just the payload.
    Bytes record;
    Call call;                  // the platform call it makes
    const char* callback;
    std::string failure;        // failure lines with status -10852
    // False for the metas that have their own operation, true for channel messages, system
    // messages and the raw meta operation. Rows at position 0 expect a length of 0 either way.
    bool raisesLength;
};

// Joins status line and sentence with a newline, which splitLines later takes apart into two
// expected log lines. The start row spells out its text because its first line begins differently.
std::string head(const std::string& sentence) { return "MIDISequence::Fehler: -10852. \n" + sentence; }

// Four bytes: status, two data bytes and the trailing reserved byte of the platform's channel
// message, expected to be 0. The status holds the message kind in the upper half and the channel
// in the lower, so a controller on channel 9 is 0xB0 + 9 = 0xB9. Messages with fewer data bytes
// are expected to have zeros in the unused places.
Bytes channelRecord(std::uint8_t s, std::uint8_t d1, std::uint8_t d2) { return {s, d1, d2, 0}; }

// The table is built on the first call and then shared by reference, so the tests must treat it as
// read-only.
const std::vector<Row>& rows() {
    using S = MIDISequence;
    // Status bytes from 0xF1 up have no room for a channel, since the lower half selects the
    // message itself; those rows expect track 0. Channel rows use different channels, up to 15, so
    // that an operation which ignores its channel argument is noticed.
    static const std::vector<Row> table = {
        {"note", [](S& s) { s.createNoteEvent(2.5, 3, 60, 100, 0, 0.5f); }, typeid(MidiNoteEvent), 3, 3, 2.5,
         au::kMusicEventType_MIDINoteMessage, noteRecord(3, 60, 100, 0, 0.5f), Call::MusicTrackNewMIDINoteEvent,
         "foundNoteEvent", head("Es konnte keine neue Note für Kanal 3 erzeugt werden."), true},
        {"poly", [](S& s) { s.createPolyphonicPressureEvent(1, 4, 61, 33); }, typeid(MidiPolyPressureEvent), 4, 4, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xA4, 61, 33), Call::MusicTrackNewMIDIChannelEvent,
         "foundPolyPressureEvent", head("Es konnte kein POLY PRESSURE Event für Kanal 4 erzeugt werden."), true},
        {"controller", [](S& s) { s.createControllerEvent(0, 9, 7, 100); }, typeid(MidiControllerEvent), 9, 9, 0,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xB9, 7, 100), Call::MusicTrackNewMIDIChannelEvent,
         "foundControllerEvent", head("Es konnte kein CONTROLLER Eventfür Kanal 9 erzeugt werden."), true},
        {"program", [](S& s) { s.createProgramChangeEvent(1, 15, 5); }, typeid(MidiProgramChangeEvent), 15, 15, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xCF, 5, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundProgramChangeEvent", head("Es konnte kein PROGRAM CHANGE Event für Kanal 15 erzeugt werden."), true},
        {"aftertouch", [](S& s) { s.createAfterTouchEvent(3, 2, 90); }, typeid(MidiChannelPressureEvent), 2, 2, 3,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xD2, 90, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundChannelPressureEvent", head("Es konnte kein CHANNEL PRESSURE Event für Kanal 2 erzeugt werden."), true},
        {"pitch", [](S& s) { s.createPitchWheelEvent(0, 0, 0x40, 0); }, typeid(MidiPitchBendEvent), 0, 0, 0,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xE0, 0x40, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundPitchBendEvent", head("Es konnte kein PITCHBEND Event für Kanal 0 erzeugt werden."), true},
        {"sysex", [](S& s) { s.createSysExEvent(1, 6, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}); },
         typeid(SystemExclusiveEvent), 0, 0, 1, au::kMusicEventType_MIDIRawData,
         rawRecord({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), Call::MusicTrackNewMIDIRawDataEvent, "foundSysExEvent",
         head("Es konnte kein SYSEX Event erzeugt werden."), true},
        {"timecode", [](S& s) { s.createSystemTimeCodeEvent(2, 0x31); }, typeid(SystemTimeCodeEvent), 0, 0, 2,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xF1, 0x31, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemTimeCodeEvent", head("Es konnte kein TIME CODE Event erzeugt werden."), true},
        {"songpos", [](S& s) { s.createSystemSongPositionPointerEvent(2, 0x10, 0x20); },
         typeid(SystemSongPositionPointerEvent), 0, 0, 2, au::kMusicEventType_MIDIChannelMessage,
         channelRecord(0xF2, 0x10, 0x20), Call::MusicTrackNewMIDIChannelEvent, "foundSystemSongPositionPointerEvent",
         head("Es konnte kein SONG POSITION POINTER Event erzeugt werden."), true},
        {"songselect", [](S& s) { s.createSystemSongSelectEvent(2, 7); }, typeid(SystemSongSelectEvent), 0, 0, 2,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xF3, 7, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemSongSelectEvent", head("Es konnte kein SONG SELECT Event erzeugt werden."), true},
        {"tune", [](S& s) { s.createSystemTuneRequestEvent(1); }, typeid(SystemTuneRequestEvent), 0, 0, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xF6, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemTuneRequestEvent", head("Es konnte kein TUNE REQUEST Event erzeugt werden."), true},
        {"clock", [](S& s) { s.createSystemTimingClockEvent(4); }, typeid(SystemClockEvent), 0, 0, 4,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xF8, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemClockEvent", head("Es konnte kein CLOCK Event erzeugt werden."), true},
        {"start", [](S& s) { s.createSystemStartEvent(1); }, typeid(SystemStartEvent), 0, 0, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xFA, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemStartEvent", "1662 Fehler: -10852. \nEs konnte kein START Event erzeugt werden.", true},
        {"continue", [](S& s) { s.createSystemContinueEvent(1); }, typeid(SystemContinueEvent), 0, 0, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xFB, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemContinueEvent", head("Es konnte kein CONTINUE Event erzeugt werden."), true},
        {"stop", [](S& s) { s.createSystemStopEvent(1); }, typeid(SystemStopEvent), 0, 0, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xFC, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemStopEvent", head("Es konnte kein STOP Event erzeugt werden."), true},
        {"sensing", [](S& s) { s.createSystemActiveSensingEvent(1); }, typeid(SystemActiveSensingEvent), 0, 0, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xFE, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemActiveSensingEvent", head("Es konnte kein ACTIVE SENSING Event erzeugt werden."), true},
        {"reset", [](S& s) { s.createSystemResetEvent(1); }, typeid(SystemResetEvent), 0, 0, 1,
         au::kMusicEventType_MIDIChannelMessage, channelRecord(0xFF, 0, 0), Call::MusicTrackNewMIDIChannelEvent,
         "foundSystemResetEvent", head("Es konnte kein SYSTEM RESET Event erzeugt werden."), true},
        // Metas: track 0, sequenceLength unchanged.
        {"seqnumber", [](S& s) { s.createMetaSequenceNumberEvent(1, 5); }, typeid(MetaSequenceNumberEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x00, {0x00, 0x05}), Call::MusicTrackNewMetaEvent,
         "foundMetaSequenceNumberEvent", head("Es konnte kein META TRACKNUMBER Event erzeugt werden."), false},
        {"text", [](S& s) { s.createMetaTextEvent(1, "ab"); }, typeid(MetaTextEvent), 0, 0, 1, au::kMusicEventType_Meta,
         metaRecord(0x01, {'a', 'b'}), Call::MusicTrackNewMetaEvent, "foundMetaTextEvent",
         head("Es konnte kein META DESCRIPTION Event erzeugt werden."), false},
        {"copyright", [](S& s) { s.createMetaCopyrightEvent(1, "c"); }, typeid(MetaCopyrightEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x02, {'c'}), Call::MusicTrackNewMetaEvent, "foundMetaCopyrightEvent",
         head("Es konnte kein META COPYRIGHT Event erzeugt werden."), false},
        {"trackname", [](S& s) { s.createMetaTrackNameEvent(0, "Piano"); }, typeid(MetaTrackNameEvent), 0, 0, 0,
         au::kMusicEventType_Meta, metaRecord(0x03, {'P', 'i', 'a', 'n', 'o'}), Call::MusicTrackNewMetaEvent,
         "foundMetaTrackNameEvent", head("Es konnte kein META TRACKNAME Event erzeugt werden."), false},
        {"instrument", [](S& s) { s.createMetaInstrumentNameEvent(1, "i"); }, typeid(MetaInstrumentNameEvent), 0, 0,
         1, au::kMusicEventType_Meta, metaRecord(0x04, {'i'}), Call::MusicTrackNewMetaEvent,
         "foundMetaInstrumentNameEvent", head("Es konnte kein META INSTRUMENTNAME Event erzeugt werden."), false},
        {"lyrics", [](S& s) { s.createMetaLyricsEvent(1, "l"); }, typeid(MetaLyricsEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x05, {'l'}), Call::MusicTrackNewMetaEvent, "foundMetaLyricsEvent",
         head("Es konnte kein META LYRICS Event erzeugt werden."), false},
        {"marker", [](S& s) { s.createMetaMarkerEvent(1, "m"); }, typeid(MetaMarkerEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x06, {'m'}), Call::MusicTrackNewMetaEvent, "foundMetaMarkerEvent",
         head("Es konnte kein META TEXTMARKER Event erzeugt werden."), false},
        {"cue", [](S& s) { s.createMetaCuePointEvent(1, "q"); }, typeid(MetaCuePointEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x07, {'q'}), Call::MusicTrackNewMetaEvent, "foundMetaCuePointEvent",
         head("Es konnte kein META CUEPOINT Event erzeugt werden."), false},
        {"program name", [](S& s) { s.createMetaProgramNameEvent(1, "p"); }, typeid(MetaProgramNameEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x08, {'p'}), Call::MusicTrackNewMetaEvent, "foundMetaProgramNameEvent",
         head("Es konnte kein META PROGRAMNAME Event erzeugt werden."), false},
        {"device", [](S& s) { s.createMetaDeviceNameEvent(1, "d"); }, typeid(MetaDeviceNameEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x09, {'d'}), Call::MusicTrackNewMetaEvent, "foundMetaDeviceNameEvent",
         head("Es konnte kein META DEVICENAME Event erzeugt werden."), false},
        {"prefix", [](S& s) { s.createMetaChannelPrefixEvent(1, 3); }, typeid(MetaChannelPrefixEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x20, {3}), Call::MusicTrackNewMetaEvent, "foundMetaChannelPrefixEvent",
         head("Es konnte kein META CANNELPREFIX Event erzeugt werden."), false},
        {"port", [](S& s) { s.createMetaMidiPortEvent(1, 2); }, typeid(MetaMidiPortEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x21, {2}), Call::MusicTrackNewMetaEvent, "foundMetaMidiPortEvent",
         head("Es konnte kein META MIDIPORT Event erzeugt werden."), false},
        {"end", [](S& s) { s.createMetaEndOfTrackEvent(16); }, typeid(MetaEndOfTrackEvent), 0, 0, 16,
         au::kMusicEventType_Meta, metaRecord(0x2F, {}), Call::MusicTrackNewMetaEvent, "foundMetaEndOfTrackEvent",
         head("Es konnte kein META ENDOFTRACK Event erzeugt werden."), false},
        {"tempo", [](S& s) { s.createMetaSetTempoEvent(0, 0x07, 0xA1, 0x20); }, typeid(MetaSetTempoEvent), 0, 0, 0,
         au::kMusicEventType_Meta, metaRecord(0x51, {0x07, 0xA1, 0x20}), Call::MusicTrackNewMetaEvent,
         "foundMetaSetTempoEvent", head("Es konnte kein META SETTEMPO Event erzeugt werden."), false},
        {"smpte", [](S& s) { s.createMetaSMTPOffsetEvent(1, 1, 2, 3, 4, 5); }, typeid(MetaSMTPOffsetEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x54, {1, 2, 3, 4, 5}), Call::MusicTrackNewMetaEvent,
         "foundMetaSMTPOffsetEvent", head("Es konnte kein META SMTPOFFSET Event erzeugt werden."), false},
        {"timesig", [](S& s) { s.createMetaTimeSignatureEvent(1, 6, 3, 24, 8); }, typeid(MetaTimeSignatureEvent), 0, 0,
         1, au::kMusicEventType_Meta, metaRecord(0x58, {6, 3, 24, 8}), Call::MusicTrackNewMetaEvent,
         "foundMetaTimeSignatureEvent", head("Es konnte kein META TIMESIGNATURE Event erzeugt werden."), false},
        {"keysig", [](S& s) { s.createMetaKeySignatureEvent(1, 0xFE, 1); }, typeid(MetaKeySignatureEvent), 0, 0, 1,
         au::kMusicEventType_Meta, metaRecord(0x59, {0xFE, 1}), Call::MusicTrackNewMetaEvent,
         "foundMetaKeySignatureEvent", head("Es konnte kein META KEYSIGNATURE Event erzeugt werden."), false},
        {"seqspecific", [](S& s) { s.createMetaSequencerSpecificEvent(1, 10, {1, 2, 3}); },
         typeid(MetaSequencerSpecificEvent), 0, 0, 1, au::kMusicEventType_Meta, metaRecord(0x7F, {1, 2, 3}),
         Call::MusicTrackNewMetaEvent, "foundMetaSequencerSpecificEvent",
         head("Es konnte kein META SEQUENCERSPECIFIC Event erzeugt werden."), false},
        {"raw meta", [](S& s) { s.createMetaEvent(2, 6, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, 0x51); },
         typeid(MetaEvent), 0, 0, 2, au::kMusicEventType_Meta, metaRecord(0x51, {0x07, 0xA1, 0x20}),
         Call::MusicTrackNewMetaEvent, "foundMetaEvent", head("Es konnte kein META Event erzeugt werden."), true},
    };
    return table;
}

// The lines that follow the failure sentence after a refused call, in log order. The description
// comes from osStatusDescription, so its wording is not repeated here.
std::vector<std::string> statusLines() {
    return {"Fehler: -10852", osStatusDescription(-10852), "Ungültiger Player Status."};
}

// Checks one row at a time in the order tree, platform track, length, callback. Each row gets its
// own sequence, which is why the counts can be exactly 1.
TEST_F(EventCreation, EachOperationFillsTreeAndPlatformAndReportsLater) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // The rows use channels up to 15, so the sequence needs sixteen tracks; a plain
        // MIDISequence starts with one.
        auto seq = MIDISequence16::make();
        auto listener = std::make_shared<Listener>();
        seq->delegate = listener;
        // Read after make() and before create, so that uids used while building the sequence do
        // not matter. The new node is expected to take exactly the value the counter holds here.
        const std::int64_t before = uidCounter.load();
        row.create(*seq);

        auto track = seq->sequenceNode->tracks[row.channel];
        // An assertion, because events[0] on the next line would read past the end of an empty
        // list. It leaves the whole test, so the remaining rows are not run.
        ASSERT_EQ(track->events.size(), 1u);
        const auto& node = track->events[0];
        // typeid gives the dynamic class only for an expression of polymorphic type, hence the
        // reference to the node itself and not to the pointer. The comparison is exact: a class
        // derived from the expected one would fail, which a dynamic cast would let through.
        const EventNode& ref = *node;
        EXPECT_EQ(typeid(ref), row.nodeClass);
        EXPECT_EQ(node->uid, before);
        EXPECT_EQ(node->position, row.position);
        // The node must not be filed a second time under another channel; the index is printed to
        // show which track was hit.
        for (std::size_t i = 0; i < seq->sequenceNode->tracks.size(); ++i)
            if (i != row.channel) {
                EXPECT_TRUE(seq->sequenceNode->tracks[i]->events.empty()) << i;
            }

        auto stored = readTrack(seq->musicSequence, row.platformTrack);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].time, row.position);
        EXPECT_EQ(stored[0].type, row.type);
        EXPECT_EQ(stored[0].bytes, row.record);
        // The record has already been found in its own track, so a total of 1 means that no other
        // track received a copy.
        EXPECT_EQ(zq::test::eventCount(seq->musicSequence), 1u);
        // A new sequence has length 0. The note at 2.5 raises it to 2.5, while the end-of-track
        // meta at 16 leaves it at 0.
        EXPECT_EQ(seq->sequenceLength, row.raisesLength ? row.position : 0.0);

        EXPECT_TRUE(listener->calls.empty());  // posted, not called
        // Runs the posted callbacks on this thread. The queue is shared by all sequences, so
        // draining it also keeps this row's callback out of the next row's checks.
        fnd::MainQueue::drain();
        ASSERT_EQ(listener->calls.size(), 1u);
        EXPECT_EQ(listener->calls[0].name, row.callback);
        // Compares pointers: the delegate receives the very node that is in the tree, not a copy.
        EXPECT_EQ(listener->calls[0].node, node);
    }
}

// Makes the platform call of each row fail and checks what remains: the node in the tree, no
// record, an unchanged length and the exact log. The tree is thus not rolled back when the
// platform refuses an event.
TEST_F(EventCreation, RefusedPlatformCallLogsAndKeepsTheNode) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        auto seq = MIDISequence16::make();
        auto listener = std::make_shared<Listener>();
        seq->delegate = listener;
        // The log is shared by the rows, so lines from the previous one must go before this one is
        // compared.
        log.clear();
        // Set after make(), so that only the operation under test can meet the failure. Only the
        // call named in the row is refused; with the wrong one in the table the record would get
        // through and the count below would be 1.
        au::test::failCall(row.call, -10852);
        row.create(*seq);

        EXPECT_EQ(seq->sequenceNode->tracks[row.channel]->events.size(), 1u);
        EXPECT_EQ(zq::test::eventCount(seq->musicSequence), 0u);
        // Holds for rows with raisesLength too: the length grows only once the platform has
        // accepted the event.
        EXPECT_EQ(seq->sequenceLength, 0.0);
        // Two lines from the failure text, then the three status lines, so five lines are expected
        // for each row.
        auto expected = zq::test::splitLines(row.failure);
        for (auto& l : statusLines()) expected.push_back(l);
        auto lines = log.lines();
        // The raw meta operation logs its META line first.
        if (std::string(row.name) == "raw meta") {
            // Guards lines[0] and the erase below, which both need at least one line.
            ASSERT_FALSE(lines.empty());
            // The bytes are logged in decimal: 0xFF is 255, 0x51 is 81, 0xA1 is 161 and 0x20 is
            // 32.
            EXPECT_EQ(lines[0], "META: length: 6, data : [255, 81, 3, 7, 161, 32]");
            // With its extra line removed, the raw meta row is compared like the others.
            lines.erase(lines.begin());
        }
        // Compares the whole list, so an additional, missing or reordered line fails as well.
        EXPECT_EQ(lines, expected);
        EXPECT_TRUE(listener->calls.empty());
        // The failure setting is global and outlives the sequence. It is cleared before the next
        // row, so that each row runs with just its own refused call.
        au::test::clearCallFailures();
    }
}

// The posted task looks up the delegate when it runs, not when it is posted, and owns the node
// until then. So the delegate may be replaced and the track emptied between the two.
TEST_F(EventCreation, CallbackUsesTheDelegateSetWhenItRunsAndKeepsTheNodeAlive) {
    auto seq = MIDISequence16::make();
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    seq->delegate = first;
    seq->createControllerEvent(1, 0, 7, 1);
    seq->delegate = second;
    // A weak pointer, so that the test itself does not keep the node alive and hide a missing
    // owner.
    std::weak_ptr<EventNode> node = seq->sequenceNode->tracks[0]->events[0];
    // Drops the tree's reference while the callback is still waiting in the queue.
    seq->sequenceNode->tracks[0]->clearEvents();
    ASSERT_FALSE(node.expired());  // held by the posted task
    fnd::MainQueue::drain();
    EXPECT_TRUE(first->calls.empty());
    ASSERT_EQ(second->calls.size(), 1u);
    // lock() still succeeds after the drain because the recorded call in second now holds the
    // node.
    EXPECT_EQ(second->calls[0].node, node.lock());
    // Releases the last reference. If the node were still alive afterwards, the queue or the
    // sequence would be holding on to it.
    second->calls.clear();
    EXPECT_TRUE(node.expired());

    // Without a delegate nothing is posted, but the length grows.
    seq->delegate.reset();
    // Position 7 lies beyond the earlier event at 1, so the growth of the length can be seen.
    seq->createControllerEvent(7, 0, 7, 1);
    EXPECT_EQ(fnd::MainQueue::pending(), 0u);
    EXPECT_EQ(seq->sequenceLength, 7.0);
}

// The length is a running maximum of the start positions, while the tree keeps the events in the
// order of the calls.
TEST_F(EventCreation, LengthFollowsTheLatestStartInCallOrder) {
    auto seq = MIDISequence16::make();
    // The length goes 5, 5, 8: the start at 2 does not lower it. If the duration of 4 counted, the
    // last note would give 12.
    for (double p : {5.0, 2.0, 8.0}) seq->createNoteEvent(p, 1, 60, 100, 0, 4.0f);
    EXPECT_EQ(seq->sequenceLength, 8.0);  // the duration does not count
    const auto& events = seq->sequenceNode->tracks[1]->events;
    ASSERT_EQ(events.size(), 3u);
    // The events are not sorted by position: 5 stays ahead of 2.
    EXPECT_EQ(events[0]->position, 5.0);
    EXPECT_EQ(events[1]->position, 2.0);
    EXPECT_EQ(events[2]->position, 8.0);

    // The length can be set from outside, even below existing events. Later calls compare only
    // with the current value and do not search the tree again: 3 leaves it at 4 although a note
    // starts at 8, and 10 raises it to 10.
    seq->sequenceLength = 4.0;
    seq->createUserEvent(3);
    EXPECT_EQ(seq->sequenceLength, 4.0);
    seq->createExtraEvent(10);
    EXPECT_EQ(seq->sequenceLength, 10.0);
    // Only the three notes are in the platform sequence; the user and extra events raise the
    // length at most and write no record.
    EXPECT_EQ(zq::test::eventCount(seq->musicSequence), 3u);
}

// The number of bytes written is the smaller of the stated length and the size of the data: 10
// stated with 3 present writes 3, 2 stated with 3 present writes 2. Only the first of these logs a
// warning.
TEST_F(EventCreation, SysExWritesAllTheBytesThatExist) {
    struct Case {
        const char* name;
        std::uint16_t length;
        Bytes data;
        std::size_t written;  // 0: nothing reaches the platform
        // The complete expected log, so an empty list means that nothing may be logged.
        std::vector<std::string> lines;
    };
    // Longer than the 1024 bytes at which a meta payload is cut, to show that this limit does not
    // apply to system exclusive data.
    Bytes big(1500, 0x11);
    big.front() = 0xF0;
    const std::vector<Case> cases = {
        {"empty", 0, {}, 0,
         {"MIDISequence::Warnung: Es befinden sich keine Einträge im übergebenen Daten Objekt."}},
        {"length above data", 10, {0xF0, 1, 0xF7}, 3, {"MIDISequence::Warnung: Das SYSEX Event enthält nur 3 von 10 Bytes."}},
        {"length below data", 2, {0xF0, 1, 0xF7}, 2, {}},
        {"longer than a payload record", 1500, big, 1500, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seq = MIDISequence16::make();
        log.clear();
        seq->createSysExEvent(1, c.length, c.data);
        // at() throws on an empty list instead of reading past its end. The node is expected in
        // the tree even when there are no bytes to write.
        auto node = std::dynamic_pointer_cast<SystemExclusiveEvent>(seq->sequenceNode->tracks[0]->events.at(0));
        ASSERT_TRUE(node);
        // The node keeps data and length as they were passed, even where they disagree; only the
        // platform record is limited.
        EXPECT_EQ(node->data, c.data);
        EXPECT_EQ(node->length, c.length);
        auto stored = readTrack(seq->musicSequence, 0);
        // Without a record the length stays at 0, although the event was created at position 1.
        if (c.written == 0) {
            EXPECT_TRUE(stored.empty());
            EXPECT_EQ(seq->sequenceLength, 0.0);
        } else {
            ASSERT_EQ(stored.size(), 1u);
            // The record must hold the first bytes of the data, which matters when the stated
            // length is shorter.
            EXPECT_EQ(stored[0].bytes, rawRecord(Bytes(c.data.begin(), c.data.begin() + c.written)));
        }
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// A text of 2000 characters stays whole in the node, while the platform record ends after 1024.
// Reading the text back from the platform track would therefore lose the rest.
TEST_F(EventCreation, MetaPayloadIsCutForThePlatformButKeptInTheNode) {
    auto seq = MIDISequence16::make();
    const std::string text(2000, 'x');
    seq->createMetaLyricsEvent(0, text);
    auto node = std::dynamic_pointer_cast<MetaLyricsEvent>(seq->sequenceNode->tracks[0]->events.at(0));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->data.size(), 2000u);
    auto stored = readTrack(seq->musicSequence, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes, metaRecord(0x05, Bytes(1024, 'x')));
}

// The type byte is taken from the node at the time of writing and does not follow from its class:
// a MetaTextEvent would normally write 0x01, here it writes 0x06.
TEST_F(EventCreation, MetaMessageWritesTheNodesCurrentType) {
    auto seq = MIDISequence16::make();
    auto node = std::make_shared<MetaTextEvent>();
    node->setText("z");
    // Set after setText and before the message call, so that the changed value is the one in place
    // when the record is written.
    node->type = 0x06;
    seq->createMetaTextMessage(node);
    auto stored = readTrack(seq->musicSequence, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes, metaRecord(0x06, {'z'}));
    EXPECT_TRUE(seq->sequenceNode->tracks[0]->events.empty());  // a message operation leaves the tree
}

// The steps share one sequence, so the counts of nodes and records build on each other.
TEST_F(EventCreation, RawMetaEdgeCases) {
    auto seq = MIDISequence16::make();
    // The stated length decides, not the array: 3 is turned away here, while 5 with an empty array
    // is accepted further down.
    seq->createMetaEvent(2, 3, {0xFF, 0x01, 0x00}, 0x01);  // too short: nothing at all
    EXPECT_TRUE(seq->sequenceNode->tracks[0]->events.empty());
    EXPECT_TRUE(log.lines().empty());

    seq->createMetaEvent(2, 6, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, 0x51);
    auto node = std::dynamic_pointer_cast<MetaEvent>(seq->sequenceNode->tracks[0]->events.at(0));
    ASSERT_TRUE(node);
    // The node keeps the message complete, whereas the platform record drops the first three bytes
    // (0xFF, type and length) and keeps 07 A1 20 as payload.
    EXPECT_EQ(node->data, (Bytes{0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}));
    EXPECT_EQ(node->length, 6u);
    EXPECT_EQ(node->type, 0x51);
    // Unlike the metas with their own operation, a raw meta raises the length.
    EXPECT_EQ(seq->sequenceLength, 2.0);

    // An empty array with a length: the node is filed, nothing is written.
    log.clear();
    seq->createMetaEvent(3, 5, {}, 0x01);
    // The message at 2 and the empty one at 3; the call that was too short added none.
    EXPECT_EQ(seq->sequenceNode->tracks[0]->events.size(), 2u);
    EXPECT_EQ(readTrack(seq->musicSequence, 0).size(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "META: length: 5, data : []",
                               "MIDISequence::Warnung: Es befinden sich keine Einträge im übergebenen Daten Objekt."}));

    // Fewer bytes than the length says: only the ones that exist are written.
    seq->createMetaEvent(4, 9, {0xFF, 0x01, 0x06, 'a', 'b'}, 0x01);
    // The stated length of 9 would leave 6 payload bytes after the three header bytes, but the
    // array holds only 5 bytes in total, so just 'a' and 'b' remain.
    auto stored = readTrack(seq->musicSequence, 0);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].bytes, metaRecord(0x01, {'a', 'b'}));
}

// Channel 5 has no counterpart in a sequence with a single track. The call must return normally,
// write nothing, leave the length alone and report the failure in the log.
TEST_F(EventCreation, ChannelWithoutPlatformTrackIsRefusedNotCrashed) {
    auto seq = MIDISequence::make();  // one track
    seq->createNoteEvent(1, 5, 60, 100, 0, 1.0f);
    EXPECT_EQ(zq::test::eventCount(seq->musicSequence), 0u);
    EXPECT_EQ(seq->sequenceLength, 0.0);
    // Only the sentence naming the channel is searched for; the status lines around it are left
    // open.
    bool sawFailure = false;
    for (const auto& l : log.lines())
        if (l == "Es konnte keine neue Note für Kanal 5 erzeugt werden.") sawFailure = true;
    EXPECT_TRUE(sawFailure);
}

}  // namespace
