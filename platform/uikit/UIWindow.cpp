/*
 * Routes input to views, gesture recognizers and responders, and gathers redraw requests into the
 * area the next frame paints. Requests only mark state and tell the presenter; displayIfNeeded, or
 * a presenter that draws by itself and then calls frameDrawn, uses them up. Every touch goes
 * through deliver, which ties its id in touches_ to the view hit at its start until the touch ends
 * or is cancelled. Pinch and pan skip that table: phase 0 picks a recognizer, held weakly, and
 * later phases go to it. Keys and text start at firstResponder_, a raw pointer the window does not
 * own.
 */
#include "platform/uikit/UIWindow.h"

#include <algorithm>

#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIViewController.h"

namespace ui {

UIWindow::UIWindow(const CGRect& frame) : UIView(frame) {}

UIWindow::~UIWindow() = default;

void UIWindow::setScreenScale(CGFloat scale) {
    // A zero or negative scale is ignored, and an unchanged one costs no redraw.
    if (scale <= 0 || scale == scale_) return;
    scale_ = scale;
    requestFrame();
}

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
    if (rootViewController_ == controller) return;
    // A controller whose view was never loaded has nothing in the tree to take out. For a visible
    // one the removal sits between the begin and end calls of its disappearance.
    if (rootViewController_ && rootViewController_->isViewLoaded()) {
        const bool wasVisible = rootViewController_->isVisible();
        if (wasVisible) rootViewController_->beginAppearance(false, false);
        rootViewController_->view()->removeFromSuperview();
        if (wasVisible) rootViewController_->endAppearance(false, false);
    }
    rootViewController_ = std::move(controller);
    if (!rootViewController_) return;
    const auto& view = rootViewController_->view();
    // Before the window is key the new controller gets no appearance calls here; makeKeyAndVisible
    // sends them later.
    if (key_) rootViewController_->beginAppearance(true, false);
    addSubview(view);
    view->pinToSuperviewEdges();
    if (key_) rootViewController_->endAppearance(true, false);
    requestFrame();
}

void UIWindow::makeKeyAndVisible() {
    // The appearance pair runs only on the first call. Later calls just show the window again and
    // ask for a frame, so the root controller is not told twice that it appeared.
    if (!key_) {
        key_ = true;
        setHidden(false);
        if (rootViewController_) {
            rootViewController_->beginAppearance(true, false);
            rootViewController_->endAppearance(true, false);
        }
    }
    if (presenter_) presenter_->show(*this);
    requestFrame();
}

void UIWindow::requestFrame() {
    fullDirty_ = true;
    needsFrame_ = true;
    // Without a presenter the flags alone record the request, and needsFrame() reports it.
    if (presenter_) presenter_->setNeedsFrame(*this);
}

void UIWindow::invalidate(const CGRect& rect) {
    // Clipping comes first, so a change wholly outside the window asks for no frame.
    const CGRect r = rect.intersection(bounds());
    if (r.isNull() || r.isEmpty()) return;
    // With a full redraw pending the partial area adds nothing, and frameDrawn resets both
    // together.
    if (!fullDirty_) dirty_ = dirty_.unionWith(r);
    needsFrame_ = true;
    if (presenter_) presenter_->setNeedsFrame(*this);
}

void UIWindow::invalidateOverlay(const CGRect& rect) {
    const CGRect r = rect.intersection(bounds());
    if (r.isNull() || r.isEmpty()) return;
    overlayDirty_ = true;
    // Kept apart from dirty_ so that dirtyRectBeneathOverlays can leave overlay changes out.
    overlayDirtyRect_ = overlayDirtyRect_.unionWith(r);
    needsFrame_ = true;
    if (presenter_) presenter_->setNeedsFrame(*this);
}

CGRect UIWindow::dirtyRect() const {
    if (fullDirty_) return bounds();
    // The result is one rectangle around both areas: {0, 0, 10, 10} and an overlay at {90, 0, 10,
    // 10} give {0, 0, 100, 10}, including the untouched gap.
    const CGRect all = dirty_.unionWith(overlayDirtyRect_);
    if (all.isNull()) return CGRect::zero();
    return all;
}

CGRect UIWindow::dirtyRectBeneathOverlays() const {
    if (fullDirty_) return bounds();
    if (dirty_.isNull()) return CGRect::zero();
    return dirty_;
}

