/*
 * Stores a touch's position in window coordinates and converts it on request, so one touch can be
 * read from different views.
 */
#include "platform/uikit/UIEvent.h"

namespace ui {

UITouch::UITouch(UIView* view, CGPoint locationInWindow, double timestamp, int tapCount)
    : view_(view), location_(locationInWindow), previous_(locationInWindow), timestamp_(timestamp), tapCount_(tapCount) {}

CGPoint UITouch::windowToView(CGPoint p, const UIView* view) const { return view ? view->convertFrom(p, nullptr) : p; }

CGPoint UITouch::location(const UIView* view) const { return windowToView(location_, view); }
CGPoint UITouch::previousLocation(const UIView* view) const { return windowToView(previous_, view); }

void UITouch::update(CGPoint locationInWindow, Phase phase, double timestamp) {
    // Must come before location_ is overwritten, or the previous position would be lost.
    previous_ = location_;
    location_ = locationInWindow;
    phase_ = phase;
    timestamp_ = timestamp;
}

TouchSet touchAt(UIView& view, CGPoint pointInView, double timestamp) {
    return {std::make_shared<UITouch>(&view, view.convert(pointInView, nullptr), timestamp)};
}

}  // namespace ui
