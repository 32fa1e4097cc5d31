#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"

namespace {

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
        fired.push_back("tick@" + std::to_string(fnd::Clock::current()->now() - 100.0).substr(0, 4));
    });
    auto once = fnd::Timer::scheduledTimer(0.6, false, [&](fnd::Timer&) { fired.push_back("once"); });
    auto late = fnd::Timer::scheduledTimer(0.5, false, [&](fnd::Timer&) { fired.push_back("late"); });

    fnd::RunLoop::main().runFor(1.0);
    EXPECT_EQ(fired, (std::vector<std::string>{"tick@0.25", "tick@0.50", "late", "once", "tick@0.75", "tick@1.00"}));
    EXPECT_FALSE(once->isValid());
    EXPECT_TRUE(tick->isValid());
    EXPECT_DOUBLE_EQ(clock.clock().now(), 101.0);
}

TEST_F(RunLoopTest, InvalidatedTimersStaySilent) {
    int a = 0, b = 0;
    auto ta = fnd::Timer::scheduledTimer(0.1, true, [&](fnd::Timer&) { ++a; });
    auto tb = fnd::Timer::scheduledTimer(0.1, true, [&](fnd::Timer& self) {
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
    EXPECT_DOUBLE_EQ(*loop.nextDueTime(), 103.0);
    // A queued main-queue task is due at once.
    fnd::MainQueue::async([] {});
    EXPECT_DOUBLE_EQ(*loop.nextDueTime(), clock.clock().now());
    EXPECT_EQ(loop.runReady(), 1u);
}

TEST_F(RunLoopTest, AsyncAfterRunsOnTheMainQueueWhenDue) {
    std::vector<int> ran;
    fnd::MainQueue::asyncAfter(0.3, [&] { ran.push_back(2); });
    fnd::MainQueue::asyncAfter(0.1, [&] { ran.push_back(1); });
    fnd::RunLoop::main().runFor(0.2);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    fnd::RunLoop::main().runFor(0.2);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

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
