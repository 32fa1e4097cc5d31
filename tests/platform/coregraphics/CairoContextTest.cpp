#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/coregraphics/CairoContext.h"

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
