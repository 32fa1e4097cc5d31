#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <cstring>
#include <functional>

#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/PictureCache.h"

using namespace cg;

namespace {

// Where test pictures are kept for review.
std::string artefact(const std::string& name) {
    const char* dir = std::getenv("ZQ_TEST_BINARY_DIR");
    std::filesystem::path base = dir ? std::filesystem::path(dir) / "test-artefacts" : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    return (base / name).string();
}

void expectColor(const Pixel& p, double r, double g, double b, double a, double tol = 0.02) {
    EXPECT_NEAR(p.r, r, tol);
    EXPECT_NEAR(p.g, g, tol);
    EXPECT_NEAR(p.b, b, tol);
    EXPECT_NEAR(p.a, a, tol);
}

// True when both contexts hold the same bytes.
bool samePixels(const CairoContext& a, const CairoContext& b) {
    cairo_surface_flush(a.surface());
    cairo_surface_flush(b.surface());
    if (a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight()) return false;
    const int stride = cairo_image_surface_get_stride(a.surface());
    return std::memcmp(cairo_image_surface_get_data(a.surface()), cairo_image_surface_get_data(b.surface()),
                       std::size_t(stride) * a.pixelHeight()) == 0;
}

void clearKeptPictures() {
    PictureCache::gradients().clear();
    PictureCache::shadows().clear();
}

// A scene drawn with the kept pictures in use, and again after they are forgotten: the same pixels.
void expectSameAsFresh(CGSize size, CGFloat scale, const std::function<void(CairoContext&)>& draw, const char* name) {
    CairoContext kept(size, scale);
    draw(kept);
    clearKeptPictures();
    CairoContext fresh(size, scale);
    draw(fresh);
    EXPECT_TRUE(samePixels(kept, fresh)) << name;
}

}  // namespace

TEST(CairoContext, GradientWithoutExtensionPadsBetweenItsEndsOnly) {
    CairoContext ctx({200, 20});
    // Stops from 0.25 to 0.75, axis from x = 50 to x = 150.
    const CGGradient g({UIColor::red(), UIColor::blue()}, {0.25, 0.75});
    ctx.drawLinearGradient(g, {50, 10}, {150, 10});
    ctx.writePNG(artefact("gradient.png"));
    expectColor(ctx.pixel(60, 10), 1, 0, 0, 1);   // between start and first stop: the first colour
    expectColor(ctx.pixel(140, 10), 0, 0, 1, 1);  // after the last stop: the last colour
    EXPECT_EQ(ctx.pixel(20, 10).a, 0);            // before the start point: nothing
    EXPECT_EQ(ctx.pixel(180, 10).a, 0);           // after the end point: nothing
    const Pixel mid = ctx.pixel(100, 10);
    EXPECT_NEAR(mid.r, 0.5, 0.05);
    EXPECT_NEAR(mid.b, 0.5, 0.05);

    CairoContext both({200, 20});
    both.drawLinearGradient(g, {50, 10}, {150, 10}, drawsBeforeStartLocation | drawsAfterEndLocation);
    expectColor(both.pixel(20, 10), 1, 0, 0, 1);
    expectColor(both.pixel(180, 10), 0, 0, 1, 1);
    CairoContext before({200, 20});
    before.drawLinearGradient(g, {50, 10}, {150, 10}, drawsBeforeStartLocation);
    expectColor(before.pixel(20, 10), 1, 0, 0, 1);
    EXPECT_EQ(before.pixel(180, 10).a, 0);
}

