#pragma once
// Draws a window's frames into its pixels, redrawing only what changed, and says which pixels
// changed so that a presenter uploads only those.
//
// Without overlays a frame redraws the window's dirty rectangle. With an overlay (a view marked
// `isOverlay`: the note animations over the panel) the pixels of everything drawn before the first
// overlay are kept apart: a change beneath redraws them there; an overlay's redraw copies the kept
// pixels back where the overlays drew in the last frame and where they draw now, and draws the
// overlays (and whatever comes after them) over them. The views beneath are not drawn again, and
// the pixels are those of drawing the whole tree in one pass. While the overlays draw nothing the
// kept pixels are let go and frames draw the tree straight into the window's pixels.

#include <cairo.h>

#include <vector>

#include "platform/uikit/UIWindow.h"

namespace ui {

// A rectangle of whole device pixels.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class FrameCompositor {
public:
    FrameCompositor() = default;
    ~FrameCompositor();
    FrameCompositor(const FrameCompositor&) = delete;
    FrameCompositor& operator=(const FrameCompositor&) = delete;

    // The ARGB32 image surface frames are drawn into, at `scale` pixels per point. It keeps the last
    // frame's pixels between frames; a new target (or `invalidate`) makes the next frame whole.
    void setTarget(cairo_surface_t* target, double scale);
    void invalidate();

    // Lays out and draws the next frame of `window` and clears its requests. Returns the device
    // rectangles whose pixels may have changed (none when nothing was asked for).
    std::vector<PixelRect> drawFrame(UIWindow& window);

    // Whether the last frame kept the pixels beneath an overlay (tests and benchmarks).
    bool lastFrameKeptBeneath() const { return lastKept_; }
    // Whether pixels beneath the overlays are held now (none while the overlays draw nothing).
    bool holdsBeneath() const { return beneath_ != nullptr; }

private:
    std::vector<PixelRect> drawWhole(UIWindow& window, bool full);
    // `later`: device bounds of the views drawn after the overlays.
    std::vector<PixelRect> drawOverlaid(UIWindow& window, bool full, const std::vector<CGRect>& later);
    void releaseBeneathAtRest();

    cairo_surface_t* target_ = nullptr;  // not owned
    double scale_ = 1;
    bool targetValid_ = false;
    cairo_surface_t* beneath_ = nullptr;  // owned: the pixels beneath the overlays
    bool beneathValid_ = false;
    std::vector<CGRect> lastInk_;  // device rectangles the overlays drew in the last frame
    bool lastKept_ = false;
};

}  // namespace ui
