// Tempo records and the conversion of the node tree into sample-timed render events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>
#include <unistd.h>

#include "SequenceTestSupport.h"
#include "shared/midi/FileMemory.h"
#include "support/SmfBuilder.h"

namespace {

using namespace zq;
using zq::test::SequenceTest;
using Call = au::MusicSequenceCall;
using Bytes = std::vector<std::uint8_t>;

// Flattens render records into plain values, so that whole event lists can be compared with
// written-out expectations. The tests fill a sequence through the tempo calls, by putting nodes
// straight into the tree, or from a MIDI file; then they convert it and compare times, bytes and
// log lines. Tempo records come from the platform tempo track and the other records from the node
// tree, merged by time. Times are computed at a constant 120 beats per minute, whatever tempo the
// sequence holds, so one beat is 24000 samples at 48000 Hz.
struct Rec {
    std::int64_t id;
    std::int64_t time;
    // In the lists below, 8 marks channel messages and 9 marks tempo, meta and system exclusive
    // records.
    int type;
    Bytes bytes;
    double beats;
    // The length in beats for a note-on, but the tempo in beats per minute for a tempo record.
    double duration;
    // The number given by the caller, except for tempo records, which have 0.
    int cable;
    // Compares every member, the doubles exactly, so expected values must be computed or rounded
    // in the same way as in the conversion.
    bool operator==(const Rec&) const = default;
};
// GoogleTest uses this operator to print a record when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
    os << "{id " << r.id << ", t " << r.time << ", type " << r.type << ", [";
    // The switch back to decimal after each byte matters, since the cable number printed later
    // would otherwise come out in hexadecimal.
    for (auto b : r.bytes) os << ' ' << std::hex << int(b) << std::dec;
    return os << " ], beats " << r.beats << ", dur " << r.duration << ", cable " << r.cable << "}";
}
std::vector<Rec> recs(const AUMIDIEventList& list) {
    std::vector<Rec> out;
    for (const auto& r : list) {
        const au::AUMIDIEvent e = r->event();
        EXPECT_EQ(e.length, r->length());
        // The bytes come from array(), because the data field of the platform struct has room for
        // three only and a record may be longer.
        out.push_back({r->id, e.eventSampleTime, e.eventType, r->array(), r->beats, r->duration, e.cable});
    }
    return out;
}

using MIDISequenceTempo = SequenceTest;

TEST_F(MIDISequenceTempo, TempoRecordBytes) {
    // The third byte is the whole part of the tempo: 96.5 gives 0x60 (96) and 254.9 gives 0xFE
    // (254). 300 does not fit into a byte and gets 0x78, the value for 120; the last three bytes
    // still tell the two apart.
    const std::vector<std::pair<double, Bytes>> rows = {
        {120.0, {0xFD, 0x51, 0x78, 0xFF, 0x51, 0x03, 0x03, 0x93, 0x87}},
        {90.0, {0xFD, 0x51, 0x5A, 0xFF, 0x51, 0x03, 0x02, 0xAE, 0xA5}},
        {60.0, {0xFD, 0x51, 0x3C, 0xFF, 0x51, 0x03, 0x01, 0xC9, 0xC3}},
        {96.5, {0xFD, 0x51, 0x60, 0xFF, 0x51, 0x03, 0x02, 0xE0, 0x3C}},
        {300.0, {0xFD, 0x51, 0x78, 0xFF, 0x51, 0x03, 0x08, 0xF0, 0xD1}},
        {254.9, {0xFD, 0x51, 0xFE, 0xFF, 0x51, 0x03, 0x07, 0x98, 0xBB}},
    };
    for (const auto& [tempo, bytes] : rows) {
        SCOPED_TRACE(tempo);
        auto s = MIDISequence16::make();
        s->setTempo(tempo);
        auto list = s->getTempoEvents(s->getTempoTrack(), 44100.0);
        ASSERT_EQ(list.size(), 1u);
        // On their own, tempo records are numbered from 1000000. The merged list numbers them anew
        // from 0.
        EXPECT_EQ(recs(list)[0], (Rec{1000000, 0, 9, bytes, 0.0, tempo, 0}));
        // 127 is also what a note record carries in this field; a meta event carries its own type
        // there.
        EXPECT_EQ(list[0]->meta, 127);
    }
}