TEST(CairoContext, ShadowOffsetAndBlurAreInDeviceSpace) {
    // The same shadow under a scale of 4 and of 1: its offset stays 20 device pixels.
    for (double userScale : {1.0, 4.0}) {
        CairoContext ctx({100, 100});
        GraphicsContextScope current(ctx);
        ctx.scaleBy(userScale, userScale);
        ctx.setShadow({0, 20}, 0, UIColor::black());
        UIColor::white(1).setFill();
        ctx.fill(CGRect{10 / userScale, 10 / userScale, 20 / userScale, 20 / userScale});
        ctx.writePNG(artefact("shadow-" + std::to_string(int(userScale)) + ".png"));
        expectColor(ctx.pixel(20, 20), 1, 1, 1, 1);  // the square, above its shadow
        expectColor(ctx.pixel(20, 45), 0, 0, 0, 1);  // the shadow, 20 px lower
        EXPECT_EQ(ctx.pixel(20, 55).a, 0);
    }
    // At a base scale of 2 (a 2x render) the offset and blur double with the pixels, not the transform.
    CairoContext hi({100, 100}, 2);
    hi.setShadow({0, 20}, 0, UIColor::black());
    hi.fill(CGRect{10, 10, 10, 10});
    expectColor(hi.pixel(30, 75), 0, 0, 0, 1);
    EXPECT_EQ(hi.pixel(30, 105).a, 0);
    // Blur spreads the shadow beyond the shape's edge, by about the blur radius.
    CairoContext blur({100, 100});
    blur.scaleBy(3, 3);
    blur.setShadow({0, 0}, 10, UIColor::black());
    blur.fill(CGRect{10, 10, 10, 10});
    EXPECT_GT(blur.pixel(25, 45).a, 0.1);  // 5 px outside the 30..60 square
    EXPECT_EQ(blur.pixel(25, 80).a, 0);    // 20 px outside: beyond the blur
}

TEST(CairoContext, ContextAlphaAndTransparencyLayersComposite) {
    CairoContext ctx({100, 20});
    GraphicsContextScope current(ctx);
    ctx.setAlpha(0.5);
    UIColor::red().setFill();
    // Two overlapping squares drawn one by one: the overlap is darker.
    ctx.fill(CGRect{0, 0, 20, 20});
    ctx.fill(CGRect{10, 0, 20, 20});
    expectColor(ctx.pixel(5, 10), 1, 0, 0, 0.5);
    expectColor(ctx.pixel(15, 10), 1, 0, 0, 0.75);
    // The same inside a layer: composited once at 0.5, the overlap like the rest.
    ctx.beginTransparencyLayer();
    ctx.fill(CGRect{50, 0, 20, 20});
    ctx.fill(CGRect{60, 0, 20, 20});
    ctx.endTransparencyLayer();
    expectColor(ctx.pixel(55, 10), 1, 0, 0, 0.5);
    expectColor(ctx.pixel(65, 10), 1, 0, 0, 0.5);
    // Images and strokes are multiplied by the alpha as well.
    ctx.setStrokeColor(UIColor::blue());
    ctx.setLineWidth(4);
    ctx.strokeLine({90, 0}, {90, 20});
    expectColor(ctx.pixel(90, 10), 0, 0, 1, 0.5);
}

TEST(CairoContext, LayerShadowIsCastFromTheWholeLayer) {
    CairoContext ctx({100, 100});
    GraphicsContextScope current(ctx);
    UIColor::white(1).setFill();
    ctx.fill(CGRect{0, 0, 100, 100});
    ctx.setShadow({0, 30}, 0, UIColor::black());
    ctx.setAlpha(0.8);
    ctx.beginTransparencyLayer();
    UIColor::red().setFill();
    ctx.fill(CGRect{10, 10, 20, 20});
    ctx.fill(CGRect{20, 10, 20, 20});
    ctx.endTransparencyLayer();
    ctx.writePNG(artefact("layer-shadow.png"));
    // The red layer at 0.8 over white; the shadow under it, also at 0.8, darkens the white below.
    expectColor(ctx.pixel(25, 20), 1, 0.2, 0.2, 1);
    const Pixel shadow = ctx.pixel(25, 50);
    EXPECT_NEAR(shadow.r, 0.2, 0.02);
    expectColor(ctx.pixel(25, 80), 1, 1, 1, 1);
}

TEST(CairoContext, ZeroLengthDashesWithRoundCapsDrawDots) {
    CairoContext ctx({100, 20});
    ctx.setStrokeColor(UIColor::black());
    ctx.setLineWidth(4);
    ctx.setLineCap(CGLineCap::round);
    ctx.setLineDash(0, {0, 12});
    ctx.strokeLine({10, 10}, {90, 10});
    ctx.writePNG(artefact("dots.png"));
    for (int x = 10; x <= 82; x += 12) {
        EXPECT_GT(ctx.pixel(x, 10).a, 0.5) << x;      // a dot at every dash start
        EXPECT_EQ(ctx.pixel(x + 6, 10).a, 0) << x;    // nothing between dots
    }
    // Butt caps on zero-length dashes draw nothing.
    CairoContext butt({100, 20});
    butt.setLineWidth(4);
    butt.setLineDash(0, {0, 12});
    butt.strokeLine({10, 10}, {90, 10});
    EXPECT_EQ(butt.pixel(10, 10).a, 0);
}

