#pragma once
// A scroll view: shows part of a larger content through its bounds origin (the content offset),
// scrolled by dragging the content or the indicator, the wheel, or the keys.

#include <functional>
#include <memory>

#include "platform/uikit/UIView.h"

namespace ui {

class UIPanGestureRecognizer;

class UIScrollView : public UIView {
public:
    explicit UIScrollView(const CGRect& frame = {});

    CGSize contentSize() const { return contentSize_; }
    void setContentSize(CGSize size);
    CGPoint contentOffset() const { return bounds().origin; }
    // Moves the visible part (not clamped, as set by code).
    void setContentOffset(CGPoint offset, bool animated = false);
    // The offset range a person can scroll to.
    CGPoint maximumContentOffset() const;
    bool isScrollEnabled = true;
    // Called after every change of the offset.
    std::function<void(UIScrollView&)> onScroll;

    // A wheel or touchpad scroll by this many points (clamped to the content).
    void scrollBy(CGFloat dx, CGFloat dy);
    const std::shared_ptr<UIPanGestureRecognizer>& panGestureRecognizer() const { return pan_; }

    // The vertical scroll indicator's thumb in bounds coordinates (null when the content fits). Dragging
    // it moves through the content the way it moves: down drags go down the content.
    CGRect indicatorRect() const;
    // Arrows scroll a line, Page Up and Page Down a page less a line, Home and End to either end; keys
    // that cannot move anything are passed on.
    bool keyPressed(UIKey key) override;
    UIView* hitTest(CGPoint point, const UIEvent* event) override;
    void touchesBegan(const TouchSet& touches, const UIEvent* event) override;
    void touchesMoved(const TouchSet& touches, const UIEvent* event) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void touchesCancelled(const TouchSet& touches, const UIEvent* event) override;

    void draw(const CGRect& rect) override;
    // Its pan begins only when there is something to scroll to, so that a drag (or the wheel) over a
    // scroll view whose content fits reaches the scroll view around it.
    bool gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) override;

protected:
    virtual void didScroll() {}

private:
    void setupPan();
    bool onIndicatorGrip(CGPoint point) const;
    CGSize contentSize_;
    std::shared_ptr<UIPanGestureRecognizer> pan_;
    CGPoint panStart_;
    // A drag of the indicator: where it started (superview points) and the offset then.
    bool draggingIndicator_ = false;
    CGFloat indicatorStartY_ = 0, indicatorStartOffset_ = 0;
};

}  // namespace ui
