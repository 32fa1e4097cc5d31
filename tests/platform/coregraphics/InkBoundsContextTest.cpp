// Where drawing lands: every pixel a drawing changes lies in the rectangles the measuring context
// gives for it, and an outline does not count the area inside it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/InkBoundsContext.h"

using namespace cg;

namespace {

// Canvas side in points; the pixel count grows with the case's scale, to 300 at 1.5 and 400 at 2.
constexpr int kSide = 200;

struct Case {
    std::string name;
    double scale;
    std::function<void(CGContext&)> draw;
};

// Tests the pixel's centre. For a rectangle with whole-number edges a centre at .5 cannot fall on
// an edge, so a pixel is wholly in or wholly out.
bool covered(const std::vector<CGRect>& ink, int x, int y) {
    for (const auto& r : ink)
        if (r.contains(CGPoint{x + 0.5, y + 0.5})) return true;
    return false;
}

// Runs each case on both contexts, then scans the bitmap. The check goes one way: ink larger than
// the drawing passes, so this test does not keep the rectangles tight; the outline test below does
// that for a stroke.
TEST(InkBoundsContext, EveryDrawnPixelLiesInTheMeasuredInk) {
    auto outline = [](CGContext& c, CGRect r, double radius, double width) {
        auto path = radius > 0 ? UIBezierPath::roundedRect(r, radius) : UIBezierPath::rect(r);
        path.lineWidth = width;
        c.strokePath(path, path.strokeStyle());
    };
    const std::vector<Case> cases = {
        {"fill", 1, [](CGContext& c) { c.fill(CGRect{10.3, 20.7, 50, 30}); }},
        {"rounded outline, scaled", 1, [&](CGContext& c) {
             c.translateBy(100, 90);
             c.scaleBy(9.5, 9.5);
             outline(c, {-4, -4, 8, 8}, 2, 0.5);
         }},
        {"rounded outline at 2x", 2, [&](CGContext& c) { outline(c, {13.2, 17.9, 60.4, 45.1}, 6, 3.3); }},
        {"square outline", 1.5, [&](CGContext& c) { outline(c, {20.5, 20.5, 80, 60}, 0, 7); }},
        {"outline through a clip", 1, [&](CGContext& c) {
             c.clip(CGRect{0, 0, 70, 200});
             outline(c, {10, 10, 150, 150}, 12, 9);
         }},
        {"rotated outline", 1, [&](CGContext& c) {
             c.translateBy(100, 100);
             c.rotate(0.4);
             outline(c, {-50, -30, 100, 60}, 8, 5);
         }},
        {"dashed line with square caps", 1, [](CGContext& c) {
             c.setLineWidth(6);
             c.setLineCap(CGLineCap::square);
             // Square caps add half the width, 3, to both ends of a dash: 10 + 6 = 16 exceeds the
             // period of 15, so the dashes run together, and the ink reaches past the line's own
             // end points.
             c.setLineDash(0, {10, 5});
             c.strokeLine({20, 30}, {170, 150});
         }},
        {"sharp miter", 1, [](CGContext& c) {
             // The angle at (100, 20) is about 36 degrees, so a mitered tip reaches about 4 /
             // sin(18 degrees) = 13 points past the corner, far more than half the line width.
             UIBezierPath p;
             p.move({20, 150});
             p.addLine({100, 20});
             p.addLine({110, 150});
             p.lineWidth = 8;
             c.strokePath(p, p.strokeStyle());
         }},
        {"shadowed oval", 1, [](CGContext& c) {
             c.setShadow({6, -4}, 10, UIColor(0, 0, 0, 0.8));
             c.fillEllipse(CGRect{60, 60, 50, 30});
         }},
        {"layer with a shadow", 2, [](CGContext& c) {
             // The layer casts one shadow for both squares when it ends, so the ink has to include
             // what endTransparencyLayer() draws.
             c.setShadow({3, 3}, 5);
             c.beginTransparencyLayer();
             c.fill(CGRect{30, 30, 20, 20});
             c.fill(CGRect{60, 40, 20, 20});
             c.endTransparencyLayer();
         }},
        {"text", 1, [](CGContext& c) {
             TextAttributes a;
             a.foregroundColor = UIColor(1, 1, 1, 1);
             c.drawText("Ink gjy", CGRect{40, 40, 30, 10}, a);
         }},
    };
    for (const auto& k : cases) {
        CairoContext pixels(CGSize{kSide, kSide}, k.scale);
        // Ink is compared with bitmap coordinates, so the bounds given here are the bitmap's size
        // in pixels, not kSide.
        InkBoundsContext ink({0, 0, double(pixels.pixelWidth()), double(pixels.pixelHeight())}, k.scale);
        pixels.setStrokeColor(UIColor(1, 1, 1, 1));
        pixels.setFillColor(UIColor(1, 1, 1, 1));
        k.draw(pixels);
        k.draw(ink);
        // Cairo requires a flush before a surface's image memory is read directly.
        cairo_surface_flush(pixels.surface());
        int missed = 0, drawn = 0;
        for (int y = 0; y < pixels.pixelHeight(); ++y)
            for (int x = 0; x < pixels.pixelWidth(); ++x) {
                // Any alpha above zero counts as drawn, so faint antialiased edge pixels must be
                // covered too.
                if (CairoContext::pixelOf(pixels.surface(), x, y).a == 0) continue;
                ++drawn;
                missed += !covered(ink.ink(), x, y);
            }
        // Without this a case that draws nothing would pass.
        EXPECT_GT(drawn, 0) << k.name;
        EXPECT_EQ(missed, 0) << k.name;
        for (const auto& r : ink.ink()) {
            EXPECT_EQ(r.minX(), std::floor(r.minX())) << k.name;
            EXPECT_EQ(r.maxY(), std::floor(r.maxY())) << k.name;
        }
    }
}

TEST(InkBoundsContext, AnOutlineLeavesTheAreaInsideItOut) {
    InkBoundsContext ink({0, 0, 400, 400}, 1);
    ink.translateBy(200, 200);
    ink.scaleBy(40, 40);
    auto path = UIBezierPath::roundedRect(CGRect{-4, -4, 8, 8}, 2);
    path.lineWidth = 0.5;
    ink.strokePath(path, path.strokeStyle());
    ASSERT_EQ(ink.ink().size(), 4u);
    double area = 0;
    for (const auto& r : ink.ink()) area += r.width() * r.height();
    // A 320-pixel square's outline 20 pixels wide: its sides, not the square inside the corners.
    EXPECT_LT(area, 0.9 * 342 * 342);
    EXPECT_FALSE(covered(ink.ink(), 200, 200));
    EXPECT_FALSE(covered(ink.ink(), 200, 140));
    // The left side is centred on 200 - 4 * 40 = 40 and is 0.5 * 40 = 20 wide, so it spans x from
    // 30 to 50, and pixel 30 is its first column.
    EXPECT_TRUE(covered(ink.ink(), 30, 200));
}

}  // namespace
