/*
 * Builds a modal alert as a stack of labels, text fields and action buttons on a centred panel,
 * and answers it from buttons, keys or code. Actions and fields are collected first; loadView then
 * turns them into controls and works out the panel height, and viewDidAppear decides where the
 * keyboard starts. Button presses, Return, Escape and triggerAction all end in trigger, which lets
 * one enabled action through, dismisses the alert and runs the handler. Fields and enabled buttons
 * share one focus order, and focus_ is an index into it.
 */
#include "platform/uikit/UIAlertController.h"

#include <algorithm>

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIWindow.h"

namespace ui {

namespace {

constexpr CGFloat kWidth = 300;

// The alert's full-window view: a dimmed backdrop and the panel in the middle. Keys that reach it
// (from its fields or with nothing focused) go to the controller.
class AlertView : public UIView {
public:
    explicit AlertView(UIAlertController& owner) : UIView(CGRect{0, 0, 1024, 768}), owner_(owner) {
        setBackgroundColor(Theme::dimming());
        // loadView swaps this plain view for an AlertPanel. Creating one here lets layoutSubviews
        // use the panel without a null check.
        panel = std::make_shared<UIView>(CGRect{0, 0, kWidth, 100});
        addSubview(panel);
    }
    std::shared_ptr<UIView> panel;
    std::shared_ptr<UILabel> title, message;
    CGFloat panelHeight = 100;

