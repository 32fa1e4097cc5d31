#include "platform/uikit/UIGestureRecognizer.h"

namespace ui {

UIGestureRecognizer::UIGestureRecognizer(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void UIGestureRecognizer::setState(State state) {
    state_ = state;
    if (state == State::began || state == State::changed || state == State::ended || state == State::cancelled) {
        const auto actions = actions_;
        for (const auto& a : actions) a(*this);
    }
}

CGPoint UIGestureRecognizer::location(const UIView* view) const {
    return view ? view->convertFrom(location_, nullptr) : location_;
}

void UIGestureRecognizer::touchesBegan(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::touchesMoved(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::touchesEnded(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::touchesCancelled(const TouchSet&, const UIEvent*) {}
void UIGestureRecognizer::reset() {
    state_ = State::possible;
    touchCount_ = 0;
}

}  // namespace ui
