#pragma once
// An on/off switch; a tap toggles it and sends valueChanged.

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIControl.h"

namespace ui {

class UISwitch : public UIControl {
public:
    explicit UISwitch(const CGRect& frame = {0, 0, 51, 31});

    bool isOn() const { return on_; }
    // Sets the state without sending an action.
    void setOn(bool on, bool animated = false);
    // The switch's action path, as a tap: toggles and sends valueChanged.
    void toggle();

    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    bool keyPressed(UIKey key) override;
    void draw(const CGRect& rect) override;
    CGSize sizeThatFits(CGSize) const override { return {51, 31}; }

private:
    bool on_ = false;
};

}  // namespace ui
