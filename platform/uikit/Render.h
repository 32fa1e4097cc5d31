#pragma once
// Headless drawing of a view tree.

#include <memory>
#include <string>

#include "platform/coregraphics/CairoContext.h"
#include "platform/uikit/UIView.h"

namespace ui {

// Lays out and draws `view` and its subviews at `scale` pixels per point into a new surface the size
// of the view's bounds, and writes it as a PNG file. False (with a log line) when it cannot be written.
bool renderToPNG(UIView& view, const std::string& path, CGFloat scale = 1);
// The same into a context kept for reading pixels.
std::unique_ptr<cg::CairoContext> renderToContext(UIView& view, CGFloat scale = 1);

}  // namespace ui