    void layoutSubviews() override {
        const CGRect b = bounds();
        // Only the origin depends on the view's size. In a 1024 by 768 view, a panel 200 high sits
        // at x 362, y 284.
        panel->setFrame({b.midX() - kWidth / 2, b.midY() - panelHeight / 2, kWidth, panelHeight});
    }
    bool keyPressed(UIKey key) override { return owner_.keyPressed(key); }

private:
    UIAlertController& owner_;
};

class AlertPanel : public UIView {
public:
    using UIView::UIView;
    void draw(const CGRect&) override {
        auto* ctx = UIGraphicsGetCurrentContext();
        ctx->setFillColor(Theme::surface());
        ctx->fillPath(UIBezierPath::roundedRect(bounds(), 12));
        // A stroke is centred on its path, so the half-point inset leaves room for the outer half
        // of a one-point line inside the bounds.
        auto edge = UIBezierPath::roundedRect(bounds().insetBy(0.5, 0.5), 12);
        ctx->setStrokeColor(Theme::separator());
        ctx->strokePath(edge, edge.strokeStyle());
    }
};

}  // namespace

UIAlertController::UIAlertController(std::string title_, std::string message, Style preferredStyle)
    : message_(std::move(message)), style_(preferredStyle) {
    title = std::move(title_);
    modalPresentationStyle = ModalPresentationStyle::overFullScreen;
}

// A null action is dropped here, which is why the loops over actions_ dereference entries without
// checking.
void UIAlertController::addAction(std::shared_ptr<UIAlertAction> action) {
    if (action) actions_.push_back(std::move(action));
}

// The callback runs at once, before the field joins fields_. Add fields and actions before the
// view loads, because loadView reads both lists once to build the panel.
void UIAlertController::addTextField(std::function<void(UITextField&)> configure) {
    auto field = std::make_shared<UITextField>(CGRect{0, 0, kWidth - 32, 30});
    if (configure) configure(*field);
    fields_.push_back(field);
}

void UIAlertController::loadView() {
    auto root = std::make_shared<AlertView>(*this);
    auto panel = std::make_shared<AlertPanel>(CGRect{0, 0, kWidth, 100});
    root->panel->removeFromSuperview();
    root->panel = panel;
    root->addSubview(panel);
    const CGFloat inner = kWidth - 32;
    // y is the running top edge of the next control. Each block moves it down by its own height
    // plus spacing, so an absent title or message takes no room.
    CGFloat y = 18;
    if (!title.empty()) {
        auto t = std::make_shared<UILabel>();
        t->setFont(Theme::titleFont());
        t->setTextAlignment(NSTextAlignment::center);
        t->setNumberOfLines(0);
        t->setText(title);
        const CGSize s = t->sizeThatFits({inner, 0});
        t->setFrame({16, y, inner, s.height});
        panel->addSubview(t);
        y += s.height + 6;
    }
    if (!message_.empty()) {
        auto m = std::make_shared<UILabel>();
        m->setFont(Theme::font().withSize(13));
        m->setTextColor(Theme::secondaryText());
        m->setTextAlignment(NSTextAlignment::center);
        m->setNumberOfLines(0);
        m->setText(message_);
        const CGSize s = m->sizeThatFits({inner, 0});
        m->setFrame({16, y, inner, s.height});
        panel->addSubview(m);
        y += s.height + 6;
    }
    for (auto& f : fields_) {
        y += 4;
        f->setFrame({16, y, inner, 30});
        panel->addSubview(f);
        y += 30;
    }
    // With no title or message and one field, the field spans 22 to 52 and the buttons start at
    // 66.
    y += 14;
    // Two actions side by side; more, or an action sheet, one per row.
    const bool sideBySide = actions_.size() == 2 && style_ == Style::alert;
    buttons_.clear();
    const auto preferred = preferredAction;
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        auto& action = actions_[i];
        auto b = std::make_shared<UIButton>(CGRect{0, 0, 10, Theme::controlHeight});
        b->setTitle(action->title());
        b->setEnabled(action->isEnabled);
        // Destructive wins over preferred: a preferred action with the destructive style keeps the
        // destructive role, so viewDidAppear does not give it the initial focus.
        if (action->style() == UIAlertAction::Style::destructive) b->role = UIButton::Role::destructive;
        else if (action.get() == (preferred ? preferred.get() : nullptr)) b->role = UIButton::Role::primary;
        if (action->style() == UIAlertAction::Style::cancel) b->titleFont = Theme::boldFont();
        // The raw pointer stays valid as long as the controller does, since actions_ owns the
        // action and entries are never removed.
        UIAlertAction* raw = action.get();
        b->addTarget(this, [this, raw](UIControl&, const UIEvent*) { trigger(*raw); }, UIControl::touchUpInside);
        if (sideBySide) {
            // Here w is (268 - 8) / 2 = 130, so the buttons start at x 16 and 154 and the second
            // ends at 284, leaving the same 16-point margin on the right.
            const CGFloat w = (inner - 8) / 2;
            b->setFrame({16 + i * (w + 8), y, w, Theme::controlHeight});
        } else {
            b->setFrame({16, y, inner, Theme::controlHeight});
            y += Theme::controlHeight + 8;
        }
        panel->addSubview(b);
        buttons_.push_back(b);
    }
    // Side-by-side buttons share one row, so the loop leaves y alone and the row is counted once
    // here.
    if (sideBySide) y += Theme::controlHeight + 8;
    root->panelHeight = y + 8;
    setView(root);
}

void UIAlertController::viewDidAppear(bool) {
    // The first text field takes the keyboard; without one, the default button has the focus.
    if (!fields_.empty()) {
        focus(0);
        return;
    }
    // The index passed to focus must come from this list and not from buttons_, because disabled
    // buttons are left out of it.
    auto order = focusOrder();
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto* b = dynamic_cast<UIButton*>(order[i]);
        if (b && b->role == UIButton::Role::primary) {
            focus(i);
            return;
        }
    }
    // Without either, the alert still takes the keyboard from the view beneath it: Return and Escape
    // answer the alert, never that view.
    if (auto* w = view_ ? view_->window() : nullptr) w->setFirstResponder(nullptr);
}

// Built afresh on each call, so a button enabled or disabled since the last key press is taken
// into account. The pointers are borrowed from fields_ and buttons_.
std::vector<UIResponder*> UIAlertController::focusOrder() const {
    std::vector<UIResponder*> order;
    for (auto& f : fields_) order.push_back(f.get());
    for (auto& b : buttons_)
        if (b->isEnabled()) order.push_back(b.get());
    return order;
}

