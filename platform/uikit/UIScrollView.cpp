/*
 * Scrolls by moving the bounds origin, which is the content offset. Content drags, indicator
 * drags, scrollBy() and keys each work out a target, clamp it between 0 and
 * maximumContentOffset(), and pass it to setContentOffset(), which asks for layout and then
 * notifies didScroll() and onScroll. The indicator's place is derived from the same offset
 * whenever it is needed.
 */
#include "platform/uikit/UIScrollView.h"

#include <algorithm>

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIEvent.h"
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
        // Each later offset is computed from this one and the whole translation, so clamping at an
        // edge does not build up an error.
        if (pan.state() == UIGestureRecognizer::State::began) panStart_ = contentOffset();
        if (pan.state() == UIGestureRecognizer::State::began || pan.state() == UIGestureRecognizer::State::changed) {
            // Translation in window points: the content follows the finger.
            const CGPoint t = pan.translation(nullptr);
            const CGPoint max = maximumContentOffset();
            // Subtracted because the content moves with the finger: dragging up by 30 from offset
            // 100 gives 100 - (-30) = 130.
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
    // An unchanged offset notifies nobody, which also ends the loop when two views copy their
    // offsets to each other in onScroll.
    if (offset == bounds().origin) return;
    // The bounds change before the notifications, so handlers read the new offset.
    setBounds({offset, bounds().size});
    setNeedsLayout();
    didScroll();
    if (onScroll) onScroll(*this);
}

CGPoint UIScrollView::maximumContentOffset() const {
    // Never below 0, which std::clamp needs for a valid range. Content of 1000 in a view of 300
    // gives 700; content of 200 gives 0.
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
    // While the indicator is dragged the pan must stay out, or both would move the content, in
    // opposite directions.
    return isScrollEnabled && !draggingIndicator_ && (max.x > 0 || max.y > 0);
}

namespace {
constexpr CGFloat kLine = 40;           // points an arrow key scrolls
constexpr CGFloat kIndicatorGrip = 16;  // width of the indicator's grip, from the right edge
}  // namespace

CGRect UIScrollView::indicatorRect() const {
    const CGRect b = bounds();
    // Content up to half a point taller counts as fitting. Past this check maxY is above zero, so
    // the division below is defined.
    if (contentSize_.height <= b.height() + 0.5 || contentSize_.height <= 0) return CGRect::null();
    const CGFloat h = std::max(20.0, b.height() * b.height() / contentSize_.height);
    const CGFloat maxY = contentSize_.height - b.height();
    // The bounds' top is also the offset. For a view of 300 and content of 1200, the thumb is 75
    // high; at offset 450 of 900 it lies 225 * 0.5 = 112.5 below the visible top.
    const CGFloat y = b.minY() + (b.height() - h) * std::clamp(b.minY() / maxY, 0.0, 1.0);
    return {b.maxX() - 5, y, 3, h};
}

bool UIScrollView::onIndicatorGrip(CGPoint point) const {
    const CGRect thumb = indicatorRect();
    // The area that takes the drag is wider than the 3 point thumb and reaches 4 points past both
    // its ends, to make it easier to hit.
    return isScrollEnabled && !thumb.isNull() && point.x >= bounds().maxX() - kIndicatorGrip &&
           point.x <= bounds().maxX() && point.y >= thumb.minY() - 4 && point.y <= thumb.maxY() + 4;
}

UIView* UIScrollView::hitTest(CGPoint point, const UIEvent* event) {
    // The indicator's grip belongs to the scroll view itself, over its content.
    if (!isHidden() && isUserInteractionEnabled && alpha() > 0.01 && pointInside(point, event) && onIndicatorGrip(point))
        return this;
    return UIView::hitTest(point, event);
}

void UIScrollView::touchesBegan(const TouchSet& touches, const UIEvent* event) {
    if (touches.empty() || !onIndicatorGrip(touches.front()->location(this))) return UIView::touchesBegan(touches, event);
    draggingIndicator_ = true;
    // Taken in the superview's coordinates, because the view's own shift with every scroll and
    // would feed the movement back into itself.
    indicatorStartY_ = touches.front()->location(superview()).y;
    indicatorStartOffset_ = contentOffset().y;
}

void UIScrollView::touchesMoved(const TouchSet& touches, const UIEvent* event) {
    if (!draggingIndicator_ || touches.empty()) return UIView::touchesMoved(touches, event);
    // The thumb follows the pointer: its track (the view's height less the thumb's) spans the content.
    const CGRect thumb = indicatorRect();
    const CGFloat track = bounds().height() - (thumb.isNull() ? 0 : thumb.height());
    const CGFloat maxY = maximumContentOffset().y;
    if (track <= 0 || maxY <= 0) return;
    const CGFloat moved = touches.front()->location(superview()).y - indicatorStartY_;
    // Scales pointer movement to content: with a track of 225 and a range of 900, 10 points move
    // the offset by 40.
    setContentOffset({contentOffset().x, std::clamp(indicatorStartOffset_ + moved * maxY / track, 0.0, maxY)});
}

void UIScrollView::touchesEnded(const TouchSet& touches, const UIEvent* event) {
    if (!draggingIndicator_) return UIView::touchesEnded(touches, event);
    // Applies the final position while the drag flag is still set; once cleared, touchesMoved()
    // would pass the touch to UIView.
    touchesMoved(touches, event);
    draggingIndicator_ = false;
}

void UIScrollView::touchesCancelled(const TouchSet& touches, const UIEvent* event) {
    if (!draggingIndicator_) return UIView::touchesCancelled(touches, event);
    draggingIndicator_ = false;
}

bool UIScrollView::keyPressed(UIKey key) {
    const CGPoint max = maximumContentOffset();
    const CGPoint o = contentOffset();
    // One line of overlap stays visible: 300 points scroll by 260. Very low views still move a
    // full line, 40.
    const CGFloat page = std::max(kLine, bounds().height() - kLine);
    CGPoint to = o;
    switch (key) {
        case UIKey::up: to.y -= kLine; break;
        case UIKey::down: to.y += kLine; break;
        case UIKey::left: to.x -= kLine; break;
        case UIKey::right: to.x += kLine; break;
        case UIKey::pageUp: to.y -= page; break;
        case UIKey::pageDown: to.y += page; break;
        case UIKey::home: to.y = 0; break;
        case UIKey::end: to.y = max.y; break;
        default: return UIView::keyPressed(key);
    }
    const bool vertical = to.x == o.x;
    // What counts is whether the axis has any range, not whether the offset changes: Down at the
    // very bottom is still consumed, while in content that fits it goes on to UIView.
    if (!isScrollEnabled || (vertical ? max.y <= 0 : max.x <= 0)) return UIView::keyPressed(key);
    setContentOffset({std::clamp(to.x, 0.0, max.x), std::clamp(to.y, 0.0, max.y)});
    return true;
}

void UIScrollView::draw(const CGRect& /*rect*/) {
    // A thin indicator when the content is taller than the view.
    const CGRect thumb = indicatorRect();
    if (thumb.isNull()) return;
    auto* ctx = UIGraphicsGetCurrentContext();
    ctx->setFillColor(Theme::secondaryText().withAlphaComponent(draggingIndicator_ ? 0.9 : 0.5));
    // A radius of half the thumb's 3 point width rounds its ends fully.
    ctx->fillPath(UIBezierPath::roundedRect(thumb, 1.5));
}

}  // namespace ui
