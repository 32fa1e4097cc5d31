/*
 * Checks a queue-backed monitor that stores copies of incoming MIDI events and follows which notes
 * are sounding. Events go in through addMonitoring and come out oldest first through
 * popMonitoring, or as a whole through getEvents. Running notes are reported as a list of their
 * own: a note on adds one, and a note off with the same channel and key ends the oldest match. The
 * remaining tests cover the limit of 512 events, sorting, and one thread posting while another
 * polls.
 */
#include "shared/realtime/AUMIDIMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zq {
namespace {

// Takes the length from the bytes themselves, so the two agree.
AUMIDIEventEx ev(std::vector<std::uint8_t> bytes, std::int64_t time = 0) {
    return AUMIDIEventEx(au::AURenderEventMIDI, bytes, static_cast<std::uint32_t>(bytes.size()), time);
}

TEST(AUMIDIMonitor, PopsOldestFirst) {
    AUMIDIMonitor m;
    EXPECT_EQ(m.popMonitoring(), nullptr);
    m.addMonitoring(ev({0xB0, 1, 1}, 1));
    m.addMonitoring(ev({0xB0, 2, 2}, 2));
    EXPECT_EQ(m.getSize(), 2);
    EXPECT_EQ(m.popMonitoring()->pEvent()->eventSampleTime, 1);
    EXPECT_EQ(m.popMonitoring()->pEvent()->eventSampleTime, 2);
    EXPECT_EQ(m.popMonitoring(), nullptr);
}

TEST(AUMIDIMonitor, RemoveFirstInputInsideTheCallersQueueBlock) {
    AUMIDIMonitor m;
    m.addMonitoring(ev({0x90, 60, 1}));
    AUMIDIMonitor::EventPtr slot;
    // Runs the removal on the monitor's own queue, where a blocking call back into the same serial
    // queue would normally deadlock.
    m.queue().sync([&] {
        AUMIDIMonitor::removeFirstInput(m, slot);
        EXPECT_EQ(m.getSize(), 0);  // reads run at once when already on the queue
    });
    ASSERT_NE(slot, nullptr);
    AUMIDIMonitor::EventPtr keep = slot;
    // The monitor is empty by now, so the call must leave the slot with its earlier event and not
    // set it to null.
    m.queue().sync([&] { AUMIDIMonitor::removeFirstInput(m, slot); });
    EXPECT_EQ(slot, keep);
}

TEST(AUMIDIMonitor, KeepsACopy) {
    AUMIDIMonitor m;
    AUMIDIEventEx e = ev({0x90, 60, 100}, 7);
    m.addMonitoring(e);
    // Changes the caller's event after it was added; the stored one must still hold key 60.
    e.data()[1] = 1;
    auto kept = m.getEvents();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->array(), (std::vector<std::uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(kept[0]->pEvent()->eventSampleTime, 7);
    EXPECT_EQ(kept[0]->meta, 127);
}

// `events` are added in order, and `running` lists the notes still sounding afterwards, oldest
// first.
struct TrackCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> events;
    std::vector<std::vector<std::uint8_t>> running;
};

class Tracking : public ::testing::TestWithParam<TrackCase> {};

TEST_P(Tracking, RunningNotes) {
    AUMIDIMonitor m;
    for (const auto& e : GetParam().events) m.addMonitoring(ev(e));
    std::vector<std::vector<std::uint8_t>> running;
    for (const auto& r : m.getRunningNotes()) running.push_back(r->array());
    EXPECT_EQ(running, GetParam().running);
    EXPECT_EQ(m.getRunningNotesCount(), static_cast<std::int64_t>(GetParam().running.size()));
}

// In the last case the note offs end key 61, the first note on 60, then the one with velocity 2,
// then 62 and 64. That leaves 63, the third note on 60 and 65, in the order they began.
INSTANTIATE_TEST_SUITE_P(
    Monitor, Tracking,
    ::testing::Values(
        TrackCase{"NoteOnRuns", {{0x90, 60, 100}}, {{0x90, 60, 100}}},
        TrackCase{"ZeroVelocityEndsSameChannel", {{0x93, 60, 100}, {0x93, 60, 0}}, {}},
        TrackCase{"NoteOffEndsSameChannel", {{0x90, 60, 100}, {0x80, 60, 64}}, {}},
        TrackCase{"OtherChannelLeftAlone", {{0x90, 60, 100}, {0x93, 60, 0}, {0x83, 60, 0}}, {{0x90, 60, 100}}},
        TrackCase{"MatchesChannelNotJustKey",
                  {{0x90, 60, 100}, {0x91, 60, 90}, {0x81, 60, 0}},
                  {{0x90, 60, 100}}},
        TrackCase{"FirstOfTwoOnSameKeyEnds", {{0x90, 60, 1}, {0x90, 60, 2}, {0x80, 60, 0}}, {{0x90, 60, 2}}},
        TrackCase{"PolyPressureIsNoNote", {{0x90, 60, 100}, {0xA0, 61, 50}, {0xA0, 60, 0}}, {{0x90, 60, 100}}},
        TrackCase{"ControllerIgnored", {{0xB0, 64, 127}}, {}},
        TrackCase{"UnknownKeyOffIgnored", {{0x80, 10, 0}}, {}},
        // Ends in the middle and at the front, before and after the list closes up: the rest keep
        // their order and count, and a key's oldest note still ends first.
        TrackCase{"EndsOutOfOrderKeepTheRestInOrder",
                  {{0x90, 60, 1}, {0x90, 61, 1}, {0x90, 62, 1}, {0x90, 63, 1}, {0x80, 61, 0}, {0x90, 64, 1},
                   {0x80, 60, 0}, {0x90, 60, 2}, {0x90, 60, 3}, {0x80, 60, 0}, {0x80, 62, 0}, {0x90, 65, 1},
                   {0x80, 64, 0}},
                  {{0x90, 63, 1}, {0x90, 60, 3}, {0x90, 65, 1}}}),
    [](const ::testing::TestParamInfo<TrackCase>& i) { return std::string(i.param.name); });

TEST(AUMIDIMonitor, NoteAndControllerTests) {
    EXPECT_TRUE(AUMIDIMonitor::isNote(ev({0x80, 1, 1})));
    // Poly pressure passes isNote, as its status lies in the range up to 0xAF, although it doesn't
    // start or end a running note in the cases above.
    EXPECT_TRUE(AUMIDIMonitor::isNote(ev({0xAF, 1, 1})));
    EXPECT_FALSE(AUMIDIMonitor::isNote(ev({0xB0, 1, 1})));
    EXPECT_FALSE(AUMIDIMonitor::isController(ev({0xB0, 1, 1}), 1));
}

TEST(AUMIDIMonitor, OverflowDropsOnlyTheOldest) {
    AUMIDIMonitor m;
    // Fills the monitor exactly to its limit, with times 0 to 511. The next event pushes out time
    // 0, so the front is then 1.
    for (int i = 0; i < 512; ++i) m.addMonitoring(ev({0xB0, 1, 1}, i));
    EXPECT_EQ(m.getSize(), 512);
    m.addMonitoring(ev({0x90, 60, 100}, 512));
    EXPECT_EQ(m.getSize(), 512);
    auto events = m.getEvents();
    EXPECT_EQ(events.front()->pEvent()->eventSampleTime, 1);
    EXPECT_EQ(events.back()->pEvent()->eventSampleTime, 512);
    EXPECT_EQ(m.getRunningNotesCount(), 1);
    // A burst well past the limit keeps the newest 512.
    for (int i = 513; i < 2000; ++i) m.addMonitoring(ev({0xB0, 1, 1}, i));
    events = m.getEvents();
    ASSERT_EQ(events.size(), 512u);
    // The newest 512 of the times up to 1999 start at 2000 - 512 = 1488.
    EXPECT_EQ(events.front()->pEvent()->eventSampleTime, 2000 - 512);
    EXPECT_EQ(events.back()->pEvent()->eventSampleTime, 1999);
}

TEST(AUMIDIMonitor, WithoutAutoClearGrowsUntilCleared) {
    AUMIDIMonitor m;
    // Turns off the limit of 512, so all 600 events stay.
    m.setAutoClear(false);
    for (int i = 0; i < 600; ++i) m.addMonitoring(ev({0x90, 60, 1}, i));
    EXPECT_EQ(m.getSize(), 600);
    // Clears the running notes along with the events, though no note off came in.
    m.clearMonitoring();
    EXPECT_EQ(m.getSize(), 0);
    EXPECT_EQ(m.getRunningNotesCount(), 0);
    m.addMonitoring(ev({0x90, 60, 1}));
    m.reset();
    EXPECT_EQ(m.getRunningNotesCount(), 0);
}

TEST(AUMIDIMonitor, SortIsStableByTime) {
    AUMIDIMonitor m;
    m.addMonitoring(ev({0xB0, 1, 1}, 300));
    m.addMonitoring(ev({0xB0, 2, 2}, 100));
    m.addMonitoring(ev({0xB0, 3, 3}, 200));
    m.addMonitoring(ev({0xB0, 4, 4}, 100));
    m.sort();
    std::vector<int> order;
    // The first data byte serves as a label for the order of adding. Labels 2 and 4 share time 100
    // and must keep that order, followed by 3 at 200 and 1 at 300.
    for (const auto& e : m.getEvents()) order.push_back(e->data()[1]);
    EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1}));
}

