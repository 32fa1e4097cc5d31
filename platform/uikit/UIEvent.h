#pragma once
// Touches and the events that carry them.

#include <memory>
#include <vector>

#include "platform/uikit/UIView.h"

namespace ui {

class UITouch {
public:
    enum class Phase { began, moved, stationary, ended, cancelled };

    UITouch() = default;
    // A touch at a point of the window (or of the root view when there is no window).
    UITouch(UIView* view, CGPoint locationInWindow, double timestamp = 0, int tapCount = 1);

    // The location in `view`'s bounds coordinates; in window coordinates when `view` is null.
    CGPoint location(const UIView* view) const;
    CGPoint previousLocation(const UIView* view) const;

    // The view the touch started in (it keeps receiving the touch until the end).
    UIView* view() const { return view_; }
    void setView(UIView* view) { view_ = view; }
    Phase phase() const { return phase_; }
    double timestamp() const { return timestamp_; }
    int tapCount() const { return tapCount_; }
    CGPoint locationInWindow() const { return location_; }

    // Moves the touch (what the presenter does as the pointer moves).
    void update(CGPoint locationInWindow, Phase phase, double timestamp);
    void setTapCount(int count) { tapCount_ = count; }

private:
    CGPoint windowToView(CGPoint p, const UIView* view) const;
    UIView* view_ = nullptr;
    CGPoint location_;
    CGPoint previous_;
    double timestamp_ = 0;
    int tapCount_ = 1;
    Phase phase_ = Phase::began;
};

class UIEvent {
public:
    enum class Type { touches, presses, remoteControl };
    UIEvent() = default;
    UIEvent(TouchSet touches, double timestamp) : touches_(std::move(touches)), timestamp_(timestamp) {}
    Type type() const { return Type::touches; }
    const TouchSet& allTouches() const { return touches_; }
    double timestamp() const { return timestamp_; }

private:
    TouchSet touches_;
    double timestamp_ = 0;
};

// A touch set of one touch at a point of `view`'s bounds (tests acting as the presenter).
TouchSet touchAt(UIView& view, CGPoint pointInView, double timestamp = 0);

}  // namespace ui
