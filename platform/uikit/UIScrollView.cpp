#include "platform/uikit/UIScrollView.h"

#include <algorithm>

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIGestureRecognizer.h"

namespace ui {

UIScrollView::UIScrollView(const CGRect& frame) : UIView(frame) {
    clipsToBounds = true;
    setupPan();
}

void UIScrollView::setupPan() {
    pan_ = std::make_shared<UIPanGestureRecognizer>();
    pan_->addTarget([this](UIGestureRecognizer& g) {
        auto& pan = static_cast<UIPanGestureRecognizer&>(g);
        if (!isScrollEnabled) return;
        if (pan.state() == UIGestureRecognizer::State::began) panStart_ = contentOffset();
        if (pan.state() == UIGestureRecognizer::State::began || pan.state() == UIGestureRecognizer::State::changed) {
            // Translation in window points: the content follows the finger.
            const CGPoint t = pan.translation(nullptr);
            const CGPoint max = maximumContentOffset();
            setContentOffset({std::clamp(panStart_.x - t.x, 0.0, max.x), std::clamp(panStart_.y - t.y, 0.0, max.y)});
        }
    });
    // The recognizer is attached when the view is made; `addGestureRecognizer` needs no shared self.
    addGestureRecognizer(pan_);
}

void UIScrollView::setContentSize(CGSize size) {
    contentSize_ = size;
    setNeedsLayout();
}

void UIScrollView::setContentOffset(CGPoint offset, bool /*animated*/) {
    if (offset == bounds().origin) return;
    setBounds({offset, bounds().size});
    setNeedsLayout();
    didScroll();
    if (onScroll) onScroll(*this);
}

CGPoint UIScrollView::maximumContentOffset() const {
    return {std::max(0.0, contentSize_.width - bounds().width()), std::max(0.0, contentSize_.height - bounds().height())};
}

void UIScrollView::scrollBy(CGFloat dx, CGFloat dy) {
    if (!isScrollEnabled) return;
    const CGPoint max = maximumContentOffset();
    const CGPoint o = contentOffset();
    setContentOffset({std::clamp(o.x + dx, 0.0, max.x), std::clamp(o.y + dy, 0.0, max.y)});
}

bool UIScrollView::gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) {
    if (&recognizer != pan_.get()) return true;
    const CGPoint max = maximumContentOffset();
    return isScrollEnabled && (max.x > 0 || max.y > 0);
}

void UIScrollView::draw(const CGRect& /*rect*/) {
    // A thin indicator when the content is taller than the view.
    const CGRect b = bounds();
    if (contentSize_.height <= b.height() + 0.5 || contentSize_.height <= 0) return;
    const CGFloat h = std::max(20.0, b.height() * b.height() / contentSize_.height);
    const CGFloat maxY = contentSize_.height - b.height();
    const CGFloat y = b.minY() + (b.height() - h) * std::clamp(b.minY() / maxY, 0.0, 1.0);
    auto* ctx = UIGraphicsGetCurrentContext();
    ctx->setFillColor(Theme::secondaryText().withAlphaComponent(0.5));
    ctx->fillPath(UIBezierPath::roundedRect({b.maxX() - 5, y, 3, h}, 1.5));
}

}  // namespace ui
