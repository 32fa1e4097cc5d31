#pragma once
// A one-line text field: text or a placeholder, editing through the keyboard while it is the first
// responder (typed text, Backspace, Delete, arrows, Home, End; with Shift they select, Ctrl+A selects all,
// Ctrl+Backspace and Ctrl+Delete delete a word; typing replaces the selection; Return ends editing).

#include <string>
#include <utility>

#include "platform/uikit/Theme.h"
#include "platform/uikit/UIControl.h"

namespace ui {

class UITextField;

class UITextFieldDelegate {
public:
    virtual ~UITextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(UITextField&) { return true; }
    virtual void textFieldDidBeginEditing(UITextField&) {}
    virtual bool textFieldShouldReturn(UITextField&) { return true; }
    virtual void textFieldDidEndEditing(UITextField&) {}
    // `start`/`length` in bytes of the current text; `replacement` the new text.
    virtual bool shouldChangeCharacters(UITextField&, std::size_t /*start*/, std::size_t /*length*/,
                                        const std::string& /*replacement*/) {
        return true;
    }
};

class UITextField : public UIControl {
public:
    enum class BorderStyle { none, line, bezel, roundedRect };

    explicit UITextField(const CGRect& frame = {0, 0, 240, 34});

    const std::string& text() const { return text_; }
    // Replaces the text (no action is sent); the caret goes to the end.
    void setText(const std::string& text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& placeholder);
    UIFont font = Theme::font();
    UIColor textColor = Theme::text();
    NSTextAlignment textAlignment = NSTextAlignment::natural;
    BorderStyle borderStyle = BorderStyle::roundedRect;
    bool isSecureTextEntry = false;
    bool clearsOnBeginEditing = false;
    // Non-owning; must outlive the field or be cleared.
    UITextFieldDelegate* delegate = nullptr;

    bool isEditing() const { return isFirstResponder(); }
    // Caret position in bytes (always at a character boundary).
    std::size_t caret() const { return caret_; }
    // The selected bytes, from the caret to the selection's other end: start and length (0: none).
    std::pair<std::size_t, std::size_t> selectedRange() const;
    void selectAll();

    bool canBecomeFirstResponder() const override { return isEnabled(); }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void didBecomeFirstResponder() override;
    void didResignFirstResponder() override;
    bool insertText(const std::string& text) override;
    bool keyPressed(UIKey key) override;
    void touchesEnded(const TouchSet& touches, const UIEvent* event) override;
    void draw(const CGRect& rect) override;

private:
    void replace(std::size_t start, std::size_t length, const std::string& with);
    // Replaces the selection, or (none) the bytes from `from` to the caret.
    void deleteSelectionOr(std::size_t from);
    void moveCaret(std::size_t to, bool select);
    std::string displayText() const;
    std::string text_;
    std::string placeholder_;
    std::size_t caret_ = 0;
    std::size_t anchor_ = 0;  // the selection's fixed end; equal to the caret when nothing is selected
    bool endingOnReturn_ = false;
};

}  // namespace ui
