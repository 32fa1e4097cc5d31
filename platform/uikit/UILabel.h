#pragma once
// A label: text in a font and colour, aligned, on one line or wrapped, centred vertically.

#include <string>

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIView.h"

namespace ui {

class UILabel : public UIView {
public:
    explicit UILabel(const CGRect& frame = {});

    const std::string& text() const { return text_; }
    void setText(const std::string& text);
    const UIFont& font() const { return font_; }
    void setFont(const UIFont& font);
    const UIColor& textColor() const { return textColor_; }
    void setTextColor(const UIColor& color);
    NSTextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(NSTextAlignment alignment);
    // 1: a single line, clipped; 0: as many lines as the text needs.
    int numberOfLines() const { return lines_; }
    void setNumberOfLines(int lines);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);

    void draw(const CGRect& rect) override;
    CGSize sizeThatFits(CGSize size) const override;
    CGSize intrinsicContentSize() const override { return sizeThatFits({0, 0}); }

private:
    TextAttributes attributes() const;
    std::string text_;
    UIFont font_ = Theme::font();
    UIColor textColor_ = Theme::text();
    NSTextAlignment alignment_ = NSTextAlignment::natural;
    int lines_ = 1;
    bool enabled_ = true;
};

}  // namespace ui