TEST(CairoContext, ClipsAndOvalsUnderTransforms) {
    CairoContext ctx({100, 100}, 2);
    GraphicsContextScope current(ctx);
    ctx.saveGState();
    ctx.clip(UIBezierPath::oval({0, 0, 50, 50}));
    UIColor::green().setFill();
    ctx.fill(CGRect{0, 0, 50, 50});
    ctx.restoreGState();
    expectColor(ctx.pixel(50, 50), 0, 1, 0, 1);
    EXPECT_EQ(ctx.pixel(2, 2).a, 0);  // corner outside the oval clip
    EXPECT_EQ(ctx.pixelWidth(), 200);
}

TEST(CairoContext, LayerShadowLandsUnderTheLayerAtTwoTimes) {
    CairoContext ctx({100, 100}, 2);
    ctx.translateBy(5, 5);
    ctx.setShadow({0, 16}, 0, UIColor::black());
    ctx.beginTransparencyLayer();
    ctx.setFillColor(UIColor::red());
    ctx.fill(CGRect{10, 10, 20, 20});  // device 30..70
    ctx.endTransparencyLayer();
    ctx.writePNG(artefact("layer-shadow-2x.png"));
    expectColor(ctx.pixel(50, 50), 1, 0, 0, 1);
    expectColor(ctx.pixel(50, 85), 0, 0, 0, 1);  // 32 device pixels lower
    EXPECT_EQ(ctx.pixel(50, 25).a, 0);
    EXPECT_EQ(ctx.pixel(50, 105).a, 0);
    EXPECT_EQ(ctx.pixel(20, 85).a, 0);

    // A wide blur at 2x: soft, centred under the offset shape, fading outwards.
    CairoContext soft({200, 200}, 2);
    soft.setShadow({0, 40}, 20, UIColor::black());
    soft.beginTransparencyLayer();
    soft.fill(CGRect{50, 20, 100, 60});  // device 100..300 x 40..160; the shadow 120..240
    soft.endTransparencyLayer();
    soft.writePNG(artefact("layer-shadow-soft-2x.png"));
    const double centre = soft.pixel(200, 200).a, edge = soft.pixel(200, 240).a, out = soft.pixel(200, 280).a;
    EXPECT_GT(centre, 0.9);
    EXPECT_GT(edge, 0.2);
    EXPECT_LT(edge, centre);
    EXPECT_LT(out, edge);
    EXPECT_NEAR(soft.pixel(90, 200).a, soft.pixel(310, 200).a, 0.02);  // symmetric left and right
}

