/*
 * Checks how a stack advances a group of animators, first by calling its frame method by hand and
 * then through its timer on a virtual clock. The fixture turns the stack's callbacks into text
 * lines, so a test compares the exact order of advancing, removal and finishing within a frame. A
 * frame works on a snapshot of the list, drops an animator when its pass ends, and reports
 * finishing when nothing in the list could run. The timer tests share the main run loop, which is
 * why their fixture clears its timers before and after. The last test pins the starting values of
 * the related sequencing classes.
 */
#include "shared/ui/AnimatorStack.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/RunLoop.h"
#include "shared/ui/SequencingAnimators.h"

using namespace zq;
using E = EnumEasing;
using Lines = std::vector<std::string>;

namespace {

// A stack whose callbacks write "a <name>" (about to advance), "r <name> <count>" (removed, with
// the count seen inside the callback) and "f" (nothing ran).
struct Fixture {
    std::shared_ptr<AnimatorStack> stack = std::make_shared<AnimatorStack>();
    // Keyed by plain address, so the map takes no share in ownership and the use counts checked
    // below reflect the stack alone.
    std::map<const Animator*, std::string> names;
    Lines lines;

    // The callbacks capture this, so a fixture has to stay where it was built: a copy or a move
    // would leave them writing to the old object.
    Fixture() {
        stack->onAnimation = [this](AnimatorStack&, Animator& a) { lines.push_back("a " + names[&a]); };
        stack->onRemovedItem = [this](AnimatorStack& s, Animator& a) {
            lines.push_back("r " + names[&a] + " " + std::to_string(s.getCount()));
        };
        stack->onFinished = [this](AnimatorStack&) { lines.push_back("f"); };
    }
    std::shared_ptr<Animator> make(const std::string& name, std::int64_t frames) {
        auto a = std::make_shared<Animator>();
        // A negative count skips the set-up and leaves the animator in its new, finished state.
        // Zero does set it up, with a pass that ends at its first frame.
        if (frames >= 0) a->setup(0, 1, frames, 0.005f, E::EASING_easeNone);
        names[a.get()] = name;
        return a;
    }
    Lines frame() {
        stack->animate();
        // Hands over the lines and empties the list in one step, so each call returns the lines
        // written since the previous one.
        return std::exchange(lines, {});
    }
};

TEST(AnimatorStack, AdvancesTogetherAndDropsEachAnimatorAtItsEnd) {
    Fixture f;
    auto a1 = f.make("1", 1), a2 = f.make("2", 2), a3 = f.make("3", 3);
    f.stack->add(a1);
    f.stack->add(a2);
    f.stack->add(a3);
    // A null animator is not stored, so the count stays at 3.
    f.stack->add(nullptr);
    EXPECT_EQ(f.stack->getCount(), 3);
    EXPECT_EQ(f.frame(), (Lines{"a 1", "a 2", "a 3"}));
    // A pass of n frames takes n + 1 calls, the last of which delivers the end. Animator 1
    // therefore leaves in frame 2, and the callback already sees the lowered count of 2.
    EXPECT_EQ(f.frame(), (Lines{"a 1", "r 1 2", "a 2", "a 3"}));
    EXPECT_EQ(f.frame(), (Lines{"a 2", "r 2 1", "a 3"}));
    EXPECT_EQ(f.frame(), (Lines{"a 3", "r 3 0"}));
    EXPECT_EQ(a3->getValue(), 1);
    EXPECT_EQ(f.frame(), Lines{"f"});
    // The finished callback repeats for as long as an empty stack is driven by hand.
    EXPECT_EQ(f.frame(), Lines{"f"});
    // The stack let go of every animator.
    EXPECT_EQ(a1.use_count(), 1);
    EXPECT_EQ(a3.use_count(), 1);
}

// An animator that is already finished is passed over without a callback and keeps its place while
// another one runs. The first frame in which nothing runs clears it out together with the finished
// report.
TEST(AnimatorStack, FinishedAnimatorsAreSkippedUntilNothingRuns) {
    Fixture f;
    auto idle = f.make("idle", -1);  // never set up
    auto run = f.make("run", 1);
    f.stack->add(idle);
    f.stack->add(run);
    EXPECT_EQ(f.frame(), Lines{"a run"});
    EXPECT_EQ(f.frame(), (Lines{"a run", "r run 1"}));
    EXPECT_EQ(f.stack->getItems(), std::vector<std::shared_ptr<Animator>>{idle});
    EXPECT_EQ(f.frame(), Lines{"f"});
    EXPECT_EQ(f.stack->getCount(), 0);
}

// Two entries mean two steps per frame, so the three-frame pass ends on its fourth call, in the
// second stack frame. Removal takes out the first matching entry. The one left behind is finished
// and goes with the next frame.
TEST(AnimatorStack, AnimatorAddedTwiceAdvancesTwiceAndLeavesOneEntryBehind) {
    Fixture f;
    auto a = f.make("a", 3);
    auto idle = f.make("idle", -1);
    std::vector<float> seen;
    a->onAnimation = [&](Animator&, float v) { seen.push_back(v); };
    f.stack->add(a);
    f.stack->add(idle);
    f.stack->add(a);
    EXPECT_EQ(f.frame(), (Lines{"a a", "a a"}));
    EXPECT_EQ(f.frame(), (Lines{"a a", "a a", "r a 2"}));  // frame 3, then the end
    EXPECT_EQ(seen, (std::vector<float>{0, 1.0f / 3, 2.0f / 3}));
    // Its first entry is the one that left.
    EXPECT_EQ(f.stack->getItems(), (std::vector<std::shared_ptr<Animator>>{idle, a}));
    EXPECT_EQ(f.stack->getCount(), 2);
    EXPECT_EQ(f.frame(), Lines{"f"});
    EXPECT_EQ(f.stack->getCount(), 0);
}

TEST(AnimatorStack, AnimatorsAddedDuringAFrameWaitForTheNext) {
    Fixture f;
    auto first = f.make("first", 2);
    auto late = f.make("late", 1);
    f.stack->add(first);
    bool added = false;
    f.stack->onAnimation = [&](AnimatorStack& s, Animator& a) {
        f.lines.push_back("a " + f.names[&a]);
        if (!added) {
            added = true;
            // Adding here does not disturb the frame in progress, which walks a copy of the list
            // taken at its start.
            s.add(late);
        }
    };
    EXPECT_EQ(f.frame(), Lines{"a first"});
    EXPECT_EQ(f.frame(), (Lines{"a first", "a late"}));
}

TEST(AnimatorStack, AnimatorTakenOutByACallbackIsNotReportedAgain) {
    Fixture f;
    auto a = f.make("a", 0);
    auto b = f.make("b", 1);
    f.stack->add(a);
    f.stack->add(b);
    // The pass of a has no frames, so it ends in the first frame and empties the stack from
    // inside. It is then no longer in the list, hence no "r a" line, while b still gets its turn.
    a->onFinished = [&](Animator&, float) { f.stack->reset(); };
    EXPECT_EQ(f.frame(), (Lines{"a a", "a b"}));  // the snapshot is visited whole
    EXPECT_EQ(f.stack->getCount(), 0);
}

TEST(AnimatorStack, StopAndResetEmptyTheListWithoutCallbacks) {
    for (bool useStop : {false, true}) {
        Fixture f;
        auto a = f.make("a", 5);
        f.stack->add(a);
        f.stack->add(f.make("b", 5));
        // Runs one frame and throws its lines away, so that any line found later must come from
        // stop or reset.
        f.frame();
        useStop ? f.stack->stop() : f.stack->reset();
        EXPECT_EQ(f.stack->getCount(), 0);
        EXPECT_TRUE(f.lines.empty());
        EXPECT_FALSE(a->isFinished());  // the animators themselves go on
    }
}

class AnimatorStackTimer : public ::testing::Test {
protected:
    // The main run loop is shared by the whole process. A timer left over from another test would
    // fire here and spoil the timer counts.
    void SetUp() override { fnd::RunLoop::main().removeAllTimers(); }
    void TearDown() override { fnd::RunLoop::main().removeAllTimers(); }
    fnd::VirtualClockScope clock_;
    fnd::RunLoop& loop_ = fnd::RunLoop::main();
};

TEST_F(AnimatorStackTimer, RunsUntilAFrameInWhichNothingRan) {
    Fixture f;
    f.stack->interval = 0.009f;
    f.stack->add(f.make("a", 2));
    std::vector<double> times;
    f.stack->onFinished = [&](AnimatorStack&) { times.push_back(clock_.clock().now()); };
    std::weak_ptr<AnimatorStack> weak = f.stack;
    f.stack->start();
    f.stack->start();  // a second start replaces the timer
    EXPECT_EQ(loop_.timerCount(), 1u);
    // Drops the last owner outside the run loop. The weak pointer taken above shows afterwards
    // that the stack is freed once the timer ends.
    f.stack.reset();   // the timer keeps the stack alive while it runs
    loop_.runFor(1.0);
    // Frames 1 and 2, the end of the pass at 3, nothing ran at 4.
    ASSERT_EQ(times.size(), 1u);
    EXPECT_NEAR(times[0], 4 * 0.009, 1e-6);
    EXPECT_EQ(loop_.timerCount(), 0u);
    EXPECT_TRUE(weak.expired());
}

TEST_F(AnimatorStackTimer, EmptyStackStopsAtItsFirstTick) {
    Fixture f;
    f.stack->start();
    loop_.runFor(0.0051);
    EXPECT_EQ(f.lines, Lines{"f"});
    EXPECT_EQ(loop_.timerCount(), 0u);
}

TEST_F(AnimatorStackTimer, StopInvalidatesTheTimer) {
    Fixture f;
    f.stack->add(f.make("a", 100));
    f.stack->start();
    // Four ticks fit into 0.0201 s, which puts the default interval at about 0.005 s. The extra
    // 0.0001 s keeps the fourth tick clear of the edge.
    loop_.runFor(0.0201);
    f.stack->stop();
    EXPECT_EQ(loop_.timerCount(), 0u);
    EXPECT_EQ(f.lines, (Lines{"a a", "a a", "a a", "a a"}));
}

TEST(SequencingAnimators, StartWithTheirInitialValues) {
    AnimatorChain chain;
    EXPECT_EQ(chain._currentIndex, 0);
    EXPECT_EQ(chain._direction, 1);
    // Compared with a float literal, because 0.005 has no exact binary form and its float and
    // double values differ.
    EXPECT_EQ(chain.interval, 0.005f);
    EXPECT_FALSE(chain.async);
    EXPECT_TRUE(chain._animators.empty());

    AnimationSequencer sequencer;
    EXPECT_EQ(sequencer._currentFrame, 0);
    EXPECT_EQ(sequencer._maxFrames, 0);
    EXPECT_FALSE(sequencer._suspended);
    EXPECT_EQ(sequencer.interval, 0.005f);

    Impulse impulse;
    EXPECT_EQ(impulse._frames, -1);
    EXPECT_EQ(impulse._intensity, 0.75f);
    EXPECT_EQ(impulse._threshold, 0.001f);
    EXPECT_EQ(impulse._interval, 0.009f);
    EXPECT_EQ(impulse._minVal, -1024);
    EXPECT_EQ(impulse._maxVal, 1024);
    EXPECT_FALSE(impulse._collision);
    EXPECT_FALSE(impulse.onCollision);
}

}  // namespace