// Beat 4 lies at 4 * 24000 = 96000 samples and beat 10 at 240000. The change to 60 at beat 4 does
// not stretch what follows it.
TEST_F(MIDISequenceTempo, TempoChangesTimedAtAFixedTempo) {
    auto s = MIDISequence16::make();
    au::MusicTrack tempo = s->getTempoTrack();
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 0.0, 120.0), au::noErr);
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 4.0, 60.0), au::noErr);
    // A time signature on the tempo track makes no record and uses up no id, but it leaves one
    // warning in the log.
    zq::test::addMeta(tempo, 6.0, 0x58, {4, 2, 24, 8});
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 8.0, 200.0), au::noErr);
    s->setTempo(77.0, 10.0);  // added; the others stay
    // Set to a value other than 120, so that both the times and the getTempo() check below would
    // show if it were used.
    s->currentTempo = 90.0;
    log.clear();
    auto list = recs(s->getTempoEvents(tempo, 48000.0));
    ASSERT_EQ(list.size(), 4u);
    const std::int64_t times[] = {0, 96000, 192000, 240000};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].time, times[i]);
        EXPECT_EQ(list[i].id, 1000000 + std::int64_t(i));
    }
    // Positions travel in beats, so a list ending in a tempo change keeps its length.
    EXPECT_EQ(list[3].beats, 10.0);
    EXPECT_EQ(list[3].duration, 77.0);
    // The walk over the tempo track leaves the current tempo at 120, not at the 90 set above.
    EXPECT_EQ(s->getTempo(), 120.0);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type 5 gefunden."),
              1);
    EXPECT_EQ(lines[0], "MIDISequence::Info: Extended Tempo Event: 120.0, Position = 0.0");
}

// Without a position, setTempo() first deletes every tempo event and then enters the new one. With
// a position it only inserts, as the last step shows by its single log line.
TEST_F(MIDISequenceTempo, SetTempoLeavesOneChange) {
    auto s = MIDISequence16::make();
    au::MusicTrack tempo = s->getTempoTrack();
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 0.0, 100.0), au::noErr);
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 2.0, 110.0), au::noErr);
    log.clear();
    s->setTempo(90.0);
    EXPECT_EQ(s->getTempo(), 90.0);
    auto lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"MIDISequence::Warnung: Alle Tempo Events werden aus der Spur gelöscht.",
                                               "MIDISequence::Info: Lösche Extended Tempo Message: 100.0, Position = 0.0",
                                               "MIDISequence::Info: Lösche Extended Tempo Message: 110.0, Position = 2.0",
                                               "Das Tempo der Sequenz wurde auf 90.0 gesetzt."}));
    auto list = recs(s->getTempoEvents(tempo, 48000.0));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].duration, 90.0);

    log.clear();
    // An emptied tempo track gives an empty list and a warning; no default tempo is put in its
    // place.
    s->removeTempoEvents(tempo);
    EXPECT_TRUE(s->getTempoEvents(tempo, 48000.0).empty());
    EXPECT_EQ(log.lines().back(), "MIDISequence::Warnung: Die Spur enthält keine Daten.");

    log.clear();
    s->setTempo(90.0, 16.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MIDISequence::Info: Ein neues Tempo '90.0' wurde in die Tempo Spur eingefügt."});
}

TEST_F(MIDISequenceTempo, FailuresEndTheWalkWithoutLooping) {
    auto s = MIDISequence16::make();
    au::MusicTrack tempo = s->getTempoTrack();
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 0.0, 100.0), au::noErr);
    ASSERT_EQ(au::MusicTrackNewExtendedTempoEvent(tempo, 2.0, 110.0), au::noErr);
    log.clear();
    // The first deletion fails and leaves the event at beat 0. The walk must still move on to the
    // second one, or it would try the same event for ever.
    au::test::failCall(Call::MusicEventIteratorDeleteEvent, -10857);
    s->removeTempoEvents(tempo);
    EXPECT_EQ(s->getTempoEvents(tempo, 48000.0).size(), 1u);  // the second was deleted
    EXPECT_EQ(log.lines()[3], "Ein Tempo Event konnte nicht gelöscht werden.");

    log.clear();
    // One tempo event is left by now. The move fails after it has been read, so the list still
    // contains it.
    au::test::failCall(Call::MusicEventIteratorNextEvent, -10857);
    EXPECT_EQ(s->getTempoEvents(tempo, 48000.0).size(), 1u);
    EXPECT_EQ(log.lines()[2], "Das Folge Event konnte nicht abgerufen werden (Ende der Spur?).");

    log.clear();
    au::test::failCall(Call::MusicSequenceGetTempoTrack, -10854);
    EXPECT_EQ(s->getTempoTrack(), nullptr);
    EXPECT_EQ(log.lines()[1], "Die Tempo Spur konnte nicht ermittelt werden.");

    auto none = MIDISequence16::make();
    // Without a platform sequence both calls return after one log line each, even though the track
    // passed in belongs to another sequence that still exists.
    none->musicSequence.reset();
    log.clear();
    none->setTempo(90.0);
    EXPECT_TRUE(none->getTempoEvents(tempo, 48000.0).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MIDISequence::Fehler: Die Sequenz ist undefiniert. Tempo kann nicht gesetzt werden.",
                               "MIDISequence::Fehler: Die Sequenz ist undefiniert."}));
}