void UIWindow::frameDrawn() {
    needsFrame_ = false;
    fullDirty_ = false;
    // Null, not zero, means nothing gathered yet: a zero rectangle would pull the next union to
    // the window's origin.
    dirty_ = CGRect::null();
    overlayDirty_ = false;
    overlayDirtyRect_ = CGRect::null();
}

void UIWindow::displayIfNeeded(CGContext& context) {
    // Layout must run before dirtyRect is read, because it can request more redrawing that belongs
    // in this frame.
    layoutIfNeeded();
    const CGRect dirty = dirtyRect();
    if (!dirty.isEmpty()) {
        context.saveGState();
        context.clip(dirty);
        context.clear(dirty);
        // The hierarchy is given the area in device space: under a plain scale of 2, {10, 10, 20,
        // 20} becomes {20, 20, 40, 40}.
        const CGRect deviceDirty = context.ctm().apply(dirty);
        drawHierarchy(context, &deviceDirty);
        context.restoreGState();
    }
    // Runs even when nothing was dirty, else needsFrame_ would stay set and frames would be asked
    // for again and again.
    frameDrawn();
}

void UIWindow::setFirstResponder(UIResponder* responder) {
    if (firstResponder_ == responder) return;
    UIResponder* old = firstResponder_;
    // Switched before the two callbacks, so either of them already sees the new responder through
    // firstResponder().
    firstResponder_ = responder;
    if (old) old->didResignFirstResponder();
    if (responder) responder->didBecomeFirstResponder();
    requestFrame();
}

void UIWindow::forgetView(UIView* view) {
    // The cast is needed because a first responder need not be a view; one that is not is left
    // alone.
    if (auto* fr = dynamic_cast<UIView*>(firstResponder_); fr && fr->isDescendant(view)) setFirstResponder(nullptr);
    for (auto it = touches_.begin(); it != touches_.end();) {
        auto v = it->second.view.lock();
        if (v && v->isDescendant(view)) {
            TouchSet set{it->second.touch};
            it->second.touch->update(it->second.touch->locationInWindow(), UITouch::Phase::cancelled,
                                     it->second.touch->timestamp());
            UIEvent event(set, it->second.touch->timestamp());
            // The entry goes before the view is called, so the touch is no longer active during
            // the callback. The locked pointer v keeps the view alive meanwhile.
            it = touches_.erase(it);
            v->touchesCancelled(set, &event);
        } else {
            ++it;
        }
    }
}

// Began hit-tests and records the touch; later phases find it by id and ignore unknown ids.
// Recognizers of the view and its ancestors are then called, and the view last, unless one of them
// has claimed the touch.
void UIWindow::deliver(int id, UITouch::Phase phase, CGPoint location, double timestamp, int tapCount) {
    std::shared_ptr<UIView> view;
    std::shared_ptr<UITouch> touch;
    bool viewCancelled = false;
    if (phase == UITouch::Phase::began) {
        // A second began for an id still active first cancels the old touch, so its view is not
        // left waiting for an end. The nested call takes the other branch and cannot recurse
        // further.
        if (touches_.count(id)) deliver(id, UITouch::Phase::cancelled, location, timestamp, 1);
        UIView* hit = hitTest(location, nullptr);
        // Nothing is recorded for a miss, so the later moves and the end of this id are dropped
        // too.
        if (!hit) return;
        view = hit->shared_from_this();
        touch = std::make_shared<UITouch>(hit, location, timestamp, tapCount);
        touches_[id] = {touch, view, false};
    } else {
        auto it = touches_.find(id);
        if (it == touches_.end()) return;
        touch = it->second.touch;
        view = it->second.view.lock();
        viewCancelled = it->second.viewCancelled;
        touch->update(location, phase, timestamp);
        // Erased before any callback, and before the check for a dead view, so a finished touch
        // never lingers in the table. The local pointers still serve the calls below.
        if (phase == UITouch::Phase::ended || phase == UITouch::Phase::cancelled) touches_.erase(it);
        if (!view) return;
    }
    TouchSet set{touch};
    UIEvent event(set, timestamp);
    // Recognisers of the view and its ancestors see the touch first.
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers;
    // Gathered as shared pointers before any is called, so a handler may change the tree or the
    // recognizer lists without upsetting the loop.
    for (UIView* v = view.get(); v; v = v->superview())
        for (const auto& r : v->gestureRecognizers())
            if (r->isEnabled) recognizers.push_back(r);
    bool claimed = false;
    for (const auto& r : recognizers) {
        switch (phase) {
            case UITouch::Phase::began: r->touchesBegan(set, &event); break;
            case UITouch::Phase::moved: r->touchesMoved(set, &event); break;
            case UITouch::Phase::ended: r->touchesEnded(set, &event); break;
            default: r->touchesCancelled(set, &event); break;
        }
        const auto s = r->state();
        // Only a recognizer in began or changed claims the touch; one that goes straight to its
        // end state leaves the view's touch alone.
        if (r->cancelsTouchesInView && (s == UIGestureRecognizer::State::began || s == UIGestureRecognizer::State::changed))
            claimed = true;
    }
    if (viewCancelled) return;
    // A claim takes effect on a move only. If a recognizer claims during began, the view still
    // gets touchesBegan, and is cancelled at the next move if the claim still holds.
    if (claimed && phase == UITouch::Phase::moved) {
        // A recognizer took over: the view's touch is cancelled; recognizers keep receiving it.
        auto it = touches_.find(id);
        // Looked up again because a recognizer's handler may have removed the entry.
        if (it != touches_.end()) it->second.viewCancelled = true;
        view->touchesCancelled(set, &event);
        return;
    }
    switch (phase) {
        case UITouch::Phase::began: view->touchesBegan(set, &event); break;
        case UITouch::Phase::moved: view->touchesMoved(set, &event); break;
        case UITouch::Phase::ended: view->touchesEnded(set, &event); break;
        default: view->touchesCancelled(set, &event); break;
    }
}

