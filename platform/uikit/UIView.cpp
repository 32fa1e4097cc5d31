/*
 * Keeps the tree of views and the responder chain that runs through it. A view shares ownership of
 * its subviews and holds a plain pointer back to its superview, so attaching and detaching must
 * keep the two in step. Position is stored as bounds, center and transform; the frame and the
 * conversions between views are derived from these. Changes set flags and ask the window, found by
 * walking up to the root, for a new frame; in a tree without a window the state is just recorded.
 * Layout, drawing and hit testing then walk the tree downwards, while unhandled touches, text and
 * keys travel up through nextResponder().
 */
#include "platform/uikit/UIView.h"

#include <algorithm>

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"

namespace ui {

// Responder defaults: pass touches, text and keys on along the responder chain.
void UIResponder::touchesBegan(const TouchSet& touches, const UIEvent* event) {
    // The call repeats at the next responder until one overrides it; at the end of the chain the
    // touch is dropped.
    if (auto* next = nextResponder()) next->touchesBegan(touches, event);
}
void UIResponder::touchesMoved(const TouchSet& touches, const UIEvent* event) {
    if (auto* next = nextResponder()) next->touchesMoved(touches, event);
}
void UIResponder::touchesEnded(const TouchSet& touches, const UIEvent* event) {
    if (auto* next = nextResponder()) next->touchesEnded(touches, event);
}
void UIResponder::touchesCancelled(const TouchSet& touches, const UIEvent* event) {
    if (auto* next = nextResponder()) next->touchesCancelled(touches, event);
}
bool UIResponder::insertText(const std::string& text) {
    auto* next = nextResponder();
    // False means that the chain ended without a taker.
    return next ? next->insertText(text) : false;
}
void UIResponder::setAction(const std::string& action, ActionHandler handler) {
    // Replacing in place keeps one entry per name, which the lookups rely on since they stop at
    // the first match.
    for (auto& [name, h] : actions_)
        if (name == action) {
            h = std::move(handler);
            return;
        }
    actions_.emplace_back(action, std::move(handler));
}

// A name stored with an empty handler counts as not performable, so the search in
// targetForAction() goes on up the chain.
bool UIResponder::canPerformAction(const std::string& action, const void* /*sender*/) const {
    for (const auto& [name, h] : actions_)
        if (name == action) return bool(h);
    return false;
}

UIResponder* UIResponder::targetForAction(const std::string& action, const void* sender) {
    for (UIResponder* r = this; r; r = r->nextResponder())
        if (r->canPerformAction(action, sender)) return r;
    return nullptr;
}

// The handler is looked up in the target's list, which may belong to a responder further up. If
// the target claims the action but has no handler stored for it, the result is false.
bool UIResponder::sendAction(const std::string& action, const void* sender) {
    UIResponder* target = targetForAction(action, sender);
    if (!target) return false;
    for (auto& [name, h] : target->actions_)
        if (name == action && h) {
            const ActionHandler run = h;  // the action may replace its own handler
            run(sender);
            return true;
        }
    return false;
}

bool UIResponder::keyPressed(UIKey key) {
    auto* next = nextResponder();
    return next ? next->keyPressed(key) : false;
}

// A frame with a negative size is turned round first: {100, 50, -20, 10} becomes {80, 50, 20, 10},
// giving bounds {0, 0, 20, 10} and center (90, 55).
UIView::UIView(const CGRect& frame) {
    const CGRect f = frame.standardized();
    bounds_ = {0, 0, f.width(), f.height()};
    center_ = f.center();
}

// Subviews may live on through other owners, so their back pointers must not keep pointing here.
UIView::~UIView() {
    for (auto& sub : subviews_) sub->superview_ = nullptr;
}

// Moves the middle of the bounds to zero, applies the transform there, then moves it to the
// center, so scaling and rotation act about the view's middle. With bounds {0, 0, 100, 50}, center
// (200, 100) and no transform, the point (0, 0) lands at (150, 75). A bounds origin other than
// zero shifts the content the other way, which is how scrolling works.
CGAffineTransform UIView::toSuperview() const {
    const CGFloat bcx = bounds_.origin.x + bounds_.size.width / 2, bcy = bounds_.origin.y + bounds_.size.height / 2;
    return CGAffineTransform::translation(-bcx, -bcy)
        .concatenating(transform_)
        .concatenating(CGAffineTransform::translation(center_.x, center_.y));
}

// The root's own center and transform are left out, so the result is in the root's bounds
// coordinates.
CGAffineTransform UIView::toRoot() const {
    CGAffineTransform t;
    for (const UIView* v = this; v->superview_; v = v->superview_) t = t.concatenating(v->toSuperview());
    return t;
}

CGRect UIView::frame() const {
    if (transform_.isIdentity())
        return {center_.x - bounds_.size.width / 2, center_.y - bounds_.size.height / 2, bounds_.size.width,
                bounds_.size.height};
    // Under a transform the frame is the upright box around the transformed bounds.
    return toSuperview().apply(bounds_);
}

void UIView::setFrame(const CGRect& frame) {
    const CGRect f = frame.standardized();
    CGSize size = f.size;
    if (!transform_.isIdentity()) {
        // Frames under a transform: keep the transform, size the bounds so the frame matches.
        const CGFloat sx = std::hypot(transform_.a, transform_.b), sy = std::hypot(transform_.c, transform_.d);
        // With a scale of 2, a frame 100 wide needs bounds 50 wide. A scale of zero is skipped to
        // avoid dividing by it.
        if (sx > 0) size.width /= sx;
        if (sy > 0) size.height /= sy;
    }
    center_ = f.center();
    // The bounds origin is kept, so a scrolled view stays scrolled. The frame request below covers
    // a pure move, for which setBounds() does nothing.
    setBounds({bounds_.origin, size});
    if (auto* w = window()) w->requestFrame();
}

// A new size runs the resize path with layout. A new origin alone moves the pinned subviews along,
// so they stay put while the rest scrolls, and does not mark this view for layout. Equal bounds do
// nothing.
void UIView::setBounds(const CGRect& bounds) {
    const CGSize old = bounds_.size;
    const CGPoint oldOrigin = bounds_.origin;
    bounds_ = bounds;
    if (old != bounds_.size) boundsSizeChanged(old);
    else if (oldOrigin != bounds_.origin) {
        for (auto& sub : subviews_)
            if (sub->pinned_) sub->setFrame(bounds_);
        if (auto* w = window()) w->requestFrame();
    }
}

void UIView::setCenter(CGPoint center) {
    center_ = center;
    if (auto* w = window()) w->requestFrame();
}

void UIView::setTransform(const CGAffineTransform& transform) {
    transform_ = transform;
    if (auto* w = window()) w->requestFrame();
}

// The hook for subclasses runs before pinned subviews are resized, and layout is left for the next
// layoutIfNeeded().
void UIView::boundsSizeChanged(const CGSize& old) {
    boundsDidChange(old);
    for (auto& sub : subviews_)
        if (sub->pinned_) sub->setFrame(bounds_);
    setNeedsLayout();
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
    if (!view || view.get() == this) return;
    // Adding a view again to the same parent just reorders it: the moved-to callbacks do not run.
    if (view->superview_ == this) {
        bringSubviewToFront(view.get());
        return;
    }
    std::shared_ptr<UIView> keep = view;
    if (view->superview_) view->removeFromSuperview();
    subviews_.push_back(view);
    view->superview_ = this;
    if (view->pinned_) view->setFrame(bounds_);
    view->didMoveToSuperview();
    if (window()) view->notifyMovedToWindow();
    setNeedsLayout();
}

void UIView::insertSubview(const std::shared_ptr<UIView>& view, std::size_t index) {
    if (!view || view.get() == this) return;
    std::shared_ptr<UIView> keep = view;
    if (view->superview_) view->removeFromSuperview();
    // The index counts the siblings left after the view was taken out, and a larger one means the
    // end. Moving a in [a, b, c] to index 1 gives [b, a, c].
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(std::min(index, subviews_.size())), view);
    view->superview_ = this;
    if (view->pinned_) view->setFrame(bounds_);
    view->didMoveToSuperview();
    if (window()) view->notifyMovedToWindow();
    setNeedsLayout();
}

