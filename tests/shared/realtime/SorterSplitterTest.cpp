/*
 * Checks how a render event list is filtered, shifted and ordered by the sorter, and divided by
 * receiver in the splitter. Inputs come from RenderListBuilder, and results are flattened with
 * listEvents so that whole lists can be compared. The splitter also keeps a list per channel
 * between calls, so several tests check both the returned head and what channelHead still holds
 * afterwards.
 */
#include <gtest/gtest.h>

#include "shared/realtime/AUMIDIEventListSorter.h"
#include "shared/realtime/AUMIDIEventListSplitter.h"
#include "shared/realtime/RenderListBuilder.h"

namespace zq {
namespace {

using test::RenderListBuilder;
using L = ListedEvent;

TEST(AUMIDIEventListSorter, FiltersShiftsAndSortsStably) {
    AUMIDIEventListSorter s;
    RenderListBuilder l;
    l.midi(300, {0x90, 60, 100})
        .midi(100, {0xB0, 7, 90})
        .midi(100, {0xB0, 10, 64})
        .midi(50, {0xF0, 1, 0xF7}, au::AURenderEventMIDISysEx)
        .midi(60, {0x42, 1, 2})
        .parameter(70, 0, 1, 0.5f);
    auto out = listEvents(s.sortEvents(l.head(), 10));
    // The offset 10 moves 100 to 110 and 300 to 310. The system exclusive event, the message
    // starting with 0x42 (no status byte) and the parameter are dropped. The two controllers share
    // a time and keep their input order, 7 before 10. Each L reads time, type, length, cable and
    // three bytes.
    EXPECT_EQ(out, (std::vector<L>{L{110, 8, 3, 0, 0xB0, 7, 90}, L{110, 8, 3, 0, 0xB0, 10, 64}, L{310, 8, 3, 0, 0x90, 60, 100}}));
}

TEST(AUMIDIEventListSorter, EmptyOrDisabledGivesNothingAndFreesThePreviousList) {
    AUMIDIEventListSorter s;
    RenderListBuilder l;
    l.midi(1, {0x93, 60, 100});
    ASSERT_NE(s.sortEvents(l.head(), 0), nullptr);
    EXPECT_EQ(s.sortEvents(nullptr, 0), nullptr);
    // 0x93 is a note on channel 3, so muting that channel leaves the sorter nothing to return.
    s.mute(3);
    EXPECT_EQ(s.sortEvents(l.head(), 0), nullptr);
    s.unmute(3);
    EXPECT_NE(s.sortEvents(l.head(), 0), nullptr);
    s.deallocateRealtimeEventListHead();
}

// Seven events, of which five can be routed. The low nibble of the status byte picks the receiver,
// for system messages too: 0xF3 goes to index 3 and 0xF0 to index 0. The message starting with
// 0x30 and the parameter go to no receiver.
struct SplitFixture : ::testing::Test {
    RenderListBuilder l;
    void SetUp() override {
        l.midi(1, {0x93, 60, 100})
            .midi(2, {0x94, 61, 100})
            .midi(3, {0xF3, 2}, au::AURenderEventMIDI)
            .midi(4, {0xF0, 1, 0xF7}, au::AURenderEventMIDISysEx)
            .midi(5, {0x83, 60, 0})
            .midi(6, {0x30, 1, 1})
            .parameter(7, 0, 1, 0.5f);
    }
};

TEST_F(SplitFixture, OutOfRangeInstancesChangeNothing) {
    AUMIDIEventListSplitter s;
    EXPECT_EQ(s.splitRealtimeEventListHead(l.head(), 16), nullptr);
    EXPECT_EQ(s.splitRealtimeEventListHead(l.head(), -2), nullptr);
    // A refused instance must not leave a list behind under one of the real channels.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.channelHead(i), nullptr);
}

TEST_F(SplitFixture, OneReceiverGetsItsChannelAndItsSystemMessages) {
    AUMIDIEventListSplitter s;
    auto* head = s.splitRealtimeEventListHead(l.head(), 3);
    EXPECT_EQ(listEvents(head), (std::vector<L>{L{1, 8, 3, 0, 0x93, 60, 100}, L{3, 8, 2, 0, 0xF3, 2, 0}, L{5, 8, 3, 0, 0x83, 60, 0}}));
    EXPECT_EQ(s.channelHead(3), head);
    // No note in the fixture is on channel 0, so index 0 receives just the system exclusive event.
    auto zero = listEvents(s.splitRealtimeEventListHead(l.head(), 0));
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].b0, 0xF0);
}

TEST_F(SplitFixture, AllChannelsAndMuteAll) {
    AUMIDIEventListSplitter s;
    // Seven events less the 0x30 message and the parameter leave five. A split for all channels is
    // returned but not kept under a single channel, as the loop below checks.
    EXPECT_EQ(listEvents(s.splitRealtimeEventListHead(l.head(), -1)).size(), 5u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.channelHead(i), nullptr);
    s.muteAll();
    // Muting stops channel messages only; the two system messages still pass, in input order.
    auto sys = listEvents(s.splitRealtimeEventListHead(l.head(), -1));
    ASSERT_EQ(sys.size(), 2u);
    EXPECT_EQ(sys[0].b0, 0xF3);
    EXPECT_EQ(sys[1].b0, 0xF0);
}

TEST_F(SplitFixture, ResplittingReplacesTheKeptListAndNothingKeepsIt) {
    AUMIDIEventListSplitter s;
    s.splitRealtimeEventListHead(l.head(), 4);
    RenderListBuilder other;
    other.midi(9, {0x94, 70, 1});
    auto* again = s.splitRealtimeEventListHead(other.head(), 4);
    EXPECT_EQ(listEvents(again), (std::vector<L>{L{9, 8, 3, 0, 0x94, 70, 1}}));
    // Nothing for index 4 in a list: the kept list stays.
    RenderListBuilder none;
    none.midi(1, {0x95, 1, 1});
    EXPECT_EQ(s.splitRealtimeEventListHead(none.head(), 4), nullptr);
    EXPECT_EQ(s.channelHead(4), again);
    // A system message of another index is taken but makes no node: the kept list becomes empty.
    RenderListBuilder sys;
    sys.midi(1, {0xF8});
    EXPECT_EQ(s.splitRealtimeEventListHead(sys.head(), 4), nullptr);
    EXPECT_EQ(s.channelHead(4), nullptr);
    // No expectation follows: the calls have only to return, for an index whose list is already
    // empty, for -1 and for an index beyond the sixteen channels.
    s.deallocateRealtimeEventListHead(4);
    s.deallocateRealtimeEventListHead(-1);
    s.deallocateRealtimeEventListHead(99);
}

}  // namespace
}  // namespace zq
