/*
 * Checks a single animator, which moves a value from a source to a destination over a number of
 * frames. The first tests call its frame method by hand and compare the callback lines with exact
 * lists; the later ones let its own timer run on a virtual clock. Two rules run through them: a
 * frame reports the value before its step, and the end is delivered by one extra call after the
 * last frame. The callbacks may stop the animator or set it up again while it is running, and
 * several tests fix what happens then. The timer tests share the main run loop and clear it around
 * each test.
 */
#include "shared/ui/Animator.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/foundation/RunLoop.h"

using namespace zq;
using E = EnumEasing;

namespace zq {
// Reaches the animator's private reset.
struct AnimatorInternals {
    // Compiles only while Animator grants this struct access to its private members, so the
    // struct's name and namespace must match that grant.
    static void reset(Animator& a) { a.reset(); }
};
}  // namespace zq

namespace {

// Records every callback as a short line: "a 0.25" (frame report), "f 1" (end), "l" (turn).
struct Log {
    std::vector<std::string> lines;
    // Replaces all three callbacks, so a test that wants its own handler for one of them has to
    // install it after this call. The callbacks keep a pointer to this log, which must live as
    // long as they can be called.
    void attach(Animator& a) {
        a.onAnimation = [this](Animator&, float v) { lines.push_back(fmt::format("a {}", v)); };
        a.onFinished = [this](Animator&, float v) { lines.push_back(fmt::format("f {}", v)); };
        a.onLoop = [this](Animator&) { lines.push_back("l"); };
    }
    std::vector<std::string> take() { return std::exchange(lines, {}); }
};

using Lines = std::vector<std::string>;

// An animator without a set-up counts as finished, and a frame on it changes nothing and reports
// nothing.
TEST(Animator, NewAnimatorIsFinishedAndIgnoresFrames) {
    Animator a;
    Log log;
    log.attach(a);
    EXPECT_TRUE(a.isFinished());
    a.animate();
    EXPECT_EQ(a.getValue(), 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(Animator, PlainPassReportsEachFrameThenTheEnd) {
    Animator a;
    Log log;
    log.attach(a);
    a.setup(0, 1, 4, 0.005f, E::EASING_easeNone);
    EXPECT_FALSE(a.isFinished());
    std::vector<float> values;
    for (int i = 0; i < 4; ++i) {
        a.animate();
        values.push_back(a.getValue());
    }
    EXPECT_EQ(values, (std::vector<float>{0.25f, 0.5f, 0.75f, 1}));
    // The reports trail the values by one step: the first frame reports 0 and then moves to 0.25,
    // and the fourth reports 0.75 and then moves to 1.
    EXPECT_EQ(log.take(), (Lines{"a 0", "a 0.25", "a 0.5", "a 0.75"}));
    // The destination is reached but the end has not been reported, so the pass still counts as
    // running until the next call.
    EXPECT_FALSE(a.isFinished());
    a.animate();
    EXPECT_EQ(log.take(), Lines{"f 1"});
    EXPECT_TRUE(a.isFinished());
    a.animate();
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(a.getValue(), 1);
}

TEST(Animator, PassesWithoutFramesEndAtTheFirstFrame) {
    struct Row {
        float from, to;
        std::int64_t frames;
    };
    // Negative count, zero count and equal ends are three ways to get a pass without frames. Each
    // still needs one call, which jumps to the destination and reports it.
    for (const Row& r : {Row{0, 1, -5}, Row{0, 1, 0}, Row{3, 3, 10}}) {
        Animator a;
        Log log;
        log.attach(a);
        a.setup(r.from, r.to, r.frames, 0.005f, E::EASING_easeOutBounce);
        EXPECT_FALSE(a.isFinished());
        a.animate();
        EXPECT_EQ(log.take(), Lines{fmt::format("f {}", r.to)}) << r.frames;
        EXPECT_TRUE(a.isFinished());
    }
}

TEST(Animator, RewindRestartsWithTheSetUpFrameCountLinearly) {
    Animator a;
    Log log;
    log.attach(a);
    // A negative count is kept for rewind: the restarted pass has no frames either.
    a.setup(0, 1, -5, 0.005f, E::EASING_easeNone);
    a.rewind();
    a.animate();
    EXPECT_EQ(log.take(), Lines{"f 1"});

    // The easing set here applies until the rewind. Afterwards the values rise by an even 0.5 per
    // frame, so rewind keeps the ends and the frame count but not the curve.
    a.setup(2, 4, 4, 0.005f, E::EASING_easeInQuad);
    a.animate();
    a.animate();
    EXPECT_FLOAT_EQ(a.getValue(), 2.5f);  // quadratic: 2 + 2 * 0.25
    a.rewind();
    EXPECT_EQ(a.getValue(), 2);
    log.take();
    for (int i = 0; i < 5; ++i) a.animate();
    EXPECT_EQ(log.take(), (Lines{"a 2", "a 2.5", "a 3", "a 3.5", "f 4"}));
}

TEST(Animator, LoopTurnsTheAnimationUntilStopped) {
    Animator a;
    Log log;
    log.attach(a);
    // With looped set, the extra call after the last frame exchanges the ends and reports a turn
    // instead of an end. Two frames and one turn make three calls per pass, and the value stays
    // where it is at the turn.
    a.looped = true;
    a.setup(0, 1, 2, 0.005f, E::EASING_easeNone);
    a.animate();
    a.animate();
    a.animate();  // the turn
    EXPECT_EQ(a.getValue(), 1);
    EXPECT_EQ(log.take(), (Lines{"a 0", "a 0.5", "l"}));
    for (int i = 0; i < 3; ++i) a.animate();
    EXPECT_EQ(log.take(), (Lines{"a 1", "a 0.5", "l"}));
    EXPECT_EQ(a.getValue(), 0);
    a.animate();
    // Stop keeps the value reached, 0.5, and also clears looped. The call after it does nothing,
    // so the log holds just the frame before it.
    a.stop();
    EXPECT_TRUE(a.isFinished());
    EXPECT_FALSE(a.looped);
    EXPECT_EQ(a.getValue(), 0.5f);
    a.animate();
    EXPECT_EQ(log.take(), Lines{"a 0"});
}

TEST(Animator, LoopCallbackThatSetsUpNewEndsDecidesTheNextPass) {
    Animator a;
    Log log;
    log.attach(a);
    a.onLoop = [&](Animator& self) {
        log.lines.push_back("l");
        // The exchange of ends comes after this callback and also applies to ends set inside it.
        // Setting up 10 to 20 therefore gives a pass from 20 down to 10.
        self.setup(10, 20, 2, 0.005f, E::EASING_easeNone);
    };
    a.looped = true;
    a.setup(0, 1, 1, 0.005f, E::EASING_easeNone);
    a.animate();
    a.animate();
    EXPECT_EQ(a.getValue(), 20);
    a.animate();
    a.animate();
    EXPECT_EQ(log.take(), (Lines{"a 0", "l", "a 20", "a 15"}));
    EXPECT_EQ(a.getValue(), 10);
}

TEST(Animator, UndoEndsThePassWithinTheCall) {
    Animator a;
    Log log;
    log.attach(a);
    a.setup(1, 3, 10, 0.02f, E::EASING_easeOutBack);
    a.animate();
    a.animate();
    log.take();
    // Two frames have been taken, but the report is the source value 1 and not the value reached.
    // The end at 3 follows within the same call, without waiting for another frame.
    a.undo();
    EXPECT_EQ(log.take(), (Lines{"a 1", "f 3"}));
    EXPECT_TRUE(a.isFinished());
    EXPECT_EQ(a.getValue(), 3);

    // Equal ends: only the end is reported.
    a.setup(2, 2, 10, 0.02f, E::EASING_easeOutBack);
    a.undo();
    EXPECT_EQ(log.take(), Lines{"f 2"});
}

TEST(Animator, ReverseExchangesTheEnds) {
    Animator a;
    Log log;
    log.attach(a);
    a.setup(0, 8, 4, 0.005f, E::EASING_easeNone);
    a.animate();
    a.animate();
    // The value had reached 4 and now jumps to 8. The reversed pass runs all four frames, in steps
    // of 2 down to 0, and not just the two that were left.
    a.reverse();  // from the destination: the value jumps there
    EXPECT_EQ(a.getValue(), 8);
    EXPECT_EQ(a.getSourceValue(), 8);
    EXPECT_EQ(a.getDestinationValue(), 0);
    log.take();
    for (int i = 0; i < 5; ++i) a.animate();
    EXPECT_EQ(log.take(), (Lines{"a 8", "a 6", "a 4", "a 2", "f 0"}));

    // After the end the reversed pass has no frames: it ends at the next frame with the old source.
    a.reverse();
    EXPECT_EQ(a.getValue(), 0);
    a.animate();
    EXPECT_EQ(log.take(), Lines{"f 8"});
}

// Changing the curve keeps the step count. The next frame is step 2 of 4 on the new curve, giving
// 0.25; a restart would have given (1/4)^2 = 0.0625.
TEST(Animator, SetTypeGoesOnFromTheCurrentStep) {
    Animator a;
    a.setup(0, 1, 4, 0.005f, E::EASING_easeNone);
    a.animate();
    a.setType(E::EASING_easeInQuad);
    a.animate();
    EXPECT_FLOAT_EQ(a.getValue(), 0.25f);  // (2/4)^2
}

TEST(Animator, FinishedCallbackMaySetUpAgain) {
    Animator a;
    int ends = 0;
    a.onFinished = [&](Animator& self, float) {
        // The finished state is set before the callback runs, so a set-up made inside it is not
        // overwritten afterwards.
        EXPECT_TRUE(self.isFinished());
        if (++ends == 1) self.setup(1, 0, 1, 0.005f, E::EASING_easeNone);
    };
    a.setup(0, 1, 1, 0.005f, E::EASING_easeNone);
    // Each one-frame pass takes two calls, so the two passes use four. The last two calls find a
    // finished animator and do nothing.
    for (int i = 0; i < 6; ++i) a.animate();
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(a.getValue(), 0);
}

TEST(Animator, FrameCallbackThatStopsTheAnimatorTakesNoStep) {
    Animator a;
    // The callback runs before the step, and the animator checks its state again afterwards.
    // Stopping here leaves the value at 0.
    a.onAnimation = [](Animator& self, float) { self.stop(); };
    a.setup(0, 1, 4, 0.005f, E::EASING_easeInQuad);
    a.animate();
    EXPECT_TRUE(a.isFinished());
    EXPECT_EQ(a.getValue(), 0);

    // One that empties the pass leaves its end for the next frame.
    Animator b;
    Log log;
    log.attach(b);
    // Installed after attach, so it replaces the logging handler and the log holds nothing but the
    // end. The new pass has equal ends and therefore no frames: the value becomes 5 at once and
    // the end waits for the next call.
    b.onAnimation = [](Animator& self, float) { self.setup(5, 5, 4, 0.005f, E::EASING_easeInQuad); };
    b.setup(0, 1, 4, 0.005f, E::EASING_easeInQuad);
    b.animate();
    EXPECT_EQ(b.getValue(), 5);
    b.animate();
    EXPECT_EQ(log.take(), Lines{"f 5"});
}

// Own timer on the virtual clock ----------------------------------------------------------------

class AnimatorTimer : public ::testing::Test {
protected:
    void SetUp() override { fnd::RunLoop::main().removeAllTimers(); }
    // Runs before the members are destroyed, so the timers are gone while the virtual clock is
    // still in place.
    void TearDown() override { fnd::RunLoop::main().removeAllTimers(); }
    fnd::VirtualClockScope clock_;
    fnd::RunLoop& loop_ = fnd::RunLoop::main();
};

TEST_F(AnimatorTimer, OneFramePerIntervalAndTheEndInvalidatesTheTimer) {
    auto a = std::make_shared<Animator>(0.0f, 1.0f, 4, 0.009f, E::EASING_easeNone);
    Log log;
    log.attach(*a);
    std::vector<double> times;
    a->onAnimation = [&](Animator&, float) { times.push_back(clock_.clock().now()); };
    a->start();
    EXPECT_EQ(loop_.timerCount(), 1u);
    // Stops just short of the first interval to show that starting does not deliver a frame at
    // once.
    loop_.runFor(0.0085);
    EXPECT_TRUE(times.empty());
    loop_.runFor(0.1);
    ASSERT_EQ(times.size(), 4u);
    // Frames fall at 0.009, 0.018, 0.027 and 0.036 s. The fifth tick brings the end and removes
    // the timer.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(times[i], 0.009 * double(i + 1), 1e-6);
    EXPECT_EQ(log.take(), Lines{"f 1"});
    EXPECT_TRUE(a->isFinished());
    EXPECT_EQ(loop_.timerCount(), 0u);
}

// The running timer shares ownership, so an animator may be started and let go. The end of its
// pass, here at the fourth tick, drops the timer and with it the last owner.
TEST_F(AnimatorTimer, TimerHoldsTheAnimatorUntilTheEnd) {
    std::weak_ptr<Animator> weak;
    {
        auto a = std::make_shared<Animator>(0.0f, 1.0f, 3, 0.01f, E::EASING_easeNone);
        a->start();
        weak = a;
    }
    EXPECT_FALSE(weak.expired());
    loop_.runFor(1.0);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(loop_.timerCount(), 0u);
}

TEST_F(AnimatorTimer, LoopedAnimatorRunsUntilStop) {
    auto a = std::make_shared<Animator>(0.0f, 1.0f, 2, 0.01f, E::EASING_easeNone);
    a->looped = true;
    int turns = 0;
    a->onLoop = [&](Animator&) { ++turns; };
    a->start();
    loop_.runFor(0.305);  // 30 ticks: 10 turns of 3 calls
    EXPECT_EQ(turns, 10);
    EXPECT_EQ(loop_.timerCount(), 1u);
    a->stop();
    EXPECT_EQ(loop_.timerCount(), 0u);
    loop_.runFor(0.1);
    EXPECT_EQ(turns, 10);
}

TEST_F(AnimatorTimer, StartWhileRunningReplacesTheTimer) {
    auto a = std::make_shared<Animator>(0.0f, 1.0f, 10, 0.01f, E::EASING_easeNone);
    int frames = 0;
    a->onAnimation = [&](Animator&, float) { ++frames; };
    a->start();
    // Two frames have run by 0.025 s. The restart counts its interval from here, so five more
    // ticks fall within the next 0.05 s, which gives 7.
    loop_.runFor(0.025);
    a->start();
    EXPECT_EQ(loop_.timerCount(), 1u);
    loop_.runFor(0.05);  // one frame per tick, never two
    EXPECT_EQ(frames, 7);
    loop_.runFor(1.0);
    EXPECT_TRUE(a->isFinished());
    EXPECT_EQ(loop_.timerCount(), 0u);
}

// The private reset stops a running looped pass and its timer and leaves a new animator's state,
// with the callbacks and the loop switch kept.
TEST_F(AnimatorTimer, ResetLeavesANewAnimatorsStateAndKeepsTheCallbacks) {
    auto a = std::make_shared<Animator>(2.0f, 8.0f, 6, 0.02f, E::EASING_easeOutExpo);
    a->looped = true;
    Log log;
    log.attach(*a);
    a->start();
    // Long enough for two ticks of 0.02 s, so the reset meets a pass in progress.
    loop_.runFor(0.05);
    ASSERT_FALSE(log.take().empty());
    AnimatorInternals::reset(*a);
    EXPECT_EQ(loop_.timerCount(), 0u);
    EXPECT_TRUE(a->isFinished());
    EXPECT_EQ(a->getValue(), 0);
    EXPECT_EQ(a->getSourceValue(), 0);
    EXPECT_EQ(a->getDestinationValue(), 0);
    EXPECT_TRUE(a->looped);
    loop_.runFor(0.1);
    EXPECT_TRUE(log.take().empty());
    // Nothing left to rewind: the last set-up's frame count is gone with the pass.
    a->rewind();
    a->animate();
    EXPECT_EQ(a->getValue(), 0);
    // Whatever that single call reported is dropped, so the last comparison sees the new pass
    // alone.
    log.take();
    // The callbacks still report a new pass.
    a->looped = false;
    a->setup(0, 1, 2, 0.005f, E::EASING_easeNone);
    for (int i = 0; i < 3; ++i) a->animate();
    EXPECT_EQ(log.take(), (Lines{"a 0", "a 0.5", "f 1"}));
}

TEST_F(AnimatorTimer, IntervalChangesAtTheNextStart) {
    auto a = std::make_shared<Animator>(0.0f, 1.0f, 100, 0.01f, E::EASING_easeNone);
    std::vector<double> times;
    a->onAnimation = [&](Animator&, float) { times.push_back(clock_.clock().now()); };
    a->start();
    loop_.runFor(0.015);
    // The running timer keeps the interval it was started with, so the second frame still comes at
    // 0.02 s. After the restart at 0.025 s the next one is due at 0.075 s, between the two checks
    // below.
    a->setInterval(0.05f);
    loop_.runFor(0.01);  // still every 0.01 s
    EXPECT_EQ(times.size(), 2u);
    a->start();
    loop_.runFor(0.049);
    EXPECT_EQ(times.size(), 2u);
    loop_.runFor(0.002);
    EXPECT_EQ(times.size(), 3u);
    a->stop();
}

TEST_F(AnimatorTimer, UndoLeavesTheShortInterval) {
    auto a = std::make_shared<Animator>(0.0f, 1.0f, 3, 0.5f, E::EASING_easeInQuad);
    a->undo();
    a->start();
    ASSERT_TRUE(loop_.nextDueTime().has_value());
    // Undo has replaced the interval of 0.5 s with 0.009 s. The expected value is the float
    // widened to double, since the literal 0.009 would differ in the later digits.
    EXPECT_DOUBLE_EQ(*loop_.nextDueTime(), double(0.009f));
    a->stop();
}

// An animator on the stack has no shared owner for the timer to hold on to. Its destructor has to
// remove the timer, or a later tick would reach a destroyed object.
TEST_F(AnimatorTimer, AnimatorWithoutSharedOwnerStopsItsTimerWhenDestroyed) {
    int frames = 0;
    {
        Animator a(0.0f, 1.0f, 100, 0.01f, E::EASING_easeNone);
        a.onAnimation = [&](Animator&, float) { ++frames; };
        a.start();
        loop_.runFor(0.025);
    }
    EXPECT_EQ(loop_.timerCount(), 0u);
    loop_.runFor(0.1);
    EXPECT_EQ(frames, 2);
}

}  // namespace
