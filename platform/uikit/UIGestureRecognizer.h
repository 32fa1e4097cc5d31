#pragma once
// Gesture recognisers: attached to a view, they watch its touches (or the presenter's pinch and pan
// input), move through their states and call their actions.

#include <cstdint>
#include <functional>
#include <vector>

#include <memory>

#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIView.h"

namespace ui {

class UIGestureRecognizer {
public:
    enum class State { possible, began, changed, ended, cancelled, failed };
    static constexpr State recognized = State::ended;
    using Action = std::function<void(UIGestureRecognizer&)>;

    explicit UIGestureRecognizer(Action action = {});
    virtual ~UIGestureRecognizer() = default;

    void addTarget(Action action) { actions_.push_back(std::move(action)); }
    State state() const { return state_; }
    // Moves to a state and calls the actions for began, changed, ended (recognized) and cancelled.
    void setState(State state);
    bool isEnabled = true;
    bool cancelsTouchesInView = true;

    UIView* view() const { return view_; }
    void setView(UIView* view) { view_ = view; }
    // Where the gesture is, in `view`'s coordinates (window coordinates when null).
    CGPoint location(const UIView* view) const;
    std::size_t numberOfTouches() const { return touchCount_; }

    // Touch input, called by the window before the touches reach the view.
    virtual void touchesBegan(const TouchSet& touches, const UIEvent* event);
    virtual void touchesMoved(const TouchSet& touches, const UIEvent* event);
    virtual void touchesEnded(const TouchSet& touches, const UIEvent* event);
    virtual void touchesCancelled(const TouchSet& touches, const UIEvent* event);
    // Back to `possible` after a gesture ended, failed or was cancelled.
    virtual void reset();

protected:
    void setLocationInWindow(CGPoint p) { location_ = p; }
    // Remembers the view the gesture's touch started in, which may keep the touch for itself.
    void setTouchView(const TouchSet& touches);
    // Whether the recogniser's view and the touch's view let the gesture be recognised.
    bool shouldBegin();
    std::size_t touchCount_ = 0;

private:
    std::vector<Action> actions_;
    UIView* view_ = nullptr;
    std::weak_ptr<UIView> touchView_;
    State state_ = State::possible;
    CGPoint location_;
};

// Recognises taps: a touch that ends within 10 points of where it began and within half a second,
// with at least the required tap count (a double click arrives as a touch with tap count 2).
class UITapGestureRecognizer : public UIGestureRecognizer {
public:
    using UIGestureRecognizer::UIGestureRecognizer;
    int numberOfTapsRequired = 1;
    void touchesBegan(const TouchSet& touches, const UIEvent* event) override;
    void touchesMoved(const TouchSet& touches, const UIEvent* event) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void touchesCancelled(const TouchSet& touches, const UIEvent* event) override;

private:
    CGPoint start_;
    double startTime_ = 0;
};

// Recognises a drag: began once the touch moved 10 points, then changed, ended at the end. The
// presenter's two-finger or right-button drags drive it directly with `sendPan`.
class UIPanGestureRecognizer : public UIGestureRecognizer {
public:
    using UIGestureRecognizer::UIGestureRecognizer;
    // Translation since the start, in `view`'s coordinates (the attached view's when null).
    CGPoint translation(const UIView* view = nullptr) const;
    void setTranslation(CGPoint translation, const UIView* view = nullptr);
    // Points per second, from the last two movements.
    CGPoint velocity(const UIView* view = nullptr) const;
    CGFloat minimumDistance = 10;

    void touchesBegan(const TouchSet& touches, const UIEvent* event) override;
    void touchesMoved(const TouchSet& touches, const UIEvent* event) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void touchesCancelled(const TouchSet& touches, const UIEvent* event) override;
    void reset() override;
    // Direct input in window coordinates (phase 0 began, 1 changed, 2 ended, 3 cancelled).
    void drive(int phase, CGPoint location, CGPoint translationInWindow, double timestamp);

private:
    CGPoint startWindow_, offsetWindow_, lastWindow_;
    CGPoint velocityWindow_;
    double lastTime_ = 0;
    bool tracking_ = false;
};

// Recognises a pinch: scale 1 at the start; the presenter drives it with `sendPinch` (Ctrl + wheel,
// touchpad pinch).
class UIPinchGestureRecognizer : public UIGestureRecognizer {
public:
    using UIGestureRecognizer::UIGestureRecognizer;
    CGFloat scale = 1;
    CGFloat velocity = 0;
    void reset() override;
    void drive(int phase, CGPoint location, CGFloat scale, double timestamp);

private:
    double lastTime_ = 0;
};

// Recognises press and hold: began after `minimumPressDuration` seconds (a timer on the main run
// loop) without moving more than `allowableMovement`, changed while moving, ended on release.
class UILongPressGestureRecognizer : public UIGestureRecognizer {
public:
    using UIGestureRecognizer::UIGestureRecognizer;
    ~UILongPressGestureRecognizer() override;
    double minimumPressDuration = 0.5;
    CGFloat allowableMovement = 10;
    void touchesBegan(const TouchSet& touches, const UIEvent* event) override;
    void touchesMoved(const TouchSet& touches, const UIEvent* event) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void touchesCancelled(const TouchSet& touches, const UIEvent* event) override;
    void reset() override;

private:
    void stopTimer();
    std::shared_ptr<fnd::Timer> timer_;
    CGPoint start_;
};

}  // namespace ui