// ---------------------------------------------------------------------------------------------

using MIDISequenceRender = SequenceTest;

// Puts a node directly into the tree, without the platform sequence. The position is set before
// the node is added; the tree shares the returned node, so the remaining fields can be filled in
// afterwards and the conversion sees them.
template <typename T>
std::shared_ptr<T> put(MIDISequence& s, int track, double position, std::uint8_t channel = 0) {
    auto node = std::make_shared<T>();
    node->position = position;
    node->channel = channel;
    s.sequenceNode->tracks[track]->addEvent(node);
    return node;
}

// One note and one controller, both at beat 1. The note yields two records, with the note-off at
// beat 1 + 0.5 = 1.5, which is 36000 samples. At equal times the note stays in front, as it was
// added first.
TEST_F(MIDISequenceRender, WorkedExample) {
    auto s = MIDISequence16::make();
    s->setTempo(90.0);
    auto note = put<MidiNoteEvent>(*s, 0, 1.0, 2);
    note->number = 60;
    note->velocity = 100;
    note->duration = 0.5f;
    auto cc = put<MidiControllerEvent>(*s, 0, 1.0, 2);
    cc->number = 7;
    cc->value = 90;
    log.clear();
    auto list = recs(s->nodesToAUMIDIEvent(48000.0, 1));
    // The tempo record has id 0 here: after the merge, ids are simply places in the list. It also
    // keeps cable 0, while the others carry the 1 passed in.
    const std::vector<Rec> expected = {
        {0, 0, 9, {0xFD, 0x51, 0x5A, 0xFF, 0x51, 0x03, 0x02, 0xAE, 0xA5}, 0.0, 90.0, 0},
        {1, 24000, 8, {0x92, 0x3C, 0x64}, 1.0, 0.5, 1},
        {2, 24000, 8, {0xB2, 0x07, 0x5A}, 1.0, 0.0, 1},
        {3, 36000, 8, {0x82, 0x3C, 0x00}, 1.5, 0.0, 1},
    };
    EXPECT_EQ(list, expected);
    EXPECT_EQ(s->getTempo(), 120.0);
}

TEST_F(MIDISequenceRender, ConversionRows) {
    auto s = MIDISequence16::make();
    auto note = put<MidiNoteEvent>(*s, 0, 1.0, 0);
    note->number = 64;
    note->velocity = 80;
    note->duration = 0.5f;
    // The duration is left at zero, so note-on and note-off share the time 44100 and the note-on
    // has to come first.
    auto zero = put<MidiNoteEvent>(*s, 0, 2.0, 1);
    zero->number = 65;
    zero->velocity = 1;
    // Put in late and on track 3, yet first in the list, because time decides before track.
    // 0.00001 beats are 0.22 samples, which is cut to 0.
    put<MidiProgramChangeEvent>(*s, 3, 0.00001, 3)->value = 5;
    auto bend = put<MidiPitchBendEvent>(*s, 1, 3.0, 4);
    // msb is written as the first data byte and lsb as the second, the same order in which the
    // reader takes them.
    bend->bend->msb = 0x01;
    bend->bend->lsb = 0x40;
    put<MidiChannelPressureEvent>(*s, 1, 3.0, 5)->value = 9;
    // Added after the two events on track 1 but placed before them in the list, since track 0
    // comes first at equal times.
    auto poly = put<MidiPolyPressureEvent>(*s, 0, 3.0, 6);
    poly->number = 1;
    poly->value = 2;
    auto marker = put<MetaMarkerEvent>(*s, 2, 4.0);
    marker->length = 2;
    marker->data = {0x41, 0x42};
    // These two kinds have no bytes when they stand in a numbered track. They become records of
    // three zero bytes with the right sample time but with beats at 0.
    put<TempoEvent>(*s, 2, 5.0);
    put<SystemClockEvent>(*s, 2, 5.0);

    log.clear();
    // The records are kept here and not only their flattened copies, because Rec has no meta
    // field.
    auto list = s->nodesToAUMIDIEvent(44100.0, 3);
    const std::vector<Rec> expected = {
        {0, 0, 8, {0xC3, 0x05}, 0.00001, 0.0, 3},
        {1, 22050, 8, {0x90, 0x40, 0x50}, 1.0, 0.5, 3},
        {2, 33075, 8, {0x80, 0x40, 0x00}, 1.5, 0.0, 3},
        {3, 44100, 8, {0x91, 0x41, 0x01}, 2.0, 0.0, 3},
        {4, 44100, 8, {0x81, 0x41, 0x00}, 2.0, 0.0, 3},
        {5, 66150, 8, {0xA6, 0x01, 0x02}, 3.0, 0.0, 3},
        {6, 66150, 8, {0xE4, 0x01, 0x40}, 3.0, 0.0, 3},
        {7, 66150, 8, {0xD5, 0x09}, 3.0, 0.0, 3},
        {8, 88200, 9, {0xFD, 0x06, 0x00, 0x41, 0x42}, 4.0, 0.0, 3},
        {9, 110250, 8, {0x00, 0x00, 0x00}, 0.0, 0.0, 3},
        {10, 110250, 8, {0x00, 0x00, 0x00}, 0.0, 0.0, 3},
    };
    EXPECT_EQ(recs(list), expected);
    // A meta record starts with 0xFD, its type and a zero, followed by the payload; the type is
    // repeated in this field.
    EXPECT_EQ(list[8]->meta, 0x06);
    EXPECT_EQ(list[1]->meta, 127);
    auto lines = log.lines();
    // The empty tempo track, then the two placeholders.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INVALID EVENT (status): ZOV_Quintara_Extension.AUMIDIEventEx"), 2);
}

