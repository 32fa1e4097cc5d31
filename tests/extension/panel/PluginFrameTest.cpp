// The frame control hands its contrast and colour to its drawing model when it redraws.

#include <gtest/gtest.h>

#include "extension/panel/PluginFrame.h"
#include "platform/coregraphics/RecordingContext.h"

namespace zq {
namespace {

// The copy happens in the frame's own draw, so the model keeps its defaults until then, and
// setting the frame's fields alone changes nothing in it.
TEST(PluginFrame, RedrawCopiesContrastAndColourAndDrawsNothing) {
    PluginFrame frame(CGRect(0, 0, 300, 40));
    EXPECT_EQ(frame.contrast, 0.1f);
    EXPECT_EQ(frame.baseClass->contrast, 0.0) << "nothing is copied before the first redraw";
    EXPECT_EQ(frame.baseClass->mainColor, UIColor::lightGray());

    frame.contrast = 0.8f;
    frame.mainColor = UIColor(0.2, 0.3, 0.4, 1);
    cg::RecordingContext ctx;
    {
        cg::GraphicsContextScope scope(ctx);
        frame.draw(frame.bounds());
        frame.baseClass->draw(frame.bounds(), PluginFrameBase::ResizingBehavior::stretch);
    }
    // The frame holds contrast as a float and the model as a double. Widening 0.8f gives
    // 0.800000011920929, so an exact comparison with 0.8 would fail.
    EXPECT_EQ(frame.baseClass->contrast, 0.800000011920929);
    EXPECT_EQ(frame.baseClass->mainColor, UIColor(0.2, 0.3, 0.4, 1));
    EXPECT_TRUE(ctx.ops().empty());
}

TEST(PluginFrame, ResizingBehaviour) {
    using RB = PluginFrameBase::ResizingBehavior;
    // The smaller of the ratios 300/100 = 3 and 300/50 = 6 wins: 300 x 150, centred at y = (300 -
    // 150) / 2 = 75.
    EXPECT_EQ(PluginFrameBase::apply(RB::aspectFit, CGRect(0, 0, 100, 50), CGRect(0, 0, 300, 300)), CGRect(0, 75, 300, 150));
    EXPECT_EQ(PluginFrameBase::apply(RB::center, CGRect(0, 0, 100, 50), CGRect(0, 0, 300, 300)), CGRect(100, 125, 100, 50));
    // A zero target gives the source rectangle back unscaled.
    EXPECT_EQ(PluginFrameBase::apply(RB::stretch, CGRect(0, 0, 100, 50), CGRect::zero()), CGRect(0, 0, 100, 50));
    EXPECT_EQ(PluginFrameBase::makeResizingBehavior(3), RB::center);
    EXPECT_FALSE(PluginFrameBase::makeResizingBehavior(4).has_value());
}

}  // namespace
}  // namespace zq
