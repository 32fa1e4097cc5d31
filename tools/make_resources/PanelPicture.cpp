#include "tools/make_resources/PanelPicture.h"

#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIFont.h"

namespace zq::tools {

namespace {

using cg::CGContext;
using cg::CGPoint;
using cg::CGRect;
using cg::UIBezierPath;
using cg::UIColor;

const UIColor kAccent(0.643, 0.273, 0.999, 1.0);

void fillRect(const CGRect& r, const UIColor& c) {
    c.setFill();
    UIBezierPath::rect(r).fill();
}

void gradientIn(CGContext& ctx, const UIBezierPath& clip, std::vector<UIColor> colors, std::vector<cg::CGFloat> stops,
                CGPoint from, CGPoint to) {
    ctx.saveGState();
    clip.addClip();
    ctx.drawLinearGradient(cg::CGGradient(std::move(colors), std::move(stops)), from, to,
                           cg::drawsBeforeStartLocation | cg::drawsAfterEndLocation);
    ctx.restoreGState();
}

// The panel shows this picture at half scale: in landscape the band y 360...1896, in portrait the
// columns x 256...1792 from y 172 down. The title sits where both show it, above the PRESETS and
// MODELS buttons; the keyboard lies under the keys' touch area of both orientations.
void drawPicture(CGContext& ctx) {
    // Night-blue room, darker towards the floor.
    gradientIn(ctx, UIBezierPath::rect(CGRect(0, 0, 2048, 2048)),
               {UIColor(0.10, 0.08, 0.15, 1), UIColor(0.05, 0.045, 0.07, 1), UIColor(0.015, 0.015, 0.02, 1)},
               {0.0, 0.55, 1.0}, {0, 0}, {600, 2048});

    // A soft violet glow band across the title.
    gradientIn(ctx, UIBezierPath::rect(CGRect(0, 560, 2048, 420)),
               {UIColor(0.643, 0.273, 0.999, 0.0), UIColor(0.643, 0.273, 0.999, 0.10), UIColor(0.643, 0.273, 0.999, 0.0)},
               {0.0, 0.5, 1.0}, {0, 560}, {0, 980});

    // Title: "ZOV" in the panel's accent, "Quintara" in white.
    cg::TextAttributes zov;
    zov.font = cg::UIFont("HelveticaNeue-CondensedBold", 150);
    zov.foregroundColor = kAccent;
    zov.alignment = cg::NSTextAlignment::left;
    cg::TextAttributes name = zov;
    name.foregroundColor = UIColor(0.96, 0.95, 0.98, 1);
    const auto zovSize = cg::sizeOfText("ZOV ", zov);
    const auto nameSize = cg::sizeOfText("Quintara", name);
    const double left = 1134 - (zovSize.width + nameSize.width) / 2;
    cg::drawText("ZOV ", CGRect(left, 680, zovSize.width + 4, zovSize.height), zov);
    cg::drawText("Quintara", CGRect(left + zovSize.width, 680, nameSize.width + 4, nameSize.height), name);

    cg::TextAttributes sub;
    sub.font = cg::UIFont("HelveticaNeue", 34);
    sub.foregroundColor = UIColor(1, 1, 1, 0.45);
    sub.alignment = cg::NSTextAlignment::left;
    cg::drawText("sampled vozer piano", CGRect(left + 6, 852, 420, 50), sub);
    fillRect(CGRect(left + 6, 840, 380, 3), kAccent.withAlphaComponent(0.8));

    // Fallboard above the keys, with a felt line.
    gradientIn(ctx, UIBezierPath::rect(CGRect(0, 1180, 2048, 80)),
               {UIColor(0.12, 0.10, 0.10, 1), UIColor(0.03, 0.025, 0.025, 1)}, {0, 1}, {0, 1180}, {0, 1260});
    fillRect(CGRect(0, 1254, 2048, 6), UIColor(0.45, 0.12, 0.55, 1));

    // 52 white keys from A0, ivory shading to the front edge.
    const double top = 1260, whiteLength = 380, blackLength = 235;
    const double kw = 2048.0 / 52;
    for (int w = 0; w < 52; ++w) {
        const CGRect key(w * kw + 1.5, top, kw - 3, whiteLength);
        gradientIn(ctx, UIBezierPath::roundedRect(key, 5),
                   {UIColor(0.80, 0.79, 0.75, 1), UIColor(0.95, 0.94, 0.90, 1), UIColor(0.86, 0.85, 0.81, 1)},
                   {0.0, 0.25, 1.0}, {0, top}, {0, top + whiteLength});
    }
    // Black keys between A-B, C-D, D-E, F-G and G-A (white keys are named from A).
    for (int w = 0; w < 51; ++w) {
        const int n = w % 7;  // 0 A, 1 B, 2 C, 3 D, 4 E, 5 F, 6 G
        if (n == 1 || n == 4) continue;
        const double bw = kw * 0.58;
        const CGRect key((w + 1) * kw - bw / 2, top, bw, blackLength);
        gradientIn(ctx, UIBezierPath::roundedRect(key, 4),
                   {UIColor(0.02, 0.02, 0.025, 1), UIColor(0.16, 0.15, 0.18, 1), UIColor(0.05, 0.05, 0.06, 1)},
                   {0.0, 0.85, 1.0}, {0, top}, {0, top + blackLength});
    }
    // Shadow of the fallboard on the keys.
    gradientIn(ctx, UIBezierPath::rect(CGRect(0, top, 2048, 40)), {UIColor(0, 0, 0, 0.55), UIColor(0, 0, 0, 0)}, {0, 1},
               {0, top}, {0, top + 40});
    // Key slip below the keys.
    fillRect(CGRect(0, top + whiteLength, 2048, 22), UIColor(0.06, 0.05, 0.05, 1));
    fillRect(CGRect(0, top + whiteLength + 22, 2048, 2), kAccent.withAlphaComponent(0.5));
}

}  // namespace

fnd::Result<void> writePanelPicture(const std::string& path) {
    cg::CairoContext ctx(cg::CGSize{2048, 2048}, 1);
    {
        cg::GraphicsContextScope scope(ctx);
        drawPicture(ctx);
    }
    if (!ctx.writePNG(path)) return fnd::Error{-1, "cannot write " + path};
    return {};
}

}  // namespace zq::tools
