/*
 * Draws and measures a text with one set of attributes, so that sizeThatFits() agrees with what
 * draw() shows. Setters store a value and ask for a redraw. A single line is laid out with width
 * 0, meaning no wrapping.
 */
#include "platform/uikit/UILabel.h"

namespace ui {

UILabel::UILabel(const CGRect& frame) : UIView(frame) {}

void UILabel::setText(const std::string& text) {
    if (text_ == text) return;
    text_ = text;
    setNeedsDisplay();
}
void UILabel::setFont(const UIFont& font) {
    font_ = font;
    setNeedsDisplay();
}
void UILabel::setTextColor(const UIColor& color) {
    textColor_ = color;
    setNeedsDisplay();
}
void UILabel::setTextAlignment(NSTextAlignment alignment) {
    alignment_ = alignment;
    setNeedsDisplay();
}
void UILabel::setNumberOfLines(int lines) {
    lines_ = lines < 0 ? 0 : lines;
    setNeedsDisplay();
}
void UILabel::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    setNeedsDisplay();
}

TextAttributes UILabel::attributes() const {
    TextAttributes a;
    a.font = font_;
    // The label's own colour is kept while disabled, so enabling it again brings it back.
    a.foregroundColor = enabled_ ? textColor_ : Theme::disabledText();
    a.alignment = alignment_;
    return a;
}

void UILabel::draw(const CGRect& /*rect*/) {
    if (text_.empty()) return;
    auto* ctx = UIGraphicsGetCurrentContext();
    const TextAttributes a = attributes();
    const CGRect b = bounds();
    const CGFloat width = lines_ == 1 ? 0 : b.width();
    CGRect box = cg::boundingRect(text_, {width, 0}, a);
    // One line: aligned by hand (no wrap width); wrapped text is aligned by the layout.
    CGFloat x = b.minX();
    if (lines_ == 1) {
        // In 100 points, a 60 point text moves by 20 when centred and by 40 when right aligned. A
        // wider text gets a negative shift when centred and is clipped at both ends.
        if (alignment_ == NSTextAlignment::center) x += (b.width() - box.width()) / 2;
        else if (alignment_ == NSTextAlignment::right) x += b.width() - box.width();
    }
    ctx->saveGState();
    ctx->clip(b);
    ctx->drawText(text_, {x, b.minY() + (b.height() - box.height()) / 2, width, box.height()}, a);
    ctx->restoreGState();
}

CGSize UILabel::sizeThatFits(CGSize size) const {
    const CGRect r = cg::boundingRect(text_, {lines_ == 1 ? 0 : size.width, 0}, attributes());
    // Rounded up so that a frame of this size is never a fraction too small: 52.3 becomes 53.
    return {std::ceil(r.width()), std::ceil(r.height())};
}

}  // namespace ui
