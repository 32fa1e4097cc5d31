// The dynamics processor: the gain a steady tone gets against the curve of threshold, head room
// and expansion, and the meters that follow the signal.

#include <gtest/gtest.h>

#include <cmath>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/DynamicsProcessorUnit.h"

namespace av {
namespace {

using test::EffectHarness;
using Unit = DynamicsProcessorUnit;

TEST(DynamicsProcessorUnit, SteadyTonesGetTheGainOfTheCurve) {
    struct Case {
        double levelDB, threshold, headRoom, expansionThreshold, expansionRatio;
    };
    const Case cases[] = {
        {-6, -20, 5, -100, 2},    // far above: held near threshold + head room
        {-18, -20, 5, -100, 2},   // just above the threshold
        {-10, -20, 20, -100, 2},  // more head room, less reduction
        {-30, -20, 5, -100, 2},   // between the thresholds: untouched
        {-50, -20, 5, -40, 3},    // below the expansion threshold: pushed down 2 dB per dB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levelDB);
        auto unit = test::makeUnit(kDynamicsProcessorDescription);
        test::setParameter(*unit, Unit::kThreshold, float(c.threshold));
        test::setParameter(*unit, Unit::kHeadRoom, float(c.headRoom));
        test::setParameter(*unit, Unit::kExpansionThreshold, float(c.expansionThreshold));
        test::setParameter(*unit, Unit::kExpansionRatio, float(c.expansionRatio));
        test::setParameter(*unit, Unit::kAttackTime, 0.001f);
        test::setParameter(*unit, Unit::kReleaseTime, 3.0f);  // the level follows the peaks, no ripple
        EffectHarness host(unit);
        const double amplitude = std::pow(10.0, c.levelDB / 20);
        const auto in = test::sine(1000, amplitude, 48000);
        const auto out = host.runMono(in);
        const double measured = test::dB(test::peak(out, 24000) / amplitude);
        const double expected = Unit::curveGain(c.levelDB, c.threshold, c.headRoom, c.expansionThreshold,
                                                c.expansionRatio);
        EXPECT_NEAR(measured, expected, 0.3);
        if (c.levelDB > c.threshold) {
            EXPECT_LT(measured, 0.0);
            EXPECT_LT(c.levelDB + measured, c.threshold + c.headRoom);
        }
    }
}

TEST(DynamicsProcessorUnit, MetersFollowTheSignalAndCannotBeSet) {
    auto unit = test::makeUnit(kDynamicsProcessorDescription);
    auto tree = unit->parameterTree();
    EffectHarness host(unit);
    auto meter = [&](au::AUParameterAddress a) { return tree->parameterWithAddress(a)->value(); };
    host.runMono(test::sine(500, 0.5, 9600));  // -6 dBFS, above the -20 dB threshold
    EXPECT_NEAR(meter(Unit::kInputAmplitude), -6.02, 0.1);
    EXPECT_LT(meter(Unit::kCompressionAmount), -5.0);
    EXPECT_NEAR(meter(Unit::kOutputAmplitude), meter(Unit::kInputAmplitude) + meter(Unit::kCompressionAmount), 0.3);
    host.runMono(test::sine(500, 0.01, 9600));  // -40 dBFS: no compression
    EXPECT_NEAR(meter(Unit::kInputAmplitude), -40, 0.1);
    EXPECT_NEAR(meter(Unit::kCompressionAmount), 0, 0.1);

    tree->parameterWithAddress(Unit::kInputAmplitude)->setValue(10.0f);
    EXPECT_NEAR(meter(Unit::kInputAmplitude), -40, 0.1);
    EXPECT_EQ(tree->parameterWithAddress(Unit::kInputAmplitude)->flags() & au::kAudioUnitParameterFlag_IsWritable, 0u);
}

}  // namespace
}  // namespace av