// Posting from one thread while another polls: run under ThreadSanitizer to check the hand-over.
TEST(AUMIDIMonitor, PostingAndPollingFromTwoThreads) {
    AUMIDIMonitor m;
    constexpr int kEvents = 5000;
    std::atomic<bool> done{false};
    std::atomic<int> popped{0};
    // This and `ordered` belong to the poller until join, after which the test thread may read
    // them, so they need not be atomic.
    std::int64_t lastTime = -1;
    bool ordered = true;
    std::thread poller([&] {
        // `done` must be read before the size. It is set after the last post, so once it is true
        // an empty monitor stays empty; in the other order an event could arrive between the two
        // reads and be left behind.
        while (!done.load() || m.getSize() > 0) {
            if (auto e = m.popMonitoring()) {
                // Times must rise but may skip, as events can be dropped when the monitor is full.
                ordered = ordered && e->pEvent()->eventSampleTime > lastTime;
                lastTime = e->pEvent()->eventSampleTime;
                ++popped;
            }
            (void)m.getRunningNotesCount();
        }
    });
    // The loop index is used as the sample time, which lets the poller check the order.
    for (int i = 0; i < kEvents; ++i)
        m.addMonitoring(ev({static_cast<std::uint8_t>(i % 2 ? 0x80 : 0x90), static_cast<std::uint8_t>(i % 128), 100}, i));
    done = true;
    poller.join();
    EXPECT_TRUE(ordered);
    // An upper bound and not an exact count: if the poller falls more than 512 events behind, the
    // oldest are dropped before it sees them.
    EXPECT_LE(popped.load(), kEvents);
    EXPECT_GT(popped.load(), 0);
    EXPECT_EQ(m.getSize(), 0);
}

}  // namespace
}  // namespace zq