void UIView::removeFromSuperview() {
    UIView* parent = superview_;
    if (!parent) return;
    // Must come before the unlinking, because window() finds the window through superview_.
    if (auto* w = window()) w->forgetView(this);
    auto it = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                           [this](const std::shared_ptr<UIView>& v) { return v.get() == this; });
    // The parent's list may hold the last reference; without this copy, erasing it would destroy
    // the view while this method still uses it.
    std::shared_ptr<UIView> keep;
    if (it != parent->subviews_.end()) {
        keep = *it;
        parent->subviews_.erase(it);
    }
    // Cleared before the callbacks, so that they see no superview and window() no longer finds the
    // old window.
    superview_ = nullptr;
    didMoveToSuperview();
    notifyMovedToWindow();
    parent->setNeedsLayout();
}

void UIView::bringSubviewToFront(UIView* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [view](const std::shared_ptr<UIView>& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    // Holds the view across the erase, which might otherwise release its last owner.
    auto keep = *it;
    subviews_.erase(it);
    subviews_.push_back(keep);
    if (auto* w = window()) w->requestFrame();
}

// A view counts as its own descendant.
bool UIView::isDescendant(const UIView* of) const {
    for (const UIView* v = this; v; v = v->superview_)
        if (v == of) return true;
    return false;
}

UIWindow* UIView::window() const {
    const UIView* v = this;
    while (v->superview_) v = v->superview_;
    // The cast gives null when the root is not a window, which is how a detached tree is
    // recognized.
    return dynamic_cast<UIWindow*>(const_cast<UIView*>(v));
}

void UIView::notifyMovedToWindow() {
    // A child controller's view entering or leaving a visible parent's window appears or disappears.
    if (controller_ && controller_->parent()) {
        // The visibility checks keep a controller that already appeared from being told twice, for
        // instance when its view moves within the window. Both halves run at once, without
        // animation.
        if (window() && controller_->parent()->isVisible() && !controller_->isVisible()) {
            controller_->beginAppearance(true, false);
            controller_->endAppearance(true, false);
        } else if (!window() && controller_->isVisible()) {
            controller_->beginAppearance(false, false);
            controller_->endAppearance(false, false);
        }
    }
    didMoveToWindow();
    for (auto& sub : subviews_) sub->notifyMovedToWindow();
}

UIView* UIView::viewWithTag(int t) {
    if (tag == t) return this;
    for (auto& sub : subviews_)
        if (auto* found = sub->viewWithTag(t)) return found;
    return nullptr;
}

void UIView::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    if (auto* w = window()) w->requestFrame();
}

