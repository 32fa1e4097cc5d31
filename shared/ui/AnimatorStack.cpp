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

std::int64_t AnimatorStack::getCount() const { return static_cast<std::int64_t>(_animators.size()) - _emptied; }

std::vector<std::shared_ptr<Animator>> AnimatorStack::getItems() const {
    std::vector<std::shared_ptr<Animator>> items;
    items.reserve(_animators.size());
    for (const auto& a : _animators)
        if (a) items.push_back(a);
    return items;
}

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
    _emptied = 0;
    ++_shape;
}

void AnimatorStack::animate() {
    const auto keep = weak_from_this().lock();
    // Visit the list as it was at the start of the frame, even when callbacks change it. A nested
    // call (from a callback) finds the scratch list in use and makes its own.
    std::vector<std::shared_ptr<Animator>> snapshot;
    snapshot.swap(_snapshot);
    snapshot.assign(_animators.begin(), _animators.end());
    const std::uint64_t shape = ++_shape;
    const std::uint64_t frame = ++_frame;
    bool repeated = false;
    bool ran = false;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto& animator = snapshot[i];
        if (!animator) continue;
        // An animator listed twice may advance twice; its first entry is the one that leaves.
        repeated = repeated || animator->_stackFrame == frame;
        animator->_stackFrame = frame;
        if (animator->isFinished()) continue;
        if (onAnimation) onAnimation(*this, *animator);
        animator->animate();
        if (animator->isFinished()) {
            // Its own entry, when the list kept its shape and holds no repeats; else the first one.
            auto entry = _animators.end();
            if (_shape == shape && !repeated && i < _animators.size() && _animators[i] == animator)
                entry = _animators.begin() + static_cast<std::ptrdiff_t>(i);
            else
                entry = std::find(_animators.begin(), _animators.end(), animator);
            // A callback may already have taken it out of the list; then there is nothing to report.
            // The entry is emptied here and the list closed up once at the end of the frame.
            if (entry != _animators.end()) {
                entry->reset();
                ++_emptied;
                if (onRemovedItem) onRemovedItem(*this, *animator);
            }
        }
        ran = true;
    }
    if (_emptied > 0) {
        _animators.erase(std::remove(_animators.begin(), _animators.end(), nullptr), _animators.end());
        _emptied = 0;
        ++_shape;
    }
    snapshot.clear();
    if (_snapshot.capacity() < snapshot.capacity()) _snapshot.swap(snapshot);
    if (!ran) {
        if (onFinished) onFinished(*this);
        reset();
    }
}

}  // namespace zq
