/*
 * Turns PNG bytes, cairo surfaces or drawing code into shared images and hands out their pixels,
 * full size or reduced by halves. PNG input passes through fromPNG, where pngHeaderOK checks
 * signature, dimensions and chunk layout without decoding; the bytes are then kept, and decodePNG
 * makes pixels when surface(), surfaceForScale() or writePNG() needs them. The chunk walks in
 * pngDataProblem rely on that earlier check and do not test chunk lengths again. When the decoder
 * fails, pngDataProblem goes through the same bytes a second time, only to find a reason for the
 * log. Images loaded by name are shared through a map guarded by cacheMutex.
 */
#include "platform/coregraphics/UIImage.h"

#include <cairo.h>
#include <zlib.h>

#include <cstring>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RegularFile.h"

namespace cg {

namespace {

// PNG stores its integers with the highest byte first: 00 00 01 2C is 300. Each byte is widened
// before the shift, as a plain int could not hold a high byte moved up by 24.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Checks the PNG signature and the header's size before anything is allocated, and that the chunks
// lie within the bytes up to the end chunk, so a cut-off file is refused when it is read rather than
// when it is first drawn.
bool pngHeaderOK(const std::uint8_t* data, std::size_t size, std::string& why) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // The header chunk comes first: 8 signature bytes, 4 of length, 4 of type, then width at 16
    // and height at 20. So 24 bytes are the least that can be read below.
    if (size < 24 || std::memcmp(data, signature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        why = "not a PNG image";
        return false;
    }
    const std::uint32_t w = be32(data + 16), h = be32(data + 20);
    // Both limits apply: 16384x1024 is exactly maxPixels and passes, while 16384x1025 is refused
    // although each side is allowed.
    if (w == 0 || h == 0 || w > std::uint32_t(UIImage::maxDimension) || h > std::uint32_t(UIImage::maxDimension) ||
        std::uint64_t(w) * h > UIImage::maxPixels) {
        why = fmt::format("image size {}x{} is out of range", w, h);
        return false;
    }
    // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte check sum, hence 12 besides
    // the data. The length is compared with what remains rather than added to the position, so a
    // huge value cannot wrap, and the position never passes the size.
    for (std::size_t at = 8; size - at >= 12;) {
        const std::uint32_t length = be32(data + at);
        if (length > size - at - 12) break;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
        at += 12 + std::size_t(length);
    }
    // Reached when a chunk runs past the end or no end chunk turns up; the text is that of the
    // status readBytes gives when the bytes run out.
    why = cairo_status_to_string(CAIRO_STATUS_READ_ERROR);
    return false;
}

// The bytes of filtered pixels the header asks for: a filter byte and the packed samples of each row,
// of the seven reduced images when interlaced. Zero for a header no decoder takes.
std::uint64_t filteredSize(std::uint32_t w, std::uint32_t h, int bitDepth, int colourType, bool interlaced) {
    int channels = 0;
    switch (colourType) {
        case 0: case 3: channels = 1; break;
        case 2: channels = 3; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: return 0;
    }
    const std::uint64_t bits = std::uint64_t(channels) * std::uint64_t(bitDepth);
    // A row is padded to whole bytes: 10 pixels at 1 bit take 2 bytes, 3 with the filter byte. A
    // reduced image without columns or rows has no filter bytes either, so it counts as zero.
    const auto image = [&](std::uint64_t pw, std::uint64_t ph) {
        return pw == 0 || ph == 0 ? 0 : ph * (1 + (pw * bits + 7) / 8);
    };
    if (!interlaced) return image(w, h);
    // Each entry is first column, first row, column step, row step. The counts below round up: at
    // width 10 the second pass has (10 + 3) / 8 = 1 column, at width 4 it has 7 / 8 = 0 and drops
    // out.
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& p : pass)
        total += image((std::uint64_t(w) + std::uint64_t(p[2] - p[0] - 1)) / std::uint64_t(p[2]),
                       (std::uint64_t(h) + std::uint64_t(p[3] - p[1] - 1)) / std::uint64_t(p[3]));
    return total;
}

// Why PNG bytes whose chunks are whole do not decode, found by inflating their image data: a damaged
// compressed stream, one that ends early, pixels of another size than the header's, or a row's filter
// that does not exist. Empty when the data is sound (the decoder then failed for want of memory).
std::string pngDataProblem(const std::uint8_t* data, std::size_t size) {
    // Needs bytes that pngHeaderOK accepted: a header chunk followed by an end chunk makes at
    // least 8 + 12 + 12 = 32 bytes, so the fields up to data[28] can be read.
    const std::uint32_t w = be32(data + 16), h = be32(data + 20);
    const int bitDepth = data[24], colourType = data[25];
    const bool interlaced = data[28] != 0;
    const std::uint64_t expected = filteredSize(w, h, bitDepth, colourType, interlaced);
    if (expected == 0) return fmt::format("its header names bit depth {} and colour type {}", bitDepth, colourType);
    // The length of one plain row with its filter byte, used to find where rows begin: 10 pixels
    // of 8-bit RGB give 31, so bytes 0, 31 and 62 are filters and byte 62 opens row 3.
    const std::uint64_t rowBytes = 1 + (std::uint64_t(w) * std::uint64_t(bitDepth) *
                                        std::uint64_t(colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1) + 7) / 8;
    // A chunk changed after it was written: its check sum says so first.
    for (std::size_t at = 8; size - at >= 12;) {
        const std::uint32_t length = be32(data + at);
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        // The sum covers the type and the data but not the length field, hence the start at 4 and
        // the 4 extra bytes.
        const auto sum = crc32(0, data + at + 4, uInt(length) + 4);
        if (sum != be32(data + at + 8 + length))
            return fmt::format("the check sum of its {} chunk does not match", std::string(reinterpret_cast<const char*>(data + at + 4), 4));
        at += 12 + std::size_t(length);
    }
    // Zeroed fields select zlib's own allocator and an empty input. All IDAT chunks form one
    // compressed stream, so this state, the status and the total carry over from chunk to chunk.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    // Scratch space written over in each round: only the filter bytes and the byte count matter,
    // so memory use does not grow with the image.
    std::vector<unsigned char> out(64 * 1024);
    std::uint64_t total = 0;
    int status = Z_OK;
    std::string problem;
    for (std::size_t at = 8; size - at >= 12 && status != Z_STREAM_END && problem.empty();) {
        const std::uint32_t length = be32(data + at);
        const bool idat = std::memcmp(data + at + 4, "IDAT", 4) == 0;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        if (idat) {
            z.next_in = const_cast<Bytef*>(data + at + 8);
            z.avail_in = length;
            while (z.avail_in > 0 && status == Z_OK) {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                status = inflate(&z, Z_NO_FLUSH);
                const std::size_t made = out.size() - z.avail_out;
                // Each row of a plain (not interlaced) image begins with its filter, 0 to 4.
                for (std::size_t i = 0; !interlaced && i < made && problem.empty(); ++i)
                    if ((total + i) % rowBytes == 0 && out[i] > 4 && total + i < expected)
                        problem = fmt::format("row {} names filter {}, which does not exist", (total + i) / rowBytes + 1, out[i]);
                total += made;
                if (status == Z_BUF_ERROR && z.avail_in == 0) status = Z_OK;  // wants the next chunk
            }
        }
        at += 12 + std::size_t(length);
    }
    // Taken before the stream is closed; zlib's messages are static strings, so the pointer stays
    // valid afterwards.
    const char* zmsg = z.msg;
    inflateEnd(&z);
    // Comes first because a bad filter stops the walk early, often with the stream unfinished,
    // which the checks below would report as data that ends early.
    if (!problem.empty()) return problem;
    if (status != Z_OK && status != Z_STREAM_END)
        return status == Z_MEM_ERROR ? std::string() : fmt::format("its compressed pixels do not inflate ({})", zmsg ? zmsg : "zlib error");
    if (status != Z_STREAM_END) return "its compressed pixels end early";
    if (total != expected)
        return fmt::format("its pixels take {} bytes where its header asks for {}", total, expected);
    return {};
}

// A read position over bytes owned elsewhere; they must outlive the decode. The position stays at
// or below the size, so the subtraction in readBytes cannot wrap.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// Cairo's read callback: it delivers exactly the length asked for or fails, with no partial reads.
cairo_status_t readBytes(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->size - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

std::mutex cacheMutex;
std::map<std::string, std::shared_ptr<UIImage>>& namedCache() {
    // Allocated once and never deleted, so the cached images are not destroyed among other statics
    // at program exit.
    static auto* cache = new std::map<std::string, std::shared_ptr<UIImage>>();
    return *cache;
}

}  // namespace

// Takes over the caller's reference, which the destructor releases; fromSurface adds one before
// calling.
UIImage::UIImage(cairo_surface_t* surface, CGFloat scale)
    : surface_(surface), width_(cairo_image_surface_get_width(surface)),
      height_(cairo_image_surface_get_height(surface)), scale_(scale) {}

// Stores the header's dimensions so that sizes can be answered without decoding; surface_ stays
// null until surface() fills it.
UIImage::UIImage(std::vector<std::uint8_t> png, int width, int height, std::string what)
    : png_(std::move(png)), what_(std::move(what)), width_(width), height_(height) {}

UIImage::~UIImage() {
    for (auto* r : reduced_) cairo_surface_destroy(r);
    if (surface_) cairo_surface_destroy(surface_);
}

// The surface returned belongs to the caller, which either keeps it in surface_ or destroys it.
// After one failure undecodable_ makes later calls return null at once, without another decode or
// log line.
cairo_surface_t* UIImage::decodePNG() const {
    if (png_.empty() || undecodable_) return nullptr;
    Reader reader{png_.data(), png_.size()};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readBytes, &reader);
    const cairo_status_t status = cairo_surface_status(surface);
    if (status == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(surface) == width_ &&
        cairo_image_surface_get_height(surface) == height_)
        return surface;
    // Said once: the image then draws nothing. The decoder calls every decoding error "out of memory":
    // the data itself is looked at to say what it is.
    undecodable_ = true;
    std::string why;
    if (status == CAIRO_STATUS_SUCCESS) why = "its size changed since it was read";
    else if (const std::string problem = pngDataProblem(png_.data(), png_.size()); !problem.empty())
        why = "its data is damaged: " + problem;
    else why = cairo_status_to_string(status);
    fnd::Log::writeLine(fmt::format("UIImage: ERROR: {} is not shown: {}", what_, why));
    cairo_surface_destroy(surface);
    return nullptr;
}

