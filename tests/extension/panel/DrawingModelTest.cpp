// The drawing model: construction values, the resizing behaviours and the velocity-curve shapes.

#include <gtest/gtest.h>

#include <cmath>

#include "extension/panel/ZOVQuintaraViewBase.h"

namespace zq {
namespace {

using B = ZOVQuintaraViewBase;

// Tables drive these tests: a row pairs a name with a pointer to a member of the model and the
// value expected there, so one loop reads the fields and the name labels a failure. Construction
// values come first. Then apply is checked, which places a design box in a target rectangle and
// records scale and offset in the model it is given, followed by the raw values of both behaviour
// enums and the velocity curves. The loops over apply and the curves build a fresh model per case,
// so nothing written in one case reaches the next.
struct ColourRow {
    const char* name;
    const UIColor B::*field;
    UIColor expected;
};

TEST(DrawingModel, ColoursAtConstruction) {
    const ColourRow rows[] = {
        {"colorDravenel", &B::colorDravenel, {0.605, 0.736, 0.001, 1.0}},
        {"colorTollaven", &B::colorTollaven, {0.943, 0.012, 0.756, 1.0}},
        {"colorCalvoran", &B::colorCalvoran, {0.1, 0.672, 0.645, 1.0}},
        {"colorQuintara", &B::colorQuintara, {0.643, 0.273, 0.999, 1.0}},
        {"colorWhite", &B::colorWhite, {1, 1, 1, 1}},
        {"colorBlack", &B::colorBlack, {0, 0, 0, 1}},
        {"colorEmphasize", &B::colorEmphasize, {0.643, 0.273, 0.999, 1.0}},
        {"gradientColor", &B::gradientColor, {0.179, 0.179, 0.179, 1.0}},
        {"colorHotspots", &B::colorHotspots, {0.608, 0.8, 0.32, 0.11}},
        {"colorTransparent", &B::colorTransparent, {0, 0, 0, 0}},
    };
    const B m;
    for (const auto& r : rows) EXPECT_EQ(m.*r.field, r.expected) << r.name;

    // The emphasis colour is a colour of its own: replacing it leaves the model colour.
    B changed;
    // Both colours are equal at construction, so the table above cannot tell two separate fields
    // from one shared value. Writing one and reading the other can.
    changed.colorEmphasize = UIColor(1, 0, 0, 1);
    EXPECT_EQ(changed.colorQuintara, UIColor(0.643, 0.273, 0.999, 1.0));
}

struct FlagRow {
    const char* name;
    bool B::*field;
    bool expected;
};

// In this table isPlayerVisible is the one flag that starts true.
TEST(DrawingModel, FlagsAtConstruction) {
    const FlagRow rows[] = {
        {"isModelsVisible", &B::isModelsVisible, false},
        {"isPanelVisible", &B::isPanelVisible, false},
        {"isPlayerVisible", &B::isPlayerVisible, true},
        {"isLabelVisible", &B::isLabelVisible, false},
        {"isIndicatorsVisible", &B::isIndicatorsVisible, false},
        {"isVelocityVisible", &B::isVelocityVisible, false},
        {"isToneActive", &B::isToneActive, false},
        {"isBalanceActive", &B::isBalanceActive, false},
        {"isDecayActive", &B::isDecayActive, false},
        {"isReleaseActive", &B::isReleaseActive, false},
        {"isStringResonanceActive", &B::isStringResonanceActive, false},
        {"isBodyResonanceActive", &B::isBodyResonanceActive, false},
        {"isPanActive", &B::isPanActive, false},
        {"isStereoActive", &B::isStereoActive, false},
        {"isBrillanceActive", &B::isBrillanceActive, false},
        {"isVolumeActive", &B::isVolumeActive, false},
        {"isButtonVelocityActive", &B::isButtonVelocityActive, false},
        {"isButtonModelsCloseActive", &B::isButtonModelsCloseActive, false},
        {"isButtonPanelCloseActive", &B::isButtonPanelCloseActive, false},
        {"isButtonModelsActive", &B::isButtonModelsActive, false},
        {"isButtonPresetsActive", &B::isButtonPresetsActive, false},
        {"isSpeedActive", &B::isSpeedActive, false},
        {"isPlayerActive", &B::isPlayerActive, false},
        {"isPlaying", &B::isPlaying, false},
    };
    const B m;
    for (const auto& r : rows) EXPECT_EQ(m.*r.field, r.expected) << r.name;
}

struct ValueRow {
    const char* name;
    CGFloat B::*field;
    CGFloat expected;
};

// The knobs other than volume start at 0.5, the middle of their range, where a two-sided knob
// draws no value arc. Volume starts at 0.8 and progress at 1.0, a full ring.
TEST(DrawingModel, ValuesAtConstruction) {
    const ValueRow rows[] = {
        {"valueSpeed", &B::valueSpeed, 0.5},
        {"valueTone", &B::valueTone, 0.5},
        {"valueBalance", &B::valueBalance, 0.5},
        {"valueDecay", &B::valueDecay, 0.5},
        {"valueRelease", &B::valueRelease, 0.5},
        {"valueStringResonance", &B::valueStringResonance, 0.5},
        {"valueBodyResonance", &B::valueBodyResonance, 0.5},
        {"valuePan", &B::valuePan, 0.5},
        {"valueStereo", &B::valueStereo, 0.5},
        {"valueBrillance", &B::valueBrillance, 0.5},
        {"valueVolume", &B::valueVolume, 0.8},
        {"valueLeft", &B::valueLeft, 0.0},
        {"valueRight", &B::valueRight, 0.0},
        {"progress", &B::progress, 1.0},
    };
    const B m;
    for (const auto& r : rows) EXPECT_EQ(m.*r.field, r.expected) << r.name;

    // 1 is not the code of a model button (those are 10 to 40 and 11 to 44), so a fresh model
    // lights none.
    EXPECT_EQ(m.selectedModel, 1);
    for (int i = 0; i < 128; ++i) {
        // The handles start flat; no curve is in place until initVelocities runs, which would put
        // 0.0 at handle 0.
        EXPECT_EQ(m.valueHandle[i], 0.5) << i;
        EXPECT_FALSE(m.isHandleSelected[i]) << i;
    }
    EXPECT_EQ(m.viewScale, (CGSize{1.0, 1.0}));
    EXPECT_FLOAT_EQ(m.getScalingFactor(), 1.0f);
    // Every hotspot starts empty and contains nothing, not even its own future rectangle's centre.
    for (const HotspotRow& row : hotspotTable()) {
        // An empty hotspot must refuse the point whatever rectangle it holds, so a touch before
        // the first layout hits nothing.
        EXPECT_TRUE((m.*row.field).isEmpty) << row.name;
        EXPECT_FALSE((m.*row.field).contains({row.landscape.midX(), row.landscape.midY()})) << row.name;
    }
}

struct ApplyCase {
    const char* what;
    ZOVQuintaraViewBaseResizingBehavior0 behavior;
    CGRect rect, target, expected;
    CGSize scale;  // expected viewScale afterwards (starting from (7, 7))
};

TEST(DrawingModel, ApplyPlacesTheDesignBoxAndRecordsTheScale) {
    using R0 = ZOVQuintaraViewBaseResizingBehavior0;
    const CGRect land(0, 0, 1024, 768);
    // The target is 1.5 times the design's width and 2 times its height. Fit takes the smaller
    // ratio: 1536 x 1152, centred at y = 20 + (1536 - 1152) / 2 = 212. Fill takes the larger: 2048
    // x 1536, at x = 10 + (1536 - 2048) / 2 = -246. Stretch keeps both ratios, and center keeps
    // the size and moves only the origin, to (266, 404).
    const ApplyCase cases[] = {
        {"aspectFit", R0::aspectFit, land, {10, 20, 1536, 1536}, {10, 212, 1536, 1152}, {1.5, 1.5}},
        {"aspectFill", R0::aspectFill, land, {10, 20, 1536, 1536}, {-246, 20, 2048, 1536}, {2.0, 2.0}},
        {"stretch", R0::stretch, land, {10, 20, 1536, 1536}, {10, 20, 1536, 1536}, {1.5, 2.0}},
        {"center", R0::center, land, {10, 20, 1536, 1536}, {266, 404, 1024, 768}, {1.0, 1.0}},
        {"portrait half", R0::aspectFit, {0, 0, 768, 1024}, {0, 0, 384, 512}, {0, 0, 384, 512}, {0.5, 0.5}},
        // The design size again after another size: the scale goes back to 1, not the old one.
        {"equal target", R0::aspectFit, land, land, land, {1.0, 1.0}},
        // A zero target changes nothing.
        {"zero target", R0::aspectFit, land, CGRect::zero(), land, {7, 7}},
    };
    for (const auto& c : cases) {
        B m;
        // No case produces a scale of 7, so a scale that was not written shows up: the equal
        // target must overwrite it with 1, the zero target must leave it.
        m.viewScale = {7, 7};
        const CGRect r = apply(c.behavior, c.rect, c.target, m);
        EXPECT_EQ(r, c.expected) << c.what;
        EXPECT_EQ(m.viewScale, c.scale) << c.what;
        // The plain behaviour places the same way and never writes a model.
        B untouched;
        untouched.viewScale = {3, 3};
        // The two enums share their raw values, which is what lets one case drive both overloads
        // through a cast.
        const CGRect plain = apply(static_cast<ZOVQuintaraViewBaseResizingBehavior>(rawValue(c.behavior)), c.rect, c.target);
        EXPECT_EQ(plain, c.expected) << c.what;
        EXPECT_EQ(untouched.viewScale, (CGSize{3, 3}));
    }
    B m;
    // The portrait box is halved on both sides, 384 / 768 and 512 / 1024, and the scaling factor
    // follows that ratio.
    apply(R0::aspectFit, {0, 0, 768, 1024}, {0, 0, 384, 512}, m);
    EXPECT_FLOAT_EQ(m.getScalingFactor(), 0.5f);
    // The centring offset is kept beside the scale, so touches can be converted back.
    apply(R0::aspectFit, land, {10, 20, 1536, 1536}, m);
    // The offset is the origin of the placed box. With the scale of 1.5, view point (160, 362)
    // goes back to design point (100, 100): 150 / 1.5 on each axis.
    EXPECT_EQ(m.viewOffset, (CGPoint{10, 212}));
}

TEST(DrawingModel, ResizingBehaviourRawValues) {
    for (std::int64_t raw : {0, 1, 2, 3}) {
        ASSERT_TRUE(makeResizingBehavior(raw).has_value());
        EXPECT_EQ(rawValue(*makeResizingBehavior(raw)), raw);
        ASSERT_TRUE(makeResizingBehavior0(raw).has_value());
        EXPECT_EQ(rawValue(*makeResizingBehavior0(raw)), raw);
    }
    EXPECT_EQ(makeResizingBehavior(2), ZOVQuintaraViewBaseResizingBehavior::stretch);
    // These lie just outside the valid range 0 to 3 and must give no value instead of a default
    // behaviour.
    for (std::int64_t raw : {4, -1}) {
        EXPECT_FALSE(makeResizingBehavior(raw).has_value()) << raw;
        EXPECT_FALSE(makeResizingBehavior0(raw).has_value()) << raw;
    }
}

struct CurveCase {
    const char* mode;
    double handle64;
    double handle1;
};

// With x = handle / 127, quad is x squared, quad2 x cubed, squar the square root and squar2 the
// fourth root. For handle 64, x is 0.50394, so quad gives 0.25395 and squar 0.70989. Names are
// matched by case: "Squar" falls back to the straight line.
TEST(DrawingModel, CurveShapes) {
    const CurveCase cases[] = {
        {"linear", 64.0 / 127, 1.0 / 127},
        {"quad", 0.25395, 1.0 / (127.0 * 127)},
        {"squar", 0.70989, std::sqrt(1.0 / 127)},
        {"quad2", 0.12798, 1.0 / (127.0 * 127 * 127)},
        {"squar2", 0.84255, 0.29789},
        {"", 64.0 / 127, 1.0 / 127},
        {"Squar", 64.0 / 127, 1.0 / 127},
    };
    for (const auto& c : cases) {
        B m;
        // Selecting a handle first proves that initVelocities also clears the selection, not only
        // the values.
        m.isHandleSelected[5] = true;
        m.initVelocities(c.mode);
        EXPECT_NEAR(m.valueHandle[64], c.handle64, 1e-5) << c.mode;
        EXPECT_NEAR(m.valueHandle[1], c.handle1, 1e-5) << c.mode;
        // The ends are compared exactly, since each curve must run from 0 to 1; the tolerance
        // above covers the rounded numbers in the table.
        EXPECT_EQ(m.valueHandle[0], 0.0) << c.mode;
        EXPECT_EQ(m.valueHandle[127], 1.0) << c.mode;
        EXPECT_FALSE(m.isHandleSelected[5]) << c.mode;
    }
}

}  // namespace
}  // namespace zq
