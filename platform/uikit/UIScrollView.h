#pragma once
// A scroll view: shows part of a larger content through its bounds origin (the content offset),
// scrolled by dragging or the wheel.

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

    void draw(const CGRect& rect) override;
    // Its pan begins only when there is something to scroll to, so that a drag (or the wheel) over a
    // scroll view whose content fits reaches the scroll view around it.
    bool gestureRecognizerShouldBegin(const UIGestureRecognizer& recognizer) override;

protected:
    virtual void didScroll() {}

private:
    void setupPan();
    CGSize contentSize_;
    std::shared_ptr<UIPanGestureRecognizer> pan_;
    CGPoint panStart_;
};

}  // namespace ui
