#pragma once
// A bar button: a title or an image with an action, shown in a bar (a button in our toolkit's bars).

#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/UIView.h"

namespace ui {

class UIBarButtonItem {
public:
    enum class Style { plain, done };
    using Action = std::function<void(UIBarButtonItem&)>;

    UIBarButtonItem(std::string title, Style style = Style::plain, Action action = {})
        : title(std::move(title)), style(style), action_(std::move(action)) {}
    UIBarButtonItem(std::shared_ptr<UIImage> image, Style style = Style::plain, Action action = {})
        : image(std::move(image)), style(style), action_(std::move(action)) {}

    std::string title;
    std::shared_ptr<UIImage> image;
    Style style;
    bool isEnabled = true;
    int tag = 0;
    void setAction(Action action) { action_ = std::move(action); }
    // The item's action path, as a press: nothing when disabled.
    void press() {
        if (isEnabled && action_) action_(*this);
    }

private:
    Action action_;
};

}  // namespace ui
