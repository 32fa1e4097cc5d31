// The distortion unit: what each stage makes of an impulse or a tone: the comb's echoes, the
// decimation's held steps, the rounding's grid, the polynomial's and the ring modulator's spectra,
// and the soft clip's ceiling.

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

TEST(DistortionUnit, TheCombEchoesEveryDelayFallingSixtyDecibelsInDecayPasses) {
    struct Case {
        float delayMs, decay;
        std::size_t period;  // samples at 48 kHz
        double echo;         // each echo's level against the one before: 10^(-3 / decay)
    };
    for (const Case c : {Case{10, 3, 480, 0.1}, Case{2.5, 6, 120, 0.316228}, Case{100, 1, 4800, 0.001}}) {
        SCOPED_TRACE(testing::Message() << c.delayMs << " ms, decay " << c.decay);
        auto unit = onlyStages({{Unit::kDelayMix, 100}, {Unit::kDelay, c.delayMs}, {Unit::kDecay, c.decay}});
        EffectHarness host(unit);
        test::Signal in(4 * c.period + 10, 0.0f);
        in[0] = 0.5f;
        const auto out = host.runMono(in);
        double level = 0.5;
        for (std::size_t k = 0; k < 4; ++k, level *= c.echo) {
            EXPECT_NEAR(out[k * c.period], level, level * 1e-4 + 1e-7) << "echo " << k;
            // Nothing between the echoes.
            EXPECT_EQ(test::peak(out, k * c.period + 1, (k + 1) * c.period), 0.0f) << "after echo " << k;
        }
    }
}

TEST(DistortionUnit, DecimationHoldsEachSampleForTheRateItLeaves) {
    // The held value changes (1 - decimation / 100 x 0.99) x 48000 times a second.
    for (const float decimation : {0.0f, 50.0f, 90.0f, 99.0f}) {
        SCOPED_TRACE(decimation);
        auto unit = onlyStages({{Unit::kDecimationMix, 100}, {Unit::kDecimation, decimation}, {Unit::kRounding, 0}});
        EffectHarness host(unit);
        // A slow ramp: every sample differs from the one before.
        test::Signal in(48000);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i) / 96000.0f;
        const auto out = host.runMono(in);
        std::size_t changes = 0;
        for (std::size_t i = 1; i < out.size(); ++i) changes += out[i] != out[i - 1];
        const double expected = 48000.0 * (1.0 - decimation / 100.0 * 0.99);
        EXPECT_NEAR(double(changes), expected, expected * 0.01 + 2);
        // A held value is always one the input had just before.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_LE(out[i], in[i] + 1e-6f) << i;
    }
}

TEST(DistortionUnit, RoundingPutsTheSignalOnAGridOfPowersOfTwo) {
    // Steps of 2^-(16 - rounding / 100 x 15): 1/2 at 100 %, 1/128 at 60 %, 1/8192 at 20 %.
    struct Case {
        float rounding;
        double step;
    };
    for (const Case c : {Case{100, 0.5}, Case{60, 1.0 / 128}, Case{20, 1.0 / 8192}}) {
        SCOPED_TRACE(c.rounding);
        auto unit = onlyStages({{Unit::kDecimationMix, 100}, {Unit::kDecimation, 0}, {Unit::kRounding, c.rounding}});
        EffectHarness host(unit);
        const auto in = test::sine(997, 0.9, 48000);
        const auto out = host.runMono(in);
        double error = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double steps = double(out[i]) / c.step;
            ASSERT_NEAR(steps, std::round(steps), 1e-3) << i << ": " << out[i];
            ASSERT_LE(std::fabs(double(out[i]) - in[i]), c.step / 2 + 1e-6) << i;
            error += (double(out[i]) - in[i]) * (double(out[i]) - in[i]);
        }
        // The rounding error of a busy signal is spread evenly over one step: RMS step / sqrt(12).
        if (c.step < 0.1) {
            EXPECT_NEAR(std::sqrt(error / double(out.size())), c.step / std::sqrt(12.0), c.step * 0.03);
        }
    }
}

TEST(DistortionUnit, SoftClipIsUnityForSmallSignalsAndSaturatesAtOneOverItsGain) {
    // tanh(g x) / g with g from the gain in dB.
    struct Case {
        float gainDB;
        double amplitude, peak;
    };
    const Case cases[] = {
        {20, 0.001, 0.001},                        // small: untouched
        {20, 1.0, 0.1},                            // g = 10: the ceiling 1/10
        {0, 1.0, 0.761594},                        // tanh(1)
        {-6.0206f, 0.5, 2 * 0.244919},             // g = 1/2: tanh(0.25) x 2
        {6.0206f, 0.8, 0.5 * 0.921669},            // g = 2: tanh(1.6) / 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gainDB << " dB, amplitude " << c.amplitude);
        auto unit = onlyStages({{Unit::kSoftClipGain, c.gainDB}});
        EffectHarness host(unit);
        const auto out = host.runMono(test::sine(250, c.amplitude, 48000));
        EXPECT_NEAR(test::peak(out, 24000), c.peak, c.peak * 2e-3);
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
