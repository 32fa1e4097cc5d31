/*
 * Turns touches into control events and runs the actions registered for them. Each touch handler
 * updates the tracking flags and the highlight, calls the overridable tracking hooks, and only
 * then hands a bit set of events to sendActions, which picks the registrations sharing a bit with
 * it. A hook that returns false stops further hook calls, not the events or the highlight.
 */
#include "platform/uikit/UIControl.h"

#include <algorithm>

namespace ui {

namespace {
// How far outside its bounds a touch still counts as inside a control it started in.
constexpr CGFloat kTrackingSlop = 70;
}  // namespace

UIControl::UIControl(const CGRect& frame) : UIView(frame) {}

void UIControl::addTarget(const void* target, Action action, std::uint32_t events) {
    // Calling an empty std::function throws, so none is stored; a registration without events
    // could never fire.
    if (!action || events == 0) return;
    actions_.push_back({target, std::move(action), events, nextId_++});
}

// Clears bits first and erases only registrations with none left: an action for touchUpInside and
// valueChanged stays for valueChanged when touchUpInside is removed. A registration made with a
// null target goes only through a null-target call, which covers the others too.
void UIControl::removeTarget(const void* target, std::uint32_t events) {
    for (auto& r : actions_)
        if (!target || r.target == target) r.events &= ~events;
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [](const Registration& r) { return r.events == 0; }),
                   actions_.end());
}

std::size_t UIControl::actionCount(std::uint32_t events) const {
    return static_cast<std::size_t>(
        std::count_if(actions_.begin(), actions_.end(), [events](const Registration& r) { return r.events & events; }));
}

void UIControl::sendActions(std::uint32_t events, const UIEvent* event) {
    // A copy: an action may add or remove actions, or release the control's owner.
    const auto registrations = actions_;
    // Keeps the control alive while its actions run. The lock is null when no shared_ptr owns the
    // control, and the actions still run.
    const auto keep = weak_from_this().lock();
    for (const auto& r : registrations)
        if (r.events & events) r.action(*this, event);
}

void UIControl::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled && tracking_) cancelTracking(nullptr);
    setNeedsDisplay();
}

void UIControl::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    setNeedsDisplay();
}

void UIControl::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    setNeedsDisplay();
}

std::uint32_t UIControl::state() const {
    std::uint32_t s = normal;
    if (highlighted_) s |= highlighted;
    if (!enabled_) s |= disabled;
    if (selected_) s |= selected;
    return s;
}

bool UIControl::beginTracking(const UITouch&, const UIEvent*) { return true; }
bool UIControl::continueTracking(const UITouch&, const UIEvent*) { return true; }
void UIControl::endTracking(const UITouch*, const UIEvent*) {}
void UIControl::cancelTracking(const UIEvent*) {}

void UIControl::touchesBegan(const TouchSet& touches, const UIEvent* event) {
    if (touches.empty() || !enabled_) return;
    const UITouch& touch = *touches.front();
    touchInside_ = true;
    tracking_ = beginTracking(touch, event);
    setHighlighted(true);
    sendActions(std::uint32_t(touchDown) | (touch.tapCount() > 1 ? std::uint32_t(touchDownRepeat) : 0u), event);
}

void UIControl::touchesMoved(const TouchSet& touches, const UIEvent* event) {
    if (touches.empty() || !enabled_) return;
    const UITouch& touch = *touches.front();
    // The negative inset grows the bounds: a control 100 wide counts x from -70 to 170 as inside.
    // A drag from 150 to 180 sends touchDragOutside with touchDragExit.
    const bool inside = bounds().insetBy(-kTrackingSlop, -kTrackingSlop).contains(touch.location(this));
    std::uint32_t events = inside ? touchDragInside : touchDragOutside;
    if (inside && !touchInside_) events |= touchDragEnter;
    if (!inside && touchInside_) events |= touchDragExit;
    touchInside_ = inside;
    setHighlighted(inside);
    if (tracking_) tracking_ = continueTracking(touch, event);
    sendActions(events, event);
}

void UIControl::touchesEnded(const TouchSet& touches, const UIEvent* event) {
    if (touches.empty() || !enabled_) return;
    const UITouch& touch = *touches.front();
    const bool inside = bounds().insetBy(-kTrackingSlop, -kTrackingSlop).contains(touch.location(this));
    // The hook runs while isTracking() still holds; the actions come last and find the flags
    // cleared.
    if (tracking_) endTracking(&touch, event);
    tracking_ = false;
    touchInside_ = false;
    setHighlighted(false);
    sendActions(inside ? touchUpInside : touchUpOutside, event);
}

// Checks neither the enabled flag nor the touches, so a control disabled during the touch still
// has its flags cleared.
void UIControl::touchesCancelled(const TouchSet& /*touches*/, const UIEvent* event) {
    if (tracking_) cancelTracking(event);
    tracking_ = false;
    touchInside_ = false;
    setHighlighted(false);
    sendActions(touchCancel, event);
}

}  // namespace ui