void UIView::setAlpha(CGFloat alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    if (auto* w = window()) w->requestFrame();
}

void UIView::setBackgroundColor(std::optional<UIColor> color) {
    backgroundColor_ = color;
    if (auto* w = window()) w->requestFrame();
}

// One walk finds both the root and the nearest enclosing overlay. The flag and the counter change
// even without a window. The whole bounds are invalidated, in the root's coordinates.
void UIView::setNeedsDisplay() {
    needsDisplay_ = true;
    ++displayRequests_;
    // The window, and whether this view draws inside an overlay.
    const UIView* overlay = nullptr;
    const UIView* v = this;
    for (; v->superview_; v = v->superview_)
        if (v->isOverlay && !overlay) overlay = v;
    auto* w = dynamic_cast<UIWindow*>(const_cast<UIView*>(v));
    if (!w) return;
    if (overlay) w->invalidateOverlay(convert(bounds_, nullptr));
    else w->invalidate(convert(bounds_, nullptr));
}

void UIView::setNeedsDisplay(const CGRect& /*rect*/) { setNeedsDisplay(); }

void UIView::draw(const CGRect& /*rect*/) {}

void UIView::drawHierarchy(CGContext& ctx, const CGRect* deviceCull) {
    DrawPass all;
    drawHierarchy(ctx, deviceCull, all);
}

