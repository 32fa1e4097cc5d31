#pragma once
// Views: a rectangle in its superview with a hierarchy, visibility, alpha, a uniform transform,
// display requests and layout. Views are owned by shared pointers: a superview owns its subviews,
// a subview points back weakly. Create them with `create<T>(...)` or std::make_shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIColor.h"
#include "platform/coregraphics/UIFont.h"
#include "platform/coregraphics/UIImage.h"

namespace ui {

// The drawing types keep their platform names in both namespaces.
using cg::CGAffineTransform;
using cg::CGContext;
using cg::CGFloat;
using cg::CGPoint;
using cg::CGRect;
using cg::CGSize;
using cg::NSTextAlignment;
using cg::TextAttributes;
using cg::UIBezierPath;
using cg::UIColor;
using cg::UIFont;
using cg::UIGraphicsGetCurrentContext;
using cg::UIImage;

class UITouch;
class UIEvent;
class UIWindow;
class UIViewController;
class UIGestureRecognizer;

using TouchSet = std::vector<std::shared_ptr<UITouch>>;

// Which part of a window's tree a drawing pass draws. The window keeps the pixels of what lies
// beneath its overlays and draws the overlays over them: `beneathOverlays` draws in order until the
// first overlay and stops there; `fromOverlays` draws nothing before the first overlay (transforms
// and clips still apply) and everything from it on; `overlaysOnly` draws the overlays alone (to
// learn where they draw).
enum class DrawPart { all, beneathOverlays, fromOverlays, overlaysOnly };
struct DrawPass {
    DrawPart part = DrawPart::all;
    // False for a pass that only measures: draw counts and display requests stay as they are.
    bool counts = true;
    // Set once the pass met an overlay that is drawn.
    bool reachedOverlay = false;
};

// Keys a presenter delivers to the first responder. The `select...` keys are the arrows, Home and End
// with Shift (they extend a text selection), the `deleteWord...` keys Backspace and Delete with Ctrl,
// and `selectAll` is Ctrl+A.
enum class UIKey {
    none, returnKey, escape, tab, backTab, backspace, deleteForward, left, right, up, down, home, end,
    pageUp, pageDown, selectLeft, selectRight, selectToHome, selectToEnd, deleteWordBackward, deleteWordForward, selectAll
};

// A key pressed together with Ctrl that asks for a named action (a shortcut). `input` is the key's
// character in lower case.
struct UIKeyCommand {
    std::string input;
    std::string action;
    std::string title;
};

// Receives touches and keys. Views are responders; the window keeps the first responder.
class UIResponder {
public:
    using ActionHandler = std::function<void(const void* sender)>;

    virtual ~UIResponder() = default;

    // Touches as the window delivers them: to the view hit at the touch's start, until it ends.
    virtual void touchesBegan(const TouchSet& touches, const UIEvent* event);
    virtual void touchesMoved(const TouchSet& touches, const UIEvent* event);
    virtual void touchesEnded(const TouchSet& touches, const UIEvent* event);
    virtual void touchesCancelled(const TouchSet& touches, const UIEvent* event);

    virtual bool canBecomeFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return false; }
    virtual bool resignFirstResponder() { return true; }
    virtual bool isFirstResponder() const { return false; }
    // Called when the window makes this the first responder or takes that away.
    virtual void didBecomeFirstResponder() {}
    virtual void didResignFirstResponder() {}
    // Typed text and keys; true when handled. By default they go up the responder chain.
    virtual bool insertText(const std::string& text);
    virtual bool keyPressed(UIKey key);
    virtual UIResponder* nextResponder() const { return nullptr; }

    // Named actions ("showHelp:"), which shortcuts and menus offer. A responder registers those it
    // has; before an action is offered or run, the responder is asked whether it can perform it.
    void setAction(const std::string& action, ActionHandler handler);
    // Whether this responder has the action (what a responder answers unless it knows better).
    virtual bool canPerformAction(const std::string& action, const void* sender) const;
    // The first responder from this one up the chain that can perform the action, or null.
    UIResponder* targetForAction(const std::string& action, const void* sender);
    // Runs the action on that target; false when there is none.
    bool sendAction(const std::string& action, const void* sender);
    // The shortcuts this responder offers; the window looks for them along the chain.
    virtual std::vector<UIKeyCommand> keyCommands() const { return {}; }

private:
    std::vector<std::pair<std::string, ActionHandler>> actions_;
};

class UIView : public UIResponder, public std::enable_shared_from_this<UIView> {
public:
    explicit UIView(const CGRect& frame = {});
    ~UIView() override;

