/*
 * Lays a view out, then draws it into a fresh context, which is returned or written as PNG.
 */
#include "platform/uikit/Render.h"

#include <fmt/format.h>

#include "platform/foundation/Log.h"
#include "platform/uikit/UIWindow.h"

namespace ui {

std::unique_ptr<cg::CairoContext> renderToContext(UIView& view, CGFloat scale) {
    if (scale <= 0) scale = 1;
    view.layoutIfNeeded();
    auto ctx = std::make_unique<cg::CairoContext>(view.bounds().size, scale);
    // Moves the bounds' origin to the surface's corner, so a scrolled view is not drawn shifted.
    ctx->translateBy(-view.bounds().origin.x, -view.bounds().origin.y);
    view.drawHierarchy(*ctx);
    return ctx;
}

bool renderToPNG(UIView& view, const std::string& path, CGFloat scale) {
    auto ctx = renderToContext(view, scale);
    return ctx->writePNG(path);
}

}  // namespace ui
