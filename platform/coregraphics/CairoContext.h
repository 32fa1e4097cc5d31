#pragma once
// The drawing context on a cairo image surface (premultiplied ARGB32). Shadows are cast in device
// space with our own blur; context alpha multiplies every source; gradients pad to their ends.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>

#include "platform/coregraphics/CGContext.h"

namespace cg {

struct RingRaster;
struct PixelCopy;

// An un-premultiplied pixel, components 0..1.
struct Pixel {
    double r = 0, g = 0, b = 0, a = 0;
};

class CairoContext : public CGContext {
public:
    // A new transparent surface of size * scale pixels (rounded up); the CTM starts as scale(scale).
    CairoContext(CGSize size, CGFloat scale = 1);
    // Draws into an existing ARGB32 surface (a window's pixels); takes a reference.
    CairoContext(cairo_surface_t* surface, CGFloat scale);
    ~CairoContext() override;

    // The surface and cairo context, with every drawing made so far in their pixels.
    cairo_surface_t* surface() const;
    cairo_t* cairo() const;
    int pixelWidth() const;
    int pixelHeight() const;
    // The pixel at device coordinates (clamped to the surface), un-premultiplied.
    Pixel pixel(int x, int y) const;
    bool writePNG(const std::string& path) const;
    // A name made up by the program never replaces anything; `written` gets the name the file got.
    bool writePNG(const std::string& path, bool madeUpName, std::string* written) const;

    // Copies the pixels of `rects` (device pixels, whole) from `source`, an image surface of the same
    // size and format, over what was drawn so far. The copy is written together with the rounded
    // outlines that follow it, band by band (the pixels kept beneath the note overlay, then its notes);
    // `source` is read then, and must not change before.
    void copyPixelsFrom(cairo_surface_t* source, const std::vector<CGRect>& rects);

    // Reads a pixel of a surface (tests).
    static Pixel pixelOf(cairo_surface_t* surface, int x, int y);

protected:
    void doSave() override;
    void doRestore() override;
    void doClip(const UIBezierPath& path) override;
    void doFill(const UIBezierPath& path, bool evenOdd) override;
    void doStroke(const UIBezierPath& path, const CGStrokeStyle& style) override;
    void doClear(const CGRect& rect) override;
    void doBeginLayer() override;
    void doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) override;
    void doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) override;
    void doImage(const UIImage& image, const CGRect& rect) override;
    void doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) override;

private:
    // Draws with the state's shadow, if any; `deviceBox` bounds the ink (device pixels).
    template <typename Paint>
    void render(Paint&& paint, CGRect deviceBox);
    void applyMatrix();
    // Casts the shadow of the picture's alpha (times `alphaScale`) within `inkBox` (device pixels);
    // the picture's pixel (0, 0) is at device (originX, originY).
    void castShadow(cairo_surface_t* picture, double originX, double originY, const CGShadow& shadow,
                    double alphaScale, CGRect inkBox);
    CGRect deviceBox(const CGRect& userRect, CGFloat margin = 1) const;
    // Solid strokes of rectangles and rounded rectangles under an axis-aligned transform: the sides
    // as boxes and the corners as analytic rings, which costs far less than cairo's scan converter
    // for large outlines. False when the case is not one of these.
    bool strokeRoundedRectFast(const UIBezierPath& path, const CGStrokeStyle& style);
    // Rounded outlines are gathered while nothing else draws (the note overlay strokes dozens in a
    // row) and written together, a band of rows at a time, so that the rows stay in the cache
    // between outlines. Every other drawing and every look at the pixels writes them first.
    void flushRings() const;
    std::vector<CGRect> layerInk_;
    mutable std::vector<RingRaster> pendingRings_;
    mutable cairo_surface_t* pendingTarget_ = nullptr;  // the surface they go into
    mutable std::unique_ptr<PixelCopy> pendingCopy_;    // written before them

    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// The stroke of a rounded rectangle written straight into premultiplied ARGB32 pixels (device
// space): what the fast outline path of CairoContext draws.
struct RingRaster {
    unsigned char* data = nullptr;
    int stride = 0;
    // Device pixel (x, y) is at data[(y + shiftY) * stride + (x + shiftX) * 4].
    int shiftX = 0, shiftY = 0;
    // Writable device pixels: [clipX0, clipX1) x [clipY0, clipY1).
    int clipX0 = 0, clipX1 = 0, clipY0 = 0, clipY1 = 0;
    // The outline: centre, straight half lengths, corner radius; the stroke's half width.
    double cx = 0, cy = 0, a = 0, b = 0, radius = 0, halfWidth = 0;
    std::uint32_t source = 0;  // premultiplied ARGB
    // The blends of a row beside the left and right sides: all such rows are alike, so they are worked
    // out once. Kept here between calls of draw() for different rows of one outline (null: each call
    // works them out).
    struct SideRow {
        struct Blend {
            int x, n;
            std::uint32_t s;
        };
        std::array<Blend, 32> blends;
        int count = -1;  // not worked out yet
        bool fits = true;
    };
    SideRow* side = nullptr;
    void draw() const;
    // Draws the outlines in their order, a band of rows at a time (all of them share `data`), after
    // the copy, if any, into the same pixels: the pixels of copying and then drawing each in turn.
    static void drawAll(const std::vector<RingRaster>& rings, const PixelCopy* copy = nullptr);
};

// Rectangles of pixels copied between two surfaces of one layout.
struct PixelCopy {
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    const unsigned char* from = nullptr;
    unsigned char* to = nullptr;
    int stride = 0;  // both surfaces'
    std::vector<Rect> rects;  // within both surfaces
    // Copies rows [y0, y1) of every rectangle.
    void rows(int y0, int y1) const;
};

// Appends a path to a cairo context in its current user space.
void addPathToCairo(cairo_t* cr, const UIBezierPath& path);

}  // namespace cg
