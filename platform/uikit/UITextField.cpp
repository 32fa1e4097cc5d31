/*
 * Edits and draws one line of UTF-8 text, with the caret and the selection's fixed end kept as
 * byte offsets into it. Keys and typed text turn into a byte range that goes through replace(),
 * where the delegate can refuse it before the text changes and the action is sent. Arrow keys go
 * through moveCaret(), which touches the offsets and not the text. Focus changes arrive at
 * didBecomeFirstResponder() and didResignFirstResponder(), which tell the delegate first and the
 * control's targets second. Drawing works out the scroll shift afresh from the caret, so no scroll
 * position is stored.
 */
#include "platform/uikit/UITextField.h"

#include <algorithm>

#include "platform/uikit/UIWindow.h"

namespace ui {

namespace {
// Byte offsets of UTF-8 character boundaries around `at`.
std::size_t prevBoundary(const std::string& s, std::size_t at) {
    // The early return keeps the unsigned offset from wrapping below zero.
    if (at == 0) return 0;
    // Step back one byte, then on over continuation bytes (10xxxxxx). In "aé" (3 bytes) offset 3
    // goes to 2, a continuation byte, and then to 1, where the two-byte character starts.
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
bool isSpace(char c) { return c == ' ' || c == '\t'; }
// Where Ctrl+Backspace deletes back to: over spaces, then over the word before them.
std::size_t wordStartBefore(const std::string& s, std::size_t at) {
    while (at > 0 && isSpace(s[at - 1])) --at;
    while (at > 0 && !isSpace(s[at - 1])) --at;
    // Space and tab are ASCII bytes, which UTF-8 does not use inside a longer character, so the
    // result is a character boundary. With "ab cd  " and the offset at 7, the first loop stops at
    // 5 and the second at 3.
    return at;
}
// Where Ctrl+Delete deletes forward to: over spaces, then over the next word.
std::size_t wordEndAfter(const std::string& s, std::size_t at) {
    while (at < s.size() && isSpace(s[at])) ++at;
    while (at < s.size() && !isSpace(s[at])) ++at;
    return at;
}
std::size_t countChars(const std::string& s) {
    std::size_t n = 0;
    // The comparison adds 1 for a byte that starts a character and 0 for a continuation byte, so
    // "aé" counts 2.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
}  // namespace

UITextField::UITextField(const CGRect& frame) : UIControl(frame) {}

// Unlike an edit through replace(), this does not ask the delegate.
void UITextField::setText(const std::string& text) {
    text_ = text;
    caret_ = anchor_ = text_.size();
    setNeedsDisplay();
}

void UITextField::setPlaceholder(const std::string& placeholder) {
    placeholder_ = placeholder;
    setNeedsDisplay();
}

// The delegate is asked last, once the other conditions hold; a field already being edited answers
// true without asking again.
bool UITextField::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    if (!canBecomeFirstResponder() || !window()) return false;
    if (delegate && !delegate->textFieldShouldBeginEditing(*this)) return false;
    return UIControl::becomeFirstResponder();
}

bool UITextField::resignFirstResponder() { return UIControl::resignFirstResponder(); }

void UITextField::didBecomeFirstResponder() {
    // Clearing comes before the caret is placed and the delegate is told, so the caret is not left
    // past the end and the delegate sees the emptied text.
    if (clearsOnBeginEditing) text_.clear();
    caret_ = anchor_ = text_.size();
    setNeedsDisplay();
    if (delegate) delegate->textFieldDidBeginEditing(*this);
    sendActions(editingDidBegin);
}

void UITextField::didResignFirstResponder() {
    setNeedsDisplay();
    if (delegate) delegate->textFieldDidEndEditing(*this);
    // After Return both end events go out in one call, otherwise editingDidEnd alone. The flag is
    // then reset so the next loss of focus counts as an ordinary one.
    sendActions(endingOnReturn_ ? (editingDidEnd | editingDidEndOnExit) : std::uint32_t(editingDidEnd));
    endingOnReturn_ = false;
}

// A refusal leaves text, caret and selection as they were. Otherwise the selection collapses
// behind the new bytes: replacing 3 bytes at 2 with "x" puts the caret at 3.
void UITextField::replace(std::size_t start, std::size_t length, const std::string& with) {
    if (delegate && !delegate->shouldChangeCharacters(*this, start, length, with)) return;
    text_.replace(start, length, with);
    caret_ = anchor_ = start + with.size();
    setNeedsDisplay();
    sendActions(editingChanged);
}

bool UITextField::insertText(const std::string& text) {
    if (!isFirstResponder()) return false;
    // Line feeds do not belong in a one-line field.
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r') clean += c;
    // Text made of nothing but line breaks still counts as handled, but the delegate is not asked
    // and no action is sent.
    if (!clean.empty()) {
        const auto [start, length] = selectedRange();
        replace(start, length, clean);
    }
    return true;
}

// The caret may lie on either side of the anchor: anchor 5 and caret 2 give start 2 and length 3.
// Both are first capped to the text's size.
std::pair<std::size_t, std::size_t> UITextField::selectedRange() const {
    const std::size_t a = std::min(anchor_, text_.size()), c = std::min(caret_, text_.size());
    return {std::min(a, c), a > c ? a - c : c - a};
}

void UITextField::selectAll() {
    anchor_ = 0;
    caret_ = text_.size();
    setNeedsDisplay();
}

void UITextField::deleteSelectionOr(std::size_t from) {
    const auto [start, length] = selectedRange();
    // A selection wins over `from`, which may lie on either side of the caret. In "ab cd" with the
    // caret at 5, deleting a word back passes 3 and removes 2 bytes at 3. When `from` equals the
    // caret, as for Backspace at the start, nothing happens.
    if (length > 0) replace(start, length, "");
    else if (from != caret_) replace(std::min(from, caret_), from > caret_ ? from - caret_ : caret_ - from, "");
}

// `to` must be a character boundary. With `select` the anchor stays, so repeated calls grow or
// shrink the selection.
void UITextField::moveCaret(std::size_t to, bool select) {
    caret_ = to;
    if (!select) anchor_ = to;
    setNeedsDisplay();
}

bool UITextField::keyPressed(UIKey key) {
    if (!isFirstResponder()) return UIControl::keyPressed(key);
    const auto [start, length] = selectedRange();
    switch (key) {
        case UIKey::backspace: deleteSelectionOr(prevBoundary(text_, caret_)); return true;
        case UIKey::deleteForward: deleteSelectionOr(nextBoundary(text_, caret_)); return true;
        case UIKey::deleteWordBackward: deleteSelectionOr(wordStartBefore(text_, caret_)); return true;
        case UIKey::deleteWordForward: deleteSelectionOr(wordEndAfter(text_, caret_)); return true;
        // Without Shift an arrow ends a selection at its side.
        case UIKey::left: moveCaret(length > 0 ? start : prevBoundary(text_, caret_), false); return true;
        case UIKey::right: moveCaret(length > 0 ? start + length : nextBoundary(text_, caret_), false); return true;
        case UIKey::home: moveCaret(0, false); return true;
        case UIKey::end: moveCaret(text_.size(), false); return true;
        case UIKey::selectLeft: moveCaret(prevBoundary(text_, caret_), true); return true;
        case UIKey::selectRight: moveCaret(nextBoundary(text_, caret_), true); return true;
        case UIKey::selectToHome: moveCaret(0, true); return true;
        case UIKey::selectToEnd: moveCaret(text_.size(), true); return true;
        case UIKey::selectAll: selectAll(); return true;
        case UIKey::returnKey:
            if (!delegate || delegate->textFieldShouldReturn(*this)) {
                sendActions(primaryActionTriggered);
                // An alert (or another container) may take Return as its default action.
                if (UIControl::keyPressed(key)) return true;
                // Set before focus is given up, since didResignFirstResponder() reads it to add
                // the exit event.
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
    // Worked out before the base class handles the end of the touch, so it reflects tracking as it
    // was until then.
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
    // In a secure field the dots before the caret are measured, not the real characters, so the
    // caret lines up with what is drawn.
    if (editing && !empty) {
        const std::string before = isSecureTextEntry ? std::string() : text_.substr(0, caret_);
        std::string shownBefore = before;
        if (isSecureTextEntry)
            for (std::size_t i = 0, n = countChars(text_.substr(0, caret_)); i < n; ++i) shownBefore += "\u2022";
        caretX = x + (shownBefore.empty() ? 0 : cg::sizeOfText(shownBefore, a).width);
    }
    // The caret stays at least 2 points inside the inner right edge. In a 240-point field that
    // edge is 232, so a caret at 260 gives a shift of 30, and text, band and caret are drawn that
    // much further left.
    const CGFloat shift = caretX > inner.maxX() - 2 ? caretX - (inner.maxX() - 2) : 0;
    ctx->saveGState();
    // Without the clip, shifted text would run over the border on the left.
    ctx->clip(inner.insetBy(-2, 0));
    if (const auto [start, length] = selectedRange(); editing && !empty && length > 0) {
        // The selection's band behind its text.
        auto widthTo = [&](std::size_t bytes) {
            std::string part = text_.substr(0, bytes);
            if (isSecureTextEntry) {
                part.clear();
                for (std::size_t i = 0, n = countChars(text_.substr(0, bytes)); i < n; ++i) part += "\u2022";
            }
            return part.empty() ? 0.0 : cg::sizeOfText(part, a).width;
        };
        // Both edges come from widths measured from the text's start, as the caret's does, so the
        // caret meets an end of the band.
        const CGFloat x0 = x + widthTo(start), x1 = x + widthTo(start + length);
        ctx->setFillColor(Theme::accent().withAlphaComponent(0.45));
        ctx->fill(CGRect{x0 - shift, y, x1 - x0, lineH});
    }
    if (!shown.empty()) ctx->drawText(shown, {x - shift, y, 0, lineH}, a);
    // With no text, caretX still equals x, so the caret stands where the placeholder begins.
    if (editing) {
        ctx->setFillColor(Theme::accent());
        ctx->fill(CGRect{caretX - shift, y, 1.5, lineH});
    }
    ctx->restoreGState();
}

}  // namespace ui
