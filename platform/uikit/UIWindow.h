#pragma once
// The root of a view tree and the seam to whatever shows it. A presenter (the SDL window, or none
// when headless) shows the window, is told when a frame is wanted, and feeds input back through the
// delivery entry points below: touches go to the view hit at their start, keys and text to the
// first responder.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIView.h"

namespace ui {

class UIWindow;

// What shows a window. The headless build has none; the SDL presenter is another implementation.
class WindowPresenter {
public:
    virtual ~WindowPresenter() = default;
    virtual void show(UIWindow& window) = 0;
    // A view asked for display or layout: draw a frame soon (at most once per refresh).
    virtual void setNeedsFrame(UIWindow& window) = 0;
};

class UIWindow : public UIView {
public:
    explicit UIWindow(const CGRect& frame = {0, 0, 1024, 768});
    ~UIWindow() override;

    // The smallest size (points) at which the content shows whole; zero when it has none. A
    // presenter opens the window at least this large and tells the window manager so.
    CGSize minimumSize;

    // Pixel density of the screen the window is on (2 on a high-density screen).
    CGFloat screenScale() const { return scale_; }
    void setScreenScale(CGFloat scale);

    std::shared_ptr<UIViewController> rootViewController() const { return rootViewController_; }
    void setRootViewController(std::shared_ptr<UIViewController> controller);

    void setPresenter(std::shared_ptr<WindowPresenter> presenter) { presenter_ = std::move(presenter); }
    WindowPresenter* presenter() const { return presenter_.get(); }
    void makeKeyAndVisible();
    bool isKeyWindow() const { return key_; }

    // Frame requests: set by any display or layout request in the tree, cleared by `displayIfNeeded`.
    bool needsFrame() const { return needsFrame_; }
    // Asks for a frame that redraws the whole window (layout, geometry, visibility changes).
    void requestFrame();
    // Asks for a frame that redraws this part of the window (window points).
    void invalidate(const CGRect& rect);
    // Asks for a frame that redraws an overlay (a view marked `isOverlay`, or one inside it); `rect`
    // is its frame in window points.
    void invalidateOverlay(const CGRect& rect);
    // What the next frame redraws, in window points: the union of the frames of views that asked for
    // display since the last frame, or the whole window after a full request; zero when nothing.
    CGRect dirtyRect() const;
    // The same without the overlays' requests: what changed beneath and beside them.
    CGRect dirtyRectBeneathOverlays() const;
    bool needsFullFrame() const { return fullDirty_; }
    bool overlayNeedsDisplay() const { return overlayDirty_; }
    // A presenter drew the frame its own way (layout done): clears the requests.
    void frameDrawn();
    // Lays out and draws the dirty part of the tree into `context` (one frame): clears and clips to
    // the dirty rectangle and draws only the views that intersect it. Clears the requests.
    void displayIfNeeded(CGContext& context);

    // The view that receives typed text and keys.
    UIResponder* firstResponder() const { return firstResponder_; }
    void setFirstResponder(UIResponder* responder);

    // Input entry points, in window coordinates. `id` tells touches apart (a pointer is one touch).
    void sendTouchBegan(int id, CGPoint location, double timestamp, int tapCount = 1);
    void sendTouchMoved(int id, CGPoint location, double timestamp);
    void sendTouchEnded(int id, CGPoint location, double timestamp);
    // A lost grab or focus: every active touch is cancelled.
    void cancelAllTouches(double timestamp);
    // Typed text and keys go to the first responder, then up its responder chain (without one, the
    // frontmost view's chain). Scrolling keys that none took scroll the frontmost screen's largest scroll
    // view; an Escape that none took leaves the frontmost presented controller (`performEscape`).
    bool sendText(const std::string& text);
    bool sendKey(UIKey key);
    // A key pressed with Ctrl: the first shortcut for it along the responder chain (from the first
    // responder, else the frontmost view) runs on the first responder of that chain that can
    // perform its action. False when no shortcut matches or nothing can perform it.
    bool sendKeyCommand(const std::string& input);
    // Gesture input the presenter derives (pinch, two-finger pan) at a window point.
    void sendPinch(CGPoint location, CGFloat scale, int phase /*0 began, 1 changed, 2 ended*/, double timestamp);
    void sendPan(CGPoint location, CGPoint translation, int phase, double timestamp);
    // A wheel or touchpad scroll: the nearest scroll view under the point that can move that way scrolls
    // by (dx, dy) points; false (nothing moves) when there is none.
    bool sendScroll(CGPoint location, CGFloat dx, CGFloat dy);

    // The window's size changed (or moved to another density): new bounds, layout, redraw.
    void resize(CGSize size);

    // A view that is removed or destroyed lets go of touches and focus.
    void forgetView(UIView* view);

    UIResponder* nextResponder() const override { return nullptr; }

private:
    void deliver(int id, UITouch::Phase phase, CGPoint location, double timestamp, int tapCount);
    struct Active {
        std::shared_ptr<UITouch> touch;
        std::weak_ptr<UIView> view;
        bool viewCancelled = false;  // a recognizer took the touch: the view got touchesCancelled
    };
    std::map<int, Active> touches_;
    std::weak_ptr<UIGestureRecognizer> pinch_, pan_;
    std::shared_ptr<UIViewController> rootViewController_;
    std::shared_ptr<WindowPresenter> presenter_;
    UIResponder* firstResponder_ = nullptr;
    CGFloat scale_ = 1;
    bool needsFrame_ = true;
    bool fullDirty_ = true;
    CGRect dirty_ = CGRect::null();
    bool overlayDirty_ = false;
    CGRect overlayDirtyRect_ = CGRect::null();
    bool key_ = false;
};

using Window = UIWindow;

}  // namespace ui
