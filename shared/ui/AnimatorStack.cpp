#include "shared/ui/AnimatorStack.h"

#include <algorithm>

#include "platform/foundation/RunLoop.h"

namespace zq {

AnimatorStack::~AnimatorStack() {
    if (_timer) _timer->invalidate();
}

void AnimatorStack::add(std::shared_ptr<Animator> item) {
    if (item) _animators.push_back(std::move(item));
}

std::int64_t AnimatorStack::getCount() const { return static_cast<std::int64_t>(_animators.size()); }

std::vector<std::shared_ptr<Animator>> AnimatorStack::getItems() const { return _animators; }

void AnimatorStack::start() {
    if (_timer) _timer->invalidate();
    std::function<void(fnd::Timer&)> tick;
    if (auto self = weak_from_this().lock()) {
        tick = [self](fnd::Timer&) { self->animate(); };  // the timer holds the stack until invalidated
    } else {
        tick = [this](fnd::Timer&) { animate(); };  // the destructor invalidates the timer
    }
    _timer = fnd::Timer::scheduledTimer(static_cast<double>(interval), true, std::move(tick));
}

void AnimatorStack::stop() { reset(); }

void AnimatorStack::reset() {
    const auto keep = weak_from_this().lock();  // the timer may hold the last reference
    if (auto timer = std::move(_timer)) {
        _timer.reset();
        timer->invalidate();
    }
    _animators.clear();
}

void AnimatorStack::animate() {
    const auto keep = weak_from_this().lock();
    // Visit the list as it was at the start of the frame, even when callbacks change it. A nested
    // call (from a callback) finds the scratch list in use and makes its own.
    std::vector<std::shared_ptr<Animator>> snapshot;
    snapshot.swap(_snapshot);
    snapshot.assign(_animators.begin(), _animators.end());
    bool ran = false;
    for (const auto& animator : snapshot) {
        if (animator->isFinished()) continue;
        if (onAnimation) onAnimation(*this, *animator);
        animator->animate();
        if (animator->isFinished()) {
            const auto entry = std::find(_animators.begin(), _animators.end(), animator);
            // A callback may already have taken it out of the list; then there is nothing to report.
            if (entry != _animators.end()) {
                _animators.erase(entry);
                if (onRemovedItem) onRemovedItem(*this, *animator);
            }
        }
        ran = true;
    }
    snapshot.clear();
    if (_snapshot.capacity() < snapshot.capacity()) _snapshot.swap(snapshot);
    if (!ran) {
        if (onFinished) onFinished(*this);
        reset();
    }
}

}  // namespace zq
