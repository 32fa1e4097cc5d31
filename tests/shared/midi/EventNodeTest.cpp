/*
 * Checks the event node classes from construction to their text dump. The first tests cover status
 * bytes, field defaults, hex formatting and the split of a pitch bend into two seven-bit bytes.
 * The dump tests capture the log, call dumpout and compare whole line lists, mostly built from
 * baseLines plus the lines a kind adds.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "MidiTestSupport.h"
#include "shared/midi/EventNodes.h"

namespace {

using namespace zq;
using zq::test::CapturedLog;

// One row of the defaults table. make is a factory, so each node is built inside the loop, under
// the trace that names its row when a check fails.
struct KindRow {
    const char* name;
    std::function<std::shared_ptr<EventNode>()> make;
    int statusMask;
    int channel;
    int statusByte;
};

// Lets one table hold factories for different classes: the lambda makes a T and the pointer is
// converted to EventNode, so T must derive from it.
template <typename T>
std::function<std::shared_ptr<EventNode>()> maker() {
    return [] { return std::make_shared<T>(); };
}

TEST(EventNode, NewNodesOfEveryNonMetaKind) {
    // The status byte is the mask plus the channel. TempoEvent reaches 0xFF with mask 0 and
    // channel 255; the other rows start on channel 0 and show the mask itself.
    const KindRow rows[] = {
        {"EventNode", maker<EventNode>(), 0x00, 0, 0x00},
        {"UnknownEvent", maker<UnknownEvent>(), 0x00, 0, 0x00},
        {"TempoEvent", maker<TempoEvent>(), 0x00, 255, 0xFF},
        {"MidiNoteEvent", maker<MidiNoteEvent>(), 0x90, 0, 0x90},
        {"MidiPolyPressureEvent", maker<MidiPolyPressureEvent>(), 0xA0, 0, 0xA0},
        {"MidiControllerEvent", maker<MidiControllerEvent>(), 0xB0, 0, 0xB0},
        {"MidiProgramChangeEvent", maker<MidiProgramChangeEvent>(), 0xC0, 0, 0xC0},
        {"MidiChannelPressureEvent", maker<MidiChannelPressureEvent>(), 0xD0, 0, 0xD0},
        {"MidiPitchBendEvent", maker<MidiPitchBendEvent>(), 0xE0, 0, 0xE0},
        {"SystemTimeCodeEvent", maker<SystemTimeCodeEvent>(), 0xF1, 0, 0xF1},
        {"SystemSongPositionPointerEvent", maker<SystemSongPositionPointerEvent>(), 0xF2, 0, 0xF2},
        {"SystemSongSelectEvent", maker<SystemSongSelectEvent>(), 0xF3, 0, 0xF3},
        {"SystemTuneRequestEvent", maker<SystemTuneRequestEvent>(), 0xF6, 0, 0xF6},
        {"SystemClockEvent", maker<SystemClockEvent>(), 0xF8, 0, 0xF8},
        {"SystemStartEvent", maker<SystemStartEvent>(), 0xFA, 0, 0xFA},
        {"SystemContinueEvent", maker<SystemContinueEvent>(), 0xFB, 0, 0xFB},
        {"SystemStopEvent", maker<SystemStopEvent>(), 0xFC, 0, 0xFC},
        {"SystemActiveSensingEvent", maker<SystemActiveSensingEvent>(), 0xFE, 0, 0xFE},
        {"SystemResetEvent", maker<SystemResetEvent>(), 0xFF, 0, 0xFF},
        {"SystemExclusiveEvent", maker<SystemExclusiveEvent>(), 0xF0, 0, 0xF0},
        {"AExtendedNoteOnEvent", maker<AExtendedNoteOnEvent>(), 0x00, 0, 0x00},
        {"AParameterEvent", maker<AParameterEvent>(), 0x00, 0, 0x00},
        {"AAUPresetEvent", maker<AAUPresetEvent>(), 0x00, 0, 0x00},
        {"UserEvent", maker<UserEvent>(), 0xFF, 0, 0xFF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto node = row.make();
        EXPECT_EQ(node->statusMask, row.statusMask);
        EXPECT_EQ(node->channel, row.channel);
        EXPECT_EQ(node->getStausByte(), row.statusByte);
        EXPECT_EQ(node->uid, -1);
        EXPECT_EQ(node->position, 0.0);
        // Both links are weak, so a node does not keep its track or pattern alive, and outside the
        // tree lock() gives an empty pointer.
        EXPECT_FALSE(node->track.lock());
        EXPECT_FALSE(node->pattern.lock());
    }
}

TEST(EventNode, FieldDefaultsOfTheChannelAndSystemKinds) {
    EXPECT_EQ(TempoEvent().value, 120.0);
    MidiNoteEvent note;
    EXPECT_EQ(note.duration, 0.0f);
    EXPECT_EQ(note.number, 0);
    EXPECT_EQ(note.velocity, 0);
    EXPECT_EQ(note.releaseVelocity, 0);
    SystemExclusiveEvent sysex;
    EXPECT_EQ(sysex.type, 0xF0);
    EXPECT_EQ(sysex.start, 0xF0);
    EXPECT_EQ(sysex.stop, 0xF7);
    EXPECT_EQ(sysex.length, 0u);
    EXPECT_TRUE(sysex.data.empty());
    // Going through an EventNode pointer makes both casts run-time checks of the real type: a
    // system exclusive event is a UserEvent but not a MetaEvent.
    EventNode* base = &sysex;
    EXPECT_NE(dynamic_cast<UserEvent*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<MetaEvent*>(base), nullptr);
}

TEST(EventNode, StatusByteAddsTheChannel) {
    MidiControllerEvent controller;
    controller.channel = 15;
    // 0xB0 + 15 = 0xBF: the highest channel fills the low four bits and leaves the kind in the
    // upper four intact.
    EXPECT_EQ(controller.getStausByte(), 0xBF);
    MidiNoteEvent note;
    note.channel = 3;
    EXPECT_EQ(note.getStausByte(), 0x93);
}

TEST(EventNode, ToHexPadsWithASpace) {
    EventNode node;
    const std::pair<int, const char*> rows[] = {{10, "0x A"}, {255, "0xFF"}, {0x90, "0x90"}, {5, "0x 5"}, {0, "0x 0"}};
    for (const auto& [value, text] : rows) EXPECT_EQ(node.toHex(static_cast<std::uint8_t>(value)), text) << value;
}

// The names run against the usual meaning: msb holds the low seven bits and lsb the high seven.
// With 0x7F and 0x01 the value is 127 + 128 * 1 = 255.
TEST(PitchBend, IntValueIsFirstDataBytePlus128TimesSecond) {
    PitchBend bend;
    bend.msb = 0x00;  // first data byte
    bend.lsb = 0x40;  // second data byte
    EXPECT_EQ(bend.getIntValue(), 8192);  // centre
    EXPECT_EQ(bend.value, 8192);
    bend.msb = 0x7F;
    bend.lsb = 0x01;
    EXPECT_EQ(bend.getIntValue(), 255);
    bend.msb = 0x7F;
    bend.lsb = 0x7F;
    EXPECT_EQ(bend.getIntValue(), 16383);

    // 0x1234 is 4660 = 36 * 128 + 52, so 0x34 is stored first and 0x24 second. An argument that is
    // too large is reduced to 14 bits and not refused.
    const std::tuple<int, int, int, int> setRows[] = {
        // argument, stored value, first data byte, second data byte
        {8192, 8192, 0x00, 0x40},
        {0x1234, 0x1234, 0x34, 0x24},
        {16383, 16383, 0x7F, 0x7F},
        {0, 0, 0, 0},
        {0xFFFF, 0x3FFF, 0x7F, 0x7F},  // only 14 bits fit
    };
    for (const auto& [arg, value, first, second] : setRows) {
        PitchBend b;
        b.setIntValue(static_cast<std::uint16_t>(arg));
        EXPECT_EQ(b.value, value) << arg;
        EXPECT_EQ(b.msb, first) << arg;
        EXPECT_EQ(b.lsb, second) << arg;
        EXPECT_EQ(b.getIntValue(), value) << arg;
    }
}

TEST(PitchBend, EveryEventHasItsOwn) {
    MidiPitchBendEvent a, b;
    ASSERT_TRUE(a.bend && b.bend);
    // Compares pointers, not contents: with a shared PitchBend, bending one event would change the
    // other.
    EXPECT_NE(a.bend, b.bend);
}

// Builds the seven common lines in the order they are written. position is passed as text because
// the dump writes whole numbers with a decimal, as in 0.0. Mask and status byte are decimal, so
// 0x90 appears as 144.
std::vector<std::string> baseLines(const std::string& pattern, const std::string& track, long long uid, int mask,
                                   int statusByte, const std::string& position, int channel) {
    return {
        "\t\tpattern: " + pattern + ".",
        "\t\ttrack: " + track + ".",
        fmt::format("\t\tuid: {}.", uid),
        fmt::format("\t\tstatus mask: {}.", mask),
        fmt::format("\t\tstatus byte: {}.", statusByte),
        "\t\tposition: " + position + ".",
        fmt::format("\t\tchannel: {}.", channel),
    };
}

// The first list is taken by value, so appending works on a copy.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EventNodeDump, NoteOutsideTheTreeWritesElevenQueuedLines) {
    CapturedLog log;
    MidiNoteEvent note;
    note.position = 1.5;
    note.channel = 2;
    note.number = 60;
    note.velocity = 100;
    note.duration = 0.25f;
    note.dumpout();
    EXPECT_TRUE(log.directLines().empty());  // the lines go through the main queue
    // Seven base lines and four of the note's own make eleven. Mask 144 plus channel 2 gives
    // status byte 146.
    EXPECT_EQ(log.lines(), concat(baseLines("nil", "nil", -1, 144, 146, "1.5", 2),
                                  {"\t\tduration: 0.25.", "\t\tnumber: 60.", "\t\tvelocity: 100.",
                                   "\t\treleaseVelocity: 0."}));
}

TEST(EventNodeDump, TempoEventAddsItsValue) {
    CapturedLog log;
    TempoEvent tempo;
    tempo.dumpout();
    EXPECT_EQ(log.lines(), concat(baseLines("nil", "nil", -1, 0, 255, "0.0", 255), {"\t\tvalue: 120.0."}));
}

TEST(EventNodeDump, SystemAndPlatformKindsWriteTheSevenBaseLines) {
    CapturedLog log;
    SystemResetEvent reset;
    reset.dumpout();
    EXPECT_EQ(log.lines(), baseLines("nil", "nil", -1, 255, 255, "0.0", 0));
    // Without this the second comparison would still see the reset event's lines, since the whole
    // list must match.
    log.clear();
    AParameterEvent parameter;
    parameter.position = 2.0;
    parameter.dumpout();
    EXPECT_EQ(log.lines(), baseLines("nil", "nil", -1, 0, 0, "2.0", 0));
}

TEST(EventNodeDump, NodeInATrackNamesItsTrack) {
    auto sequence = SequenceNode::create();
    auto track = sequence->getTrack(0);
    auto controller = std::make_shared<MidiControllerEvent>();
    track->addEvent(controller);
    // Capture starts after addEvent, so nothing logged while building the tree can get into the
    // comparison.
    CapturedLog log;
    controller->dumpout();
    // The dump names the track by its address, which differs between runs, so the expected text is
    // formatted from the same pointer. Being added also changed the uid from -1 to 1, while the
    // pattern stays nil.
    const std::string trackText = fmt::format("<TrackNode: {}>", static_cast<const void*>(track.get()));
    EXPECT_EQ(log.lines(), baseLines("nil", trackText, 1, 176, 176, "0.0", 0));
}

TEST(SystemExclusiveDump, FourLinesOnly) {
    CapturedLog log;
    SystemExclusiveEvent sysex;
    sysex.dumpout();
    // This kind writes none of the seven base lines, so baseLines is not used here.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"\t\ttype: 240.", "\t\tlength: 0.", "\t\tdata: [].",
                                                     "\t\thexadecimal: ."}));
    log.clear();
    // The bytes include the opening 0xF0 and the closing 0xF7, and the length counts them too. A
    // space follows each byte in the hexadecimal line, hence the gap before the final dot.
    sysex.setData(3, {0xF0, 0x7E, 0xF7});
    sysex.dumpout();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"\t\ttype: 240.", "\t\tlength: 3.", "\t\tdata: [240, 126, 247].",
                                                     "\t\thexadecimal: F0 7E F7 ."}));
}

}  // namespace
