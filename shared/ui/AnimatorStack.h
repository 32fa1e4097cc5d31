#pragma once
// A list of animators advanced together, one frame per animate(); an animator leaves the list
// when its pass ends. The frame clock is either the caller or the stack's own timer.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "shared/ui/Animator.h"

namespace fnd {
class Timer;
}

namespace zq {

class AnimatorStack : public std::enable_shared_from_this<AnimatorStack> {
public:
    using ItemCallback = std::function<void(AnimatorStack&, Animator&)>;
    using StackCallback = std::function<void(AnimatorStack&)>;

    AnimatorStack() = default;
    virtual ~AnimatorStack();
    AnimatorStack(const AnimatorStack&) = delete;
    AnimatorStack& operator=(const AnimatorStack&) = delete;

    // Period of the own timer, in seconds.
    float interval = 0.005f;
    // For each running animator, just before it advances.
    ItemCallback onAnimation;
    // By a frame in which no animator ran, before the stack resets itself.
    StackCallback onFinished;
    // For each animator removed at the end of its pass, after its removal.
    ItemCallback onRemovedItem;

    // Appends an animator (an entry may repeat); null is ignored. It is neither set up nor started.
    virtual void add(std::shared_ptr<Animator> item);
    virtual std::int64_t getCount() const;
    // A copy of the list, in list order.
    virtual std::vector<std::shared_ptr<Animator>> getItems() const;
    // Advances on a repeating main-run-loop timer of `interval`; a running timer is stopped first.
    virtual void start();
    // The same as reset().
    virtual void stop();
    // One frame for every running animator.
    virtual void animate();
    // Stops the own timer and empties the list, without callbacks; the animators are not stopped.
    virtual void reset();

private:
    std::shared_ptr<fnd::Timer> _timer;
    std::vector<std::shared_ptr<Animator>> _animators;
    // Reused for the per-frame snapshot, so a steady frame allocates nothing.
    std::vector<std::shared_ptr<Animator>> _snapshot;
    // Entries of animators that ended this frame, emptied and not yet closed up.
    std::int64_t _emptied = 0;
    // Changes whenever entries move or go (reset, closing up): a frame's indexes into the list hold
    // only while it is unchanged.
    std::uint64_t _shape = 0;
    std::uint64_t _frame = 0;
};

}  // namespace zq