// The pointer is borrowed: the image keeps the reference, so callers must not destroy it.
cairo_surface_t* UIImage::surface() const {
    if (!surface_) surface_ = decodePNG();
    return surface_;
}

cairo_surface_t* UIImage::surfaceForScale(double deviceScale) const {
    int level = 0;
    int w = pixelWidth(), h = pixelHeight();
    // Halves until the remaining scale is above 0.5: for 0.2 on 1000x600 it goes to 0.4, then 0.8,
    // giving level 2 at 250x150. A scale of exactly 0.5 gives level 1; zero or a negative scale
    // gives the full image. It stops at a side of one pixel or at level 8.
    while (deviceScale > 0 && deviceScale <= 0.5 && w >= 2 && h >= 2 && level < 8) {
        deviceScale *= 2;
        w /= 2;
        h /= 2;
        ++level;
    }
    if (level == 0) return surface();
    // Levels are made in order without gaps, so level n is at index n - 1. The pointer is
    // borrowed, as with surface().
    if (static_cast<int>(reduced_.size()) >= level) return reduced_[level - 1];
    // The first level is made from the full-size pixels: decoded for it alone when they are not held.
    cairo_surface_t* transient = nullptr;
    if (reduced_.empty() && !surface_ && !(transient = decodePNG())) return nullptr;
    while (static_cast<int>(reduced_.size()) < level) {
        // Each level is drawn from the one before, and the levels passed on the way are kept for
        // later calls.
        cairo_surface_t* from = !reduced_.empty() ? reduced_.back() : surface_ ? surface_ : transient;
        const int fw = cairo_image_surface_get_width(from), fh = cairo_image_surface_get_height(from);
        cairo_surface_t* to = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, fw / 2), std::max(1, fh / 2));
        cairo_t* cr = cairo_create(to);
        // The scale is worked out per axis because odd sizes round down: 5 pixels become 2, a
        // factor of 0.4, where 0.5 would cut off the last edge.
        cairo_scale(cr, double(std::max(1, fw / 2)) / fw, double(std::max(1, fh / 2)) / fh);
        cairo_set_source_surface(cr, from, 0, 0);
        // The filter belongs to the pattern that the line above has just made, so it has to be set
        // after the source.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_destroy(cr);
        reduced_.push_back(to);
    }
    if (transient) cairo_surface_destroy(transient);
    return reduced_[level - 1];
}

