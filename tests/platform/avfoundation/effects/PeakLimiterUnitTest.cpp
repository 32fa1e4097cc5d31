// The peak limiter: no latency, quiet signals pass unchanged, loud bursts never exceed 0 dBFS, and
// the gain comes back within the hold and five decay times.

#include <gtest/gtest.h>

#include <cmath>

#include "EffectHarness.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/PeakLimiterUnit.h"

namespace av {
namespace {

using test::EffectHarness;
using test::Signal;

constexpr double kRate = 48000;
const double kMinus20 = std::pow(10.0, -20.0 / 20.0);
const double kPlus12 = std::pow(10.0, 12.0 / 20.0);

std::shared_ptr<au::AUAudioUnit> limiter(float attack = 0.012f, float decay = 0.024f) {
    auto effect = AVAudioUnitEffect::make(kPeakLimiterDescription);  // as the host makes it
    EXPECT_TRUE(effect.ok());
    auto unit = (*effect)->AUAudioUnit();
    test::setParameter(*unit, PeakLimiterUnit::kAttackTime, attack);
    test::setParameter(*unit, PeakLimiterUnit::kDecayTime, decay);
    return unit;
}

TEST(PeakLimiterUnit, AQuietSignalPassesUntouchedWithoutDelay) {
    for (const float attack : {0.001f, 0.012f, 0.03f}) {
        auto unit = limiter(attack);
        EffectHarness host(unit);
        EXPECT_EQ(unit->latency(), 0.0) << attack;
        const Signal left = test::sine(997, kMinus20, 24000), right = test::sine(331, kMinus20, 24000);
        const auto out = host.run({left, right});
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(out[0][i], left[i]) << attack << " " << i;
            ASSERT_EQ(out[1][i], right[i]) << attack << " " << i;
        }
    }
}

TEST(PeakLimiterUnit, LoudBurstsNeverExceedFullScale) {
    struct Case {
        float attack, decay, preGain;
    };
    for (const Case c : {Case{0.012f, 0.024f, 0}, Case{0.001f, 0.001f, 0}, Case{0.03f, 0.06f, 0}, Case{0.005f, 0.01f, 20}}) {
        auto unit = limiter(c.attack, c.decay);
        test::setParameter(*unit, PeakLimiterUnit::kPreGain, c.preGain);
        EffectHarness host(unit);
        // Bursts of +12 dBFS of several lengths, with a click of one sample between them.
        Signal left(48000, 0.0f), right(48000, 0.0f);
        std::size_t at = 1000;
        for (const std::size_t length : {1, 10, 200, 4800}) {
            const Signal burst = test::sine(1234, kPlus12, length + 10);
            for (std::size_t i = 0; i < length; ++i) left[at + i] = burst[i + 3], right[at + i] = -burst[i + 5];
            at += length + 3000;
            left[at - 1500] = float(kPlus12);
        }
        const auto out = host.run({left, right});
        EXPECT_LE(test::peak(out[0]), 1.0f) << c.attack;
        EXPECT_LE(test::peak(out[1]), 1.0f) << c.attack;
        EXPECT_GT(test::peak(out[0]), 0.9f) << c.attack;  // limited, not silenced
    }
}

TEST(PeakLimiterUnit, TheGainComesBackWithinFiveDecayTimes) {
    const float attack = 0.005f, decay = 0.02f;
    auto unit = limiter(attack, decay);
    EffectHarness host(unit);
    // A second of +12 dBFS, then a -20 dBFS tone.
    const std::size_t burst = 48000, total = 96000;
    Signal in = test::sine(440, kMinus20, total);
    const Signal loud = test::sine(440, kPlus12, burst);
    std::copy(loud.begin(), loud.end(), in.begin());
    const Signal out = host.runMono(in);
    // The hold, then five decay times.
    const std::size_t settled = burst + std::size_t(std::lround(attack * kRate)) + std::size_t(5 * decay * kRate);
    const double gainAfter = test::rms(out, settled, settled + 4800) / test::rms(in, settled, settled + 4800);
    EXPECT_GT(gainAfter, 0.99);
    EXPECT_LE(gainAfter, 1.0 + 1e-6);
    // Fully back: a tone that needs no limiting passes untouched again.
    const std::size_t unity = burst + std::size_t(std::lround(attack * kRate)) + std::size_t(20 * decay * kRate);
    for (std::size_t i = unity; i < total; ++i) ASSERT_EQ(out[i], in[i]) << i;
    // While loud, the output sits just under full scale, and the gain holds over the tone's cycles:
    // the held part is the input scaled by one gain.
    EXPECT_GT(test::peak(out, burst / 2, burst), 0.97f);
    const double held = test::rms(out, burst / 2, burst) / test::rms(in, burst / 2, burst);
    for (std::size_t i = burst / 2; i < burst; i += 97) ASSERT_NEAR(out[i], in[i] * held, 2e-3) << i;
}

}  // namespace
}  // namespace av
