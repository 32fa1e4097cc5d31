/*
 * Runs a controller through view loading, appearance, modal presentation, containment and segues.
 * `performSegue` ends in `present`, and `present` and `dismiss` split a transition in two: links
 * and "will" hooks change at once, while "did" hooks, removal and the completion wait for a block
 * on the main queue. Presentations are recorded on the top parent, so children share one slot with
 * it. Ownership runs downwards, through shared pointers to children and to the presented
 * controller; the way back is a raw pointer that has to be cleared by hand.
 */
#include "platform/uikit/UIViewController.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIWindow.h"

namespace ui {

namespace {

// The dimmed backdrop a sheet sits on; taps outside the sheet do nothing.
class SheetBackdrop : public UIView {
public:
    using UIView::UIView;
    // Must be set before the first layout; a zero in either dimension discards both and selects
    // the default size.
    CGSize preferred;
    void layoutSubviews() override {
        if (subviews().empty()) return;
        const CGRect b = bounds();
        CGSize s = preferred;
        // The default leaves 20 points free on each side of a small window. In 1024 x 768 it is
        // 640 x 560, placed at (192, 104); in a window 500 wide it is 460 wide.
        if (s.width <= 0 || s.height <= 0) s = {std::min(640.0, b.width() - 40), std::min(560.0, b.height() - 40)};
        // A requested size is cut to the backdrop as well, so the sheet never extends past it.
        s = {std::min(s.width, b.width()), std::min(s.height, b.height())};
        subviews().front()->setFrame({b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height});
    }
};

bool coversPresenter(UIViewController::ModalPresentationStyle s) {
    return s == UIViewController::ModalPresentationStyle::fullScreen;
}

// `overFullScreen` is neither a sheet nor covering: its view fills the window without a backdrop,
// and the presenter gets no disappearance calls.
bool isSheet(UIViewController::ModalPresentationStyle s) {
    using S = UIViewController::ModalPresentationStyle;
    return s == S::automatic || s == S::pageSheet || s == S::formSheet || s == S::popover;
}

}  // namespace

UIViewController::UIViewController() = default;

// The view, the children and the presented controller may be held elsewhere and outlive this
// object, so their raw pointers to it are cleared. The comparisons leave a pointer alone that
// already names another controller.
UIViewController::~UIViewController() {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    for (auto& c : children_) c->parent_ = nullptr;
    if (presented_ && presented_->presenting_ == this) presented_->presenting_ = nullptr;
}

const std::shared_ptr<UIView>& UIViewController::view() {
    if (!view_) {
        loadView();
        // Covers an override of `loadView` that set no view. Such an override must not call
        // `view()` before setting one, since that would enter `loadView` again.
        if (!view_) setView(std::make_shared<UIView>(CGRect{0, 0, 1024, 768}));
        // Runs with `view_` already set, so `view()` can be used inside the hook without loading
        // twice.
        viewDidLoad();
    }
    return view_;
}

void UIViewController::setView(std::shared_ptr<UIView> view) {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    view_ = std::move(view);
    if (view_) view_->setViewController(this);
}

void UIViewController::loadView() {
    auto v = std::make_shared<UIView>(CGRect{0, 0, 1024, 768});
    v->setBackgroundColor(Theme::background());
    setView(v);
}

std::string UIViewController::description() const {
    if (!title.empty()) return "<" + title + ">";
    int status = 0;
    const char* raw = typeid(*this).name();
    // The demangled name is allocated with malloc, hence the `free` below; on failure it is null,
    // which `free` accepts, and the raw name is used.
    char* name = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = "<" + std::string(status == 0 && name ? name : raw) + ">";
    std::free(name);
    return out;
}

// Reads `view_` directly, so asking for the window never loads the view.
UIWindow* UIViewController::window() { return view_ ? view_->window() : nullptr; }

void UIViewController::beginAppearance(bool appearing, bool animated) {
    if (appearing) {
        // Repeated calls in the same direction are dropped, but a turn halfway is accepted:
        // `appearing` may go straight to `disappearing`. The state changes before the hook, so a
        // nested call from the hook stops here.
        if (appearance_ == Appearance::appearing || appearance_ == Appearance::appeared) return;
        appearance_ = Appearance::appearing;
        viewWillAppear(animated);
    } else {
        if (appearance_ == Appearance::disappearing || appearance_ == Appearance::disappeared) return;
        appearance_ = Appearance::disappearing;
        viewWillDisappear(animated);
    }
    // A child follows only if its view is loaded and lies within this view. The loaded test comes
    // first because `c->view()` would otherwise create the view.
    for (auto& c : children_)
        if (c->isViewLoaded() && view_ && c->view()->isDescendant(view_.get())) c->beginAppearance(appearing, animated);
}

void UIViewController::endAppearance(bool appearing, bool animated) {
    const Appearance target = appearing ? Appearance::appeared : Appearance::disappeared;
    // When the state is already reached, neither the hook nor the children are called.
    if (appearance_ == target) return;
    appearance_ = target;
    if (appearing) viewDidAppear(animated);
    else viewDidDisappear(animated);
    for (auto& c : children_)
        if (c->isViewLoaded() && view_ && c->view()->isDescendant(view_.get())) c->endAppearance(appearing, animated);
}

// Follows `presented_` from this controller only. What a child presents is recorded on its top
// parent and is not found from the child.
UIViewController* UIViewController::topPresentedController() {
    UIViewController* top = this;
    while (top->presented_) top = top->presented_.get();
    return top;
}

void UIViewController::present(const std::shared_ptr<UIViewController>& controller, bool animated, Completion completion) {
    if (!controller) return;
    // The presentation context: the top parent of this controller.
    UIViewController* context = this;
    while (context->parent_) context = context->parent_;
    if (context->presented_) {
        fnd::Log::writeLine(fmt::format("Warning: Attempt to present {} on {} which is already presenting {}",
                                        controller->description(), context->description(),
                                        context->presented_->description()));
        return;
    }
    // A controller has one place at a time: its view can't serve two presenters, or a parent and a
    // presenter.
    if (controller->presenting_ || controller->parent_) {
        fnd::Log::writeLine(fmt::format("Warning: Attempt to present {} which is already presented or a child",
                                        controller->description()));
        return;
    }
    // Linked before any hook runs, so the hooks can already see the presentation, and a nested
    // `present` on this context is refused.
    context->presented_ = controller;
    controller->presenting_ = context;
    const bool covers = coversPresenter(controller->modalPresentationStyle);
    if (covers) context->beginAppearance(false, animated);
    // Loads the view if needed, which puts `viewDidLoad` ahead of `viewWillAppear`.
    const auto& view = controller->view();
    controller->beginAppearance(true, animated);
    // Into the presenter's window, over everything; without a window the controller still goes
    // through its life cycle (headless use).
    if (UIWindow* w = context->window()) {
        if (isSheet(controller->modalPresentationStyle)) {
            auto backdrop = std::make_shared<SheetBackdrop>(w->bounds());
            backdrop->setBackgroundColor(Theme::dimming());
            backdrop->preferred = controller->preferredContentSize;
            backdrop->addSubview(view);
            w->addSubview(backdrop);
            // Pinning has an effect only with a superview, so it follows `addSubview`.
            backdrop->pinToSuperviewEdges();
            controller->container_ = backdrop;
        } else {
            w->addSubview(view);
            view->pinToSuperviewEdges();
        }
        w->requestFrame();
    }
    // Weak, so the queued block keeps neither controller alive. If the presented one is gone by
    // then, the completion is not called either.
    std::weak_ptr<UIViewController> weakController = controller;
    std::weak_ptr<UIViewController> weakContext = context->weak_from_this();
    fnd::MainQueue::async([weakController, weakContext, covers, animated, completion = std::move(completion)] {
        auto c = weakController.lock();
        if (!c) return;
        if (covers)
            if (auto ctx = weakContext.lock()) ctx->endAppearance(false, animated);
        c->endAppearance(true, animated);
        if (completion) completion();
    });
}

// With A presenting B and B presenting C, a call on C or B removes C, and a call on A removes C
// and B.
void UIViewController::dismiss(bool animated, Completion completion) {
    // Dismissing from the presenter takes down what it presents; from a presented controller
    // without presentations of its own, itself.
    UIViewController* context = this;
    while (context->parent_) context = context->parent_;
    std::shared_ptr<UIViewController> target = context->presented_;
    if (!target) {
        if (context->presenting_) {
            context->presenting_->dismiss(animated, std::move(completion));
            return;
        }
        // Nothing to dismiss: the completion still runs.
        if (completion) fnd::MainQueue::async(std::move(completion));
        return;
    }
    // A second call while the removal is queued does nothing, and its completion is dropped.
    if (target->dismissing_) return;
    // Everything stacked above goes with it.
    if (target->presented_) target->dismiss(false, {});
    target->dismissing_ = true;
    target->beginAppearance(false, animated);
    const bool covers = coversPresenter(target->modalPresentationStyle);
    if (covers) context->beginAppearance(true, animated);
    std::weak_ptr<UIViewController> weakContext = context->weak_from_this();
    // Holds `target` strongly, because resetting `presented_` below may release the last other
    // reference.
    fnd::MainQueue::async([target, weakContext, covers, animated, completion = std::move(completion)] {
        if (target->container_) {
            target->container_->removeFromSuperview();
            // Takes the view off the backdrop too, so it is left without a superview.
            target->view()->removeFromSuperview();
            target->container_.reset();
        } else if (target->isViewLoaded()) {
            target->view()->removeFromSuperview();
        }
        // `presented_` is still set during `viewDidDisappear`, so presenting on the same context
        // from that hook is refused. From the completion it works, as the links are cleared by
        // then.
        target->endAppearance(false, animated);
        auto ctx = weakContext.lock();
        // Clears the slot only if it still holds this target.
        if (ctx && ctx->presented_ == target) ctx->presented_.reset();
        target->presenting_ = nullptr;
        target->dismissing_ = false;
        if (covers && ctx) ctx->endAppearance(true, animated);
        if (completion) completion();
    });
}

namespace {
// The first visible, enabled button here or below with this title.
UIButton* buttonTitled(UIView& view, const std::string& title) {
    // A hidden or non-interactive view rules out its whole subtree, so a button the user could not
    // tap is not found through it.
    if (view.isHidden() || !view.isUserInteractionEnabled) return nullptr;
    if (auto* b = dynamic_cast<UIButton*>(&view); b && b->isEnabled() && b->currentTitle() == title) return b;
    for (const auto& sub : view.subviews())
        if (auto* found = buttonTitled(*sub, title)) return found;
    return nullptr;
}
}  // namespace

bool UIViewController::performEscape() {
    // Looks at this controller's own link, so a child of a presented controller answers false.
    if (!presenting_ || dismissing_) return false;
    // The whole tree is searched for "Cancel" before "Close" is tried, so a "Close" placed earlier
    // does not win. After the tap the key counts as handled, whatever the button does.
    if (isViewLoaded())
        for (const char* title : {"Cancel", "Close"})
            if (UIButton* b = buttonTitled(*view_, title)) {
                b->tap();
                return true;
            }
    dismiss(true);
    return true;
}

void UIViewController::addChild(const std::shared_ptr<UIViewController>& child) {
    if (!child || child.get() == this) return;
    if (child->parent_ == this) return;
    // Leaving the old parent comes first, so the child gets `didMove(nullptr)` before
    // `willMove(this)`.
    if (child->parent_) child->removeFromParent();
    child->willMove(this);
    // Only the controllers are linked. The child's view must be placed inside this view
    // separately, or appearance calls do not reach the child.
    children_.push_back(child);
    child->parent_ = this;
}

void UIViewController::removeFromParent() {
    UIViewController* p = parent_;
    if (!p) return;
    // The parent's list may hold the last reference; without this one, `erase` could destroy the
    // object while its method is running. It requires that a shared pointer owns the controller.
    auto keep = shared_from_this();
    auto& list = p->children_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; }), list.end());
    parent_ = nullptr;
    didMove(nullptr);
}

