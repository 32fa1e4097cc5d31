#pragma once
// Colours: RGBA values in 0..1 (sRGB), with HSB and grey construction and read-back.

#include "platform/coregraphics/CGGeometry.h"

namespace cg {

class UIColor {
public:
    // A default-constructed colour is transparent black.
    constexpr UIColor() = default;
    constexpr UIColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
        : r_(red), g_(green), b_(blue), a_(alpha) {}

    static constexpr UIColor rgba(CGFloat r, CGFloat g, CGFloat b, CGFloat a = 1) { return {r, g, b, a}; }
    static constexpr UIColor white(CGFloat white, CGFloat alpha = 1) { return {white, white, white, alpha}; }
    // Hue, saturation and brightness in 0..1 (hue wraps).
    static UIColor hsb(CGFloat hue, CGFloat saturation, CGFloat brightness, CGFloat alpha = 1);

    // The platform's named colours.
    static constexpr UIColor black() { return white(0); }
    static constexpr UIColor whiteColor() { return white(1); }
    static constexpr UIColor darkGray() { return white(1.0 / 3.0); }
    static constexpr UIColor gray() { return white(0.5); }
    static constexpr UIColor lightGray() { return white(2.0 / 3.0); }
    static constexpr UIColor clear() { return {0, 0, 0, 0}; }
    static constexpr UIColor red() { return {1, 0, 0, 1}; }
    static constexpr UIColor green() { return {0, 1, 0, 1}; }
    static constexpr UIColor blue() { return {0, 0, 1, 1}; }
    static constexpr UIColor yellow() { return {1, 1, 0, 1}; }
    static constexpr UIColor orange() { return {1, 0.5, 0, 1}; }
    static constexpr UIColor purple() { return {0.5, 0, 0.5, 1}; }

    UIColor withAlphaComponent(CGFloat alpha) const { return {r_, g_, b_, alpha}; }

    // Read-back; always possible for these colours, so these return true.
    bool getRed(CGFloat* red, CGFloat* green, CGFloat* blue, CGFloat* alpha) const;
    bool getHue(CGFloat* hue, CGFloat* saturation, CGFloat* brightness, CGFloat* alpha) const;
    bool getWhite(CGFloat* white, CGFloat* alpha) const;

    CGFloat redComponent() const { return r_; }
    CGFloat greenComponent() const { return g_; }
    CGFloat blueComponent() const { return b_; }
    CGFloat alphaComponent() const { return a_; }

    // Make this the current context's fill colour, stroke colour, or both.
    void setFill() const;
    void setStroke() const;
    void set() const;

    friend constexpr bool operator==(const UIColor&, const UIColor&) = default;

private:
    CGFloat r_ = 0, g_ = 0, b_ = 0, a_ = 0;
};

}  // namespace cg