TEST(CairoContext, RectangleOutlinesMatchTheGeneralStroke) {
    // The same outlines drawn as shapes (fast path) and as plain paths (cairo's stroker).
    struct Case {
        CGRect rect;
        CGFloat radius, width, scale;
        CGAffineTransform ctm;
    };
    const Case cases[] = {
        {{10, 10, 80, 60}, 20, 4, 1, CGAffineTransform::identity()},
        {{10.3, 12.7, 70.5, 50.2}, 12, 1.5, 2, CGAffineTransform::translation(3.25, 1.5)},
        {{5, 5, 40, 40}, 10, 2.5, 1, CGAffineTransform::scale(1.7, 1.7)},
        {{20, 20, 60, 30}, 0, 3, 1, CGAffineTransform::scale(1.3, 0.8)},
        {{20.5, 20.5, 60, 30}, 0, 1, 2, CGAffineTransform::identity()},
        // Thinner than a pixel, and a note square of the overlay grown large (line 0.5 under a scale of 9).
        {{10.25, 10.5, 70, 40}, 8, 0.6, 1, CGAffineTransform::identity()},
        {{-4, -4, 8, 8}, 2, 0.5, 1, CGAffineTransform{9.1, 0, 0, 9.1, 48.3, 47.6}},
        // Corners as wide as the sides are short: the straight parts vanish.
        {{30, 30, 40, 40}, 20, 6, 1, CGAffineTransform::identity()},
    };
    for (const auto& c : cases) {
        CairoContext fast({100, 100}, c.scale), plain({100, 100}, c.scale);
        for (CairoContext* ctx : {&fast, &plain}) {
            ctx->concatenate(c.ctm);
            ctx->setStrokeColor(UIColor::red());
            ctx->setAlpha(0.7);
            ctx->setLineWidth(c.width);
        }
        const auto shape = c.radius > 0 ? UIBezierPath::roundedRect(c.rect, c.radius) : UIBezierPath::rect(c.rect);
        UIBezierPath general = shape;
        general.apply(CGAffineTransform::identity());  // same outline, no longer a known shape
        ASSERT_EQ(general.shape(), UIBezierPath::Shape::custom);
        fast.strokePath(shape);
        plain.strokePath(general);
        double worst = 0, inkFast = 0, inkPlain = 0;
        for (int y = 0; y < fast.pixelHeight(); ++y)
            for (int x = 0; x < fast.pixelWidth(); ++x) {
                const double a = fast.pixel(x, y).a, b = plain.pixel(x, y).a;
                worst = std::max(worst, std::fabs(a - b));
                inkFast += a;
                inkPlain += b;
            }
        EXPECT_LT(worst, 0.3) << c.rect.origin.x;  // edge pixels differ by anti-aliasing only
        EXPECT_NEAR(inkFast, inkPlain, inkPlain * 0.02) << c.rect.origin.x;
    }
}

// The body of a panel: a gradient through a rounded clip over a background, optionally inside a layer
// with alpha and shadow. Each row changes one input after the first drawing was kept; a kept picture
// must never stand in for a different one.
TEST(CairoContext, KeptGradientsAndShadowsFollowEveryInput) {
    struct Scene {
        UIColor middle = UIColor::red();
        CGFloat stop = 0.5;
        CGRect clip{20.5, 15, 140, 70};
        CGPoint shift{0, 0};
        CGFloat alpha = 1;
        bool layer = false;
        CGFloat shadowBlur = 6;
        CGRect onTop{5, 40, 30, 20};  // partly beside the body, so it shapes the shadow
        CGFloat onTopAlpha = 1;
    };
    auto draw = [](const Scene& s) {
        return [s](CairoContext& ctx) {
            ctx.setFillColor(UIColor(0.3, 0.5, 0.2, 1));
            ctx.fill(CGRect{0, 0, 200, 100});
            ctx.translateBy(s.shift.x, s.shift.y);
            ctx.saveGState();
            if (s.layer) {
                ctx.setShadow({0, 8}, s.shadowBlur, UIColor::black().withAlphaComponent(0.8));
                ctx.setAlpha(0.9);
                ctx.beginTransparencyLayer();
            }
            ctx.saveGState();
            ctx.setAlpha(s.alpha);
            ctx.clip(UIBezierPath::roundedRect(s.clip, 12));
            ctx.drawLinearGradient(CGGradient({UIColor::black(), s.middle, UIColor::black()}, {0.2, s.stop, 0.9}),
                                   {10, 0}, {190, 100});
            ctx.restoreGState();
            ctx.setFillColor(UIColor(1, 1, 1, s.onTopAlpha));
            ctx.fill(s.onTop);
            if (s.layer) ctx.endTransparencyLayer();
            ctx.restoreGState();
        };
    };
    struct Case {
        const char* name;
        std::function<void(Scene&)> change;
    };
    const Case cases[] = {
        {"unchanged", [](Scene&) {}},
        {"colour", [](Scene& s) { s.middle = UIColor::blue(); }},
        {"stop", [](Scene& s) { s.stop = 0.6; }},
        {"clip", [](Scene& s) { s.clip.origin.x += 0.5; }},
        {"transform", [](Scene& s) { s.shift = {0.25, 3}; }},
        {"alpha", [](Scene& s) { s.alpha = 0.5; }},
        {"picture on the layer moved", [](Scene& s) { s.onTop.origin.y += 1; }},
        {"picture on the layer fainter", [](Scene& s) { s.onTopAlpha = 0.5; }},
        {"blur", [](Scene& s) { s.shadowBlur = 9; }},
    };
    for (bool layer : {false, true}) {
        for (CGFloat scale : {1.0, 2.0}) {
            for (const Case& c : cases) {
                Scene before;
                before.layer = layer;
                Scene after = before;
                c.change(after);
                clearKeptPictures();
                CairoContext first({200, 100}, scale);
                draw(before)(first);
                expectSameAsFresh({200, 100}, scale, draw(after), c.name);
            }
        }
    }
    // The same scene on a larger surface: the kept picture covered only the smaller one.
    clearKeptPictures();
    Scene wide;
    wide.clip = CGRect{20, 15, 300, 70};
    CairoContext small({200, 100});
    draw(wide)(small);
    expectSameAsFresh({400, 100}, 1, draw(wide), "larger surface");
    clearKeptPictures();
}