// Draws this view, then its subviews in list order, so later ones end up on top. For subviews [a,
// overlay, b], the part beneath overlays draws a and stops, the part from overlays draws the
// overlay and b, and the overlays-only part draws the overlay. A false result means that an
// overlay stopped the pass, and it ends the loops of the callers too.
bool UIView::drawHierarchy(CGContext& ctx, const CGRect* deviceCull, DrawPass& pass) {
    // Cleared before the hidden check, so a hidden view does not keep its flag through a counting
    // pass.
    if (pass.counts) needsDisplay_ = false;
    if (hidden_ || alpha_ <= 0) return true;
    const DrawPart part = pass.part;
    // Where this view stands in the pass: its own content drawn or not, and the part its subviews
    // are drawn in.
    bool drawsSelf = true;
    DrawPart below = part;
    if (isOverlay && part != DrawPart::all) {
        if (part == DrawPart::beneathOverlays) {
            pass.reachedOverlay = true;
            return false;
        }
        if (part == DrawPart::fromOverlays) pass.reachedOverlay = true;
        // Inside an overlay, everything is drawn.
        below = DrawPart::all;
    } else if (part == DrawPart::overlaysOnly || (part == DrawPart::fromOverlays && !pass.reachedOverlay)) {
        drawsSelf = false;
        // A group with alpha below 1 would take in the overlay and the views beneath together: the
        // window does not split such a tree, so nothing under it is drawn here.
        if (alpha_ < 1) return true;
    }
    // Culling skips this view's own content and not its subviews, which may reach outside its
    // bounds. The test is made in device coordinates, hence the context's matrix.
    const bool culled = !drawsSelf || (deviceCull && !ctx.ctm().apply(bounds_).intersects(*deviceCull));
    ctx.saveGState();
    // A translucent view is composed as one group and then faded, so overlapping subviews do not
    // show through each other.
    const bool layer = alpha_ < 1;
    if (layer) {
        ctx.setAlpha(alpha_);
        ctx.beginTransparencyLayer();
    }
    if (clipsToBounds) ctx.clip(bounds_);
    if (!culled) {
        if (backgroundColor_ && backgroundColor_->alphaComponent() > 0) {
            ctx.setFillColor(*backgroundColor_);
            ctx.fill(bounds_);
        }
        // A second save keeps what draw() does to the context, such as its clip or transform, from
        // reaching the subviews.
        ctx.saveGState();
        {
            cg::GraphicsContextScope current(ctx);
            if (pass.counts) ++drawCount_;
            draw(bounds_);
        }
        ctx.restoreGState();
    }
    // Copy: drawing must not change the hierarchy, but a careless view might.
    const auto subviews = subviews_;
    bool going = true;
    for (const auto& sub : subviews) {
        if (sub->hidden_) {
            if (pass.counts) sub->needsDisplay_ = false;
            continue;
        }
        ctx.saveGState();
        ctx.concatenate(sub->toSuperview());
        // In the same part the pass itself goes down, so that reachedOverlay set by one subview is
        // seen by its later siblings. Below an overlay a copy is used, which leaves the siblings'
        // part unchanged.
        if (below == part) {
            going = sub->drawHierarchy(ctx, deviceCull, pass);
        } else {
            DrawPass inner = pass;
            inner.part = below;
            sub->drawHierarchy(ctx, deviceCull, inner);
        }
        ctx.restoreGState();
        // Leaves the loop instead of returning, so the layer and the saved state are still closed
        // below.
        if (!going) break;
    }
    if (layer) ctx.endTransparencyLayer();
    ctx.restoreGState();
    return going;
}

void UIView::layoutSubviews() {}

void UIView::setNeedsLayout() {
    needsLayout_ = true;
    if (auto* w = window()) w->requestFrame();
}

void UIView::layoutIfNeeded() {
    if (needsLayout_) {
        // Cleared before the layout code runs, so a setNeedsLayout() made during it is kept for
        // the next pass.
        needsLayout_ = false;
        if (controller_) controller_->viewWillLayoutSubviews();
        layoutSubviews();
        if (controller_) controller_->viewDidLayoutSubviews();
    }
    // Subviews are visited even when this view needs no layout, since setNeedsLayout() marks one
    // view and not its ancestors. The copy lets layout code add or remove subviews during the
    // loop.
    const auto subviews = subviews_;
    for (const auto& sub : subviews) sub->layoutIfNeeded();
}

