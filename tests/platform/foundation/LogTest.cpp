/*
 * Checks when log lines reach a capture and in what order, and that the allocation counter counts
 * a single new. Lines from safeprint and debugprint wait on the main queue until drain runs, while
 * Log::writeLine shows up at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"
#include "support/AllocationCounter.h"

namespace {

TEST(Log, QueuedAndDirectLinesKeepTheirOrder) {
    fnd::LogCapture capture;
    zq::safeprint("first");
    fnd::MainQueue::drain();
    fnd::Log::writeLine("second");
    zq::debugprint("");
    zq::safeprint("third");
    // The empty line and "third" are still queued here; after the drain, the empty one appears as
    // a bare line break.
    EXPECT_EQ(capture.text(), "first\nsecond\n");
    fnd::MainQueue::drain();
    EXPECT_EQ(capture.text(), "first\nsecond\n\nthird\n");
}

TEST(Log, LinesFromSeveralThreadsArriveWholeInPostingOrderPerThread) {
    fnd::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) zq::safeprint("t" + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    fnd::MainQueue::drain();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 200u);
    int next[4] = {0, 0, 0, 0};
    for (const auto& line : lines) {
        // Each line begins with "t" and a single digit, so the second character is the thread
        // number.
        int t = line[1] - '0';
        EXPECT_EQ(line, "t" + std::to_string(t) + " line " + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(AllocationCounter, CountsOnlyInsideItsScope) {
    zq::test::AllocationCounter counter;
    auto* p = new int(3);
    asm volatile("" : : "r"(p) : "memory");  // keep the allocation from being elided
    delete p;
    // Only the new is counted; the delete adds nothing.
    EXPECT_EQ(counter.count(), 1u);
}

}  // namespace
