#include <gtest/gtest.h>

#include <zlib.h>

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"

using namespace cg;

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zq-cg-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

void writeSquarePNG(const std::string& path, int size, UIColor color) {
    CairoContext ctx({double(size), double(size)});
    ctx.setFillColor(color);
    ctx.fill(CGRect{0, 0, double(size), double(size)});
    ASSERT_TRUE(ctx.writePNG(path));
}

}  // namespace

TEST(Text, FontNamesMapToMetricCompatibleFonts) {
    struct Case {
        const char* name;
        const char* family;
        bool bold;
    };
    const Case cases[] = {
        {"HelveticaNeue", "Nimbus Sans", false},
        {"HelveticaNeue-CondensedBold", "Nimbus Sans Narrow", true},
        {"HelveticaNeue-CondensedBlack", "Nimbus Sans Narrow", true},
    };
    for (const auto& c : cases) {
        const UIFont f(c.name, 12);
        EXPECT_EQ(f.familyName(), c.family) << c.name;
        EXPECT_EQ(f.isBold(), c.bold) << c.name;
    }
    EXPECT_EQ(UIFont::systemFont(12).familyName(), "Nimbus Sans");
}

TEST(Text, MissingFontFallsBackWithOneLogLine) {
    fnd::LogCapture log;
    const UIFont a("NoSuchFont-Regular", 12);
    const UIFont b("NoSuchFont-Regular", 14);
    EXPECT_EQ(a.familyName(), "DejaVu Sans");
    EXPECT_EQ(b.familyName(), "DejaVu Sans");
    EXPECT_EQ(log.text(), "UIFont: no font named \"NoSuchFont-Regular\"; drawing with DejaVu Sans\n");
}

TEST(Text, KnobLabelFitsOnOneLineAndLineBreaksAreKept) {
    TextAttributes attrs;
    attrs.font = UIFont("HelveticaNeue", 12);
    attrs.alignment = NSTextAlignment::center;
    const CGFloat line = attrs.font.lineHeight();
    EXPECT_GE(line, 12);
    EXPECT_LT(line, 16);
    const CGRect one = boundingRect("string resonance", {98, 1e9}, attrs);
    EXPECT_EQ(one.height(), line);
    EXPECT_LT(one.width(), 98);
    EXPECT_GT(one.width(), 80);  // Helvetica metrics: about 89 points
    EXPECT_EQ(boundingRect("Virtual \nPianist", {200, 1e9}, attrs).height(), 2 * line);
    // A narrow box wraps at word boundaries.
    EXPECT_EQ(boundingRect("string resonance", {50, 1e9}, attrs).height(), 2 * line);
}

TEST(Text, LayoutIsIndependentOfScaleAndCachedAcrossRedraws) {
    TextAttributes attrs;
    attrs.font = UIFont("HelveticaNeue", 12);
    attrs.foregroundColor = UIColor::whiteColor();
    const CGRect box{10, 10, 98, 16};
    auto draw = [&](CGFloat scale) {
        auto ctx = std::make_unique<CairoContext>(CGSize{120, 40}, scale);
        ctx->drawText("string resonance", box, attrs);
        return ctx;
    };
    auto ctx1 = draw(1);
    const std::size_t made = TextLayoutCache::layoutsCreated();
    auto ctx2 = draw(2);
    auto again = draw(1);
    EXPECT_EQ(TextLayoutCache::layoutsCreated(), made);  // no new layout for either redraw
    // Ink inside the box at both scales, nothing below its one line.
    auto inked = [](const CairoContext& c, int y0, int y1, int scale) {
        int n = 0;
        for (int y = y0 * scale; y < y1 * scale; ++y)
            for (int x = 0; x < 120 * scale; ++x) n += c.pixel(x, y).a > 0.3;
        return n;
    };
    EXPECT_GT(inked(*ctx1, 10, 26, 1), 50);
    EXPECT_EQ(inked(*ctx1, 27, 40, 1), 0);
    EXPECT_GT(inked(*ctx2, 10, 26, 2), 200);
    EXPECT_EQ(inked(*ctx2, 27, 40, 2), 0);
}

