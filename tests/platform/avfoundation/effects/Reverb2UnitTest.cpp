// The second reverb: when its first reflection arrives, how fast its tail decays at low and at high
// frequencies against the decay times set, and what mix, gain and the reflections' seed do.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/Reverb2Unit.h"

namespace av {
namespace {

using test::EffectHarness;
using Unit = Reverb2Unit;

constexpr double kRate = 48000;

std::shared_ptr<au::AUAudioUnit> reverb(double decay0, double decayNyquist, double minDelay = 0.008,
                                        double maxDelay = 0.05, double mix = 100) {
    auto unit = test::makeUnit(kReverb2Description);
    test::setParameter(*unit, Unit::kDecayTimeAt0Hz, float(decay0));
    test::setParameter(*unit, Unit::kDecayTimeAtNyquist, float(decayNyquist));
    test::setParameter(*unit, Unit::kMinDelayTime, float(minDelay));
    test::setParameter(*unit, Unit::kMaxDelayTime, float(maxDelay));
    test::setParameter(*unit, Unit::kDryWetMix, float(mix));
    return unit;
}

test::Signal impulse(std::size_t frames) {
    test::Signal s(frames, 0.0f);
    s[0] = 1;
    return s;
}

// The tail's decay in dB per second: the RMS of 100 ms windows at `from` and `to` seconds.
double decayRate(const test::Signal& s, double from, double to) {
    const auto window = std::size_t(0.1 * kRate);
    const auto a = std::size_t(from * kRate), b = std::size_t(to * kRate);
    return (test::dB(test::rms(s, b, b + window)) - test::dB(test::rms(s, a, a + window))) / (to - from);
}

TEST(Reverb2Unit, NothingComesBeforeTheShortestDelay) {
    // All lines as long as one delay: the first reflection comes that late.
    for (const double delay : {0.005, 0.02, 0.1}) {
        SCOPED_TRACE(delay);
        EffectHarness host(reverb(1, 1, delay, delay));
        const auto out = host.runMono(impulse(std::size_t(0.2 * kRate)));
        // Within the sample the delay falls in.
        const auto first = std::size_t(std::lround(delay * kRate));
        EXPECT_EQ(test::peak(out, 0, first - 1), 0.0f);
        EXPECT_GT(test::peak(out, first - 1, first + 1), 0.1f);
    }
}

TEST(Reverb2Unit, TheTailFallsSixtyDecibelsInTheDecayTime) {
    // Equal decay times at both ends: every frequency falls 60 dB in that time.
    for (const double t : {0.5, 1.0, 2.0}) {
        SCOPED_TRACE(t);
        EffectHarness host(reverb(t, t));
        const auto out = host.runMono(impulse(std::size_t((0.3 + 0.6 * t + 0.2) * kRate)));
        const double rate = decayRate(out, 0.3, 0.3 + 0.6 * t);
        EXPECT_NEAR(rate, -60.0 / t, 6.0 / t);
    }
}

TEST(Reverb2Unit, LowTonesDecayInTheLowTimeAndTonesNearNyquistInTheHighOne) {
    const double low = 2.0, high = 0.25;
    struct Case {
        double hz, expectedRate;  // dB per second
    };
    for (const Case c : {Case{60, -60.0 / low}, Case{23700, -60.0 / high}}) {
        SCOPED_TRACE(c.hz);
        EffectHarness host(reverb(low, high));
        // A 50 ms burst of the tone, then the tail.
        auto in = test::sine(c.hz, 0.5, std::size_t(1.2 * kRate));
        std::fill(in.begin() + std::ptrdiff_t(0.05 * kRate), in.end(), 0.0f);
        const auto out = host.runMono(in);
        const double from = 0.15, to = c.hz < 1000 ? 1.0 : 0.4;
        EXPECT_NEAR(decayRate(out, from, to), c.expectedRate, std::fabs(c.expectedRate) * 0.15);
    }
}

TEST(Reverb2Unit, MixGainAndSeedDoWhatTheySay) {
    const auto in = test::sine(440, 0.3, 9600);
    {
        EffectHarness dry(reverb(1, 0.5, 0.008, 0.05, 0));
        EXPECT_EQ(dry.runMono(in), in) << "a mix of 0 is the dry signal, bit for bit";
    }
    auto plain = reverb(1, 0.5);
    auto louder = reverb(1, 0.5);
    test::setParameter(*louder, Unit::kGain, 20 * std::log10(2.0f));
    test::Signal a, b;
    {
        EffectHarness host(plain);
        a = host.runMono(in);
    }
    {
        EffectHarness host(louder);
        b = host.runMono(in);
    }
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(b[i]) - 2.0 * a[i]));
    EXPECT_LT(worst, 1e-5) << "+6.02 dB doubles the output";
    // The same seed gives the same room; another seed another one.
    auto same = reverb(1, 0.5), other = reverb(1, 0.5);
    test::setParameter(*other, Unit::kRandomizeReflections, 500);
    test::Signal c, d;
    {
        EffectHarness host(same);
        c = host.runMono(in);
    }
    {
        EffectHarness host(other);
        d = host.runMono(in);
    }
    EXPECT_EQ(c, a);
    EXPECT_NE(d, a);
}

}  // namespace
}  // namespace av