// The gradient composited from its kept picture gives the pixels cairo gives when it paints the
// gradient through the clip itself.
TEST(CairoContext, KeptGradientMatchesCairoPaintingDirectly) {
    const CGGradient g({UIColor::black(), UIColor(0.6, 0.2, 0.9, 1), UIColor::black()}, {0.33, 0.5, 1});
    const UIBezierPath clip = UIBezierPath::roundedRect(CGRect{10.3, 8, 170, 80}, 15);
    clearKeptPictures();
    CairoContext ctx({200, 100}, 2);
    for (int pass = 0; pass < 2; ++pass) {  // the first draw makes the picture, the second reuses it
        ctx.setFillColor(UIColor(0.5, 0.5, 0.5, 1));
        ctx.fill(CGRect{0, 0, 200, 100});
        ctx.saveGState();
        ctx.clip(clip);
        ctx.drawLinearGradient(g, {40, -10}, {160, 110});
        ctx.restoreGState();
    }
    CairoContext direct({200, 100}, 2);
    direct.setFillColor(UIColor(0.5, 0.5, 0.5, 1));
    direct.fill(CGRect{0, 0, 200, 100});
    cairo_t* cr = direct.cairo();
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_scale(cr, 2, 2);
    cairo_new_path(cr);
    addPathToCairo(cr, clip);
    cairo_clip(cr);
    cairo_pattern_t* pattern = cairo_pattern_create_linear(40, -10, 160, 110);
    for (const auto& [at, c] : g.paddedStops())
        cairo_pattern_add_color_stop_rgba(pattern, at, c.redComponent(), c.greenComponent(), c.blueComponent(),
                                          c.alphaComponent());
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);  // nothing before the start point
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_pattern_destroy(pattern);
    cairo_restore(cr);
    cairo_surface_mark_dirty(direct.surface());
    EXPECT_TRUE(samePixels(ctx, direct));
    clearKeptPictures();
}

TEST(PictureCache, KeepsTheRecentlyUsedWithinItsLimits) {
    PictureCache cache(2, 1000);
    auto pattern = [] { return cairo_pattern_create_rgb(0, 0, 0); };
    auto keep = [&](double key, std::size_t bytes) {
        cairo_pattern_t* p = pattern();
        cache.insert({key}, {}, p, bytes);
        cairo_pattern_destroy(p);
    };
    keep(1, 100);
    keep(2, 100);
    EXPECT_NE(cache.find({1}), nullptr);  // 1 is now the more recent
    keep(3, 100);
    EXPECT_NE(cache.find({1}), nullptr);
    EXPECT_EQ(cache.find({2}), nullptr);  // the least recently used went
    EXPECT_NE(cache.find({3}), nullptr);
    keep(4, 2000);  // larger than the whole budget: not kept, nothing evicted
    EXPECT_EQ(cache.find({4}), nullptr);
    EXPECT_EQ(cache.size(), 2u);
    keep(5, 950);  // fits only alone
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 950u);
    // Contents are part of the identity, and a key kept again replaces its old contents.
    cairo_pattern_t* p = pattern();
    cache.insert({6}, {1.0f, 2.0f}, p, 10);
    cache.insert({6}, {1.0f, 3.0f}, p, 10);
    cairo_pattern_destroy(p);
    EXPECT_EQ(cache.find({6}, {1.0f, 2.0f}), nullptr);
    EXPECT_NE(cache.find({6}, {1.0f, 3.0f}), nullptr);
}

