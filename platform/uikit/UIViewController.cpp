#include "platform/uikit/UIViewController.h"

namespace ui {

UIViewController::UIViewController() = default;

UIViewController::~UIViewController() {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
}

const std::shared_ptr<UIView>& UIViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) view_ = std::make_shared<UIView>(CGRect{0, 0, 1024, 768});
        view_->setViewController(this);
        viewDidLoad();
    }
    return view_;
}

void UIViewController::setView(std::shared_ptr<UIView> view) {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    view_ = std::move(view);
    if (view_) view_->setViewController(this);
}

void UIViewController::loadView() { setView(std::make_shared<UIView>(CGRect{0, 0, 1024, 768})); }

void UIViewController::beginAppearance(bool appearing, bool animated) {
    if (appearing) viewWillAppear(animated);
    else viewWillDisappear(animated);
}

void UIViewController::endAppearance(bool appearing, bool animated) {
    visible_ = appearing;
    if (appearing) viewDidAppear(animated);
    else viewDidDisappear(animated);
}

UIResponder* UIViewController::nextResponder() const { return view_ ? view_->superview() : nullptr; }

}  // namespace ui
