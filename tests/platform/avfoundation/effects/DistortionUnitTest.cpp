// The distortion unit: the spectra its polynomial and its ring modulator make of a pure tone.

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/DistortionUnit.h"

namespace av {
namespace {

using test::EffectHarness;
using Unit = DistortionUnit;

// A distortion with every stage off but the ones set, wet only, soft clip transparent.
std::shared_ptr<au::AUAudioUnit> onlyStages(std::vector<std::pair<au::AUParameterAddress, float>> settings) {
    auto unit = test::makeUnit(kDistortionDescription);
    for (auto a : {Unit::kDelayMix, Unit::kDecimationMix, Unit::kPolynomialMix, Unit::kRingModMix})
        test::setParameter(*unit, a, 0);
    test::setParameter(*unit, Unit::kSoftClipGain, -80);
    test::setParameter(*unit, Unit::kFinalMix, 100);
    for (auto [a, v] : settings) test::setParameter(*unit, a, v);
    return unit;
}

// Amplitudes over the last 0.5 s (whole periods of every frequency used: multiples of 2 Hz).
double at(const test::Signal& s, double hz) { return test::amplitudeAt(s, hz, 24000, 48000); }

TEST(DistortionUnit, ThePolynomialAddsTheHarmonicsOfItsTerms) {
    const double a = 0.5;
    struct Case {
        float linear, squared, cubic;
    };
    for (const Case c : {Case{1, 0, 0}, Case{1, 0.8f, 0}, Case{0.5f, 0, 2}, Case{1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.linear << " " << c.squared << " " << c.cubic);
        auto unit = onlyStages({{Unit::kPolynomialMix, 100}, {Unit::kLinearTerm, c.linear},
                                {Unit::kSquaredTerm, c.squared}, {Unit::kCubicTerm, c.cubic}});
        EffectHarness host(unit);
        const auto out = host.runMono(test::sine(1000, a, 48000));
        // (a sin)^2 = a^2/2 (1 - cos 2w); (a sin)^3 = a^3/4 (3 sin w - sin 3w).
        EXPECT_NEAR(at(out, 1000), c.linear * a + 0.75 * c.cubic * a * a * a, 1e-3);
        EXPECT_NEAR(at(out, 2000), 0.5 * c.squared * a * a, 1e-3);
        EXPECT_NEAR(at(out, 3000), 0.25 * c.cubic * a * a * a, 1e-3);
        EXPECT_NEAR(at(out, 4000), 0.0, 1e-3);
    }
}

TEST(DistortionUnit, RingModulationMovesTheToneToSumAndDifference) {
    struct Case {
        float f1, f2, balance;
    };
    for (const Case c : {Case{300, 300, 50}, Case{300, 700, 100}, Case{300, 700, 25}}) {
        SCOPED_TRACE(testing::Message() << c.f1 << " " << c.f2 << " " << c.balance);
        auto unit = onlyStages({{Unit::kRingModMix, 100}, {Unit::kRingModFreq1, c.f1}, {Unit::kRingModFreq2, c.f2},
                                {Unit::kRingModBalance, c.balance}});
        EffectHarness host(unit);
        const auto out = host.runMono(test::sine(2000, 0.8, 48000));
        const double w1 = c.balance / 100.0, w2 = 1 - w1;
        // sin a sin b = (cos(a - b) - cos(a + b)) / 2 for each carrier.
        double expected1 = 0.4 * w1, expected2 = 0.4 * w2;
        if (c.f1 == c.f2) expected1 = expected2 = 0.4;
        EXPECT_NEAR(at(out, 2000 - c.f1), expected1, 2e-3);
        EXPECT_NEAR(at(out, 2000 + c.f1), expected1, 2e-3);
        EXPECT_NEAR(at(out, 2000 - c.f2), expected2, 2e-3);
        EXPECT_NEAR(at(out, 2000 + c.f2), expected2, 2e-3);
        EXPECT_NEAR(at(out, 2000), 0.0, 2e-3);
    }
}

TEST(DistortionUnit, FinalMixZeroIsTheDrySignal) {
    auto unit = test::makeUnit(kDistortionDescription);
    test::setParameter(*unit, Unit::kFinalMix, 0);
    EffectHarness host(unit);
    const auto in = test::sine(440, 0.9, 4800);
    EXPECT_EQ(host.runMono(in), in);
}

}  // namespace
}  // namespace av