// A rounded outline written into the pixels of a transparency layer (a surface with its own origin)
// through a clip that cuts it: like cairo's stroke inside the clip, nothing outside it.
TEST(CairoContext, RoundedOutlineKeepsToTheClipInsideALayer) {
    const UIBezierPath shape = UIBezierPath::roundedRect(CGRect{12.5, 14, 70, 50}, 10);
    UIBezierPath general = shape;
    general.apply(CGAffineTransform::identity());
    const CGRect clip{30, 20, 47, 60};
    for (CGFloat scale : {1.0, 2.0}) {
        CairoContext fast({100, 100}, scale), plain({100, 100}, scale);
        for (CairoContext* ctx : {&fast, &plain}) {
            ctx->setFillColor(UIColor(0.2, 0.2, 0.6, 1));
            ctx->fill(CGRect{0, 0, 100, 100});
            ctx->clip(CGRect{25, 5, 70, 90});
            ctx->beginTransparencyLayer();
            ctx->clip(clip);
            ctx->setStrokeColor(UIColor(1, 0.8, 0.2, 0.9));
            ctx->setLineWidth(3);
            ctx->strokePath(ctx == &fast ? shape : general);
            ctx->endTransparencyLayer();
        }
        double worst = 0;
        for (int y = 0; y < fast.pixelHeight(); ++y)
            for (int x = 0; x < fast.pixelWidth(); ++x) {
                const Pixel a = fast.pixel(x, y), b = plain.pixel(x, y);
                worst = std::max({worst, std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
                const bool outside = x < clip.minX() * scale || x >= clip.maxX() * scale || y < clip.minY() * scale ||
                                     y >= clip.maxY() * scale;
                if (outside) expectColor(a, 0.2, 0.2, 0.6, 1, 0.005);
            }
        EXPECT_LT(worst, 0.3) << scale;
    }
}

// Rounded outlines through pixel-aligned clips that cut the rows beside the sides (worked out once
// and repeated), the corners and the straight top: like cairo's stroke inside the clip, nothing
// outside it. Also an inner edge with sharp or nearly sharp corners, a corner so wide that one row
// holds more than a hundred pixels of partial coverage, and a colour too faint to leave a trace.
TEST(CairoContext, RoundedOutlinesThroughClipsMatchTheGeneralStroke) {
    struct Case {
        const char* name;
        CGRect rect;
        CGFloat radius, width, scale;
        CGRect clip;
        CGFloat alpha;
    };
    const Case cases[] = {
        {"left side cut", {20.3, 15.6, 60, 70}, 10, 6, 1, {22, 0, 100, 100}, 0.8},
        {"right side cut", {20.3, 15.6, 60, 70}, 10, 6, 1, {0, 0, 79, 100}, 0.8},
        {"side rows begin at the clip", {20.3, 5.6, 60, 80}, 10, 3, 1, {0, 40, 100, 30}, 0.8},
        {"corners cut", {10.5, 10.5, 70, 60}, 14, 2.5, 2, {15, 12.5, 60.5, 55}, 0.6},
        {"straight top cut", {10.2, 30.7, 80, 50}, 12, 8, 1, {30, 28, 40, 40}, 1},
        {"inner corners sharp", {15.5, 20, 70, 43.55}, 3, 6, 1, {0, 0, 100, 100}, 1},
        {"inner corners nearly sharp", {15.5, 20, 70, 43.3}, 3.1, 6, 2, {0, 0, 100, 100}, 0.9},
        {"row of a hundred corner pixels", {50.25 - 3000, 30.4, 6000, 6000}, 3000, 1.5, 1, {0, 0, 100, 100}, 1},
        {"too faint to draw", {20, 20, 60, 60}, 10, 6, 1, {0, 0, 100, 100}, 0.001},
    };
    for (const auto& c : cases) {
        CairoContext fast({100, 100}, c.scale), plain({100, 100}, c.scale);
        for (CairoContext* ctx : {&fast, &plain}) {
            ctx->clip(c.clip);
            ctx->setStrokeColor(UIColor(0.9, 0.3, 0.6, 1));
            ctx->setAlpha(c.alpha);
            ctx->setLineWidth(c.width);
        }
        const UIBezierPath shape = UIBezierPath::roundedRect(c.rect, c.radius);
        UIBezierPath general = shape;
        general.apply(CGAffineTransform::identity());
        fast.strokePath(shape);
        plain.strokePath(general);
        double worst = 0, inkFast = 0, inkPlain = 0;
        int inkedOutside = 0;
        for (int y = 0; y < fast.pixelHeight(); ++y)
            for (int x = 0; x < fast.pixelWidth(); ++x) {
                const Pixel a = fast.pixel(x, y), b = plain.pixel(x, y);
                worst = std::max(worst, std::fabs(a.a - b.a));
                inkFast += a.a;
                inkPlain += b.a;
                const bool outside = x < c.clip.minX() * c.scale || x >= c.clip.maxX() * c.scale ||
                                     y < c.clip.minY() * c.scale || y >= c.clip.maxY() * c.scale;
                inkedOutside += outside && a.a != 0;
            }
        EXPECT_EQ(inkedOutside, 0) << c.name;
        EXPECT_LT(worst, 0.3) << c.name;
        EXPECT_NEAR(inkFast, inkPlain, inkPlain * 0.02) << c.name;
        if (c.alpha < 0.002) EXPECT_EQ(inkFast, 0) << c.name;
        else EXPECT_GT(inkFast, 10) << c.name;
    }
}

// Outlines far larger than any surface, or under a transform that is not a number, end without a
// crash; the huge one covers the surface with its side and leaves the inside empty.
TEST(CairoContext, RoundedOutlineOfExtremeSizeIsSafe) {
    CairoContext huge({100, 100});
    huge.setStrokeColor(UIColor::red());
    huge.translateBy(5, 50);
    huge.scaleBy(1e9, 1e9);
    huge.setLineWidth(1e-8);  // 10 pixels wide: the left side covers x = 0 to 10
    huge.strokePath(UIBezierPath::roundedRect(CGRect{0, -1, 2, 2}, 0.5));
    EXPECT_GT(huge.pixel(0, 50).a, 0.99);
    EXPECT_EQ(huge.pixel(50, 50).a, 0);

    CairoContext broken({100, 100});
    broken.setStrokeColor(UIColor::red());
    broken.scaleBy(std::nan(""), std::nan(""));
    broken.strokePath(UIBezierPath::roundedRect(CGRect{10, 10, 50, 50}, 5));
    EXPECT_EQ(broken.pixel(10, 10).a, 0);
}

// Rounded outlines stroked one after another are written together, a band of rows at a time. The
// bytes must be those of writing each outline at once (asking for the surface writes what is
// gathered): overlapping outlines of different colours and alphas over several bands, each through
// its own clip, with a fill, a layer and a clear between them, at one and two pixels per point. Pixels
// copied from another surface first (written band by band with the outlines) are those cairo copies.
TEST(CairoContext, GatheredRoundedOutlinesGiveTheBytesOfDrawingEachInTurn) {
    struct Outline {
        CGRect rect;
        CGFloat radius, width, alpha;
        UIColor color;
        CGRect clip;
    };
    const CGRect all{0, 0, 1200, 400};
    const Outline outlines[] = {
        {{100.3, 20.6, 900, 350}, 120, 40, 0.9, UIColor(0.9, 0.3, 0.6, 1), all},
        {{150.7, 40.2, 600, 300}, 90, 25, 0.35, UIColor(0.2, 0.8, 0.4, 1), all},
        {{-200, -100, 1500, 700}, 300, 60, 0.05, UIColor(0.6, 0.3, 0.99, 0.75), all},
        {{400.5, 100.5, 200, 150}, 40, 12, 1, UIColor(1, 1, 1, 1), {350, 120, 300, 100}},
        {{20.25, 10.75, 300, 380}, 60, 30, 0.6, UIColor(0.1, 0.2, 0.9, 1), all},
    };
    enum class Between { nothing, fill, layer, clear, copied };
    for (CGFloat scale : {1.0, 2.0})
        for (Between between : {Between::nothing, Between::fill, Between::layer, Between::clear, Between::copied}) {
            // The copy's source: a gradient; its rectangles (device pixels) cut outlines and bands, one
            // reaches past the surface.
            CairoContext source(all.size, scale);
            source.drawLinearGradient(CGGradient({UIColor(0.9, 0.1, 0.1, 0.8), UIColor(0.1, 0.1, 0.9, 1)}, {0, 1}),
                                      {0, 0}, {1200, 400}, 0);
            const auto device = CGAffineTransform::scale(scale, scale);
            const std::vector<CGRect> copied = {device.apply(CGRect{90, 10, 400, 120}),
                                                device.apply(CGRect{700, 150, 600, 400}),
                                                device.apply(CGRect{0, 300, 50, 7})};
            auto draw = [&](CairoContext& ctx, bool eachAtOnce) {
                ctx.setFillColor(UIColor(0.15, 0.15, 0.2, 1));
                ctx.fill(CGRect{0, 0, 1200, 300});
                if (between == Between::copied) {
                    if (eachAtOnce) {
                        cairo_t* cr = cairo_create(ctx.surface());
                        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                        cairo_set_source_surface(cr, source.surface(), 0, 0);
                        for (const CGRect& r : copied) cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
                        cairo_fill(cr);
                        cairo_destroy(cr);
                        cairo_surface_mark_dirty(ctx.surface());
                    } else {
                        ctx.copyPixelsFrom(source.surface(), copied);
                    }
                }
                int i = 0;
                for (const Outline& o : outlines) {
                    if (i++ == 2) {
                        if (between == Between::fill) {
                            ctx.setFillColor(UIColor(0.8, 0.7, 0.1, 0.5));
                            ctx.fill(CGRect{250, 50, 500, 200});
                        } else if (between == Between::layer) {
                            ctx.beginTransparencyLayer();
                        } else if (between == Between::clear) {
                            ctx.clear(CGRect{300, 80, 200, 100});
                        }
                    }
                    ctx.saveGState();
                    ctx.clip(o.clip);
                    ctx.setStrokeColor(o.color);
                    ctx.setAlpha(o.alpha);
                    ctx.setLineWidth(o.width);
                    ctx.strokePath(UIBezierPath::roundedRect(o.rect, o.radius));
                    ctx.restoreGState();
                    if (eachAtOnce) (void)ctx.surface();
                }
                if (between == Between::layer) ctx.endTransparencyLayer();
            };
            CairoContext gathered(all.size, scale), single(all.size, scale);
            draw(gathered, false);
            draw(single, true);
            EXPECT_GT(single.pixel(int(110 * scale), int(200 * scale)).a, 0.5);  // the outlines drew
            EXPECT_TRUE(samePixels(gathered, single)) << "scale " << scale << ", case " << int(between);
        }
}

// Where a rounded outline covers pixels wholly (its straight sides, edges on pixel boundaries), its
// colour goes over each pixel beneath exactly as cairo fills a rectangle there: every byte, over a
// background whose neighbouring pixels all differ, for runs of several lengths.
TEST(CairoContext, RoundedOutlineSidesBlendEachPixelAsCairoFills) {
    for (int width : {1, 3, 7, 8, 9, 16, 23, 37, 64}) {
        const CGRect outline{40 + width / 2.0, 20, 200, 120};  // left side covers x = 40 .. 40 + width
        auto background = [](CairoContext& ctx) {
            ctx.drawLinearGradient(CGGradient({UIColor(0.9, 0.1, 0.3, 0.7), UIColor(0.1, 0.8, 0.9, 1)}, {0, 1}),
                                   {0, 0}, {97, 31}, 0);
        };
        CairoContext ring({300, 160}), fill({300, 160});
        background(ring);
        background(fill);
        const UIColor color(0.4, 0.7, 0.2, 1);
        ring.setStrokeColor(color);
        ring.setAlpha(0.6);
        ring.setLineWidth(width);
        ring.strokePath(UIBezierPath::roundedRect(outline, 30));
        fill.setFillColor(color);
        fill.setAlpha(0.6);
        fill.fill(CGRect{40, 60, double(width), 40});
        cairo_surface_flush(ring.surface());
        cairo_surface_flush(fill.surface());
        const int stride = cairo_image_surface_get_stride(ring.surface());
        int differ = 0;
        for (int y = 60; y < 100; ++y)
            for (int x = 40; x < 40 + width; ++x) {
                std::uint32_t a, b;
                std::memcpy(&a, cairo_image_surface_get_data(ring.surface()) + y * stride + x * 4, 4);
                std::memcpy(&b, cairo_image_surface_get_data(fill.surface()) + y * stride + x * 4, 4);
                differ += a != b;
            }
        EXPECT_EQ(differ, 0) << "width " << width;
    }
}
