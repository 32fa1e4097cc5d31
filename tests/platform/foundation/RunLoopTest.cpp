/*
 * Drives the main run loop on a virtual clock, so seconds of timer activity take no real waiting
 * and due times can be compared exactly. Tests either let runFor move the clock, or advance it
 * themselves and call runReady, as an outside event loop would. The loop and the main queue are
 * shared by the whole process, so the fixture empties them around each test. The last test alone
 * uses the system clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"

namespace {

// Virtual time starts at 100 s for each test. Timers are also removed afterwards because their
// callbacks hold references to the test's locals, which are gone by then.
struct RunLoopTest : ::testing::Test {
    fnd::VirtualClockScope clock{100.0};
    void SetUp() override {
        fnd::RunLoop::main().removeAllTimers();
        fnd::MainQueue::drain();
    }
    void TearDown() override { fnd::RunLoop::main().removeAllTimers(); }
};

TEST_F(RunLoopTest, TimersFireInDueOrderOnVirtualTime) {
    std::vector<std::string> fired;
    auto tick = fnd::Timer::scheduledTimer(0.25, true, [&](fnd::Timer&) {
        // Seconds since the start cut to four characters: 0.250000 becomes "0.25".
        fired.push_back("tick@" + std::to_string(fnd::Clock::current()->now() - 100.0).substr(0, 4));
    });
    auto once = fnd::Timer::scheduledTimer(0.6, false, [&](fnd::Timer&) { fired.push_back("once"); });
    auto late = fnd::Timer::scheduledTimer(0.5, false, [&](fnd::Timer&) { fired.push_back("late"); });

    fnd::RunLoop::main().runFor(1.0);
    // At 0.5 s both tick and late are due, and tick, scheduled first, goes first. The tick at 1.00
    // shows that the end of the span is included.
    EXPECT_EQ(fired, (std::vector<std::string>{"tick@0.25", "tick@0.50", "late", "once", "tick@0.75", "tick@1.00"}));
    EXPECT_FALSE(once->isValid());
    EXPECT_TRUE(tick->isValid());
    EXPECT_DOUBLE_EQ(clock.clock().now(), 101.0);
}

TEST_F(RunLoopTest, InvalidatedTimersStaySilent) {
    int a = 0, b = 0;
    auto ta = fnd::Timer::scheduledTimer(0.1, true, [&](fnd::Timer&) { ++a; });
    auto tb = fnd::Timer::scheduledTimer(0.1, true, [&](fnd::Timer& self) {
        // A timer may invalidate itself from its own callback: it fires at 0.1, 0.2 and 0.3 s,
        // then leaves the loop.
        if (++b == 3) self.invalidate();
    });
    ta->invalidate();
    fnd::RunLoop::main().runFor(1.0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(fnd::RunLoop::main().timerCount(), 0u);
    EXPECT_FALSE(fnd::RunLoop::main().nextDueTime());
}

TEST_F(RunLoopTest, PumpedFromOutsideRunsOnlyWhatIsDue) {
    int fired = 0;
    auto t = fnd::Timer::scheduledTimer(0.5, true, [&](fnd::Timer&) { ++fired; });
    auto& loop = fnd::RunLoop::main();
    ASSERT_TRUE(loop.nextDueTime());
    EXPECT_DOUBLE_EQ(*loop.nextDueTime(), 100.5);
    EXPECT_EQ(loop.runReady(), 0u);
    clock.clock().advance(0.5);
    EXPECT_EQ(loop.runReady(), 1u);
    EXPECT_DOUBLE_EQ(*loop.nextDueTime(), 101.0);
    // A loop that fell behind fires a repeating timer once and skips the missed periods.
    clock.clock().advance(2.2);
    EXPECT_EQ(loop.runReady(), 1u);
    EXPECT_EQ(fired, 2);
    // The clock stands at 102.7. The next firing keeps to the timer's original half-second grid,
    // giving 103.0, and not 102.7 + 0.5 = 103.2.
    EXPECT_DOUBLE_EQ(*loop.nextDueTime(), 103.0);
    // A queued main-queue task is due at once.
    fnd::MainQueue::async([] {});
    EXPECT_DOUBLE_EQ(*loop.nextDueTime(), clock.clock().now());
    // The count covers main-queue tasks as well as timers; the timer itself is not due until
    // 103.0.
    EXPECT_EQ(loop.runReady(), 1u);
}

TEST_F(RunLoopTest, TimersWithATolerancePiggybackOnOtherWakes) {
    auto& loop = fnd::RunLoop::main();
    // As a window loop pumps it: wake at the next due time, run what is ready, count the wakes.
    auto pump = [&](double seconds) {
        const double end = clock.clock().now() + seconds;
        int wakes = 0;
        for (auto due = loop.nextDueTime(); due && *due <= end; due = loop.nextDueTime()) {
            // max keeps the clock from going backwards should a due time already be past.
            clock.clock().set(std::max(*due, clock.clock().now()));
            loop.runReady();
            ++wakes;
        }
        clock.clock().set(end);
        return wakes;
    };
    // The k-th firing of a 20 ms timer started at `start` is due at start + k * 20 ms: how late each was.
    std::vector<double> late;
    double start = clock.clock().now();
    auto drain = fnd::Timer::scheduledTimer(0.02, true, [&](fnd::Timer&) {
        // late.size() is read before the push, so the first firing is measured against start +
        // 0.02. A skipped period would leave the count behind and show up as a lateness 20 ms
        // larger.
        late.push_back(clock.clock().now() - (start + 0.02 * double(late.size() + 1)));
    });
    // 17 ms is just more than the 16.67 ms between ticks, so some tick falls within every window.
    // The firing due at 20 ms may wait until 37 ms and rides on the tick at 33.3 ms.
    drain->setTolerance(0.017);
    EXPECT_EQ(drain->tolerance(), 0.017);
    int ticks = 0;
    auto tick = fnd::Timer::scheduledTimer(1.0 / 60, true, [&](fnd::Timer&) { ++ticks; });
    const int wakes = pump(1.0);
    EXPECT_EQ(ticks, 60);
    EXPECT_EQ(wakes, 60) << "the 20 ms timer woke the loop on its own";
    // The 50th is due at the very end, where rounding decides whether it falls inside, so 49 is
    // enough.
    EXPECT_GE(late.size(), 49u);  // no period lost
    for (double l : late) {
        EXPECT_GE(l, -1e-9);
        EXPECT_LE(l, 0.017 + 1e-9);
    }

    // Alone, it wakes the loop itself, at its due date plus the tolerance.
    tick->invalidate();
    drain->invalidate();
    late.clear();
    // The callback reads start by reference and counts from late.size(), so both are reset before
    // the second run.
    start = clock.clock().now();
    drain = fnd::Timer::scheduledTimer(0.02, true, [&](fnd::Timer&) {
        late.push_back(clock.clock().now() - (start + 0.02 * double(late.size() + 1)));
    });
    drain->setTolerance(0.017);
    const int alone = pump(1.0);
    EXPECT_EQ(alone, int(late.size()));
    EXPECT_EQ(late.size(), 49u);  // the 50th is due at the very end, its tolerance beyond
    for (double l : late) EXPECT_NEAR(l, 0.017, 1e-9);
}

// Tasks run by due time and not by order of submission: the first 0.2 s reaches only the one due
// at 0.1, the next 0.2 s the one at 0.3.
TEST_F(RunLoopTest, AsyncAfterRunsOnTheMainQueueWhenDue) {
    std::vector<int> ran;
    fnd::MainQueue::asyncAfter(0.3, [&] { ran.push_back(2); });
    fnd::MainQueue::asyncAfter(0.1, [&] { ran.push_back(1); });
    fnd::RunLoop::main().runFor(0.2);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    fnd::RunLoop::main().runFor(0.2);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A plain TEST, without the fixture's virtual clock, so it has to clear old timers itself. The
// repeating timer would keep run() going; the stop on its third firing ends it, with no fourth
// tick.
TEST(RunLoop, RunReturnsAfterStopOnTheSystemClock) {
    fnd::RunLoop::main().removeAllTimers();
    int ticks = 0;
    auto t = fnd::Timer::scheduledTimer(0.01, true, [&](fnd::Timer&) {
        if (++ticks == 3) fnd::RunLoop::main().stop();
    });
    fnd::RunLoop::main().run();
    t->invalidate();
    EXPECT_EQ(ticks, 3);
}

}  // namespace
