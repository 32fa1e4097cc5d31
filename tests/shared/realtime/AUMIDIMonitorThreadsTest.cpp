// The monitor fed from one thread (the side that hands over what the render call played) while
// another polls it (the panel's side). Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "shared/realtime/AUMIDIMonitor.h"

namespace zq {
namespace {

AUMIDIEventEx ev(std::uint8_t status, std::uint8_t key, std::uint8_t velocity, std::int64_t time) {
    const std::uint8_t bytes[3] = {status, key, velocity};
    return AUMIDIEventEx(au::AURenderEventMIDI, bytes, 3, time);
}

// Event i of the stream: a note-on of key i % 100 on channel i % 16 for even i, the matching
// note-off for odd i; the last `kHeld` events are note-ons that stay held.
constexpr int kEvents = 2000;
constexpr int kHeld = 8;  // even, so that every earlier note-on has its note-off
AUMIDIEventEx streamEvent(int i) {
    const int pair = i / 2;
    const auto channel = static_cast<std::uint8_t>(pair % 16);
    const auto key = static_cast<std::uint8_t>(pair % 100);
    if (i >= kEvents - kHeld) return ev(static_cast<std::uint8_t>(0x90 | (i % 16)), static_cast<std::uint8_t>(100 + i % 20), 64, i);
    return i % 2 == 0 ? ev(static_cast<std::uint8_t>(0x90 | channel), key, 100, i)
                      : ev(static_cast<std::uint8_t>(0x80 | channel), key, 0, i);
}

bool timedOut(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start > std::chrono::seconds(60);
}

TEST(AUMIDIMonitorThreads, EveryPostedEventIsPolledOnceInOrder) {
    AUMIDIMonitor monitor;
    monitor.setAutoClear(false);
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) monitor.addMonitoring(streamEvent(i));
    });
    std::vector<std::int64_t> times;
    std::vector<std::uint8_t> statuses;
    const auto start = std::chrono::steady_clock::now();
    while (static_cast<int>(times.size()) < kEvents && !timedOut(start)) {
        auto e = monitor.popMonitoring();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        times.push_back(e->pEvent()->eventSampleTime);
        statuses.push_back(e->data()[0]);
        // The panel's other reads, interleaved with the posting.
        if (times.size() % 64 == 0) {
            (void)monitor.getRunningNotes();
            (void)monitor.getEvents();
            EXPECT_LE(monitor.getSize(), kEvents);
        }
    }
    poster.join();
    ASSERT_EQ(static_cast<int>(times.size()), kEvents);
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_EQ(times[static_cast<std::size_t>(i)], i);
        ASSERT_EQ(statuses[static_cast<std::size_t>(i)], streamEvent(i).data()[0]) << i;
    }
    EXPECT_EQ(monitor.getSize(), 0);
    // Every note-off found its note; the held notes still sound.
    EXPECT_EQ(monitor.getRunningNotesCount(), kHeld);
}

TEST(AUMIDIMonitorThreads, BurstPastTheLimitKeepsTheNewestWhilePolled) {
    AUMIDIMonitor monitor;
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) monitor.addMonitoring(streamEvent(i));
        done = true;
    });
    // Each snapshot is an unbroken run of the newest events: only the oldest are ever dropped.
    int snapshots = 0;
    bool unbroken = true;
    std::size_t largest = 0;
    while (!done.load()) {
        const auto events = monitor.getEvents();
        largest = std::max(largest, events.size());
        for (std::size_t i = 1; i < events.size(); ++i)
            unbroken = unbroken && events[i]->pEvent()->eventSampleTime == events[i - 1]->pEvent()->eventSampleTime + 1;
        ++snapshots;
        std::this_thread::yield();
    }
    poster.join();
    EXPECT_TRUE(unbroken);
    EXPECT_LE(largest, static_cast<std::size_t>(AUMIDIMonitor::MAXEVENTS));
    EXPECT_GT(snapshots, 0);
    const auto last = monitor.getEvents();
    ASSERT_EQ(static_cast<std::int64_t>(last.size()), AUMIDIMonitor::MAXEVENTS);
    EXPECT_EQ(last.front()->pEvent()->eventSampleTime, kEvents - AUMIDIMonitor::MAXEVENTS);
    EXPECT_EQ(last.back()->pEvent()->eventSampleTime, kEvents - 1);
    EXPECT_EQ(monitor.getRunningNotesCount(), kHeld);
}

TEST(AUMIDIMonitorThreads, ClearingAndSortingWhilePosting) {
    AUMIDIMonitor monitor;
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) monitor.addMonitoring(streamEvent(i));
        done = true;
    });
    int rounds = 0;
    while (!done.load()) {
        switch (rounds++ % 4) {
            case 0: monitor.sort(); break;
            case 1: monitor.clearMonitoring(); break;
            case 2: (void)monitor.popMonitoring(); break;
            default: monitor.setAutoClear(rounds % 8 == 3); break;
        }
    }
    poster.join();
    // Whatever is left is in posting order, and the lists can still be emptied.
    const auto left = monitor.getEvents();
    for (std::size_t i = 1; i < left.size(); ++i)
        EXPECT_LT(left[i - 1]->pEvent()->eventSampleTime, left[i]->pEvent()->eventSampleTime);
    monitor.reset();
    EXPECT_EQ(monitor.getSize(), 0);
    EXPECT_EQ(monitor.getRunningNotesCount(), 0);
}

}  // namespace
}  // namespace zq
