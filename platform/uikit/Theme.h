/*
 * Gathers colours, sizes and fonts as static members, so controls share one look without holding a
 * theme object. Colours and fonts are made on each call, while the sizes are compile-time
 * constants that the font functions build on.
 */
#pragma once
// The look of the standard controls: dark surfaces, light text, the panel's purple as accent.
// Sizes are in points; drawing at 2x doubles the pixels, not the layout.

#include "platform/coregraphics/UIColor.h"
#include "platform/coregraphics/UIFont.h"

namespace ui {

// The greys brighten from background through surface and raised to pressed, so a control lightens
// as it comes forward; changing one value means checking its neighbours.
struct Theme {
    static cg::UIColor background() { return cg::UIColor::white(0.09); }
    static cg::UIColor surface() { return cg::UIColor::white(0.14); }
    static cg::UIColor raised() { return cg::UIColor::white(0.22); }
    static cg::UIColor pressed() { return cg::UIColor::white(0.30); }
    static cg::UIColor separator() { return cg::UIColor::white(0.28); }
    static cg::UIColor text() { return cg::UIColor::white(0.93); }
    static cg::UIColor secondaryText() { return cg::UIColor::white(0.60); }
    static cg::UIColor disabledText() { return cg::UIColor::white(0.40); }
    static cg::UIColor accent() { return {0.643, 0.273, 0.999, 1}; }
    static cg::UIColor accentPressed() { return {0.50, 0.20, 0.80, 1}; }
    static cg::UIColor destructive() { return {0.95, 0.30, 0.30, 1}; }
    // Black at partial opacity, so what lies beneath stays visible.
    static cg::UIColor dimming() { return cg::UIColor::black().withAlphaComponent(0.55); }
    static cg::UIColor focus() { return {0.80, 0.60, 1.0, 1}; }

    static constexpr cg::CGFloat cornerRadius = 6;
    static constexpr cg::CGFloat controlHeight = 32;
    static constexpr cg::CGFloat rowHeight = 44;
    static constexpr cg::CGFloat padding = 12;
    static constexpr cg::CGFloat fontSize = 15;
    static constexpr cg::CGFloat smallFontSize = 12;
    static constexpr cg::CGFloat titleFontSize = 17;

    // Body and bold text share fontSize, so switching between them keeps the size.
    static cg::UIFont font() { return cg::UIFont::systemFont(fontSize); }
    static cg::UIFont boldFont() { return cg::UIFont::boldSystemFont(fontSize); }
    static cg::UIFont titleFont() { return cg::UIFont::boldSystemFont(titleFontSize); }
    static cg::UIFont smallFont() { return cg::UIFont::systemFont(smallFontSize); }
};

}  // namespace ui
