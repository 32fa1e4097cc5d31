/*
 * Converts colours between RGB, HSB and grey, and installs them in the current context, doing
 * nothing when there is none.
 */
#include "platform/coregraphics/UIColor.h"

#include <algorithm>
#include <cmath>

#include "platform/coregraphics/CGContext.h"

namespace cg {

UIColor UIColor::hsb(CGFloat hue, CGFloat saturation, CGFloat brightness, CGFloat alpha) {
    // Keeps the fraction of a turn, so 1.25 and -0.25 become 0.25 and 0.75.
    CGFloat h = hue - std::floor(hue);
    const CGFloat s = std::clamp(saturation, 0.0, 1.0), v = std::clamp(brightness, 0.0, 1.0);
    if (s == 0) return {v, v, v, alpha};
    h *= 6;
    // The remainder catches a tiny negative hue whose wrapped value rounds up to 1, giving 6,
    // which is red again.
    const int sector = static_cast<int>(std::floor(h)) % 6;
    const CGFloat f = h - std::floor(h);
    // For hue 0.25 at full saturation and brightness, h is 1.5: sector 1, f = 0.5, q = 0.5, so the
    // result is (0.5, 1, 0).
    const CGFloat p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (sector) {
        case 0: return {v, t, p, alpha};
        case 1: return {q, v, p, alpha};
        case 2: return {p, v, t, alpha};
        case 3: return {p, q, v, alpha};
        case 4: return {t, p, v, alpha};
        default: return {v, p, q, alpha};
    }
}

bool UIColor::getRed(CGFloat* red, CGFloat* green, CGFloat* blue, CGFloat* alpha) const {
    if (red) *red = r_;
    if (green) *green = g_;
    if (blue) *blue = b_;
    if (alpha) *alpha = a_;
    return true;
}

bool UIColor::getHue(CGFloat* hue, CGFloat* saturation, CGFloat* brightness, CGFloat* alpha) const {
    const CGFloat mx = std::max({r_, g_, b_}), mn = std::min({r_, g_, b_});
    const CGFloat delta = mx - mn;
    CGFloat h = 0;
    if (delta > 0) {
        if (mx == r_) h = (g_ - b_) / delta;
        else if (mx == g_) h = 2 + (b_ - r_) / delta;
        else h = 4 + (r_ - g_) / delta;
        h /= 6;
        // Hues between magenta and red come out negative: (1, 0, 1) gives -1/6, wrapped to 5/6.
        // Greys skip this block and report hue 0.
        if (h < 0) h += 1;
    }
    if (hue) *hue = h;
    // Black has no maximum to divide by, so its saturation is 0.
    if (saturation) *saturation = mx > 0 ? delta / mx : 0;
    if (brightness) *brightness = mx;
    if (alpha) *alpha = a_;
    return true;
}

bool UIColor::getWhite(CGFloat* white, CGFloat* alpha) const {
    // Luma of the sRGB components.
    if (white) *white = 0.2126 * r_ + 0.7152 * g_ + 0.0722 * b_;
    if (alpha) *alpha = a_;
    return true;
}

void UIColor::setFill() const {
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->setFillColor(*this);
}
void UIColor::setStroke() const {
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->setStrokeColor(*this);
}
void UIColor::set() const {
    setFill();
    setStroke();
}

}  // namespace cg
