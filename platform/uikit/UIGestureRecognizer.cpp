/*
 * Turns touches, or phases passed to drive(), into gesture states and calls the actions on the
 * way. A recogniser notes a start point in touchesBegan(), measures later touches against it, and
 * for touch input asks shouldBegin() before it recognises anything. Every ended or cancelled touch
 * finishes in reset(), after the actions have run, so that they still see the final state and
 * position. Positions are kept in window coordinates and converted only when read.
 */
#include "platform/uikit/UIGestureRecognizer.h"

#include <cmath>

namespace ui {

UIGestureRecognizer::UIGestureRecognizer(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void UIGestureRecognizer::setState(State state) {
    state_ = state;
    if (state == State::began || state == State::changed || state == State::ended || state == State::cancelled) {
        // The loop runs over a copy because an action may call addTarget() on this recogniser,
        // which could reallocate the vector under the iteration. An action added that way is first
        // called at the next state change.
        const auto actions = actions_;
        for (const auto& a : actions) a(*this);
    }
}

CGPoint UIGestureRecognizer::location(const UIView* view) const {
    return view ? view->convertFrom(location_, nullptr) : location_;
}

void UIGestureRecognizer::setTouchView(const TouchSet& touches) {
    touchView_.reset();
    // Held weakly, since the touched view may be destroyed during the gesture. shouldBegin() then
    // finds nothing to lock and goes by the attached view alone.
    if (!touches.empty() && touches.front()->view()) touchView_ = touches.front()->view()->weak_from_this();
}

bool UIGestureRecognizer::shouldBegin() {
    if (view_ && !view_->gestureRecognizerShouldBegin(*this)) return false;
    const auto touched = touchView_.lock();
    // Both views must agree. When the touch began in the attached view itself, that view has
    // already answered above and is not asked twice.
    return !touched || touched.get() == view_ || touched->gestureRecognizerShouldBegin(*this);
}

void UIGestureRecognizer::touchesBegan(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::touchesMoved(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::touchesEnded(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::touchesCancelled(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::reset() {
    state_ = State::possible;
    touchCount_ = 0;
    touchView_.reset();
}

}  // namespace ui

namespace ui {

namespace {
using State = UIGestureRecognizer::State;
bool active(State s) { return s == State::began || s == State::changed; }
CGFloat distance(CGPoint a, CGPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

// Tap.
void UITapGestureRecognizer::touchesBegan(const TouchSet& touches, const UIEvent*) {
    if (touches.empty()) return;
    // A touch that failed by moving stays failed until it ends. If a new one begins first, this
    // clears the old state, without which the new touch would be ignored.
    if (state() != State::possible) reset();
    start_ = touches.front()->locationInWindow();
    startTime_ = touches.front()->timestamp();
    setLocationInWindow(start_);
    setTouchView(touches);
    touchCount_ = touches.size();
}
void UITapGestureRecognizer::touchesMoved(const TouchSet& touches, const UIEvent*) {
    if (touches.empty() || state() != State::possible) return;
    // Exactly 10 points still passes, here and in touchesEnded(): a move of (6, 8) is a distance
    // of 10 and remains a tap, (6, 9) fails.
    if (distance(touches.front()->locationInWindow(), start_) > 10) setState(State::failed);
}
void UITapGestureRecognizer::touchesEnded(const TouchSet& touches, const UIEvent*) {
    if (touches.empty() || state() != State::possible) {
        reset();
        return;
    }
    const auto& t = *touches.front();
    setLocationInWindow(t.locationInWindow());
    // shouldBegin() stands last so that the views are asked only about a touch that already
    // qualifies. The tap count is a minimum: with one tap required, touches with count 1 and count
    // 2 both fire.
    if (distance(t.locationInWindow(), start_) <= 10 && t.tapCount() >= numberOfTapsRequired &&
        t.timestamp() - startTime_ <= 0.5 && shouldBegin()) {
        setState(State::ended);
    } else {
        setState(State::failed);
    }
    reset();
}
void UITapGestureRecognizer::touchesCancelled(const TouchSet&, const UIEvent*) { reset(); }

// Pan.
CGPoint UIPanGestureRecognizer::translation(const UIView* v) const {
    const UIView* in = v ? v : view();
    // Movement since the last rebase plus the offset given to setTranslation(): start x 100, last
    // x 130 and offset 5 give 35.
    const CGPoint d{lastWindow_.x - startWindow_.x + offsetWindow_.x, lastWindow_.y - startWindow_.y + offsetWindow_.y};
    if (!in) return d;
    // A vector: convert two points and subtract.
    const CGPoint a = in->convertFrom(CGPoint{0, 0}, nullptr), b = in->convertFrom(d, nullptr);
    return {b.x - a.x, b.y - a.y};
}

void UIPanGestureRecognizer::setTranslation(CGPoint t, const UIView* v) {
    const UIView* in = v ? v : view();
    CGPoint w = t;
    if (in) {
        const CGPoint a = in->convert(CGPoint{0, 0}, nullptr), b = in->convert(t, nullptr);
        w = {b.x - a.x, b.y - a.y};
    }
    // Rebasing the start to the last point makes the movement part zero, so translation() returns
    // exactly the given value until the next move.
    startWindow_ = lastWindow_;
    offsetWindow_ = w;
}

CGPoint UIPanGestureRecognizer::velocity(const UIView* v) const {
    const UIView* in = v ? v : view();
    if (!in) return velocityWindow_;
    const CGPoint a = in->convertFrom(CGPoint{0, 0}, nullptr), b = in->convertFrom(velocityWindow_, nullptr);
    return {b.x - a.x, b.y - a.y};
}

void UIPanGestureRecognizer::reset() {
    // The start and last points are left as they are; the next touchesBegan() or drive() phase 0
    // overwrites them.
    UIGestureRecognizer::reset();
    tracking_ = false;
    offsetWindow_ = {};
    velocityWindow_ = {};
}

void UIPanGestureRecognizer::touchesBegan(const TouchSet& touches, const UIEvent* event) {
    if (touches.empty()) return;
    if (state() != State::possible) reset();
    const auto& t = *touches.front();
    startWindow_ = lastWindow_ = t.locationInWindow();
    lastTime_ = event ? event->timestamp() : t.timestamp();
    setLocationInWindow(startWindow_);
    setTouchView(touches);
    tracking_ = true;
    touchCount_ = touches.size();
}

void UIPanGestureRecognizer::touchesMoved(const TouchSet& touches, const UIEvent*) {
    if (touches.empty() || !tracking_) return;
    const auto& t = *touches.front();
    const CGPoint p = t.locationInWindow();
    const double dt = t.timestamp() - lastTime_;
    // Computed before the last point and time are replaced below: 12 points in 0.016 s is 750
    // points per second. Two moves with the same timestamp keep the earlier velocity instead of
    // dividing by zero.
    if (dt > 0) velocityWindow_ = {(p.x - lastWindow_.x) / dt, (p.y - lastWindow_.y) / dt};
    lastTime_ = t.timestamp();
    lastWindow_ = p;
    setLocationInWindow(p);
    if (state() == State::possible) {
        // The start point is not moved when the threshold is crossed, so the first translation an
        // action sees already contains those points.
        if (distance(p, startWindow_) >= minimumDistance) {
            // A view that keeps the touch (a slider being dragged) makes the pan fail for this touch.
            if (shouldBegin()) {
                setState(State::began);
            } else {
                // Later moves of this touch are ignored until another touchesBegan().
                tracking_ = false;
                setState(State::failed);
            }
        }
    } else if (active(state())) {
        setState(State::changed);
    }
}

void UIPanGestureRecognizer::touchesEnded(const TouchSet& touches, const UIEvent*) {
    if (!touches.empty()) {
        // The end updates the position but not the velocity, so an action called for ended reads
        // the speed of the last move.
        lastWindow_ = touches.front()->locationInWindow();
        setLocationInWindow(lastWindow_);
    }
    // A touch that never reached began ends without calling any action.
    if (active(state())) setState(State::ended);
    reset();
}

void UIPanGestureRecognizer::touchesCancelled(const TouchSet&, const UIEvent*) {
    if (active(state())) setState(State::cancelled);
    reset();
}

void UIPanGestureRecognizer::drive(int phase, CGPoint location, CGPoint translationInWindow, double timestamp) {
    if (phase == 0) {
        // Must come first, as it clears the touch count and the velocity. It also leaves tracking_
        // false, so touchesMoved() does nothing during a driven pan. shouldBegin() is not asked on
        // this path.
        reset();
        startWindow_ = location;
        lastWindow_ = {location.x + translationInWindow.x, location.y + translationInWindow.y};
        lastTime_ = timestamp;
        setLocationInWindow(location);
        touchCount_ = 2;
        setState(State::began);
        return;
    }
    if (!active(state())) return;
    // The translation is the total since phase 0, not a step. The location argument is read only
    // in phase 0, so location() keeps returning the starting place.
    const CGPoint p{startWindow_.x + translationInWindow.x, startWindow_.y + translationInWindow.y};
    const double dt = timestamp - lastTime_;
    if (dt > 0) velocityWindow_ = {(p.x - lastWindow_.x) / dt, (p.y - lastWindow_.y) / dt};
    lastWindow_ = p;
    lastTime_ = timestamp;
    // Any phase other than 1 or 2 cancels. Phases that arrive without a running gesture were
    // dropped above.
    setState(phase == 1 ? State::changed : phase == 2 ? State::ended : State::cancelled);
    if (phase >= 2) reset();
}

// Pinch.
void UIPinchGestureRecognizer::reset() {
    UIGestureRecognizer::reset();
    scale = 1;
    velocity = 0;
}

void UIPinchGestureRecognizer::drive(int phase, CGPoint location, CGFloat newScale, double timestamp) {
    setLocationInWindow(location);
    if (phase == 0) {
        reset();
        lastTime_ = timestamp;
        touchCount_ = 2;
        // Set after reset(), which puts the scale back to 1.
        scale = newScale;
        setState(State::began);
        return;
    }
    if (!active(state())) return;
    const double dt = timestamp - lastTime_;
    // Change of scale per second: from 1.0 to 1.2 in 0.1 s is 2. The old scale is needed here, so
    // it is replaced only afterwards.
    if (dt > 0) velocity = (newScale - scale) / dt;
    lastTime_ = timestamp;
    scale = newScale;
    setState(phase == 1 ? State::changed : phase == 2 ? State::ended : State::cancelled);
    if (phase >= 2) reset();
}

// Long press.
UILongPressGestureRecognizer::~UILongPressGestureRecognizer() { stopTimer(); }

void UILongPressGestureRecognizer::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void UILongPressGestureRecognizer::reset() {
    // Stops a pending timer, so a press released early never begins.
    stopTimer();
    UIGestureRecognizer::reset();
}

void UILongPressGestureRecognizer::touchesBegan(const TouchSet& touches, const UIEvent*) {
    if (touches.empty()) return;
    // Unconditional, unlike in the tap and the pan: while the state is still possible a timer from
    // an earlier touch may be pending, and it has to be stopped before a new one is made.
    reset();
    start_ = touches.front()->locationInWindow();
    setLocationInWindow(start_);
    setTouchView(touches);
    touchCount_ = touches.size();
    // The timer holds the recognizer weakly through its owner: a raw pointer, invalidated on reset and
    // destruction.
    timer_ = fnd::Timer::scheduledTimer(minimumPressDuration, false, [this](fnd::Timer&) {
        timer_.reset();
        // The views are asked when the time is up, not when the touch begins. A refusal fails the
        // press until the touch ends.
        if (state() == State::possible) setState(shouldBegin() ? State::began : State::failed);
    });
}

void UILongPressGestureRecognizer::touchesMoved(const TouchSet& touches, const UIEvent*) {
    if (touches.empty()) return;
    const CGPoint p = touches.front()->locationInWindow();
    setLocationInWindow(p);
    if (state() == State::possible) {
        // Measured as the straight distance from the start, not the length of the path. Once the
        // press has begun there is no limit, and each move reports changed.
        if (distance(p, start_) > allowableMovement) {
            stopTimer();
            setState(State::failed);
        }
    } else if (active(state())) {
        setState(State::changed);
    }
}

void UILongPressGestureRecognizer::touchesEnded(const TouchSet& touches, const UIEvent*) {
    if (!touches.empty()) setLocationInWindow(touches.front()->locationInWindow());
    if (active(state())) setState(State::ended);
    reset();
}

void UILongPressGestureRecognizer::touchesCancelled(const TouchSet&, const UIEvent*) {
    if (active(state())) setState(State::cancelled);
    reset();
}

}  // namespace ui