void UIWindow::sendTouchBegan(int id, CGPoint location, double timestamp, int tapCount) {
    deliver(id, UITouch::Phase::began, location, timestamp, tapCount);
}
void UIWindow::sendTouchMoved(int id, CGPoint location, double timestamp) {
    // The tap count is a filler: deliver reads it only for began.
    deliver(id, UITouch::Phase::moved, location, timestamp, 1);
}
void UIWindow::sendTouchEnded(int id, CGPoint location, double timestamp) {
    deliver(id, UITouch::Phase::ended, location, timestamp, 1);
}

void UIWindow::cancelAllTouches(double timestamp) {
    // The ids are copied because deliver erases entries, and each is looked up again because a
    // callback may have removed others.
    std::vector<int> ids;
    for (const auto& [id, active] : touches_) ids.push_back(id);
    for (int id : ids) {
        auto it = touches_.find(id);
        if (it != touches_.end()) deliver(id, UITouch::Phase::cancelled, it->second.touch->locationInWindow(), timestamp, 1);
    }
}

// Unlike sendKey, there is no fallback to the frontmost view: without a first responder the text
// is refused.
bool UIWindow::sendText(const std::string& text) { return firstResponder_ && firstResponder_->insertText(text); }

namespace {
// The scroll view that scrolling keys move when no responder took them: the largest one that can scroll in
// the frontmost view's tree (the page of a sheet, a document, a list).
UIScrollView* largestScrollView(UIView& view, UIScrollView* best = nullptr) {
    // A hidden or fully transparent view rules out its whole subtree.
    if (view.isHidden() || view.alpha() <= 0) return best;
    if (auto* scroll = dynamic_cast<UIScrollView*>(&view); scroll && scroll->isScrollEnabled) {
        const CGPoint max = scroll->maximumContentOffset();
        const CGSize size = scroll->bounds().size;
        // Size is visible area, not content: a 400x600 page (240000) beats a 400x200 list inside
        // it (80000). On a tie the one met first, the outer, stays.
        if ((max.x > 0 || max.y > 0) &&
            (!best || size.width * size.height > best->bounds().width() * best->bounds().height()))
            best = scroll;
    }
    for (const auto& sub : view.subviews()) best = largestScrollView(*sub, best);
    return best;
}

bool scrollsWith(UIKey key) {
    switch (key) {
        case UIKey::up: case UIKey::down: case UIKey::left: case UIKey::right:
        case UIKey::pageUp: case UIKey::pageDown: case UIKey::home: case UIKey::end: return true;
        default: return false;
    }
}
}  // namespace

