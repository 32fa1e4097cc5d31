/*
 * Checks the drawing state that a recording context stores with its operations. The tests make
 * drawing calls and then read them back with ops(), which picks out the operations of one name in
 * call order. An operation keeps the state in force when it was drawn, so later changes and
 * restores do not alter it. Drawing through UIColor and UIBezierPath relies on a
 * GraphicsContextScope to make the context current; calls made on the context itself do not.
 */
#include <gtest/gtest.h>

#include "platform/coregraphics/RecordingContext.h"
#include "platform/foundation/Log.h"

using namespace cg;

TEST(RecordingContext, TransformsClipsAndStateAreSavedAndRestored) {
    RecordingContext ctx;
    GraphicsContextScope current(ctx);
    ASSERT_EQ(UIGraphicsGetCurrentContext(), &ctx);

    ctx.saveGState();
    ctx.translateBy(100, 50);
    ctx.scaleBy(2, 2);
    ctx.clip(CGRect{0, 0, 10, 10});
    ctx.setAlpha(0.8);
    ctx.setShadow({0, 16}, 20, UIColor::black().withAlphaComponent(0.82));
    ctx.setLineDash(0, {0, 6});
    UIColor::red().setFill();
    UIBezierPath::rect({1, 2, 3, 4}).fill();
    ctx.restoreGState();
    UIBezierPath::rect({1, 2, 3, 4}).fill();

    const auto fills = ctx.ops("fill");
    ASSERT_EQ(fills.size(), 2u);
    // Inside: translated then scaled; the rectangle's corner lands at 100 + 2*1, 50 + 2*2.
    EXPECT_EQ(fills[0].device({1, 2}), (CGPoint{102, 54}));
    EXPECT_EQ(fills[0].color, UIColor::red());
    EXPECT_EQ(fills[0].state.alpha, 0.8);
    ASSERT_TRUE(fills[0].state.shadow);
    EXPECT_EQ(fills[0].state.shadow->offset, (CGSize{0, 16}));
    EXPECT_EQ(fills[0].state.stroke.dash.lengths, (std::vector<CGFloat>{0, 6}));
    // The clip is reported in device space: its corner lands at (100, 50) and its side becomes 10
    // * 2 = 20.
    EXPECT_EQ(fills[0].state.clipBoundingBox, (CGRect{100, 50, 20, 20}));
    // After the restore everything is back.
    EXPECT_EQ(fills[1].device({1, 2}), (CGPoint{1, 2}));
    EXPECT_EQ(fills[1].color, UIColor::black());
    EXPECT_EQ(fills[1].state.alpha, 1);
    EXPECT_FALSE(fills[1].state.shadow);
    EXPECT_TRUE(fills[1].state.stroke.dash.lengths.empty());
    // With no clip set the bounding box is neither empty nor null but very large, at least two
    // million units a side.
    EXPECT_TRUE(fills[1].state.clipBoundingBox.contains(CGRect{-1e6, -1e6, 2e6, 2e6}));
    EXPECT_EQ(ctx.gstateDepth(), 0u);
}

TEST(RecordingContext, LineWidthIsOneByDefaultAndAPathStrokesWithItsOwnSettings) {
    RecordingContext ctx;
    GraphicsContextScope current(ctx);
    ctx.strokePath(UIBezierPath::rect({0, 0, 5, 5}));
    auto path = UIBezierPath::oval({0, 0, 8, 8});
    path.lineCapStyle = CGLineCap::round;
    path.lineJoinStyle = CGLineJoin::bevel;
    ctx.setLineDash(0, {0, 6});
    path.stroke();
    path.lineWidth = 3;
    // A path takes the dash lengths first and the phase second, the reverse of the context's
    // setLineDash.
    path.setLineDash({2, 2}, 1);
    path.stroke();

    const auto strokes = ctx.ops("stroke");
    ASSERT_EQ(strokes.size(), 3u);
    EXPECT_EQ(strokes[0].strokeStyle.lineWidth, 1);
    EXPECT_EQ(strokes[0].strokeStyle.lineCap, CGLineCap::butt);
    EXPECT_EQ(strokes[1].strokeStyle.lineWidth, 1);
    EXPECT_EQ(strokes[1].strokeStyle.lineCap, CGLineCap::round);
    EXPECT_EQ(strokes[1].strokeStyle.lineJoin, CGLineJoin::bevel);
    // A path without its own dash strokes with the context's dash; its own dash wins otherwise.
    EXPECT_EQ(strokes[1].strokeStyle.dash.lengths, (std::vector<CGFloat>{0, 6}));
    EXPECT_EQ(strokes[2].strokeStyle.lineWidth, 3);
    EXPECT_EQ(strokes[2].strokeStyle.dash.lengths, (std::vector<CGFloat>{2, 2}));
    EXPECT_EQ(strokes[1].path.shape(), UIBezierPath::Shape::oval);
    EXPECT_EQ(strokes[1].path.shapeRect(), (CGRect{0, 0, 8, 8}));
}

TEST(RecordingContext, TransparencyLayersCaptureAlphaAndShadow) {
    RecordingContext ctx;
    ctx.setShadow({0, 10}, 5);
    ctx.setAlpha(0.5);
    ctx.beginTransparencyLayer();
    ctx.fill(CGRect{0, 0, 1, 1});
    // Changed inside the layer, so ending the layer must discard it and bring 0.5 back.
    ctx.setAlpha(0.25);
    ctx.endTransparencyLayer();
    ctx.fill(CGRect{0, 0, 1, 1});

    const auto fills = ctx.ops("fill");
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].state.alpha, 1);  // inside: alpha 1, no shadow
    EXPECT_FALSE(fills[0].state.shadow);
    const auto end = ctx.ops("endLayer");
    ASSERT_EQ(end.size(), 1u);
    // The alpha and shadow set before the layer go on its end operation, so they apply once to the
    // group as a whole; keeping them on the fills inside as well would count them twice.
    EXPECT_EQ(end[0].alpha, 0.5);
    ASSERT_TRUE(end[0].shadow);
    EXPECT_EQ(end[0].shadow->offset, (CGSize{0, 10}));
    EXPECT_EQ(fills[1].state.alpha, 0.5);  // the state before the layer is back
    EXPECT_TRUE(fills[1].state.shadow);
}

TEST(RecordingContext, UnbalancedRestoreIsLoggedAndIgnored) {
    fnd::LogCapture log;
    RecordingContext ctx;
    // Set with nothing saved, so a restore that reset the state anyway would lose it. The
    // unmatched restore and the unmatched layer end account for the two log lines.
    ctx.translateBy(5, 5);
    ctx.restoreGState();
    ctx.endTransparencyLayer();
    EXPECT_EQ(ctx.ctm(), CGAffineTransform::translation(5, 5));
    EXPECT_EQ(log.lines().size(), 2u);
}