void UIViewController::registerSegue(const std::string& identifier, Factory factory) {
    // Registering an identifier again replaces its factory.
    segues_[identifier] = std::move(factory);
}

void UIViewController::performSegue(const std::string& identifier, const void* sender) {
    auto it = segues_.find(identifier);
    // An empty factory is treated like an unknown identifier, since calling it would throw.
    if (it == segues_.end() || !it->second) {
        fnd::Log::writeLine(fmt::format("Receiver {} has no segue with identifier '{}'", description(), identifier));
        return;
    }
    auto destination = it->second();
    if (!destination) {
        fnd::Log::writeLine(fmt::format("Segue '{}' of {} made no destination", identifier, description()));
        return;
    }
    UIStoryboardSegue segue(identifier, this, destination);
    // Comes before `present`, which is what loads the view here, so data set in `prepare` is there
    // for `viewDidLoad`. It also runs when `present` then refuses.
    prepare(segue, sender);
    present(destination, true);
}

UIResponder* UIViewController::nextResponder() const {
    // A placed view leads on to its superview, which for a sheet is the backdrop. Parent and
    // presenter are used only while the view is missing or has no superview.
    if (view_ && view_->superview()) return view_->superview();
    if (parent_) return parent_;
    return presenting_;
}

}  // namespace ui
