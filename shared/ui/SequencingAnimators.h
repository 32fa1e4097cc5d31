#pragma once
// Three further members of the animator kit that carry their state only: a chain that would run
// animators one after another, a sequencer that would start them at given frames, and an impulse
// that would move a value by a decaying push. Nothing in either program drives them yet, so they
// have no operations beyond construction and release.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "shared/ui/Animator.h"

namespace fnd {
class Timer;
}

namespace zq {

class AnimatorChain {
public:
    std::shared_ptr<fnd::Timer> _timer;
    std::vector<std::shared_ptr<Animator>> _animators;
    std::int64_t _currentIndex = 0;
    std::int64_t _direction = 1;
    float interval = 0.005f;
    bool async = false;
    std::function<void(AnimatorChain&, Animator&)> onAnimation;
    std::function<void(AnimatorChain&)> onFinished;
};

class AnimationSequencer {
public:
    std::shared_ptr<fnd::Timer> _timer;
    std::int64_t _currentFrame = 0;
    std::int64_t _maxFrames = 0;
    std::vector<std::shared_ptr<Animator>> _animators;
    std::vector<std::shared_ptr<Animator>> _animatedItems;
    std::int64_t _currentIndex = 0;
    bool _suspended = false;
    float interval = 0.005f;
    std::function<void(AnimationSequencer&, Animator&)> onAnimation;
    std::function<void(AnimationSequencer&)> onFinished;
};

class Impulse {
public:
    std::shared_ptr<fnd::Timer> _timer;
    std::int64_t _frames = -1;
    std::int64_t _step = 0;
    float _amount = 0;
    float _value = 0;
    float _source = 0;
    float _intensity = 0.75f;
    float _threshold = 0.001f;
    float _interval = 0.009f;
    float _minVal = -1024;
    float _maxVal = 1024;
    bool _collision = false;
    std::function<void(Impulse&)> onAnimation;
    std::function<void(Impulse&)> onFinished;
    std::function<void(Impulse&)> onCollision;
};

}  // namespace zq
