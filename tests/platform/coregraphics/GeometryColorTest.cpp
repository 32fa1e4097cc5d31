/*
 * Checks rectangle, affine transform, colour and path arithmetic against values worked out by
 * hand. Rectangle results on whole numbers are compared exactly, while results that pass through
 * trigonometry, hue conversion or curve extrema get a small tolerance. The tests share no state,
 * so they can run in any order. Paths are looked at in two ways, by bounding box and by the points
 * they contain, because a correct box says nothing about the curve inside it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/coregraphics/CGGeometry.h"
#include "platform/coregraphics/UIBezierPath.h"
#include "platform/coregraphics/UIColor.h"

using namespace cg;

TEST(CGRect, StandardizedMinMaxAndEquality) {
    struct Case {
        CGRect r;
        CGFloat minX, minY, maxX, maxY, w, h;
    };
    // A negative size runs back from the origin: {10, 20, -30, -40} covers x from 10 - 30 = -20 to
    // 10 and y from 20 - 40 = -20 to 20, so its width reads 30 and its height 40. The last row has
    // only a negative height, which catches code that flips both axes together.
    const Case cases[] = {
        {{10, 20, 30, 40}, 10, 20, 40, 60, 30, 40},
        {{10, 20, -30, -40}, -20, -20, 10, 20, 30, 40},
        {{0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
        {{-5, 5, 10, -10}, -5, -5, 5, 5, 10, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.minX(), c.minX);
        EXPECT_EQ(c.r.minY(), c.minY);
        EXPECT_EQ(c.r.maxX(), c.maxX);
        EXPECT_EQ(c.r.maxY(), c.maxY);
        EXPECT_EQ(c.r.width(), c.w);
        EXPECT_EQ(c.r.height(), c.h);
        const CGRect s = c.r.standardized();
        EXPECT_EQ(s, (CGRect{c.minX, c.minY, c.w, c.h}));
    }
    // Equality compares the stored components: a negative-size rectangle differs from its standard form.
    EXPECT_NE((CGRect{10, 20, -30, -40}), (CGRect{-20, -20, 30, 40}));
    EXPECT_EQ(CGRect::zero(), (CGRect{0, 0, 0, 0}));
    EXPECT_TRUE(CGRect::zero().isEmpty());
}

TEST(CGRect, IntersectionContainmentAndTransforms) {
    const CGRect a{0, 0, 100, 50}, b{50, 25, 100, 100};
    EXPECT_EQ(a.intersection(b), (CGRect{50, 25, 50, 25}));
    EXPECT_TRUE(a.intersection({200, 200, 10, 10}).isNull());
    EXPECT_FALSE(a.intersects({100, 0, 10, 10}));  // touching edges do not intersect
    EXPECT_TRUE(a.contains(CGPoint{0, 0}));
    // Containment includes the minimum corner and excludes the maximum one, so rectangles laid
    // side by side do not both claim a shared corner.
    EXPECT_FALSE(a.contains(CGPoint{100, 50}));
    EXPECT_EQ(a.unionWith(b), (CGRect{0, 0, 150, 125}));

    // Scaling a rectangle about its centre.
    const CGRect r{10, 10, 20, 20};
    // concatenating() applies the left transform first. Coordinate 10 goes to 10 - 20 = -10, then
    // -20, then 0, and 30 goes to 40; swapping the two translations would scale about another
    // point.
    const auto t = CGAffineTransform::translation(-r.midX(), -r.midY())
                       .concatenating(CGAffineTransform::scale(2, 2))
                       .concatenating(CGAffineTransform::translation(r.midX(), r.midY()));
    EXPECT_EQ(t.apply(r), (CGRect{0, 0, 40, 40}));
    const auto rot = CGAffineTransform::rotation(degreesToRadians(90));
    const CGPoint p = rot.apply(CGPoint{1, 0});  // clockwise on a y-down screen: +x turns to +y
    EXPECT_NEAR(p.x, 0, 1e-12);
    EXPECT_NEAR(p.y, 1, 1e-12);
    const auto m = CGAffineTransform::translation(3, 4).scaledBy(2, 5).rotatedBy(0.3);
    const CGPoint q = m.inverted().apply(m.apply(CGPoint{7, -2}));
    EXPECT_NEAR(q.x, 7, 1e-9);
    EXPECT_NEAR(q.y, -2, 1e-9);
}

TEST(UIColor, HSBRoundTripsAndNamedGreys) {
    struct Case {
        UIColor rgb;
        CGFloat h, s, b;
    };
    // (0.2, 0.6, 0.4) has maximum 0.6 and spread 0.4, so its saturation is 0.4 / 0.6 and its hue
    // is (2 + (0.4 - 0.2) / 0.4) / 6 = 5/12. Magenta's raw hue is minus one sixth and must wrap to
    // 5/6. Greys have no spread and black has no maximum, so the divisions have to be skipped and
    // hue and saturation reported as 0.
    const Case cases[] = {
        {{1, 0, 0, 1}, 0, 1, 1},          {{0, 1, 0, 1}, 1.0 / 3, 1, 1},   {{0, 0, 1, 1}, 2.0 / 3, 1, 1},
        {{0.8, 0.4, 0.4, 1}, 0, 0.5, 0.8}, {{0.5, 0.5, 0.5, 1}, 0, 0, 0.5}, {{0, 0, 0, 1}, 0, 0, 0},
        {{1, 0, 1, 1}, 5.0 / 6, 1, 1},     {{0.2, 0.6, 0.4, 1}, 5.0 / 12, 2.0 / 3, 0.6},
    };
    for (const auto& c : cases) {
        CGFloat h = -1, s = -1, b = -1, a = -1;
        ASSERT_TRUE(c.rgb.getHue(&h, &s, &b, &a));
        EXPECT_NEAR(h, c.h, 1e-12);
        EXPECT_NEAR(s, c.s, 1e-12);
        EXPECT_NEAR(b, c.b, 1e-12);
        EXPECT_EQ(a, 1);
        const UIColor back = UIColor::hsb(h, s, b, 1);
        EXPECT_NEAR(back.redComponent(), c.rgb.redComponent(), 1e-12);
        EXPECT_NEAR(back.greenComponent(), c.rgb.greenComponent(), 1e-12);
        EXPECT_NEAR(back.blueComponent(), c.rgb.blueComponent(), 1e-12);
    }
    // Sixteen channel colours made from (0.8, 0.4, 0.4): saturation 0.5, brightness 0.8, alpha 0.5.
    CGFloat h, s, b;
    UIColor(0.8, 0.4, 0.4, 1).getHue(&h, &s, &b, nullptr);
    for (int i = 0; i < 16; ++i) {
        // The step of 1/16 is exact in binary, and the hue stops at 15/16 because 1 is the same
        // colour as 0 and could not be told from it when read back.
        const UIColor c = UIColor::hsb(i * 0.0625, s, b, 0.5);
        CGFloat h2, s2, b2, a2;
        c.getHue(&h2, &s2, &b2, &a2);
        EXPECT_NEAR(h2, i / 16.0, 1e-12);
        EXPECT_NEAR(s2, 0.5, 1e-12);
        EXPECT_NEAR(b2, 0.8, 1e-12);
        EXPECT_EQ(a2, 0.5);
    }
    EXPECT_EQ(UIColor::lightGray(), UIColor::white(2.0 / 3.0));
    EXPECT_EQ(UIColor::darkGray(), UIColor::white(1.0 / 3.0));
    const UIColor half = UIColor::whiteColor().withAlphaComponent(0.3);
    CGFloat r, g, bl, al;
    half.getRed(&r, &g, &bl, &al);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(al, 0.3);
}

TEST(UIBezierPath, BoundsAndContainment) {
    EXPECT_FALSE(UIBezierPath().contains({0, 0}));
    EXPECT_EQ(UIBezierPath().bounds(), CGRect::zero());

    const auto rect = UIBezierPath::rect({10, 20, 30, 40});
    EXPECT_EQ(rect.bounds(), (CGRect{10, 20, 30, 40}));
    EXPECT_TRUE(rect.contains({11, 21}));
    EXPECT_FALSE(rect.contains({41, 21}));

    const auto oval = UIBezierPath::oval({0, 0, 100, 50});
    const CGRect ob = oval.bounds();
    EXPECT_NEAR(ob.minX(), 0, 1e-9);
    EXPECT_NEAR(ob.maxX(), 100, 1e-9);
    EXPECT_NEAR(ob.maxY(), 50, 1e-9);
    EXPECT_TRUE(oval.contains({50, 25}));
    EXPECT_FALSE(oval.contains({3, 3}));  // outside the curve, inside the box

    const auto rr = UIBezierPath::roundedRect({0, 0, 100, 100}, 20);
    EXPECT_EQ(rr.bounds(), (CGRect{0, 0, 100, 100}));
    // The corner's centre is (20, 20), and (1, 1) lies about 26.9 from it, beyond the radius of
    // 20.
    EXPECT_FALSE(rr.contains({1, 1}));
    EXPECT_TRUE(rr.contains({10, 50}));

    // A quarter arc from 12 o'clock clockwise to 3 o'clock (y down): bounds are the quarter's box.
    const auto arc = UIBezierPath::arc({0, 0}, 10, -M_PI / 2, 0, true);
    const CGRect ab = arc.bounds();
    EXPECT_NEAR(ab.minX(), 0, 1e-9);
    EXPECT_NEAR(ab.minY(), -10, 1e-9);
    EXPECT_NEAR(ab.maxX(), 10, 1e-9);
    EXPECT_NEAR(ab.maxY(), 0, 1e-9);
    // The same angles anticlockwise sweep the other three quarters.
    const CGRect big = UIBezierPath::arc({0, 0}, 10, -M_PI / 2, 0, false).bounds();
    EXPECT_NEAR(big.minX(), -10, 1e-9);
    EXPECT_NEAR(big.maxY(), 10, 1e-9);

    // A curve's bounds exclude its control points.
    UIBezierPath curve;
    curve.move({0, 0});
    // Halfway along, y is 0.375 * 100 + 0.375 * 100 = 75, the curve's largest value, although both
    // control points sit at 100.
    curve.addCurve({100, 0}, {0, 100}, {100, 100});
    EXPECT_NEAR(curve.bounds().maxY(), 75, 1e-9);

    // Even-odd against non-zero for a ring drawn as two same-direction rectangles.
    UIBezierPath ring = UIBezierPath::rect({0, 0, 100, 100});
    ring.append(UIBezierPath::rect({25, 25, 50, 50}));
    // The centre is wound twice: non-zero counts it as inside, even-odd as outside. (10, 50) is
    // wound once and is inside under either rule.
    EXPECT_TRUE(ring.contains({50, 50}));
    ring.usesEvenOddFillRule = true;
    EXPECT_FALSE(ring.contains({50, 50}));
    EXPECT_TRUE(ring.contains({10, 50}));
}
