#include "platform/uikit/FrameCompositor.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>

#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/InkBoundsContext.h"

namespace ui {
namespace {

// What a frame with overlays needs to know of the tree: whether it can be split at its first
// overlay, and where the views drawn after the overlays lie.
struct TreeScan {
    bool reachedOverlay = false;
    // False when an overlay is inside a group with alpha below 1 (the group takes in the overlay and
    // the views beneath it together).
    bool splittable = true;
    std::vector<CGRect> later;  // device bounds of views drawn after the first overlay, outside overlays
};

void scan(const UIView& view, const CGAffineTransform& toDevice, bool inGroup, TreeScan& out) {
    if (view.isHidden() || view.alpha() <= 0) return;
    if (view.isOverlay) {
        if (inGroup) out.splittable = false;
        out.reachedOverlay = true;
        return;  // its subviews belong to it
    }
    if (out.reachedOverlay) out.later.push_back(toDevice.apply(view.bounds()));
    for (const auto& sub : view.subviews())
        scan(*sub, sub->toSuperview().concatenating(toDevice), inGroup || view.alpha() < 1, out);
}

PixelRect pixelsOf(const CGRect& device, int width, int height) {
    if (device.isNull() || device.isEmpty()) return {};
    const double x0 = std::max(0.0, std::floor(device.minX())), y0 = std::max(0.0, std::floor(device.minY()));
    const double x1 = std::min(double(width), std::ceil(device.maxX()));
    const double y1 = std::min(double(height), std::ceil(device.maxY()));
    if (!(x1 > x0 && y1 > y0)) return {};
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

CGRect deviceRect(const PixelRect& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

void addRect(std::vector<cairo_rectangle_int_t>& rects, const PixelRect& r) {
    if (r.width <= 0 || r.height <= 0) return;
    rects.push_back({r.x, r.y, r.width, r.height});
}

std::vector<PixelRect> rectsOf(const cairo_region_t* region) {
    std::vector<PixelRect> out;
    const int n = cairo_region_num_rectangles(region);
    out.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t c;
        cairo_region_get_rectangle(region, i, &c);
        out.push_back({c.x, c.y, c.width, c.height});
    }
    return out;
}

PixelRect extentsOf(const cairo_region_t* region) {
    cairo_rectangle_int_t c;
    cairo_region_get_extents(region, &c);
    return {c.x, c.y, c.width, c.height};
}

// Sets the pixels of `rects` to transparent.
void clearPixels(cairo_surface_t* surface, const std::vector<PixelRect>& rects) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    for (const auto& r : rects) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
    cairo_destroy(cr);
}

// A cleared ARGB32 surface whose pixels are pages of their own, given back to the system when it is
// destroyed (from the heap they could stay resident after it goes).
cairo_surface_t* surfaceOfOwnPages(int width, int height) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    const std::size_t bytes = std::size_t(stride) * std::size_t(std::max(height, 1));
    void* pixels = stride > 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    if (pixels == MAP_FAILED) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, width, height, stride);
    struct Pages {
        void* at;
        std::size_t bytes;
    };
    static const cairo_user_data_key_t key{};
    auto* pages = new Pages{pixels, bytes};
    if (cairo_surface_set_user_data(surface, &key, pages, [](void* p) {
            auto* own = static_cast<Pages*>(p);
            ::munmap(own->at, own->bytes);
            delete own;
        }) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        ::munmap(pixels, bytes);
        delete pages;
        return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    return surface;
}

// Draws one part of the window's tree into `surface`, clipped to `clip` (device pixels).
void drawPart(UIWindow& window, cairo_surface_t* surface, double scale, const PixelRect& clip, DrawPart part) {
    cg::CairoContext context(surface, scale);
    const CGRect device = deviceRect(clip);
    context.clipToDeviceRect(device);
    DrawPass pass;
    pass.part = part;
    window.drawHierarchy(context, &device, pass);
}

}  // namespace

FrameCompositor::~FrameCompositor() {
    if (beneath_) cairo_surface_destroy(beneath_);
}

void FrameCompositor::setTarget(cairo_surface_t* target, double scale) {
    target_ = target;
    scale_ = scale;
    targetValid_ = false;
    beneathValid_ = false;
    if (beneath_) {
        cairo_surface_destroy(beneath_);
        beneath_ = nullptr;
    }
}

void FrameCompositor::invalidate() { targetValid_ = false; }

std::vector<PixelRect> FrameCompositor::drawFrame(UIWindow& window) {
    lastKept_ = false;
    if (!target_ || cairo_surface_status(target_) != CAIRO_STATUS_SUCCESS) {
        window.frameDrawn();
        return {};
    }
    window.layoutIfNeeded();
    const bool full = !targetValid_ || window.needsFullFrame();
    TreeScan tree;
    scan(window, CGAffineTransform::scale(scale_, scale_), false, tree);
    std::vector<PixelRect> damage = tree.reachedOverlay && tree.splittable ? drawOverlaid(window, full, tree.later)
                                                                           : drawWhole(window, full);
    cairo_surface_mark_dirty(target_);
    targetValid_ = true;
    window.frameDrawn();
    return damage;
}

