/*
 * Parses a dump's header, checks it, and unpacks the pixels into plain RGB triples whatever their
 * byte order and channel masks. A file that fails a check gives an empty image, which valid
 * reports, so callers test that before trusting a comparison. differingPixels goes through pixel
 * for both pictures, so its rectangle may reach past either one, and writePng saves a picture
 * through cairo.
 */
#pragma once
// Reads the screen dumps `xwd` writes (ZPixmap, 24 or 32 bits per pixel, TrueColor), so tests can
// compare what the X server shows with what was drawn headless.

#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zq::test {

struct XwdImage {
    int width = 0;
    int height = 0;
    // Red, green and blue 0..255 per pixel, row by row.
    std::vector<std::uint8_t> rgb;

    bool valid() const { return width > 0 && height > 0; }
    void pixel(int x, int y, int& r, int& g, int& b) const {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            r = g = b = -1;
            return;
        }
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        r = rgb[i];
        g = rgb[i + 1];
        b = rgb[i + 2];
    }

    static XwdImage read(const std::string& path) {
        XwdImage image;
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Header words are big-endian whatever the pixels use: 00 00 00 02 reads as 2. A word past
        // the end reads as 0, so an empty or very short file fails the format check below.
        auto word = [&](std::size_t index) -> std::uint32_t {
            const std::size_t o = index * 4;
            if (o + 4 > data.size()) return 0;
            return (std::uint32_t(data[o]) << 24) | (std::uint32_t(data[o + 1]) << 16) |
                   (std::uint32_t(data[o + 2]) << 8) | std::uint32_t(data[o + 3]);
        };
        const std::uint32_t headerSize = word(0), format = word(2), width = word(4), height = word(5),
                            byteOrder = word(7), bitsPerPixel = word(11), bytesPerLine = word(12),
                            redMask = word(14), greenMask = word(15), blueMask = word(16), colors = word(19);
        // The size limit is checked before anything is allocated, and keeps the casts to int in
        // range; the largest picture takes 16384 * 16384 * 3 bytes.
        if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0 ||
            width > 16384 || height > 16384)
            return image;
        // The colour map, 12 bytes an entry, lies between header and pixels: a 104-byte header and
        // 256 entries put the pixels at 3176.
        const std::size_t pixelsAt = std::size_t(headerSize) + std::size_t(colors) * 12;
        if (pixelsAt + std::size_t(bytesPerLine) * height > data.size()) return image;
        // Counts the zero bits below a channel's mask: 0xFF0000 gives 16. An empty mask gives 0
        // instead of looping forever.
        auto shiftOf = [](std::uint32_t mask) {
            int s = 0;
            while (mask != 0 && (mask & 1) == 0) {
                mask >>= 1;
                ++s;
            }
            return s;
        };
        image.width = int(width);
        image.height = int(height);
        image.rgb.resize(std::size_t(width) * height * 3);
        const std::size_t bytes = bitsPerPixel / 8;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // Rows are stepped by the dump's own line length, since they may be padded: five
                // 24-bit pixels fill 15 bytes of a 16-byte line.
                const std::uint8_t* p = data.data() + pixelsAt + std::size_t(y) * bytesPerLine + x * bytes;
                std::uint32_t v = 0;
                for (std::size_t k = 0; k < bytes; ++k) {
                    // byteOrder 0: least significant byte first.
                    const std::size_t src = byteOrder == 0 ? k : bytes - 1 - k;
                    // Bytes 33 22 11 00 in order 0, or 00 11 22 33 otherwise, both give
                    // 0x00112233; a red mask of 0xFF0000 then yields 0x11.
                    v |= std::uint32_t(p[src]) << (8 * k);
                }
                const std::size_t i = (std::size_t(y) * width + x) * 3;
                image.rgb[i] = std::uint8_t((v & redMask) >> shiftOf(redMask));
                image.rgb[i + 1] = std::uint8_t((v & greenMask) >> shiftOf(greenMask));
                image.rgb[i + 2] = std::uint8_t((v & blueMask) >> shiftOf(blueMask));
            }
        }
        return image;
    }
};

// Writes `image` as a PNG file at `path`, to look at.
// Pixels from (x0, y0) up to (x1, y1), not included, whose colours differ between two pictures by more
// than `threshold` (the sum of the three channels' differences).
inline int differingPixels(const XwdImage& a, const XwdImage& b, int x0, int y0, int x1, int y1, int threshold) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // A point outside both pictures counts as equal. Outside only one, its -1 channels are
            // compared with real colours: against black the sum is 3, against white 768.
            int r0, g0, b0, r1, g1, b1;
            a.pixel(x, y, r0, g0, b0);
            b.pixel(x, y, r1, g1, b1);
            // The comparison is strict: with a threshold of 10, differences 4 + 3 + 3 do not
            // count, 4 + 4 + 3 do.
            n += std::abs(r0 - r1) + std::abs(g0 - g1) + std::abs(b0 - b1) > threshold;
        }
    return n;
}

inline void writePng(const XwdImage& image, const std::string& path) {
    if (!image.valid()) return;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            int r, g, b;
            image.pixel(x, y, r, g, b);
            const std::uint32_t rgb = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
            // Cairo's RGB24 pixel is a 32-bit word in the machine's own byte order, so the whole
            // word is copied; rows follow cairo's stride.
            std::memcpy(data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, &rgb, 4);
        }
    cairo_surface_mark_dirty(surface);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
}

}  // namespace zq::test