bool UIWindow::sendKey(UIKey key) {
    // The focused view and its responder chain; without one, the frontmost view's chain.
    bool handled = false;
    if (firstResponder_) handled = firstResponder_->keyPressed(key);
    else if (!subviews().empty()) handled = subviews().back()->keyPressed(key);
    // The empty check also guards the back() call below.
    if (handled || subviews().empty()) return handled;
    // Keys nobody took: the scrolling keys scroll the frontmost screen's page, Escape leaves the frontmost
    // presented screen as its Cancel (or Close) does.
    if (scrollsWith(key)) {
        if (UIScrollView* scroll = largestScrollView(*subviews().back())) return scroll->keyPressed(key);
        return false;
    }
    if (key == UIKey::escape && rootViewController_) {
        UIViewController* top = rootViewController_->topPresentedController();
        // When the top controller is the root itself nothing is presented, and Escape stays
        // unhandled.
        if (top != rootViewController_.get()) return top->performEscape();
    }
    return false;
}

bool UIWindow::sendKeyCommand(const std::string& input) {
    UIResponder* start = firstResponder_;
    if (!start && !subviews().empty()) start = subviews().back().get();
    // The first matching command settles the result: if its action finds no taker, the search does
    // not go on to another match.
    for (UIResponder* r = start; r; r = r->nextResponder())
        for (const auto& command : r->keyCommands())
            if (command.input == input) return start->sendAction(command.action, this);
    return false;
}

namespace {
// The first enabled recognizer of type T on the view under the point or its ancestors whose view lets
// it begin (a scroll view with nothing to scroll passes the gesture on).
template <typename T>
std::shared_ptr<T> findRecognizer(UIView* view) {
    // The nearest view wins, and a null view, from a hit test that found nothing, yields no
    // recognizer.
    for (UIView* v = view; v; v = v->superview())
        for (const auto& r : v->gestureRecognizers())
            if (auto t = std::dynamic_pointer_cast<T>(r); t && t->isEnabled && v->gestureRecognizerShouldBegin(*t)) return t;
    return nullptr;
}
}  // namespace

void UIWindow::sendPinch(CGPoint location, CGFloat scale, int phase, double timestamp) {
    std::shared_ptr<UIPinchGestureRecognizer> r;
    if (phase == 0) {
        r = findRecognizer<UIPinchGestureRecognizer>(hitTest(location, nullptr));
        // Stored even when null, so the later phases of a gesture that found no recognizer cannot
        // drive the previous one.
        pinch_ = r;
    } else {
        // Later phases are not hit-tested, so the gesture may wander off its view; if the
        // recognizer is gone they are dropped.
        r = std::dynamic_pointer_cast<UIPinchGestureRecognizer>(pinch_.lock());
    }
    if (r) r->drive(phase, location, scale, timestamp);
}

void UIWindow::sendPan(CGPoint location, CGPoint translation, int phase, double timestamp) {
    std::shared_ptr<UIPanGestureRecognizer> r;
    if (phase == 0) {
        r = findRecognizer<UIPanGestureRecognizer>(hitTest(location, nullptr));
        // Same rule as for pinch: phase 0 fixes the target for the whole gesture.
        pan_ = r;
    } else {
        r = std::dynamic_pointer_cast<UIPanGestureRecognizer>(pan_.lock());
    }
    if (r) r->drive(phase, location, translation, timestamp);
}

bool UIWindow::sendScroll(CGPoint location, CGFloat dx, CGFloat dy) {
    for (UIView* v = hitTest(location, nullptr); v; v = v->superview()) {
        if (auto* scroll = dynamic_cast<UIScrollView*>(v); scroll && scroll->isScrollEnabled) {
            // The nearest one that can move the way the wheel turned; one that cannot passes it on.
            const CGPoint max = scroll->maximumContentOffset();
            // Asks whether the axis has any range, not whether room is left, so a list at its end
            // still takes the wheel. With dy = 54, a strip whose maximum offset is (300, 0) is
            // passed over for an outer page with (0, 900).
            if ((dy != 0 && max.y > 0) || (dx != 0 && max.x > 0)) {
                scroll->scrollBy(dx, dy);
                return true;
            }
        }
    }
    return false;
}

// Keeps the window's origin and redraws everything, even when the size is unchanged.
void UIWindow::resize(CGSize size) {
    setFrame({frame().origin, size});
    setBounds({0, 0, size.width, size.height});
    setNeedsLayout();
    requestFrame();
}

}  // namespace ui
