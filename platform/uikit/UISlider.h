#pragma once
// A slider: a value between a minimum and a maximum, set by dragging along its track. A slider wider
// than tall runs from left (minimum) to right; one taller than wide from bottom (minimum) to top.
// A drag that starts on the slider is the slider's until the touch ends: the gesture recognisers of
// the views around it (a scroll view's pan, a long press) do not take it away.

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIControl.h"

namespace ui {

class UISlider : public UIControl {
public:
    explicit UISlider(const CGRect& frame = {0, 0, 200, 31});

    float value() const { return value_; }
    // Clamped to the range; sends no action (a person's drag does). While a person drags the thumb,
    // the drag decides the value: values set by code meanwhile are dropped.
    void setValue(float value, bool animated = false);
    float minimumValue() const { return min_; }
    float maximumValue() const { return max_; }
    void setMinimumValue(float v);
    void setMaximumValue(float v);
    // Continuous sliders send valueChanged while dragged; others once at the end.
    bool isContinuous = true;

    bool isVertical() const;
    // Where the value lies along the track, and the value for a point.
    CGRect trackRect() const;
    CGRect thumbRect() const;
    float valueAt(CGPoint point) const;

    bool beginTracking(const UITouch& touch, const UIEvent* event) override;
    bool continueTracking(const UITouch& touch, const UIEvent* event) override;
    void endTracking(const UITouch* touch, const UIEvent* event) override;
    void draw(const CGRect& rect) override;
    bool keyPressed(UIKey key) override;
    bool gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) override;

private:
    void assign(float value);
    void drag(CGPoint point, const UIEvent* event);
    float value_ = 0, min_ = 0, max_ = 1;
    bool changedWhileTracking_ = false;
};

}  // namespace ui
