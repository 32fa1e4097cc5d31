#include "platform/uikit/UISlider.h"

#include <algorithm>

namespace ui {

namespace {
constexpr CGFloat kThumb = 22;
}

UISlider::UISlider(const CGRect& frame) : UIControl(frame) {}

void UISlider::setValue(float value, bool /*animated*/) {
    const float v = std::clamp(value, min_, std::max(min_, max_));
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
}

void UISlider::setMinimumValue(float v) {
    min_ = v;
    if (max_ < min_) max_ = min_;
    setValue(value_);
}

void UISlider::setMaximumValue(float v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    setValue(value_);
}

CGRect UISlider::trackRect() const {
    const CGRect b = bounds();
    return {b.minX() + kThumb / 2, b.midY() - 2, std::max(0.0, b.width() - kThumb), 4};
}

CGRect UISlider::thumbRect() const {
    const CGRect t = trackRect();
    const float span = max_ - min_;
    const CGFloat f = span > 0 ? (value_ - min_) / span : 0;
    return {t.minX() + f * t.width() - kThumb / 2, bounds().midY() - kThumb / 2, kThumb, kThumb};
}

float UISlider::valueAt(CGPoint point) const {
    const CGRect t = trackRect();
    const CGFloat f = t.width() > 0 ? std::clamp((point.x - t.minX()) / t.width(), 0.0, 1.0) : 0;
    return static_cast<float>(min_ + f * (max_ - min_));
}

void UISlider::drag(CGPoint point, const UIEvent* event) {
    const float before = value_;
    setValue(valueAt(point));
    if (value_ != before) {
        changedWhileTracking_ = true;
        if (isContinuous) sendActions(valueChanged, event);
    }
}

bool UISlider::beginTracking(const UITouch& touch, const UIEvent* event) {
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

bool UISlider::keyPressed(UIKey key) {
    const float step = (max_ - min_) / 20;
    if (key == UIKey::left || key == UIKey::right) {
        const float before = value_;
        setValue(value_ + (key == UIKey::right ? step : -step));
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
    ctx->fillPath(UIBezierPath::roundedRect({t.minX(), t.minY(), th.midX() - t.minX(), t.height()}, 2));
    ctx->setFillColor(isHighlighted() ? Theme::secondaryText() : (on ? Theme::text() : Theme::disabledText()));
    ctx->fillPath(UIBezierPath::oval(th));
}

}  // namespace ui