// Data and length are tested separately, and a node that fails either test is logged and left out.
// Of the seven nodes only the long system exclusive and the last user event give records.
TEST_F(MIDISequenceRender, PayloadNodes) {
    auto s = MIDISequence16::make();
    // A length without data fails the test on the data; the next node has data but length 0 and
    // fails the test on the length.
    auto emptyMeta = put<MetaTextEvent>(*s, 0, 0.0);
    emptyMeta->length = 3;
    auto zeroLength = put<MetaTextEvent>(*s, 0, 0.0);
    zeroLength->data = {1};
    zeroLength->length = 0;
    auto longSysex = put<SystemExclusiveEvent>(*s, 0, 1.0);
    // 300 bytes are more than one byte can count, and the record must still hold them all.
    longSysex->data.assign(300, 0x11);
    longSysex->data.front() = 0xF0;
    longSysex->data.back() = 0xF7;
    longSysex->length = 300;
    auto zeroFirst = put<UserEvent>(*s, 0, 2.0);
    // A user event whose first byte is 0 is rejected, although both its data and its length are
    // there.
    zeroFirst->data = {0, 1};
    zeroFirst->length = 2;
    auto noData = put<SystemExclusiveEvent>(*s, 0, 3.0);  // nothing to read: logged and skipped
    noData->length = 0;
    auto userZeroLength = put<UserEvent>(*s, 0, 4.0);
    userZeroLength->data = {5};
    auto user = put<UserEvent>(*s, 0, 5.0);
    user->data = {7, 8, 9};
    user->length = 1;  // only tested; every byte goes

    log.clear();
    auto list = recs(s->nodesToAUMIDIEvent(48000.0, 0));
    // No tempo was set, so no tempo record adds to the count.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bytes, longSysex->data);
    EXPECT_EQ(list[0].type, 9);
    EXPECT_EQ(list[1].bytes, (Bytes{7, 8, 9}));
    auto lines = log.lines();
    auto has = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
    EXPECT_EQ(has("error: data count of meta is zero."), 1);
    EXPECT_EQ(has("error: meta length is smaller than 1."), 1);
    EXPECT_EQ(has(" S Y S E X : length = 300 : ()"), 1);
    EXPECT_EQ(has(" U S E R E V E N T : length = 2 : ()"), 1);
    EXPECT_EQ(has("error: data of user event is 0."), 1);
    EXPECT_EQ(has(" S Y S E X : length = 0 : ()"), 1);
    // This line comes from the empty system exclusive node: it goes through the same checks as a
    // user event.
    EXPECT_EQ(has("error: data count of user event is zero."), 1);
    EXPECT_EQ(has("error: user event length is smaller than 1."), 1);
}

// Three events at beat 1. The tempo record goes first and the tracks follow by index, although the
// controller on track 1 was added before the one on track 0.
TEST_F(MIDISequenceRender, TiesAndEmptyTrees) {
    auto s = MIDISequence16::make();
    s->setTempo(100.0, 1.0);
    put<MidiControllerEvent>(*s, 1, 1.0, 1);
    put<MidiControllerEvent>(*s, 0, 1.0, 0);
    auto list = recs(s->nodesToAUMIDIEvent(48000.0, 1));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].type, 9);                // tempo record first
    EXPECT_EQ(list[0].cable, 0);
    EXPECT_EQ(list[1].bytes[0], 0xB0);         // then track 0
    EXPECT_EQ(list[2].bytes[0], 0xB1);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, std::int64_t(i));

    // Clearing the tree does not touch the platform tempo track, so the tempo record remains.
    s->sequenceNode->clear();
    list = recs(s->nodesToAUMIDIEvent(48000.0, 1));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 0);

    // With no tree at all the list is empty, tempo records included.
    s->sequenceNode.reset();
    EXPECT_TRUE(s->nodesToAUMIDIEvent(48000.0, 1).empty());
}

