#pragma once
// Images: pixels in a cairo image surface (premultiplied ARGB32), loaded from PNG files or bytes,
// or drawn by code. Points equal pixels at scale 1. An image read from PNG keeps its compressed bytes
// and decodes its full-size pixels only when they are drawn or asked for; drawn small, it holds just
// the reduced copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/coregraphics/CGGeometry.h"
#include "platform/foundation/Bundle.h"

typedef struct _cairo_surface cairo_surface_t;

namespace cg {

class CGContext;

class UIImage {
public:
    ~UIImage();
    UIImage(const UIImage&) = delete;
    UIImage& operator=(const UIImage&) = delete;

    // Largest width or height accepted from outside data; bigger images are refused, not allocated.
    static constexpr int maxDimension = 16384;
    // Largest pixel count accepted from outside data (64 MB of pixels).
    static constexpr std::uint64_t maxPixels = 4096ull * 4096ull;

    // An image by name from the calling module's bundle ("Resources/<name>", ".png" added when the
    // name has no extension). Loaded once per bundle and name; null (with a log line) when missing
    // or unreadable. The default argument is taken in the caller's module.
    static std::shared_ptr<UIImage> named(const std::string& name,
                                          const void* moduleAnchor = &fnd::detail::bundleAnchor);
    // The same from a given bundle.
    static std::shared_ptr<UIImage> named(const std::string& name, const fnd::Bundle& bundle);
    // From a PNG file or PNG bytes; null with a log line when they are no readable PNG.
    static std::shared_ptr<UIImage> contentsOfFile(const std::string& path);
    // `quiet`: no log line when the bytes are no image (callers that report it themselves).
    static std::shared_ptr<UIImage> fromData(const std::vector<std::uint8_t>& bytes, bool quiet = false);
    // Takes a reference to an ARGB32 image surface.
    static std::shared_ptr<UIImage> fromSurface(cairo_surface_t* surface, CGFloat scale = 1);
    // An image drawn by code into a transparent context of `size` points at `scale`.
    static std::shared_ptr<UIImage> render(CGSize size, CGFloat scale, const std::function<void(CGContext&)>& draw);
    // Forgets the images loaded by name (tests).
    static void clearNamedCache();

    // Size in points (pixels / scale).
    CGSize size() const;
    CGFloat scale() const { return scale_; }
    int pixelWidth() const;
    int pixelHeight() const;
    // The full-size pixels, decoded on first use and kept; null when the PNG bytes cannot be decoded.
    cairo_surface_t* surface() const;
    // The pixels to draw at `deviceScale` device pixels per image pixel: the image itself, or below
    // 0.5 a copy reduced by halves (made once per level), so a large image drawn small stays cheap.
    // The first reduced level of an image read from PNG comes from a decode that is then released.
    // Null when the PNG bytes cannot be decoded.
    cairo_surface_t* surfaceForScale(double deviceScale) const;
    // Whether the full-size pixels are held now.
    bool holdsFullSizePixels() const { return surface_ != nullptr; }

    // Drawing into the current context, upright.
    void draw(CGPoint at) const;
    void draw(const CGRect& rect) const;

    bool writePNG(const std::string& path) const;

private:
    UIImage(cairo_surface_t* surface, CGFloat scale);
    UIImage(std::vector<std::uint8_t> png, int width, int height, std::string what);
    // Keeps the bytes once their header and chunks check out; null with a log line (unless quiet) otherwise.
    static std::shared_ptr<UIImage> fromPNG(std::vector<std::uint8_t> bytes, std::string what, bool quiet = false);
    // A new surface decoded from png_; null (logged once) when there are no bytes or they do not decode.
    cairo_surface_t* decodePNG() const;

    mutable cairo_surface_t* surface_ = nullptr;
    std::vector<std::uint8_t> png_;  // the compressed image, when read from PNG
    std::string what_;               // where png_ came from, for the log
    int width_ = 0, height_ = 0;
    CGFloat scale_ = 1;
    mutable bool undecodable_ = false;
    mutable std::vector<cairo_surface_t*> reduced_;  // level 1 = half size, 2 = quarter, ...
};

}  // namespace cg
