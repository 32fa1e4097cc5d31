#pragma once
// A button: a title and an image per state, a plate in the theme's look (system buttons) or just its
// content (custom buttons). A tap sends touchUpInside and primaryActionTriggered.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIControl.h"

namespace ui {

class UIButton : public UIControl {
public:
    enum class ButtonType { custom, system };
    enum class Role { normal, primary, cancel, destructive };

    explicit UIButton(const CGRect& frame = {}, ButtonType type = ButtonType::system);
    static std::shared_ptr<UIButton> button(ButtonType type, const std::string& title = "");

    ButtonType buttonType() const { return type_; }
    // How the plate is coloured (alerts colour their default, cancel and destructive buttons).
    Role role = Role::normal;

    // Per state; a state without its own value uses the normal state's.
    void setTitle(std::optional<std::string> title, std::uint32_t state = normal);
    std::optional<std::string> title(std::uint32_t state = normal) const;
    void setImage(std::shared_ptr<UIImage> image, std::uint32_t state = normal);
    std::shared_ptr<UIImage> image(std::uint32_t state = normal) const;
    void setTitleColor(std::optional<UIColor> color, std::uint32_t state = normal);
    UIColor titleColor(std::uint32_t state = normal) const;
    std::optional<std::string> currentTitle() const { return title(state()); }
    std::shared_ptr<UIImage> currentImage() const { return image(state()); }
    UIFont titleFont = Theme::font();
    // Drawn with a focus ring (keyboard focus in alerts).
    void setFocused(bool focused);
    bool isFocused() const { return focused_; }

    // The button's action path, as a tap: touchUpInside and primaryActionTriggered.
    void tap();

    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void draw(const CGRect& rect) override;
    CGSize sizeThatFits(CGSize size) const override;

private:
    template <typename T>
    static std::optional<T> lookup(const std::map<std::uint32_t, T>& map, std::uint32_t state);
    ButtonType type_;
    std::map<std::uint32_t, std::string> titles_;
    std::map<std::uint32_t, std::shared_ptr<UIImage>> images_;
    std::map<std::uint32_t, UIColor> titleColors_;
    bool focused_ = false;
};

}  // namespace ui
