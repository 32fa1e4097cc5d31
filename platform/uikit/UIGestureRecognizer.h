#pragma once
// Gesture recognisers: attached to a view, they watch its touches (or the presenter's pinch and pan
// input), move through their states and call their actions.

#include <cstdint>
#include <functional>
#include <vector>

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
    std::size_t touchCount_ = 0;

private:
    std::vector<Action> actions_;
    UIView* view_ = nullptr;
    State state_ = State::possible;
    CGPoint location_;
};

}  // namespace ui
