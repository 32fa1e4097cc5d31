/*
 * Turns touches and arrow keys into a value kept between two limits, and draws the track and thumb
 * for it. A touch runs through drag, which maps the point with valueAt; changes to the value go
 * through assign, which clamps and asks for a redraw. Drags and key presses send valueChanged,
 * while code that sets the value or the limits sends nothing. Placing the thumb, reading a point
 * and drawing all start from trackRect, so they agree.
 */
#include "platform/uikit/UISlider.h"

#include <algorithm>

#include "platform/uikit/UIGestureRecognizer.h"

namespace ui {

namespace {
constexpr CGFloat kThumb = 22;
}

UISlider::UISlider(const CGRect& frame) : UIControl(frame) {}

void UISlider::setValue(float value, bool /*animated*/) {
    if (isTracking()) return;
    assign(value);
}

void UISlider::assign(float value) {
    // std::clamp needs a low bound that is not above the high one, so the inner max lifts the
    // upper bound to min_ should the two cross.
    const float v = std::clamp(value, min_, std::max(min_, max_));
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
}

void UISlider::setMinimumValue(float v) {
    min_ = v;
    // The limit set last wins: with a range of 0 to 1, a new minimum of 5 moves the maximum to 5,
    // and assign then pulls the value to 5.
    if (max_ < min_) max_ = min_;
    assign(value_);
}

void UISlider::setMaximumValue(float v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    assign(value_);
}

bool UISlider::isVertical() const { return bounds().height() > bounds().width(); }

CGRect UISlider::trackRect() const {
    // The track stops half a thumb short of each end, so the thumb stays inside the bounds at both
    // limits. A slider 200 wide has a track 178 long, starting 11 in.
    const CGRect b = bounds();
    if (isVertical()) return {b.midX() - 2, b.minY() + kThumb / 2, 4, std::max(0.0, b.height() - kThumb)};
    return {b.minX() + kThumb / 2, b.midY() - 2, std::max(0.0, b.width() - kThumb), 4};
}

CGRect UISlider::thumbRect() const {
    const CGRect t = trackRect();
    const float span = max_ - min_;
    const CGFloat f = span > 0 ? (value_ - min_) / span : 0;
    if (isVertical()) return {bounds().midX() - kThumb / 2, t.maxY() - f * t.height() - kThumb / 2, kThumb, kThumb};
    return {t.minX() + f * t.width() - kThumb / 2, bounds().midY() - kThumb / 2, kThumb, kThumb};
}

float UISlider::valueAt(CGPoint point) const {
    // Inverse of thumbRect: on a track 178 long, a point 89 past its start gives half the range.
    // Points beyond an end give that limit.
    const CGRect t = trackRect();
    const CGFloat along = isVertical() ? t.maxY() - point.y : point.x - t.minX();
    const CGFloat length = isVertical() ? t.height() : t.width();
    const CGFloat f = length > 0 ? std::clamp(along / length, 0.0, 1.0) : 0;
    return static_cast<float>(min_ + f * (max_ - min_));
}

void UISlider::drag(CGPoint point, const UIEvent* event) {
    // Compared after clamping, so dragging on past an end sends nothing more.
    const float before = value_;
    assign(valueAt(point));
    if (value_ != before) {
        changedWhileTracking_ = true;
        if (isContinuous) sendActions(valueChanged, event);
    }
}

bool UISlider::beginTracking(const UITouch& touch, const UIEvent* event) {
    // Cleared before the first drag, because the touch down can itself move the value and must
    // count as a change.
    changedWhileTracking_ = false;
    drag(touch.location(this), event);
    return true;
}

bool UISlider::continueTracking(const UITouch& touch, const UIEvent* event) {
    drag(touch.location(this), event);
    return true;
}

void UISlider::endTracking(const UITouch* touch, const UIEvent* event) {
    if (touch) drag(touch->location(this), event);
    if (!isContinuous && changedWhileTracking_) sendActions(valueChanged, event);
}

bool UISlider::gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) {
    // The slider's own recognisers may act; those of the views around it wait for the drag's end.
    return recognizer.view() == this || !isTracking();
}

bool UISlider::keyPressed(UIKey key) {
    const float step = (max_ - min_) / 20;
    const bool up = key == UIKey::right || (isVertical() && key == UIKey::up);
    const bool down = key == UIKey::left || (isVertical() && key == UIKey::down);
    if (up || down) {
        const float before = value_;
        assign(value_ + (up ? step : -step));
        if (value_ != before) sendActions(valueChanged);
        return true;
    }
    return UIControl::keyPressed(key);
}

void UISlider::draw(const CGRect& /*rect*/) {
    auto* ctx = UIGraphicsGetCurrentContext();
    const CGRect t = trackRect();
    const CGRect th = thumbRect();
    const bool on = isEnabled();
    ctx->setFillColor(Theme::raised());
    ctx->fillPath(UIBezierPath::roundedRect(t, 2));
    ctx->setFillColor(on ? Theme::accent() : Theme::disabledText());
    // The part of the track from the minimum to the thumb.
    const CGRect filled = isVertical() ? CGRect{t.minX(), th.midY(), t.width(), t.maxY() - th.midY()}
                                       : CGRect{t.minX(), t.minY(), th.midX() - t.minX(), t.height()};
    ctx->fillPath(UIBezierPath::roundedRect(filled, 2));
    ctx->setFillColor(isHighlighted() ? Theme::secondaryText() : (on ? Theme::text() : Theme::disabledText()));
    ctx->fillPath(UIBezierPath::oval(th));
}

}  // namespace ui