TEST_F(MIDISequenceRender, OutOfRangeInputStaysDefined) {
    auto s = MIDISequence16::make();
    // Far too late for 64-bit sample times, and with a channel above 15. The time is held at the
    // largest value, and the channel is cut to 20 & 0x0F = 4, so the status becomes 0x94.
    auto far = put<MidiNoteEvent>(*s, 0, 1e300, 20);
    far->duration = -2.0f;  // a negative length never puts the note-off first
    // NaN compares false with everything, which would upset an ordering by time; the conversion
    // gives it time 0, so this event leads the list.
    auto nan = put<MidiControllerEvent>(*s, 0, std::nan(""), 0);
    (void)nan;
    auto list = recs(s->nodesToAUMIDIEvent(48000.0, 0));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].time, 0);
    EXPECT_EQ(list[1].time, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(list[1].bytes[0], 0x94);  // status keeps its kind
    EXPECT_EQ(list[2].bytes[0], 0x84);
}

// The overload without a cable number returns plain platform events. They have three data bytes
// and no tempo record, although a tempo of 90 is set.
TEST_F(MIDISequenceRender, FixedSizeVariant) {
    auto s = MIDISequence16::make();
    s->setTempo(90.0);
    auto note = put<MidiNoteEvent>(*s, 0, 1.0, 2);
    note->number = 60;
    note->velocity = 100;
    note->duration = 0.5f;
    put<MidiProgramChangeEvent>(*s, 0, 0.5, 1)->value = 7;
    auto meta = put<MetaMarkerEvent>(*s, 1, 0.25);
    meta->data = {0x41};
    meta->length = 1;
    auto sysex = put<SystemExclusiveEvent>(*s, 1, 2.0);
    sysex->data = {0xF0, 1, 0xF7};
    sysex->length = 3;
    put<SystemExclusiveEvent>(*s, 1, 2.0);  // empty: no element
    put<TempoEvent>(*s, 1, 2.0);
    log.clear();
    auto list = s->nodesToAUMIDIEvent(48000.0);
    ASSERT_EQ(list.size(), 5u);
    // Copies the fixed array into a vector, so that it can be compared and printed.
    auto bytes = [](const au::AUMIDIEvent& e) { return Bytes{e.data[0], e.data[1], e.data[2]}; };
    // The marker lies on track 1 but is the earliest event: 0.25 * 24000 = 6000.
    EXPECT_EQ(list[0].eventSampleTime, 6000);
    // Just the three leading bytes fit, so the marker's payload 0x41 is not carried.
    EXPECT_EQ(bytes(list[0]), (Bytes{0xFD, 0x06, 0x00}));
    EXPECT_EQ(bytes(list[1]), (Bytes{0xC1, 0x07, 0x00}));
    EXPECT_EQ(bytes(list[2]), (Bytes{0x92, 60, 100}));
    EXPECT_EQ(list[3].eventSampleTime, 36000);
    EXPECT_EQ(bytes(list[3]), (Bytes{0x82, 60, 0}));
    EXPECT_EQ(list[4].eventType, 9);
    // Of a system exclusive message only the first byte is kept; the other two stay zero.
    EXPECT_EQ(bytes(list[4]), (Bytes{0xF0, 0x00, 0x00}));
    for (const auto& e : list) {
        // The length is 3 throughout, even for a program change, which has one data byte and a
        // zero behind it.
        EXPECT_EQ(e.length, 3);
        EXPECT_EQ(e.cable, 0);
        EXPECT_EQ(e.next, nullptr);
    }
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("INVALID EVENT (type): ", 0) == 0; }), 1);
}

// ---------------------------------------------------------------------------------------------
// From a file to the player's list.

class MIDISequenceEndToEnd : public SequenceTest {
protected:
    // Has another prefix than the load tests use, so the two classes never remove each other's
    // directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq_seqe2e_" + std::to_string(::getpid()));
    MIDISequenceEndToEnd() { std::filesystem::create_directories(dir); }
    ~MIDISequenceEndToEnd() override { std::filesystem::remove_all(dir); }
    fnd::URL write(const std::string& name, const Bytes& bytes) {
        auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return fnd::URL::fileURL(path.string());
    }
    // Runs the whole way from a file to the list. The order is fixed: the file fills the platform
    // sequence, that fills the tree, and the tree is converted. The sequence is gone when this
    // returns, so the records must not depend on it.
    AUMIDIEventList play(const fnd::URL& url, double samplerate, std::uint8_t cable) {
        auto s = MIDISequence16::make();
        s->loadFromFile(url);
        s->musicSequenceToSequenceNode();
        return s->nodesToAUMIDIEvent(samplerate, cable);
    }
};

