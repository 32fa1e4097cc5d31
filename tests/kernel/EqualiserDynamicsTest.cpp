/*
 * Checks the equaliser, limiter, stereo width and compander one at a time, against
 * double-precision recurrences or results that can be worked out by hand. ShelfModel and
 * LimiterModel take one sample per step and keep their own history, so they must see the samples
 * in the processor's order. The equaliser and limiter get their sample rate first, then init, then
 * settings and buffers. Constant, alternating and single-peak inputs isolate gain, timing and
 * clipping.
 */
#include "kernel/AGC2.h"
#include "kernel/Compander2.h"
#include "kernel/StereoProcessor.h"
#include "kernel/VCEQ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zq {
namespace {

// Double-precision low shelf as the equaliser computes it, output divided and limited.
struct ShelfModel {
    double b0, b1, b2, a0, a1, a2, amplify;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    ShelfModel(double boostSetting, double fraction, double q) {
        // A setting up to 0.5 cuts: 0.3 gives 0.6, squared 0.36. Above that it boosts: 0.7 gives
        // 1.4, so amplify is 0.4 * 6 + 1 = 3.4 and V becomes 1.4 * 3.4 = 4.76.
        double V = 2.0 * boostSetting;
        if (V <= 1.0) {
            V *= V;
            amplify = 1.0;
        } else {
            amplify = (V - 1.0) * 6.0 + 1.0;
            V *= amplify;
        }
        const double K = std::tan(M_PI * fraction * 0.5);
        // At DC the coefficient sums reduce to 4VK² over 4K², a gain of V; at Nyquist they reduce
        // to 4 over 4, a gain of 1. The boost test relies on both.
        b0 = 1 + std::sqrt(2 * V) * K + V * K * K;
        b1 = 2 * (V * K * K - 1);
        b2 = 1 - std::sqrt(2 * V) * K + V * K * K;
        a0 = 1 + K / q + K * K;
        a1 = 2 * (K * K - 1);
        a2 = 1 - K / q + K * K;
    }
    double step(double x) {
        // The output is computed before the history shifts, and y1 keeps the undivided, unclipped
        // value, so limiting the result does not feed back into the filter.
        const double y = (b1 * x1 + b0 * x + b2 * x2 - a1 * y1 - a2 * y2) / a0;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return std::clamp(y / amplify, -1.0, 1.0);
    }
};

struct BoostCase {
    float setting, V, amplify;
};

class EqualiserBoost : public ::testing::TestWithParam<BoostCase> {};

TEST_P(EqualiserBoost, BoostTableAndGainsAtDcAndNyquist) {
    const auto c = GetParam();
    VCEQ eq;
    eq.setSamplerate(48000.0f);
    eq.init();
    eq.fFrequency = 0.00001f;
    eq.fBoost = c.setting;
    // 4000 samples let the filter settle, so the last one shows the DC gain: for setting 0.7 it is
    // 0.1 * 4.76 / 3.4 = 0.14.
    std::vector<float> dc(4000, 0.1f);
    eq.processBuffer(dc.data(), dc.data(), 4000);
    EXPECT_NEAR(eq.boost, c.V, 1e-5);
    EXPECT_NEAR(eq.amplify, c.amplify, 1e-5);
    EXPECT_FLOAT_EQ(eq.fFrequency, 0.1f);  // clamped and stored back
    EXPECT_NEAR(dc.back(), 0.1 * c.V / c.amplify, 1e-4);

    eq.init();
    eq.fFrequency = 0.1f;
    eq.fBoost = c.setting;
    std::vector<float> ny(4000);
    // Alternating signs are the Nyquist frequency, where the shelf has gain 1 and only the
    // division by amplify remains: 0.1 / 3.4 is about 0.029.
    for (std::size_t i = 0; i < ny.size(); ++i) ny[i] = (i % 2 ? -0.1f : 0.1f);
    eq.processBuffer(ny.data(), ny.data(), 4000);
    EXPECT_NEAR(std::fabs(ny.back()), 0.1 / c.amplify, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Table, EqualiserBoost,
                         ::testing::Values(BoostCase{0.3f, 0.36f, 1.0f}, BoostCase{0.5f, 1.0f, 1.0f},
                                           BoostCase{0.7f, 4.76f, 3.4f}));

TEST(Equaliser, FollowsDoublePrecisionModel) {
    VCEQ eq;
    eq.setSamplerate(48000.0f);
    eq.init();
    eq.fFrequency = 0.1f;
    eq.fBoost = 0.58f;
    // 0.58 takes the boosting branch: 1.16, amplify 1.96, V about 2.27.
    ShelfModel model(0.58, 0.1, 0.5);
    std::vector<float> x(2000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.4f * std::sin(0.01f * i) + 0.2f * std::sin(0.7f * i);
    std::vector<float> y(x.size());
    eq.processBuffer(x.data(), y.data(), static_cast<int32_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], model.step(x[i]), 1e-4) << i;
}

TEST(Equaliser, FirstSampleClipsAndModeZeroTouchesNothing) {
    VCEQ eq;
    eq.setSamplerate(48000.0f);
    float x = 3.0f, y = 0.0f;
    eq.processBuffer(&x, &y, 1);
    EXPECT_EQ(y, 1.0f);

    VCEQ off;
    off.fMode = 0;  // no curve kind
    float in[4] = {0.5f, 0.5f, 0.5f, 0.5f}, out[4] = {7, 7, 7, 7};
    off.processBuffer(in, out, 4);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(off.xnm1, 0.0f);
    // A fresh counter stands at 128, one step before a refresh, so the first processed sample
    // computes the coefficients. Mode 0 leaves it there.
    EXPECT_EQ(off.skip, 128);
}

TEST(Equaliser, CoefficientsRefreshEvery129SamplesInEveryMode) {
    for (VCEQ::Mode mode : {VCEQ::kLowShelf, VCEQ::kHighShelf, VCEQ::kPeak}) {
        VCEQ eq;
        eq.setSamplerate(48000.0f);
        eq.fMode = mode;
        std::vector<float> x(300, 0.0f);
        for (int n : {1, 129, 130, 300}) {
            eq.init();
            eq.fMode = mode;
            eq.processBuffer(x.data(), x.data(), n);
            // The first sample refreshes and sets the counter to 0. After 129 samples it is 128,
            // the 130th wraps it to 0, and after 300 it is 41.
            EXPECT_EQ(eq.skip, (n - 1) % 129) << "mode " << mode << " after " << n;
        }
    }
}

TEST(Equaliser, NewBoostReachesCoefficientsAtNextRefresh) {
    VCEQ eq;
    eq.setSamplerate(48000.0f);
    eq.fBoost = 0.3f;
    std::vector<float> x(10, 0.1f);
    eq.processBuffer(x.data(), x.data(), 10);
    const float b0 = eq.b0;
    eq.fBoost = 0.45f;
    std::vector<float> y(119, 0.1f);
    eq.processBuffer(y.data(), y.data(), 119);  // 129 samples so far: still the old coefficients
    EXPECT_EQ(eq.b0, b0);
    float z = 0.1f;
    eq.processBuffer(&z, &z, 1);
    EXPECT_NE(eq.b0, b0);
}

TEST(Equaliser, ZeroSampleRateIsIgnored) {
    VCEQ eq;
    eq.setSamplerate(0.0f);
    EXPECT_EQ(eq.samplerate, 44100.0f);
}

// Double-precision model of the limiter.
struct LimiterModel {
    double thr = 1, mult = 1, max = 1, hold, release, dec = 0, sr;
    explicit LimiterModel(double rate) : hold(0.01 * rate), release(0.25 * rate), sr(rate) {}
    double step(double x) {
        const double a = std::fabs(x);
        // A sample at or above the threshold but below the held peak changes nothing: gain and
        // hold count both stay. One equal to the peak starts the hold again.
        if (a >= thr) {
            if (a >= max) {
                max = a;
                dec = (a - thr) / release;
                mult = 1.0 / (a / thr);
                hold = sr * 0.01;
            }
        } else if (max > thr) {
            if (hold > 0)
                hold -= 1;
            else {
                // The tracked peak falls in equal steps and the gain is its reciprocal. A peak of
                // 2 loses 1/12000 per sample and stops at the threshold.
                max -= dec;
                if (max < thr) max = thr;
                mult = 1.0 / (max / thr);
            }
        }
        return x * mult;
    }
};

TEST(Limiter, PeakHoldAndLinearReleaseFollowModel) {
    AGC2 agc;
    agc.setSamplerate(48000.0f);
    agc.init();
    EXPECT_EQ(agc.fHold, 480.0f);
    EXPECT_EQ(agc.fRelease, 12000.0f);
    LimiterModel model(48000.0);
    std::vector<float> left(8000, 0.5f), right(8000, 0.25f);
    left[0] = 2.0f;
    std::vector<float> l = left, r = right;
    agc.processBuffer(l.data(), r.data(), 8000);
    EXPECT_EQ(l[0], 1.0f);
    EXPECT_FLOAT_EQ(r[0], 0.125f);
    for (int i = 0; i < 8000; ++i) {
        // Left before right: both channels share one gain and one hold count, so swapping the two
        // steps would shift the timing.
        ASSERT_NEAR(l[i], model.step(left[i]), 1e-4) << i;
        ASSERT_NEAR(r[i], model.step(right[i]), 1e-4) << i;
    }
    // Hold: 480 processed samples = 240 frames at half gain; then the gain climbs back linearly.
    EXPECT_FLOAT_EQ(l[240], 0.25f);
    // The hold counts single samples from right sample 0 on and reaches its 480th at left sample
    // 240. Release then takes 12000 samples, or 6000 frames, and ends near frame 6240.
    EXPECT_GT(l[242], 0.25f);
    EXPECT_NEAR(l[7000], 0.5f, 1e-6);  // released after 6000 frames
    EXPECT_LE(agc.fMultiplier, 1.0f);
}

TEST(Limiter, ExactThresholdPeakAndIgnoredRate) {
    AGC2 agc;
    agc.setSamplerate(48000.0f);
    agc.init();
    // A peak equal to the threshold enters the peak branch, where the decrease is (1 - 1) / 12000
    // = 0 and the gain 1 / 1.
    float l = 1.0f, r = 0.0f;
    agc.processBuffer(&l, &r, 1);
    EXPECT_EQ(agc.fDecrease, 0.0f);
    EXPECT_EQ(agc.fMultiplier, 1.0f);
    EXPECT_EQ(l, 1.0f);
    agc.setSamplerate(192000.0f);
    EXPECT_EQ(agc.fSamplerate, 48000.0f);
    EXPECT_EQ(agc.fRelease, 12000.0f);
}

TEST(Limiter, NonFiniteSampleDoesNotPoisonLaterOutput) {
    AGC2 agc;
    agc.setSamplerate(48000.0f);
    agc.init();
    std::vector<float> l(2000, 0.5f), r(2000, 0.5f);
    // Taken as a normal peak, infinity would make the decrease infinite too, and infinity minus
    // infinity is NaN, which would then stay in the gain.
    l[3] = std::numeric_limits<float>::infinity();
    r[4] = std::numeric_limits<float>::quiet_NaN();
    agc.processBuffer(l.data(), r.data(), 2000);
    EXPECT_FLOAT_EQ(l[1999], 0.5f);
    EXPECT_FLOAT_EQ(r[1999], 0.5f);
}

struct WidthCase {
    float w, L, R, outL, outR;
};
class StereoWidth : public ::testing::TestWithParam<WidthCase> {};
TEST_P(StereoWidth, Table) {
    const auto c = GetParam();
    StereoProcessor sp;
    sp.fAdjust = c.w;
    float l = c.L, r = c.R;
    sp.processBuffer(&l, &r, 1);
    EXPECT_FLOAT_EQ(l, c.outL);
    EXPECT_FLOAT_EQ(r, c.outR);
}
// The rows fit mid plus or minus side * (1 + w). For 1 and 0 both halves are 0.5, so w = 0.5 gives
// 0.5 + 0.75 = 1.25 and 0.5 - 0.75 = -0.25. Equal channels have no side and pass unchanged.
INSTANTIATE_TEST_SUITE_P(Table, StereoWidth,
                         ::testing::Values(WidthCase{1, 1, 0, 1.5f, -0.5f}, WidthCase{-1, 1, 0, 0.5f, 0.5f},
                                           WidthCase{0, 1, 0, 1, 0}, WidthCase{0.5f, 1, 0, 1.25f, -0.25f},
                                           WidthCase{-0.5f, 1, 0, 0.75f, 0.25f},
                                           WidthCase{1, 0.3f, 0.3f, 0.3f, 0.3f}));

TEST(Compander, ConstantTwoFallsToOneOverNineHundredSixtySamples) {
    Compander2 c;
    std::vector<float> l(3000, 2.0f), r(3000, 0.5f);
    c.processBuffer(l.data(), r.data(), 3000);
    EXPECT_FLOAT_EQ(l[0], 2.0f);
    EXPECT_FLOAT_EQ(l[479], 2.0f);      // envelope still at or below 1
    // The envelope rises by 1/480 per sample, so here it is about 1.46 and reduction has begun.
    EXPECT_LT(l[700], 2.0f);
    EXPECT_NEAR(l[959], 1.0f, 2e-3);    // envelope 2 after 960 rises
    EXPECT_NEAR(l[2999], 1.0f, 2e-3);
    for (float v : r) EXPECT_FLOAT_EQ(v, 0.5f);  // unlinked: the quiet channel is left alone
}

struct ModeCase {
    int32_t mode;
    bool rightFollowsLeft;
};
class CompanderModes : public ::testing::TestWithParam<ModeCase> {};
TEST_P(CompanderModes, DetectionMode) {
    Compander2 c;
    c.lMode = GetParam().mode;
    std::vector<float> l(2000, 2.0f), r(2000, 0.5f);
    c.processBuffer(l.data(), r.data(), 2000);
    if (GetParam().rightFollowsLeft)
        EXPECT_LT(r[1999], 0.4f);
    else
        EXPECT_FLOAT_EQ(r[1999], 0.5f);
}
// Mode numbers 2, -1 and 7 leave the quiet channel at 0.5, just as the unlinked mode does.
INSTANTIATE_TEST_SUITE_P(Modes, CompanderModes,
                         ::testing::Values(ModeCase{Compander2::kUnlinked, false}, ModeCase{2, false},
                                           ModeCase{-1, false}, ModeCase{7, false},
                                           ModeCase{Compander2::kLinked, true}, ModeCase{Compander2::kMidSide, true}));

}  // namespace
}  // namespace zq