// The frame's origin is kept, so the view grows or shrinks at its right and bottom edges.
void UIView::sizeToFit() {
    const CGSize s = sizeThatFits(bounds_.size);
    CGRect f = frame();
    f.size = s;
    setFrame(f);
}

// Call it after adding the view: without a superview it does nothing. From then on the superview's
// bounds changes set this frame.
void UIView::pinToSuperviewEdges() {
    if (!superview_) return;
    translatesAutoresizingMaskIntoConstraints = false;
    pinned_ = true;
    setFrame(superview_->bounds_);
}

// `point` is in this view's coordinates. Subviews are tried from last to first, the reverse of
// drawing, so the topmost wins. A subview part outside this view's bounds gets no touches, because
// the bounds are checked first.
UIView* UIView::hitTest(CGPoint point, const UIEvent* event) {
    if (hidden_ || !isUserInteractionEnabled || alpha_ < 0.01) return nullptr;
    if (!pointInside(point, event)) return nullptr;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        const CGPoint p = (*it)->toSuperview().inverted().apply(point);
        if (auto* hit = (*it)->hitTest(p, event)) return hit;
    }
    return this;
}

bool UIView::pointInside(CGPoint point, const UIEvent* /*event*/) const { return bounds_.contains(point); }

// Goes through the root's coordinates, and a null `to` means these. Both views must share a root
// for the result to make sense.
CGPoint UIView::convert(CGPoint point, const UIView* to) const {
    const CGPoint root = toRoot().apply(point);
    return to ? to->toRoot().inverted().apply(root) : root;
}

CGPoint UIView::convertFrom(CGPoint point, const UIView* from) const {
    const CGPoint root = from ? from->toRoot().apply(point) : point;
    return toRoot().inverted().apply(root);
}

CGRect UIView::convert(const CGRect& rect, const UIView* to) const {
    // The two steps are joined before the rectangle is mapped, so it is boxed once; boxing it at
    // the root as well could enlarge it under rotation.
    const CGAffineTransform t = to ? toRoot().concatenating(to->toRoot().inverted()) : toRoot();
    return t.apply(rect);
}

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
    if (!recognizer) return;
    // A recognizer serves one view at a time, so it leaves its old view first.
    if (recognizer->view() && recognizer->view() != this) recognizer->view()->removeGestureRecognizer(recognizer.get());
    if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) == recognizers_.end())
        recognizers_.push_back(recognizer);
    recognizer->setView(this);
}

void UIView::removeGestureRecognizer(UIGestureRecognizer* recognizer) {
    auto it = std::find_if(recognizers_.begin(), recognizers_.end(),
                           [recognizer](const std::shared_ptr<UIGestureRecognizer>& r) { return r.get() == recognizer; });
    if (it == recognizers_.end()) return;
    (*it)->setView(nullptr);
    // Erased last, since this list may hold the recognizer's last reference.
    recognizers_.erase(it);
}

// A controller's root view hands on to the controller before the superview gets a turn.
UIResponder* UIView::nextResponder() const {
    if (controller_) return controller_;
    return superview_;
}

bool UIView::becomeFirstResponder() {
    if (!canBecomeFirstResponder()) return false;
    auto* w = window();
    if (!w) return false;
    if (w->firstResponder() == this) return true;
    w->setFirstResponder(this);
    // Asked again, because the window may have ended up with a different first responder.
    return w->firstResponder() == this;
}

// Also true when the view was not the first responder; the window's choice is then left alone.
bool UIView::resignFirstResponder() {
    auto* w = window();
    if (w && w->firstResponder() == this) w->setFirstResponder(nullptr);
    return true;
}

bool UIView::isFirstResponder() const {
    auto* w = window();
    return w && w->firstResponder() == this;
}

}  // namespace ui