TEST_F(MIDISequenceEndToEnd, FixtureFileToRecordList) {
    using zq::test::SmfBuilder;
    // The tempo bytes 0x07A120 are 500000 microseconds per beat, which is 120 beats per minute.
    // The delta 0x87 0x40 is 7 * 128 + 64 = 960 ticks, or beat 2 at 480 ticks per beat.
    const Bytes conductor = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,   // 120 bpm
                             0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                             0x87, 0x40, 0xFF, 0x51, 0x03, 0x0A, 0x2C, 0x2B};  // at tick 960: 90 bpm (666667 us)
    // The first note lasts from tick 0 to 480, the second from 960 to 1920. They become durations
    // of 1 and 2 beats.
    const Bytes music = {0x00, 0xFF, 0x03, 0x02, 'P', 'n',
                         0x00, 0xC0, 0x05,
                         0x00, 0x90, 0x3C, 0x64,
                         0x83, 0x60, 0x90, 0x3C, 0x00,        // tick 480: note-on velocity 0 ends it
                         0x00, 0xB0, 0x07, 0x64,
                         0x83, 0x60, 0x91, 0x43, 0x50,        // tick 960: channel 1
                         0x87, 0x40, 0x81, 0x43, 0x20};       // tick 1920
    const Bytes file = SmfBuilder().header(1, 2, 480).track(conductor).track(music).bytes();
    log.clear();
    auto list = recs(play(write("fixture.mid", file), 48000.0, 1));
    // Slightly below 90, because 666667 is a rounded number. That is why the record has 0x59 (89)
    // as its whole part, and why the same division is needed for an exact comparison.
    const double slow = 60000000.0 / 666667.0;
    // The second note ends at 4 * 24000 = 96000 samples in spite of the slower tempo from beat 2.
    // Its release velocity 0x20 is not carried over; the note-off is sent with 0.
    const std::vector<Rec> expected = {
        {0, 0, 9, {0xFD, 0x51, 0x78, 0xFF, 0x51, 0x03, 0x03, 0x93, 0x87}, 0.0, 120.0, 0},
        {1, 0, 9, {0xFD, 0x58, 0x00, 0x04, 0x02, 0x18, 0x08}, 0.0, 0.0, 1},
        {2, 0, 8, {0xC0, 0x05}, 0.0, 0.0, 1},
        {3, 0, 8, {0x90, 0x3C, 0x64}, 0.0, 1.0, 1},
        {4, 0, 9, {0xFD, 0x03, 0x00, 'P', 'n'}, 0.0, 0.0, 1},
        {5, 24000, 8, {0x80, 0x3C, 0x00}, 1.0, 0.0, 1},
        {6, 24000, 8, {0xB0, 0x07, 0x64}, 1.0, 0.0, 1},
        {7, 48000, 9, {0xFD, 0x51, 0x59, 0xFF, 0x51, 0x03, 0x02, 0xAE, 0xA5}, 2.0, slow, 0},
        {8, 48000, 8, {0x91, 0x43, 0x50}, 2.0, 2.0, 1},
        {9, 96000, 8, {0x81, 0x43, 0x00}, 4.0, 0.0, 1},
    };
    EXPECT_EQ(list, expected);
    auto lines = log.lines();
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("Fehler"), std::string::npos) << l;
        EXPECT_EQ(l.find("INVALID"), std::string::npos) << l;
    }
}

// The players keep the list and release the tree; the list stays valid, and a tree rebuilt from
// the platform sequence converts to the same list.
TEST_F(MIDISequenceEndToEnd, ReleasedTreeRebuildsToTheSameList) {
    using zq::test::SmfBuilder;
    const Bytes music = {0x00, 0xFF, 0x03, 0x02, 'P', 'n', 0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x00,
                         0x00, 0xB0, 0x07, 0x64, 0x00, 0xF0, 0x03, 0x01, 0x02, 0xF7};
    // Format 0 with a single track and no tempo event in it.
    const auto url = write("release.mid", SmfBuilder().header(0, 1, 480).track(music).bytes());
    auto s = MIDISequence16::make();
    s->loadFromFile(url);
    s->musicSequenceToSequenceNode();
    const AUMIDIEventList first = s->nodesToAUMIDIEvent(48000.0, 1);
    // A copy by value, which serves as the reference after the tree and then the sequence have
    // gone.
    const auto expected = recs(first);
    ASSERT_EQ(expected.size(), 5u);  // name, note-on, note-off, controller, system exclusive
    s->releaseSequenceNode();
    for (const auto& track : s->sequenceNode->tracks) {
        EXPECT_TRUE(track->events.empty());
        // Clearing a vector would keep its capacity. Zero shows that the memory itself was given
        // back.
        EXPECT_EQ(track->events.capacity(), 0u);
    }
    // The tracks are still there but empty, and the file sets no tempo, so nothing is left to
    // convert.
    EXPECT_TRUE(s->nodesToAUMIDIEvent(48000.0, 1).empty());
    // Releasing the tree leaves the platform sequence alone, so it can be read again without
    // loading the file.
    s->musicSequenceToSequenceNode();
    EXPECT_EQ(recs(s->nodesToAUMIDIEvent(48000.0, 1)), expected);
    s.reset();
    EXPECT_EQ(recs(first), expected);  // the records outlive the sequence
}