std::shared_ptr<UIImage> UIImage::fromSurface(cairo_surface_t* surface, CGFloat scale) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return nullptr;
    // Adds a reference, so the caller keeps and releases its own. A scale of zero or less becomes
    // 1, which keeps size() from dividing by zero.
    return std::shared_ptr<UIImage>(new UIImage(cairo_surface_reference(surface), scale > 0 ? scale : 1));
}

std::shared_ptr<UIImage> UIImage::fromPNG(std::vector<std::uint8_t> bytes, std::string what, bool quiet) {
    std::string why;
    if (!pngHeaderOK(bytes.data(), bytes.size(), why)) {
        if (!quiet) fnd::Log::writeLine(fmt::format("UIImage: cannot read {}: {}", what, why));
        return nullptr;
    }
    // Read before the bytes are moved into the image; the header check has limited both values, so
    // they fit an int.
    const int w = int(be32(bytes.data() + 16)), h = int(be32(bytes.data() + 20));
    return std::shared_ptr<UIImage>(new UIImage(std::move(bytes), w, h, std::move(what)));
}

std::shared_ptr<UIImage> UIImage::fromData(const std::vector<std::uint8_t>& bytes, bool quiet) {
    // The bytes are copied here, so the caller's vector may change or go away afterwards.
    return fromPNG(bytes, fmt::format("image data ({} bytes)", bytes.size()), quiet);
}