std::vector<PixelRect> FrameCompositor::drawWhole(UIWindow& window, bool full) {
    beneathValid_ = false;
    lastInk_.clear();
    const int width = cairo_image_surface_get_width(target_), height = cairo_image_surface_get_height(target_);
    const PixelRect all{0, 0, width, height};
    const PixelRect dirty = full ? all : pixelsOf(CGAffineTransform::scale(scale_, scale_).apply(window.dirtyRect()), width, height);
    if (dirty.width <= 0) return {};
    cairo_surface_flush(target_);
    clearPixels(target_, {dirty});
    drawPart(window, target_, scale_, dirty, DrawPart::all);
    return {dirty};
}

std::vector<PixelRect> FrameCompositor::drawOverlaid(UIWindow& window, bool full, const std::vector<CGRect>& later) {
    const int width = cairo_image_surface_get_width(target_), height = cairo_image_surface_get_height(target_);
    const PixelRect all{0, 0, width, height};
    if (beneath_ && (cairo_image_surface_get_width(beneath_) != width || cairo_image_surface_get_height(beneath_) != height)) {
        cairo_surface_destroy(beneath_);
        beneath_ = nullptr;
    }
    // Where the overlays draw now.
    cg::InkBoundsContext ink({0, 0, double(width), double(height)}, scale_);
    DrawPass measure;
    measure.part = DrawPart::overlaysOnly;
    measure.counts = false;
    window.drawHierarchy(ink, nullptr, measure);

    // At rest (the overlays draw nothing, now or in the last frame) no pixels are kept beneath them: what
    // changed is drawn straight into the target, the tree whole, as the kept pixels would give it.
    if (!beneath_ && ink.ink().empty() && (lastInk_.empty() || full)) {
        lastInk_.clear();
        const PixelRect changed =
            full ? all : pixelsOf(CGAffineTransform::scale(scale_, scale_).apply(window.dirtyRectBeneathOverlays()), width, height);
        if (changed.width <= 0) return {};
        cairo_surface_flush(target_);
        clearPixels(target_, {changed});
        drawPart(window, target_, scale_, changed, DrawPart::all);
        return {changed};
    }
    if (!beneath_) {
        beneath_ = surfaceOfOwnPages(width, height);
        beneathValid_ = false;
    }
    const bool whole = full || !beneathValid_;

    // What changed beneath the overlays, and where the overlays drew and draw now.
    const PixelRect changed =
        whole ? all : pixelsOf(CGAffineTransform::scale(scale_, scale_).apply(window.dirtyRectBeneathOverlays()), width, height);

    // The union made at once from all the rectangles (a few hundred while notes play): far cheaper
    // than adding them one by one, and the same region.
    std::vector<cairo_rectangle_int_t> rects;
    addRect(rects, changed);
    if (!whole) {
        rects.reserve(1 + lastInk_.size() + ink.ink().size());
        for (const auto& r : lastInk_) addRect(rects, pixelsOf(r, width, height));
        for (const auto& r : ink.ink()) addRect(rects, pixelsOf(r, width, height));
    }
    cairo_region_t* region = cairo_region_create_rectangles(rects.data(), int(rects.size()));
    lastInk_ = ink.ink();
    if (cairo_region_is_empty(region)) {
        cairo_region_destroy(region);
        releaseBeneathAtRest();
        return {};
    }
    const PixelRect extents = extentsOf(region);
    // Views drawn after the overlays would be drawn twice over pixels outside the region that lie
    // under them: where one reaches the region's extents, the whole extents are redrawn.
    const CGRect extentsDevice = deviceRect(extents);
    const bool laterInside = std::any_of(later.begin(), later.end(),
                                         [&](const CGRect& r) { return r.intersects(extentsDevice); });
    std::vector<PixelRect> damage = laterInside ? std::vector<PixelRect>{extents} : rectsOf(region);
    cairo_region_destroy(region);

    cairo_surface_flush(target_);
    if (changed.width > 0) {
        cairo_surface_flush(beneath_);
        clearPixels(beneath_, {changed});
        drawPart(window, beneath_, scale_, changed, DrawPart::beneathOverlays);
        cairo_surface_mark_dirty(beneath_);
        beneathValid_ = true;
    }
    {
        // The kept pixels go back where the overlays drew and draw, written band by band together with
        // the overlays' outlines, which land on them while they are still in the cache.
        cg::CairoContext context(target_, scale_);
        std::vector<CGRect> copied;
        copied.reserve(damage.size());
        for (const auto& r : damage) copied.push_back(deviceRect(r));
        context.copyPixelsFrom(beneath_, copied);
        context.clipToDeviceRect(extentsDevice);
        DrawPass pass;
        pass.part = DrawPart::fromOverlays;
        window.drawHierarchy(context, &extentsDevice, pass);
    }
    lastKept_ = true;
    releaseBeneathAtRest();
    return damage;
}

// Once the overlays draw nothing, the window's pixels are the tree's own: the kept copy (a whole
// window of pixels) goes until they draw again, when it is drawn anew.
void FrameCompositor::releaseBeneathAtRest() {
    if (!lastInk_.empty() || !beneath_) return;
    cairo_surface_destroy(beneath_);
    beneath_ = nullptr;
    beneathValid_ = false;
}

}  // namespace ui