TEST_F(MIDISequenceEndToEnd, FileBeyondTheMemoryBoundIsNotRead) {
    using zq::test::SmfBuilder;
    const auto url = write("big.mid", SmfBuilder().header(0, 1, 480).track({0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80,
                                                                             0x3C, 0x00}).bytes());
    // The bound is global and not part of a sequence. The file has only a few dozen bytes, so
    // being refused at 999 shows that more than its size on disk is counted.
    setMIDIFileMemoryBound(999);
    log.clear();
    const auto list = play(url, 48000.0, 1);
    // Set back before the first check, because a failing ASSERT leaves the test at once and the
    // bound would then hold for the tests after it.
    setMIDIFileMemoryBound(0);
    EXPECT_TRUE(list.empty());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    const std::string line = lines.front();
    // The byte count after the bracket is left open; only the text around it is compared.
    EXPECT_EQ(line.rfind("MIDISequence: The MIDI file '" + url.path() + "' is not read: the MIDI file (", 0), 0u)
        << line;
    EXPECT_NE(line.find("; at most 999 bytes are used for one file."), std::string::npos) << line;
    // The same file loads once the bound is lifted, so the empty list above was due to the bound.
    EXPECT_FALSE(play(url, 48000.0, 1).empty());
}

TEST_F(MIDISequenceEndToEnd, MissingFileGivesAnEmptyList) {
    auto list = play(fnd::URL::fileURL((dir / "none.mid").string()), 48000.0, 1);
    EXPECT_TRUE(list.empty());
}

// A generated piece: a conductor with a tempo map and time signature, then note tracks
// (format 1) or everything in one track (format 0).
struct Piece {
    Bytes file;
    std::vector<std::tuple<std::uint64_t, int, int>> noteOns;  // tick, channel, key
    // Ticks per beat, needed to turn the ticks of noteOns into sample times.
    int division;
};