std::shared_ptr<UIImage> UIImage::contentsOfFile(const std::string& path) {
    // A PNG of the largest accepted size compresses far below this.
    constexpr std::uint64_t kMaxFile = 256 << 20;
    std::string why;
    auto bytes = fnd::readRegularFile(path, kMaxFile, &why);
    if (!bytes) {
        if (bytes.error().code == EFBIG)
            fnd::Log::writeLine(fmt::format("UIImage: cannot read \"{}\": file too large", path));
        else
            fnd::Log::writeLine(fmt::format("UIImage: cannot open \"{}\": {}", path, why));
        return nullptr;
    }
    return fromPNG(std::move(*bytes), fmt::format("the image \"{}\"", path));
}

std::shared_ptr<UIImage> UIImage::named(const std::string& name, const void* moduleAnchor) {
    return named(name, fnd::Bundle::main(moduleAnchor));
}

std::shared_ptr<UIImage> UIImage::named(const std::string& name, const fnd::Bundle& bundle) {
    // The bundle path is part of the key, so one name in two bundles gives two entries.
    const std::string key = bundle.bundlePath() + "\n" + name;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = namedCache().find(key);
        if (it != namedCache().end()) return it->second;
    }
    fnd::URL url = bundle.url(name);
    // The exact name goes first: "icon" is looked up as it is, then as "icon.png", while a name
    // with an extension gets no second try.
    if (url.isEmpty() && fnd::URL::fileURL(name).pathExtension().empty()) url = bundle.url(name, "png");
    if (url.isEmpty()) {
        fnd::Log::writeLine(fmt::format("UIImage: no image named \"{}\" in {}", name,
                                        bundle.resourcePath().empty() ? bundle.bundlePath() : bundle.resourcePath()));
        return nullptr;
    }
    auto image = contentsOfFile(url.path());
    // Only a loaded image is stored, so a name that failed is looked up and logged again on the
    // next call. The lock is not held while the file is read.
    if (image) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        namedCache()[key] = image;
    }
    return image;
}

void UIImage::clearNamedCache() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Images still in use elsewhere live on through their shared pointers; only the cache's
    // references go.
    namedCache().clear();
}

std::shared_ptr<UIImage> UIImage::render(CGSize size, CGFloat scale, const std::function<void(CGContext&)>& draw) {
    CairoContext ctx(size, scale);
    {
        GraphicsContextScope current(ctx);
        if (draw) draw(ctx);
    }
    // Pending drawing must reach the pixels before they are used as an image. The new image holds
    // its own reference, so the surface outlives the context.
    cairo_surface_flush(ctx.surface());
    return fromSurface(ctx.surface(), scale);
}

int UIImage::pixelWidth() const { return width_; }
int UIImage::pixelHeight() const { return height_; }
// In points: 200 pixels at scale 2 are 100 points wide.
CGSize UIImage::size() const { return {pixelWidth() / scale_, pixelHeight() / scale_}; }

void UIImage::draw(CGPoint at) const { draw(CGRect{at, size()}); }

void UIImage::draw(const CGRect& rect) const {
    // Without a current context nothing is drawn.
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->draw(*this, rect);
}

bool UIImage::writePNG(const std::string& path) const {
    // Pixels not held are decoded for the write alone.
    cairo_surface_t* transient = surface_ ? nullptr : decodePNG();
    cairo_surface_t* pixels = surface_ ? surface_ : transient;
    // The file is encoded anew from the pixels, even for an image that still has its PNG bytes. If
    // decoding fails, no file is written and false is returned.
    const bool written = pixels && cairo_surface_write_to_png(pixels, path.c_str()) == CAIRO_STATUS_SUCCESS;
    if (transient) cairo_surface_destroy(transient);
    if (!written) {
        fnd::Log::writeLine(fmt::format("UIImage: could not write \"{}\"", path));
        return false;
    }
    return true;
}

}  // namespace cg
