#pragma once
// Fonts by the platform's names, mapped to installed metric-compatible fonts, and text measured and
// drawn through pango at 72 dpi with hint metrics off (a layout does not change with the scale).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/UIColor.h"

namespace cg {

class UIFont {
public:
    static constexpr CGFloat systemFontSize = 14;
    static constexpr CGFloat smallSystemFontSize = 12;
    static constexpr CGFloat labelFontSize = 17;

    // A font by its platform name ("HelveticaNeue", "HelveticaNeue-CondensedBold", ...). A name with
    // no installed match gives DejaVu Sans, with one log line per name.
    UIFont(const std::string& name, CGFloat size);
    static UIFont systemFont(CGFloat size);
    static UIFont boldSystemFont(CGFloat size);

    const std::string& fontName() const { return name_; }
    CGFloat pointSize() const { return size_; }
    // The installed family and weight the name maps to ("Nimbus Sans", bold false).
    const std::string& familyName() const { return family_; }
    bool isBold() const { return bold_; }
    UIFont withSize(CGFloat size) const;
    // Line height (ascent + descent + leading) of one line of this font.
    CGFloat lineHeight() const;

    friend bool operator==(const UIFont& a, const UIFont& b) {
        return a.family_ == b.family_ && a.bold_ == b.bold_ && a.size_ == b.size_;
    }

private:
    UIFont() = default;
    std::string name_;
    std::string family_;
    bool bold_ = false;
    CGFloat size_ = 12;
};

enum class NSTextAlignment { left, center, right, justified, natural };
enum class NSLineBreakMode { byWordWrapping, byCharWrapping, byClipping, byTruncatingTail };

// The attributes text is measured and drawn with (font, colour, paragraph alignment).
struct TextAttributes {
    UIFont font = UIFont::systemFont(UIFont::systemFontSize);
    UIColor foregroundColor = UIColor::black();
    NSTextAlignment alignment = NSTextAlignment::natural;
    NSLineBreakMode lineBreakMode = NSLineBreakMode::byWordWrapping;
};

// The rectangle text takes when laid out at `size.width` (wrapping at word boundaries and at line
// feeds) with unlimited height; origin zero. A width of 0 or less means no wrapping.
CGRect boundingRect(const std::string& text, CGSize size, const TextAttributes& attributes);
// Single-line size of the text.
CGSize sizeOfText(const std::string& text, const TextAttributes& attributes);
// Draws into the current context, wrapped at `rect.width`, from the rectangle's top.
void drawText(const std::string& text, const CGRect& rect, const TextAttributes& attributes);
void drawText(const std::string& text, CGPoint at, const TextAttributes& attributes);

// Text layouts are cached by text, font, width and alignment: drawing unchanged text again does not
// lay it out again. The counter tells how many layouts were made (tests, benchmarks).
struct TextLayoutCache {
    static std::size_t layoutsCreated();
    static void clear();
};

}  // namespace cg