// Builds a piece that depends only on its arguments. The numbers are taken from mt19937 with a
// plain remainder, as the standard fixes that generator's output but not that of the distribution
// classes.
Piece makePiece(unsigned seed, int format, int division, int noteCount) {
    std::mt19937 rng(seed);
    struct Ev {
        std::uint64_t tick;
        // Decides between events at the same tick: 0 for metas, 1 for program changes, controllers
        // and note-offs, 2 for note-ons.
        int order;
        Bytes bytes;
    };
    // Format 0 puts everything into one track; format 1 has the conductor and one track for each
    // of three channels.
    std::vector<std::vector<Ev>> tracks(format == 0 ? 1 : 4);
    auto& conductor = tracks[0];
    conductor.push_back({0, 0, {0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08}});
    for (int i = 0; i < 6; ++i) {
        // 300000 to 999999 microseconds per beat, that is from 200 down to just above 60 beats per
        // minute.
        const std::uint32_t us = 300000 + rng() % 700000;
        // One tempo change every 8 beats, six in all, the last at beat 40.
        conductor.push_back({std::uint64_t(i) * 8 * division, 0,
                             {0xFF, 0x51, 0x03, std::uint8_t(us >> 16), std::uint8_t(us >> 8), std::uint8_t(us)}});
    }
    Piece piece;
    piece.division = division;
    for (int ch = 0; ch < 3; ++ch) {
        auto& t = tracks[format == 0 ? 0 : ch + 1];
        t.push_back({0, 0, {0xFF, 0x03, 0x04, 'P', 'a', 'r', std::uint8_t('A' + ch)}});
        t.push_back({0, 1, {std::uint8_t(0xC0 | ch), std::uint8_t(ch * 8)}});
        t.push_back({0, 1, {std::uint8_t(0xB0 | ch), 7, 100}});
    }
    // Each channel has its own running time, so the channels overlap freely.
    std::uint64_t tick[3] = {0, 0, 0};
    for (int n = 0; n < noteCount; ++n) {
        const int ch = n % 3;
        auto& t = tracks[format == 0 ? 0 : ch + 1];
        // Moves on by 0 to half a beat. A step of 0 gives notes that start together on one
        // channel.
        tick[ch] += rng() % (division / 2 + 1);
        const int key = 36 + int(rng() % 48);
        // At least one tick. With length 0 the note-off would be sorted before its own note-on,
        // since it has the lower order.
        const std::uint64_t length = 1 + rng() % std::uint64_t(division * 2);
        // The velocity is 1 to 127, because a note-on with velocity 0 means a note-off.
        t.push_back({tick[ch], 2, {std::uint8_t(0x90 | ch), std::uint8_t(key), std::uint8_t(1 + rng() % 127)}});
        t.push_back({tick[ch] + length, 1, {std::uint8_t(0x80 | ch), std::uint8_t(key), 64}});
        // The expectation is noted while the notes are made, independent of the sorting and
        // encoding that follow.
        piece.noteOns.emplace_back(tick[ch], ch, key);
        if (n % 50 == 0) t.push_back({tick[ch], 1, {std::uint8_t(0xB0 | ch), 64, std::uint8_t(n % 2 ? 0 : 127)}});
    }
    zq::test::SmfBuilder smf;
    smf.header(std::uint16_t(format), std::uint16_t(tracks.size()), std::uint16_t(division));
    for (auto& t : tracks) {
        // Note-offs before note-ons at the same tick, so a repeated key is not cut short.
        std::stable_sort(t.begin(), t.end(), [](const Ev& a, const Ev& b) { return std::tie(a.tick, a.order) < std::tie(b.tick, b.order); });
        Bytes body;
        std::uint64_t last = 0;
        // A MIDI file stores the distance from the event before, not the absolute tick: ticks 0,
        // 480 and 480 are written as 0, 480 and 0. The events must be sorted by now, or the
        // unsigned difference would wrap around.
        for (const auto& e : t) {
            Bytes d = zq::test::vlq(std::uint32_t(e.tick - last));
            body.insert(body.end(), d.begin(), d.end());
            body.insert(body.end(), e.bytes.begin(), e.bytes.end());
            last = e.tick;
        }
        smf.track(body);
    }
    piece.file = smf.bytes();
    return piece;
}

// Runs both formats and several divisions with 1000 notes each, and checks that no note is lost,
// moved or out of order.
TEST_F(MIDISequenceEndToEnd, GeneratedCorpusConvertsCleanly) {
    const std::vector<std::tuple<unsigned, int, int>> corpus = {
        {1, 0, 96}, {2, 1, 480}, {3, 1, 960}, {4, 0, 384}, {5, 1, 120}, {6, 1, 1024},
    };
    for (const auto& [seed, format, division] : corpus) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " format " << format << " division " << division);
        Piece piece = makePiece(seed, format, division, 1000);
        log.clear();
        AUMIDIEventList list = play(write("corpus.mid", piece.file), 48000.0, 1);
        // The only line besides information is the time signature met on the tempo track.
        for (const auto& l : log.lines()) {
            if (l.rfind("MIDISequence::Info: ", 0) == 0) continue;
            EXPECT_EQ(l, "MIDISequence::Warnung: Anderes MIDI Event auf der Tempospur vom Type 5 gefunden.");
        }
        std::vector<std::tuple<std::int64_t, int, int>> got, want;
        std::size_t offs = 0;
        for (const auto& r : list) {
            const std::uint8_t status = r->data()[0];
            // Tempo and meta records start with 0xFD, so their upper half byte is 0xF and they
            // match neither test.
            if ((status & 0xF0) == 0x90) got.emplace_back(r->pEvent()->eventSampleTime, status & 0x0F, r->data()[1]);
            if ((status & 0xF0) == 0x80) ++offs;
        }
        // Tick 720 at division 480 is beat 1.5 and sample 36000. The tempo changes of the piece
        // play no part, as times are computed at 120 beats per minute.
        for (const auto& [tick, ch, key] : piece.noteOns)
            want.emplace_back(std::int64_t(double(tick) / division * 24000.0), ch, key);
        // Both lists are sorted because notes of the same time stand in tree order in one and in
        // the order of their making in the other.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // As many note-offs as notes, also where the same key is struck again on a channel.
        EXPECT_EQ(offs, 1000u);
        // Equal times are allowed, going back is not: a player can take the list from front to
        // back.
        for (std::size_t i = 1; i < list.size(); ++i)
            ASSERT_LE(list[i - 1]->pEvent()->eventSampleTime, list[i]->pEvent()->eventSampleTime);
    }
}

}  // namespace