    template <typename T = UIView, typename... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }

    // Geometry. `frame` is in the superview's coordinates; `bounds` in the view's own. With a
    // transform, the frame is the transformed bounds around `center`.
    CGRect frame() const;
    void setFrame(const CGRect& frame);
    const CGRect& bounds() const { return bounds_; }
    void setBounds(const CGRect& bounds);
    CGPoint center() const { return center_; }
    void setCenter(CGPoint center);
    const CGAffineTransform& transform() const { return transform_; }
    // Applied about the centre (a uniform scale is what the system uses).
    void setTransform(const CGAffineTransform& transform);

    // Hierarchy.
    UIView* superview() const { return superview_; }
    const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
    void addSubview(const std::shared_ptr<UIView>& view);
    void insertSubview(const std::shared_ptr<UIView>& view, std::size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(UIView* view);
    bool isDescendant(const UIView* of) const;
    // The window at the root of the hierarchy, or null.
    UIWindow* window() const;
    // The view with this tag here or below (depth first), or null.
    UIView* viewWithTag(int tag);

    // Appearance.
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    CGFloat alpha() const { return alpha_; }
    void setAlpha(CGFloat alpha);
    const std::optional<UIColor>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<UIColor> color);
    bool clipsToBounds = false;
    bool isUserInteractionEnabled = true;
    bool isMultipleTouchEnabled = false;
    int tag = 0;
    std::string accessibilityIdentifier;

    // Drawing. `setNeedsDisplay` asks for one draw in the next frame; every call is counted.
    void setNeedsDisplay();
    void setNeedsDisplay(const CGRect& rect);
    bool needsDisplay() const { return needsDisplay_; }
    std::uint64_t displayRequestCount() const { return displayRequests_; }
    // Draws the view's content into the current context, in bounds coordinates.
    virtual void draw(const CGRect& rect);
    // Draws this view and its subviews into `context` (its user space is this view's bounds).
    // With `deviceCull`, views whose bounds land outside that device rectangle are not drawn (their
    // subviews still may be).
    void drawHierarchy(CGContext& context, const CGRect* deviceCull = nullptr);
    // The same, restricted to a part of the window's tree. False when a `beneathOverlays` pass met its
    // overlay: nothing after it is drawn.
    bool drawHierarchy(CGContext& context, const CGRect* deviceCull, DrawPass& pass);
    // An overlay is drawn over still content many times a second (the note animations over the
    // panel): the window keeps the pixels beneath it, and its display requests repaint only what it
    // covered in the last frame and what it covers now, without drawing the views beneath again.
    bool isOverlay = false;
    // How many times `draw` was called for this view.
    std::uint64_t drawCount() const { return drawCount_; }

    // Layout. A size change marks the view for layout; `layoutIfNeeded` runs `layoutSubviews` here
    // and below where marked.
    virtual void layoutSubviews();
    void setNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    void layoutIfNeeded();
    virtual CGSize sizeThatFits(CGSize /*size*/) const { return bounds_.size; }
    void sizeToFit();
    virtual CGSize intrinsicContentSize() const { return {-1, -1}; }
    // Keeps the view's frame equal to the superview's bounds, now and after every later resize.
    // Without a superview, nothing changes.
    void pinToSuperviewEdges();
    bool translatesAutoresizingMaskIntoConstraints = true;
    bool isPinnedToSuperviewEdges() const { return pinned_; }

    // Hit testing and coordinates.
    virtual UIView* hitTest(CGPoint point, const UIEvent* event);
    virtual bool pointInside(CGPoint point, const UIEvent* event) const;
    CGPoint convert(CGPoint point, const UIView* to) const;
    CGPoint convertFrom(CGPoint point, const UIView* from) const;
    CGRect convert(const CGRect& rect, const UIView* to) const;

    // Gesture recognisers attached to this view.
    void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
    void removeGestureRecognizer(UIGestureRecognizer* recognizer);
    const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
    // Asked of the recogniser's view and of the view a touch started in when a recogniser is about to
    // recognise that touch as its gesture; false makes it fail, and the touch stays the view's.
    virtual bool gestureRecognizerShouldBegin(const UIGestureRecognizer& /*recognizer*/) { return true; }

    // The controller whose root view this is (set by the controller), for the responder chain.
    UIViewController* viewController() const { return controller_; }
    void setViewController(UIViewController* controller) { controller_ = controller; }
    UIResponder* nextResponder() const override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    bool isFirstResponder() const override;

    // Called when the view moves to another superview or window.
    virtual void didMoveToSuperview() {}
    virtual void didMoveToWindow() {}

protected:
    // Called after the bounds size changed (before layout).
    virtual void boundsDidChange(const CGSize& /*old*/) {}

private:
    void boundsSizeChanged(const CGSize& old);
    void notifyMovedToWindow();
public:
    // Bounds coordinates -> superview coordinates, and -> the root view's (window) coordinates.
    CGAffineTransform toSuperview() const;
    CGAffineTransform toRoot() const;

private:

    CGRect bounds_;
    CGPoint center_;
    CGAffineTransform transform_;
    UIView* superview_ = nullptr;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
    UIViewController* controller_ = nullptr;
    std::optional<UIColor> backgroundColor_;
    CGFloat alpha_ = 1;
    bool hidden_ = false;
    bool needsDisplay_ = true;
    bool needsLayout_ = true;
    bool pinned_ = false;
    std::uint64_t displayRequests_ = 0;
    std::uint64_t drawCount_ = 0;
};

}  // namespace ui
