// The dynamics processor: the level a steady tone comes out at, against levels worked out by hand
// from the curve of threshold, head room and expansion, and the meters that follow the signal.

#include <gtest/gtest.h>

#include <cmath>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/DynamicsProcessorUnit.h"

namespace av {
namespace {

using test::EffectHarness;
using Unit = DynamicsProcessorUnit;

TEST(DynamicsProcessorUnit, SteadyTonesComeOutAtTheLevelsOfTheCurve) {
    // Output levels worked out by hand from the curve: above the threshold T with head room H,
    // T + H (1 - e^(-(L - T) / H)); below the expansion threshold E, E + (L - E) x ratio; else L;
    // then the master gain.
    struct Case {
        double levelDB, threshold, headRoom, expansionThreshold, expansionRatio, masterGain, outputDB;
    };
    const Case cases[] = {
        {-6, -20, 5, -100, 2, 0, -15.304},   // far above: held below threshold + head room (-15)
        {-18, -20, 5, -100, 2, 0, -18.352},  // just above the threshold
        {-10, -20, 20, -100, 2, 0, -12.131}, // more head room, less reduction
        {0, -10, 2, -100, 2, 0, -8.013},     // a full-scale tone under a low ceiling
        {-3, -30, 10, -100, 2, 0, -20.672},
        {-30, -20, 5, -100, 2, 0, -30.0},    // between the thresholds: untouched
        {-50, -20, 5, -40, 3, 0, -70.0},     // below the expansion threshold: -40 - 10 x 3
        {-30, -20, 5, -100, 2, 6, -24.0},    // untouched, then the master gain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.levelDB << " dB, threshold " << c.threshold << ", head room " << c.headRoom);
        auto unit = test::makeUnit(kDynamicsProcessorDescription);
        test::setParameter(*unit, Unit::kThreshold, float(c.threshold));
        test::setParameter(*unit, Unit::kHeadRoom, float(c.headRoom));
        test::setParameter(*unit, Unit::kExpansionThreshold, float(c.expansionThreshold));
        test::setParameter(*unit, Unit::kExpansionRatio, float(c.expansionRatio));
        test::setParameter(*unit, Unit::kMasterGain, float(c.masterGain));
        test::setParameter(*unit, Unit::kAttackTime, 0.001f);
        test::setParameter(*unit, Unit::kReleaseTime, 3.0f);  // the level follows the peaks, no ripple
        EffectHarness host(unit);
        const double amplitude = std::pow(10.0, c.levelDB / 20);
        const auto out = host.runMono(test::sine(1000, amplitude, 48000));
        EXPECT_NEAR(test::dB(test::peak(out, 24000)), c.outputDB, 0.3);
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