TEST(UIImage, LoadsByNameOnceFromTheBundleAndRefusesBadData) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "Resources");
    writeSquarePNG((dir.path / "Resources/Play Icon.png").string(), 8, UIColor::red());
    writeSquarePNG((dir.path / "Resources/ZOV Quintara.png").string(), 4, UIColor::blue());
    std::ofstream(dir.path / "Resources/broken.png") << "\x89PNG\r\n\x1a\nnot really";
    auto bundle = fnd::Bundle::atPath(dir.path.string());

    fnd::LogCapture log;
    auto play = UIImage::named("Play Icon", *bundle);
    ASSERT_TRUE(play);
    EXPECT_EQ(play->size(), (CGSize{8, 8}));
    EXPECT_EQ(UIImage::named("Play Icon", *bundle), play);  // loaded once
    auto logo = UIImage::named("ZOV Quintara.png", *bundle);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->size(), (CGSize{4, 4}));
    EXPECT_TRUE(log.text().empty());

    EXPECT_FALSE(UIImage::named("Missing", *bundle));
    EXPECT_TRUE(log.contains("no image named \"Missing\""));
    log.clear();
    EXPECT_FALSE(UIImage::named("broken.png", *bundle));
    EXPECT_TRUE(log.contains("cannot read"));
    log.clear();
    // A header claiming a huge size is refused before anything is allocated.
    std::vector<std::uint8_t> huge = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                      0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 8, 6, 0, 0, 0};
    EXPECT_FALSE(UIImage::fromData(huge));
    EXPECT_TRUE(log.contains("out of range"));
    log.clear();
    huge[16] = 0; huge[17] = 0; huge[18] = 0x20; huge[19] = 0;  // 8192 x 4096: each side fits, the area does not
    huge[20] = 0; huge[21] = 0; huge[22] = 0x10; huge[23] = 0;
    EXPECT_FALSE(UIImage::fromData(huge));
    EXPECT_TRUE(log.contains("8192x4096 is out of range"));
    EXPECT_FALSE(UIImage::fromData({}));

    // Drawn upright and scaled into a rectangle, multiplied by the context alpha.
    CairoContext ctx({20, 20});
    ctx.setAlpha(0.5);
    ctx.draw(*play, {0, 0, 16, 16});
    const Pixel p = ctx.pixel(8, 8);
    EXPECT_NEAR(p.r, 1, 0.02);
    EXPECT_NEAR(p.a, 0.5, 0.02);
    EXPECT_EQ(ctx.pixel(18, 18).a, 0);
    UIImage::clearNamedCache();
}

// An image read from PNG keeps its bytes: its size needs no decode, drawn at half scale or less it holds
// only the reduced copies (made from a decode it then releases), and it draws exactly what an image
// decoded at once draws, at every scale.
TEST(UIImage, DrawnSmallHoldsOnlyReducedPixelsAndDrawsAsDecoded) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "Resources");
    const std::string file = (dir.path / "Resources/Large.png").string();
    {
        // Detail finer than a pixel pair and translucency, so any other reduction shows.
        CairoContext ctx({256, 256});
        for (int y = 0; y < 256; y += 8)
            for (int x = 0; x < 256; x += 8) {
                ctx.setFillColor(UIColor(x / 255.0, y / 255.0, ((x ^ y) & 8) ? 1 : 0, 0.4 + ((x + y) % 48) / 80.0));
                ctx.fill(CGRect{x + 0.5, y + 0.25, 3.5, 7});
            }
        ASSERT_TRUE(ctx.writePNG(file));
    }
    cairo_surface_t* decoded = cairo_image_surface_create_from_png(file.c_str());
    const auto eager = UIImage::fromSurface(decoded, 1);
    cairo_surface_destroy(decoded);
    const auto image = UIImage::named("Large", *fnd::Bundle::atPath(dir.path.string()));
    ASSERT_TRUE(image && eager);
    EXPECT_EQ(image->size(), (CGSize{256, 256}));
    EXPECT_EQ(image->pixelHeight(), 256);
    EXPECT_FALSE(image->holdsFullSizePixels());

    auto samePixels = [](const UIImage& a, const UIImage& b, CGFloat side, CGFloat scale) {
        CairoContext ca({side, side}, scale), cb({side, side}, scale);
        ca.draw(a, {0, 0, side, side});
        cb.draw(b, {0, 0, side, side});
        cairo_surface_flush(ca.surface());
        cairo_surface_flush(cb.surface());
        const auto bytes = std::size_t(cairo_image_surface_get_stride(ca.surface())) * ca.pixelHeight();
        return std::memcmp(cairo_image_surface_get_data(ca.surface()), cairo_image_surface_get_data(cb.surface()), bytes) == 0;
    };
    // Half size as the panel draws its picture at 1x (twice: the redraw reuses the copy), then a quarter.
    for (CGFloat side : {128.0, 128.0, 64.0}) {
        EXPECT_TRUE(samePixels(*image, *eager, side, 1)) << side;
        EXPECT_FALSE(image->holdsFullSizePixels()) << side;
    }
    // At full size the pixels are decoded and kept.
    EXPECT_TRUE(samePixels(*image, *eager, 128, 2));
    EXPECT_TRUE(image->holdsFullSizePixels());
    UIImage::clearNamedCache();
}