void UIAlertController::focus(std::size_t index) {
    auto order = focusOrder();
    if (order.empty()) return;
    // Wraps past the end: with three entries, index 3 becomes 0.
    focus_ = index % order.size();
    for (auto& b : buttons_) b->setFocused(false);
    UIResponder* target = order[focus_];
    if (auto* field = dynamic_cast<UITextField*>(target)) {
        field->becomeFirstResponder();
    } else {
        // Taking first responder away from any text field lets the next keys reach the alert's own
        // view, and through it keyPressed.
        if (auto* w = view_ ? view_->window() : nullptr) w->setFirstResponder(nullptr);
        static_cast<UIButton*>(target)->setFocused(true);
    }
}

UIResponder* UIAlertController::focused() const {
    auto order = focusOrder();
    // The modulo is repeated because the order may have shrunk since focus_ was stored.
    return order.empty() ? nullptr : order[focus_ % order.size()];
}

UIButton* UIAlertController::button(const std::string& t) const {
    for (auto& b : buttons_)
        if (b->title() == t) return b.get();
    return nullptr;
}

bool UIAlertController::trigger(UIAlertAction& action) {
    if (!action.isEnabled || triggered_) return false;
    // Set before dismissing, so a second press while the alert is going away is refused. It is
    // never cleared: one controller answers once.
    triggered_ = true;
    // Keep the action alive until its handler has run.
    std::shared_ptr<UIAlertAction> keep;
    for (auto& a : actions_)
        if (a.get() == &action) keep = a;
    // The closure holds the controller and the action until the handler has run, even if the
    // presenter lets go of them during dismissal. This needs the controller to be owned by a
    // shared_ptr, as create arranges.
    auto self = shared_from_this();
    auto run = [keep, self] {
        if (keep && keep->handler_) keep->handler_(*keep);
    };
    if (presentingViewController()) {
        dismiss(true, run);
    } else {
        run();
    }
    return true;
}

bool UIAlertController::triggerAction(const std::string& t) {
    for (auto& a : actions_) {
        // With duplicate titles, the first enabled action is the one that runs.
        if (a->title() == t && a->isEnabled) return trigger(*a);
    }
    return false;
}

bool UIAlertController::keyPressed(UIKey key) {
    switch (key) {
        case UIKey::returnKey: {
            // A focused button runs its own action; otherwise the default action.
            if (auto* b = dynamic_cast<UIButton*>(focused()); b && b->isFocused()) {
                b->tap();
                return true;
            }
            std::shared_ptr<UIAlertAction> target = preferredAction;
            if (!target)
                for (auto& a : actions_)
                    if (a->style() == UIAlertAction::Style::defaultStyle && a->isEnabled) {
                        target = a;
                        break;
                    }
            // A disabled preferred action is not replaced by another one. The key is still
            // consumed, so it does not travel further.
            if (target && target->isEnabled) trigger(*target);
            return true;
        }
        case UIKey::escape:
            // The Cancel action; an alert with one action only (an "OK") closes through it.
            for (auto& a : actions_)
                if (a->style() == UIAlertAction::Style::cancel) {
                    // The first cancel action ends the search even if it is disabled; trigger then
                    // does nothing.
                    trigger(*a);
                    return true;
                }
            if (actions_.size() == 1 && actions_.front()->isEnabled) trigger(*actions_.front());
            return true;
        case UIKey::tab: focus(focus_ + 1); return true;
        case UIKey::backTab: {
            const auto n = focusOrder().size();
            // Adding n - 1 steps back without going below zero in unsigned arithmetic: from 0 of
            // 3, index 2.
            if (n) focus(focus_ + n - 1);
            return true;
        }
        default: return false;
    }
}

}  // namespace ui
