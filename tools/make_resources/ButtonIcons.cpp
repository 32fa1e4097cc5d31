/*
 * Draws two symbols over a shared accent ring and saves each as a PNG. The helper prepares the
 * canvas, strokes the ring and sets the fill colour before running the caller's lambda, so a
 * symbol just builds and fills its paths. A failed first write skips the second icon.
 */
#include "tools/make_resources/ButtonIcons.h"

#include <functional>

#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/UIBezierPath.h"

namespace zq::tools {

namespace {

using cg::CGRect;
using cg::UIBezierPath;
using cg::UIColor;

const UIColor kIcon(0.96, 0.95, 0.98, 1.0);
const UIColor kRing(0.643, 0.273, 0.999, 1.0);

fnd::Result<void> writeIcon(const std::string& path, const std::function<void()>& drawSymbol) {
    cg::CairoContext ctx(cg::CGSize{128, 128}, 1);
    {
        cg::GraphicsContextScope scope(ctx);
        // A thin accent ring around the symbol.
        auto ring = UIBezierPath::oval(CGRect(6, 6, 116, 116));
        // The stroke is centred on the oval's edge, so a width of 6 reaches 3 units outwards, to 3
        // and 125, and stays inside the canvas.
        ring.lineWidth = 6;
        kRing.setStroke();
        ring.stroke();
        kIcon.setFill();
        drawSymbol();
    }
    if (!ctx.writePNG(path)) return fnd::Error{-1, "cannot write " + path};
    return {};
}

}  // namespace

fnd::Result<void> writeButtonIcons(const std::string& folder) {
    auto play = writeIcon(folder + "/Play Icon.png", [] {
        UIBezierPath triangle;
        triangle.move({48, 34});
        triangle.addLine({96, 64});
        triangle.addLine({48, 94});
        triangle.close();
        triangle.fill();
    });
    if (!play) return play;
    return writeIcon(folder + "/Pause Icon.png", [] {
        UIBezierPath::rect(CGRect(40, 36, 16, 56)).fill();
        UIBezierPath::rect(CGRect(72, 36, 16, 56)).fill();
    });
}

}  // namespace zq::tools