// Bytes cut short are refused when read; bytes whose compressed data is damaged pass the header's check
// and then, at their first draw, log once and draw nothing.
TEST(UIImage, DamagedPixelDataLogsOnceAndDrawsNothing) {
    std::vector<std::uint8_t> png;
    {
        CairoContext ctx({16, 16});
        ctx.setFillColor(UIColor::red());
        ctx.fill(CGRect{0, 0, 16, 16});
        TempDir dir;
        const auto path = (dir.path / "red.png").string();
        ASSERT_TRUE(ctx.writePNG(path));
        std::ifstream in(path, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), {});
    }
    fnd::LogCapture log;
    const std::vector<std::uint8_t> cut(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2));
    EXPECT_FALSE(UIImage::fromData(cut));
    EXPECT_EQ(log.text(), fmt::format("UIImage: cannot read image data ({} bytes): error while reading from input stream\n",
                                      cut.size()));
    log.clear();

    std::vector<std::uint8_t> damaged = png;
    const auto idat = std::search(damaged.begin(), damaged.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    ASSERT_NE(idat, damaged.end());
    idat[6] ^= 0xff;  // inside the compressed data: the chunk's check sum no longer matches
    const auto image = UIImage::fromData(damaged);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (CGSize{16, 16}));
    for (CGFloat side : {16.0, 8.0, 16.0}) {
        CairoContext ctx({16, 16});
        ctx.draw(*image, {0, 0, side, side});
        EXPECT_EQ(ctx.pixel(2, 2).a, 0) << side;
    }
    EXPECT_FALSE(image->surface());
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(log.contains(fmt::format("UIImage: ERROR: image data ({} bytes) is not shown: its data is damaged: the "
                                         "check sum of its IDAT chunk does not match",
                                         damaged.size())))
        << log.text();
}

namespace {

std::uint32_t be32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

void appendChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(std::uint8_t(data.size() >> s));
    const std::size_t from = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const auto crc = crc32(0, png.data() + from, uInt(png.size() - from));
    for (int s = 24; s >= 0; s -= 8) png.push_back(std::uint8_t(crc >> s));
}

// A 32 x 32 RGB image whose rows are `rows` (each a filter byte and the pixels), compressed as one stream.
std::vector<std::uint8_t> rgbPNG(const std::vector<std::uint8_t>& rows) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    appendChunk(png, "IHDR", {0, 0, 0, 32, 0, 0, 0, 32, 8, 2, 0, 0, 0});
    uLongf size = compressBound(uLong(rows.size()));
    std::vector<std::uint8_t> packed(size);
    compress(packed.data(), &size, rows.data(), uLong(rows.size()));
    packed.resize(size);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace

// A bundled image whose data is damaged while its chunks are whole (its check sums made to match) is
// not drawn, and the one line about it names the image and says its data is damaged, with what is
// wrong: never the decoder's "out of memory".
TEST(UIImage, DamagedImageDataIsSaidToBeDamagedNotOutOfMemory) {
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < 32; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 32 * 3; ++x) rows.push_back(std::uint8_t((x * 37 + y * 101) ^ (x * y)));
    }
    const std::vector<std::uint8_t> sound = rgbPNG(rows);
    const std::size_t idat = 8 + 25;  // after the signature and the header's chunk
    ASSERT_EQ(std::string(sound.begin() + idat + 4, sound.begin() + idat + 8), "IDAT");
    const std::size_t length = be32At(sound, idat);
    ASSERT_GT(length, 400u);
    // 64 bytes flipped in the middle of the compressed data, the chunk's check sum made valid again.
    std::vector<std::uint8_t> flipped = sound;
    for (std::size_t i = 0; i < 64; ++i) flipped[idat + 8 + length / 2 + i] ^= 0xff;
    const auto crc = crc32(0, flipped.data() + idat + 4, uInt(length + 4));
    for (int k = 0; k < 4; ++k) flipped[idat + 8 + length + std::size_t(k)] = std::uint8_t(crc >> (24 - 8 * k));
    std::vector<std::uint8_t> badFilter = rows;
    badFilter[5 * (1 + 32 * 3)] = 9;
    const std::vector<std::uint8_t> fewerRows(rows.begin(), rows.begin() + 20 * (1 + 32 * 3));
    std::vector<std::uint8_t> unchecked = sound;
    unchecked[idat + 8 + length / 2] ^= 0x10;
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* why;
    } cases[] = {
        // What the flipped bytes inflate to first (a bad row filter, or a stream that breaks) decides the words.
        {"64 bytes flipped, check sum valid", flipped, "its data is damaged: "},
        {"a row's filter that does not exist", rgbPNG(badFilter), "its data is damaged: row 6 names filter 9, which does not exist"},
        {"rows missing", rgbPNG(fewerRows), "its data is damaged: its pixels take 1940 bytes where its header asks for 3104"},
        {"a byte changed, check sum left", unchecked, "its data is damaged: the check sum of its IDAT chunk does not match"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = (dir.path / "Play Icon.png").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                                     std::streamsize(c.bytes.size()));
        fnd::LogCapture log;
        const auto image = UIImage::contentsOfFile(path);
        ASSERT_TRUE(image);
        for (CGFloat side : {32.0, 16.0, 32.0}) {
            CairoContext ctx({32, 32});
            ctx.draw(*image, {0, 0, side, side});
            EXPECT_EQ(ctx.pixel(2, 2).a, 0) << side;
        }
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        const std::string line = log.lines().front();
        EXPECT_EQ(line.rfind(fmt::format("UIImage: ERROR: the image \"{}\" is not shown: {}", path, c.why), 0), 0u) << line;
        EXPECT_EQ(line.find("out of memory"), std::string::npos) << line;
        // What the terminal shows of the log: this line, whole.
        EXPECT_EQ(fnd::terminalLine(line).value_or(""), line);
    }
    // The sound image draws.
    const auto good = UIImage::fromData(sound);
    ASSERT_TRUE(good && good->surface());
}
