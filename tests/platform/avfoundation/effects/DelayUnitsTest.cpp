// The delay units: echo time, feedback decay and its low-pass, and the exact sample delay.

#include <gtest/gtest.h>

#include <cmath>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/AVAudioUnitDelay.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/DelayUnits.h"

namespace av {
namespace {

using test::EffectHarness;
using test::Signal;

Signal impulse(std::size_t frames) {
    Signal s(frames, 0.0f);
    s[0] = 1.0f;
    return s;
}

TEST(DelayUnit, EchoesComeAtTheDelayTimeAndDecayByTheFeedback) {
    struct Case {
        float time, feedback;
    };
    for (const Case c : {Case{0.1f, 50.0f}, Case{0.25f, -70.0f}, Case{0.0105f, 0.0f}}) {
        SCOPED_TRACE(c.time);
        auto node = AVAudioUnitDelay::create();  // as a host makes it
        node->setWetDryMix(100);
        node->setDelayTime(c.time);
        node->setFeedback(c.feedback);
        node->setLowPassCutoff(22050);  // unfiltered
        EffectHarness host(node->AUAudioUnit());
        const Signal out = host.runMono(impulse(48000));
        const double frames = double(c.time) * 48000;
        // Each echo: the sum of the (interpolated) taps around n x delay equals feedback^(n-1).
        for (int n = 1; n <= 3 && frames * n < 47000; ++n) {
            const auto at = std::size_t(std::floor(frames * n));
            double energy = 0;
            for (std::size_t i = at - 1; i <= at + 2; ++i) energy += double(out[i]);
            EXPECT_NEAR(energy, std::pow(c.feedback / 100.0, n - 1), 1e-4) << n;
        }
        // Nothing before the first echo.
        EXPECT_EQ(test::peak(out, 0, std::size_t(frames) - 1), 0.0f);
    }
}

TEST(DelayUnit, TheFeedbackLowPassDullsEachRepeat) {
    auto node = AVAudioUnitDelay::create();
    node->setWetDryMix(100);
    node->setDelayTime(0.05f);
    node->setFeedback(90);
    node->setLowPassCutoff(1000);
    EffectHarness host(node->AUAudioUnit());
    // A 6 kHz tone burst loses far more per repeat than a 200 Hz one.
    auto loss = [&](double hz) {
        Signal in = test::sine(hz, 0.5, 48000);
        std::fill(in.begin() + 2400, in.end(), 0.0f);
        host.unit().reset();
        const Signal out = host.runMono(in);
        return test::rms(out, 2400 * 4, 2400 * 5) / test::rms(out, 2400, 2400 * 2);
    };
    EXPECT_GT(loss(200), 0.6);  // 0.9^3 through a filter that barely touches 200 Hz
    EXPECT_LT(loss(6000), 0.01);
}

TEST(SampleDelayUnit, DelaysByExactlyTheFrameCount) {
    for (const float frames : {0.0f, 1.0f, 63.0f, 64.0f, 1000.0f, 48000.0f}) {
        auto unit = test::makeUnit(kSampleDelayDescription);
        test::setParameter(*unit, SampleDelayUnit::kDelayFrames, frames);
        EffectHarness host(unit);
        const Signal left = test::sine(440, 0.5, 60000), right = test::sine(97, 0.3, 60000);
        const auto out = host.run({left, right});
        const auto d = std::size_t(frames);
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(out[0][i], i < d ? 0.0f : left[i - d]) << frames << " @" << i;
            ASSERT_EQ(out[1][i], i < d ? 0.0f : right[i - d]) << frames << " @" << i;
        }
        EXPECT_DOUBLE_EQ(unit->latency(), frames / 48000.0);
    }
}

}  // namespace
}  // namespace av
