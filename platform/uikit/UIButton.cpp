/*
 * Draws a push button and works out which title, image and colour apply to its current state. Each
 * of the three is kept in a map keyed by state bits, and lookup picks the best entry with a
 * fallback to the normal state. Setters change a map and ask for a redraw; draw and sizeThatFits
 * read the maps through the same getters. Presses come either from touches or from tap, and both
 * send the primary action.
 */
#include "platform/uikit/UIButton.h"

namespace ui {

UIButton::UIButton(const CGRect& frame, ButtonType type) : UIControl(frame), type_(type) {}

std::shared_ptr<UIButton> UIButton::button(ButtonType type, const std::string& title) {
    auto b = std::make_shared<UIButton>(CGRect{0, 0, 100, Theme::controlHeight}, type);
    if (!title.empty()) b->setTitle(title);
    return b;
}

template <typename T>
std::optional<T> UIButton::lookup(const std::map<std::uint32_t, T>& map, std::uint32_t state) {
    auto it = map.find(state);
    if (it != map.end()) return it->second;
    // Highlighted or selected states combined with others: try each single state, then normal.
    for (std::uint32_t s : {std::uint32_t(disabled), std::uint32_t(highlighted), std::uint32_t(selected)}) {
        if (state & s) {
            it = map.find(s);
            if (it != map.end()) return it->second;
        }
    }
    it = map.find(normal);
    if (it != map.end()) return it->second;
    return std::nullopt;
}

// An empty optional removes the entry for that state, so lookups fall back again; an empty string
// is stored and hides the normal title.
void UIButton::setTitle(std::optional<std::string> title, std::uint32_t state) {
    if (title) titles_[state] = *title;
    else titles_.erase(state);
    setNeedsDisplay();
}
std::optional<std::string> UIButton::title(std::uint32_t state) const { return lookup(titles_, state); }

void UIButton::setImage(std::shared_ptr<UIImage> image, std::uint32_t state) {
    if (image) images_[state] = std::move(image);
    else images_.erase(state);
    setNeedsDisplay();
}
std::shared_ptr<UIImage> UIButton::image(std::uint32_t state) const { return lookup(images_, state).value_or(nullptr); }

void UIButton::setTitleColor(std::optional<UIColor> color, std::uint32_t state) {
    if (color) titleColors_[state] = *color;
    else titleColors_.erase(state);
    setNeedsDisplay();
}

UIColor UIButton::titleColor(std::uint32_t state) const {
    // A colour set for normal also matches here for other states, so the theme colours below,
    // disabled included, apply only when lookup finds nothing.
    if (auto c = lookup(titleColors_, state)) return *c;
    if (state & disabled) return Theme::disabledText();
    if (type_ == ButtonType::custom) return Theme::text();
    if ((state & selected) && role == Role::normal) return Theme::accent();
    return role == Role::destructive ? Theme::destructive() : Theme::text();
}

void UIButton::setFocused(bool focused) {
    // Returning early avoids a redraw when the alert clears the ring on buttons that had none.
    if (focused_ == focused) return;
    focused_ = focused;
    setNeedsDisplay();
}

void UIButton::tap() {
    if (!isEnabled()) return;
    sendActions(touchUpInside | primaryActionTriggered);
}

void UIButton::touchesEnded(const TouchSet& touches, const UIEvent* event) {
    // Read before the base class handles the end of the touch, since that call may change the
    // tracking state.
    const bool wasInside = isTracking() && isTouchInside();
    UIControl::touchesEnded(touches, event);
    // The release may lie up to 70 points outside the button: for one 100 wide, x 150 still counts
    // and x 200 does not.
    if (wasInside && isEnabled() && !touches.empty() &&
        bounds().insetBy(-70, -70).contains(touches.front()->location(this)))
        sendActions(primaryActionTriggered, event);
}

void UIButton::draw(const CGRect& /*rect*/) {
    auto* ctx = UIGraphicsGetCurrentContext();
    const CGRect b = bounds();
    const std::uint32_t s = state();
    if (type_ == ButtonType::system) {
        UIColor plate = Theme::raised();
        if (role == Role::primary) plate = Theme::accent();
        // Order matters: pressed replaces the role's plate, then disabled halves the opacity of
        // whichever plate was chosen.
        if (s & highlighted) plate = role == Role::primary ? Theme::accentPressed() : Theme::pressed();
        if (s & disabled) plate = plate.withAlphaComponent(0.5);
        ctx->setFillColor(plate);
        ctx->fillPath(UIBezierPath::roundedRect(b.insetBy(0.5, 0.5), Theme::cornerRadius));
        if (s & selected) {
            // On (a toggle that is on): a lit bar along the bottom, and the title in the accent colour.
            ctx->setFillColor(Theme::accent());
            // The bar is inset 8 points at each side, so a width of 100 gives 84; the max keeps it
            // from going negative on buttons under 16 wide.
            ctx->fillPath(UIBezierPath::roundedRect({b.minX() + 8, b.maxY() - 6, std::max(0.0, b.width() - 16), 3}, 1.5));
        }
    }
    if (focused_) {
        auto ring = UIBezierPath::roundedRect(b.insetBy(1.5, 1.5), Theme::cornerRadius);
        ring.lineWidth = 2;
        ctx->setStrokeColor(Theme::focus());
        ctx->strokePath(ring, ring.strokeStyle());
    }
    const auto img = image(s);
    const auto t = title(s);
    TextAttributes a;
    a.font = titleFont;
    a.foregroundColor = titleColor(s);
    const CGSize textSize = t ? cg::sizeOfText(*t, a) : CGSize{0, 0};
    CGSize imgSize = img ? img->size() : CGSize{0, 0};
    // An image larger than the button is scaled down to fit.
    if (img && (imgSize.width > b.width() || imgSize.height > b.height())) {
        // The smaller ratio keeps the proportions: a 40 by 80 image in a 100 by 40 button gets k =
        // 0.5 and becomes 20 by 40.
        const CGFloat k = std::min(b.width() / imgSize.width, b.height() / imgSize.height);
        imgSize = {imgSize.width * k, imgSize.height * k};
    }
    const CGFloat gap = img && t ? 6 : 0;
    const CGFloat total = imgSize.width + gap + textSize.width;
    // Image, gap and title are centred as one group. With an image 20 wide and text 54 wide in a
    // 100-wide button, the total is 80, the image starts at 10 and the title at 36.
    CGFloat x = b.minX() + (b.width() - total) / 2;
    if (img) {
        // Saving the state confines the reduced alpha to the image, so the title is drawn at full
        // strength.
        ctx->saveGState();
        if (s & (highlighted | disabled)) ctx->setAlpha(0.5);
        ctx->draw(*img, {x, b.minY() + (b.height() - imgSize.height) / 2, imgSize.width, imgSize.height});
        ctx->restoreGState();
        x += imgSize.width + gap;
    }
    if (t) {
        ctx->saveGState();
        // A title wider than the button gets a start left of its edge, so the clip trims what
        // sticks out on both sides.
        ctx->clip(b);
        ctx->drawText(*t, {x, b.minY() + (b.height() - textSize.height) / 2, 0, textSize.height}, a);
        ctx->restoreGState();
    }
}

CGSize UIButton::sizeThatFits(CGSize /*size*/) const {
    TextAttributes a;
    a.font = titleFont;
    const auto t = title(state());
    const CGSize text = t ? cg::sizeOfText(*t, a) : CGSize{0, 0};
    const auto img = image(state());
    const CGSize is = img ? img->size() : CGSize{0, 0};
    // The proposed size is ignored and the image counts at its full size, not the scaled one from
    // draw. Height is never below the theme's control height.
    return {std::ceil(text.width + is.width + (img && t ? 6 : 0) + 2 * Theme::padding),
            std::max({Theme::controlHeight, is.height, std::ceil(text.height) + 8})};
}

}  // namespace ui
