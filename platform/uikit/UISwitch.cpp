/*
 * Keeps one on/off state and draws it as a rounded track with a knob. A released touch and the
 * return key both flip the state first and then send valueChanged, so a handler reads the new
 * state.
 */
#include "platform/uikit/UISwitch.h"

namespace ui {

UISwitch::UISwitch(const CGRect& frame) : UIControl(frame) {}

void UISwitch::setOn(bool on, bool /*animated*/) {
    if (on_ == on) return;
    on_ = on;
    setNeedsDisplay();
}

void UISwitch::toggle() {
    if (!isEnabled()) return;
    setOn(!on_);
    sendActions(valueChanged);
}

void UISwitch::touchesEnded(const TouchSet& touches, const UIEvent* event) {
    // Worked out before the base class handles the end of the touch, so it sees the tracking state
    // of the touch itself. The release may lie up to 70 outside each edge.
    const bool inside = isTracking() && !touches.empty() && bounds().insetBy(-70, -70).contains(touches.front()->location(this));
    UIControl::touchesEnded(touches, event);
    if (inside && isEnabled()) {
        setOn(!on_);
        sendActions(valueChanged, event);
    }
}

bool UISwitch::keyPressed(UIKey key) {
    if (key == UIKey::returnKey) {
        toggle();
        return true;
    }
    return UIControl::keyPressed(key);
}

void UISwitch::draw(const CGRect& /*rect*/) {
    auto* ctx = UIGraphicsGetCurrentContext();
    const CGRect b = bounds();
    const CGFloat h = std::min(b.height(), 31.0), w = std::min(b.width(), 51.0);
    const CGRect track{b.minX() + (b.width() - w) / 2, b.minY() + (b.height() - h) / 2, w, h};
    UIColor fill = on_ ? Theme::accent() : Theme::raised();
    if (!isEnabled()) fill = fill.withAlphaComponent(0.5);
    ctx->setFillColor(fill);
    ctx->fillPath(UIBezierPath::roundedRect(track, h / 2));
    // The knob keeps 2 clear of the track: at 51 by 31 it is 27 across and starts at 2 when off,
    // at 22 when on.
    const CGFloat d = h - 4;
    const CGRect knob{on_ ? track.maxX() - 2 - d : track.minX() + 2, track.minY() + 2, d, d};
    ctx->setFillColor(isHighlighted() ? Theme::secondaryText() : Theme::text());
    ctx->fillPath(UIBezierPath::oval(knob));
}

}  // namespace ui
