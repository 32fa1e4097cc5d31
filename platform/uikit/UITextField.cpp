#include "platform/uikit/UITextField.h"

#include "platform/uikit/UIWindow.h"

namespace ui {

namespace {
// Byte offsets of UTF-8 character boundaries around `at`.
std::size_t prevBoundary(const std::string& s, std::size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}
std::size_t nextBoundary(const std::string& s, std::size_t at) {
    if (at >= s.size()) return s.size();
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    return at;
}
std::size_t countChars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
}  // namespace

UITextField::UITextField(const CGRect& frame) : UIControl(frame) {}

void UITextField::setText(const std::string& text) {
    text_ = text;
    caret_ = text_.size();
    setNeedsDisplay();
}

void UITextField::setPlaceholder(const std::string& placeholder) {
    placeholder_ = placeholder;
    setNeedsDisplay();
}

bool UITextField::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    if (!canBecomeFirstResponder() || !window()) return false;
    if (delegate && !delegate->textFieldShouldBeginEditing(*this)) return false;
    return UIControl::becomeFirstResponder();
}

bool UITextField::resignFirstResponder() { return UIControl::resignFirstResponder(); }

void UITextField::didBecomeFirstResponder() {
    if (clearsOnBeginEditing) text_.clear();
    caret_ = text_.size();
    setNeedsDisplay();
    if (delegate) delegate->textFieldDidBeginEditing(*this);
    sendActions(editingDidBegin);
}

void UITextField::didResignFirstResponder() {
    setNeedsDisplay();
    if (delegate) delegate->textFieldDidEndEditing(*this);
    sendActions(endingOnReturn_ ? (editingDidEnd | editingDidEndOnExit) : std::uint32_t(editingDidEnd));
    endingOnReturn_ = false;
}

void UITextField::replace(std::size_t start, std::size_t length, const std::string& with) {
    if (delegate && !delegate->shouldChangeCharacters(*this, start, length, with)) return;
    text_.replace(start, length, with);
    caret_ = start + with.size();
    setNeedsDisplay();
    sendActions(editingChanged);
}

bool UITextField::insertText(const std::string& text) {
    if (!isFirstResponder()) return false;
    // Line feeds do not belong in a one-line field.
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r') clean += c;
    if (!clean.empty()) replace(caret_, 0, clean);
    return true;
}

bool UITextField::keyPressed(UIKey key) {
    if (!isFirstResponder()) return UIControl::keyPressed(key);
    switch (key) {
        case UIKey::backspace:
            if (caret_ > 0) {
                const std::size_t p = prevBoundary(text_, caret_);
                replace(p, caret_ - p, "");
            }
            return true;
        case UIKey::deleteForward:
            if (caret_ < text_.size()) replace(caret_, nextBoundary(text_, caret_) - caret_, "");
            return true;
        case UIKey::left: caret_ = prevBoundary(text_, caret_); setNeedsDisplay(); return true;
        case UIKey::right: caret_ = nextBoundary(text_, caret_); setNeedsDisplay(); return true;
        case UIKey::home: caret_ = 0; setNeedsDisplay(); return true;
        case UIKey::end: caret_ = text_.size(); setNeedsDisplay(); return true;
        case UIKey::returnKey:
            if (!delegate || delegate->textFieldShouldReturn(*this)) {
                sendActions(primaryActionTriggered);
                // An alert (or another container) may take Return as its default action.
                if (UIControl::keyPressed(key)) return true;
                endingOnReturn_ = true;
                resignFirstResponder();
            }
            return true;
        default:
            // Tab, Escape and the rest go up the responder chain.
            return UIControl::keyPressed(key);
    }
}

void UITextField::touchesEnded(const TouchSet& touches, const UIEvent* event) {
    const bool inside = isTracking() && !touches.empty() && bounds().contains(touches.front()->location(this));
    UIControl::touchesEnded(touches, event);
    if (inside) becomeFirstResponder();
}

std::string UITextField::displayText() const {
    if (!isSecureTextEntry) return text_;
    std::string dots;
    for (std::size_t i = 0, n = countChars(text_); i < n; ++i) dots += "\u2022";
    return dots;
}

void UITextField::draw(const CGRect& /*rect*/) {
    auto* ctx = UIGraphicsGetCurrentContext();
    const CGRect b = bounds();
    const bool editing = isFirstResponder();
    if (borderStyle != BorderStyle::none) {
        ctx->setFillColor(Theme::surface());
        auto box = UIBezierPath::roundedRect(b.insetBy(0.5, 0.5), borderStyle == BorderStyle::roundedRect ? Theme::cornerRadius : 0);
        ctx->fillPath(box);
        box.lineWidth = editing ? 2 : 1;
        ctx->setStrokeColor(editing ? Theme::accent() : Theme::separator());
        ctx->strokePath(box, box.strokeStyle());
    }
    TextAttributes a;
    a.font = font;
    const bool empty = text_.empty();
    const std::string shown = empty ? placeholder_ : displayText();
    a.foregroundColor = !isEnabled() ? Theme::disabledText() : (empty ? Theme::secondaryText() : textColor);
    const CGRect inner = b.insetBy(8, 0);
    const CGFloat lineH = font.lineHeight();
    const CGFloat y = b.minY() + (b.height() - lineH) / 2;
    CGFloat x = inner.minX();
    const CGFloat textW = shown.empty() ? 0 : cg::sizeOfText(shown, a).width;
    if (textAlignment == NSTextAlignment::center) x += (inner.width() - textW) / 2;
    else if (textAlignment == NSTextAlignment::right) x += inner.width() - textW;
    // Keep the caret in view: long text scrolls left.
    CGFloat caretX = x;
    if (editing && !empty) {
        const std::string before = isSecureTextEntry ? std::string() : text_.substr(0, caret_);
        std::string shownBefore = before;
        if (isSecureTextEntry)
            for (std::size_t i = 0, n = countChars(text_.substr(0, caret_)); i < n; ++i) shownBefore += "\u2022";
        caretX = x + (shownBefore.empty() ? 0 : cg::sizeOfText(shownBefore, a).width);
    }
    const CGFloat shift = caretX > inner.maxX() - 2 ? caretX - (inner.maxX() - 2) : 0;
    ctx->saveGState();
    ctx->clip(inner.insetBy(-2, 0));
    if (!shown.empty()) ctx->drawText(shown, {x - shift, y, 0, lineH}, a);
    if (editing) {
        ctx->setFillColor(Theme::accent());
        ctx->fill(CGRect{caretX - shift, y, 1.5, lineH});
    }
    ctx->restoreGState();
}

}  // namespace ui
