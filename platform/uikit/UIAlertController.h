#pragma once
// Alerts: a title, a message, text fields and actions, over a dimmed window. From the keyboard,
// Tab moves between the fields and buttons, Return runs the default action, Escape the cancel action.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIViewController.h"

namespace ui {

class UITextField;
class UIButton;
class UIAlertController;

class UIAlertAction {
public:
    enum class Style { defaultStyle, cancel, destructive };
    using Handler = std::function<void(UIAlertAction&)>;

    UIAlertAction(std::string title, Style style, Handler handler = {})
        : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}
    static std::shared_ptr<UIAlertAction> create(std::string title, Style style, Handler handler = {}) {
        return std::make_shared<UIAlertAction>(std::move(title), style, std::move(handler));
    }
    const std::string& title() const { return title_; }
    Style style() const { return style_; }
    bool isEnabled = true;

private:
    friend class UIAlertController;
    std::string title_;
    Style style_;
    Handler handler_;
};

class UIAlertController : public UIViewController {
public:
    enum class Style { actionSheet, alert };

    UIAlertController(std::string title, std::string message, Style preferredStyle = Style::alert);
    static std::shared_ptr<UIAlertController> create(std::string title, std::string message,
                                                     Style preferredStyle = Style::alert) {
        return std::make_shared<UIAlertController>(std::move(title), std::move(message), preferredStyle);
    }

    const std::string& message() const { return message_; }
    Style preferredStyle() const { return style_; }
    void addAction(std::shared_ptr<UIAlertAction> action);
    const std::vector<std::shared_ptr<UIAlertAction>>& actions() const { return actions_; }
    // The action Return runs; without one, the first default-style action.
    std::shared_ptr<UIAlertAction> preferredAction;
    void addTextField(std::function<void(UITextField&)> configure = {});
    const std::vector<std::shared_ptr<UITextField>>& textFields() const { return fields_; }

    // What a press on the action's button does: the alert is dismissed, then the handler runs.
    // False when there is no enabled action with this title.
    bool triggerAction(const std::string& title);
    bool trigger(UIAlertAction& action);
    // Keyboard: Return, Escape, Tab (and Shift+Tab) as a person at the keyboard uses them.
    bool keyPressed(UIKey key) override;
    // The button of an action (after the view is loaded), and the control with keyboard focus.
    UIButton* button(const std::string& title) const;
    UIResponder* focused() const;

    void loadView() override;
    void viewDidAppear(bool animated) override;

private:
    std::vector<UIResponder*> focusOrder() const;
    void focus(std::size_t index);
    std::string message_;
    Style style_;
    std::vector<std::shared_ptr<UIAlertAction>> actions_;
    std::vector<std::shared_ptr<UITextField>> fields_;
    std::vector<std::shared_ptr<UIButton>> buttons_;
    std::size_t focus_ = 0;
    bool triggered_ = false;
};

}  // namespace ui
