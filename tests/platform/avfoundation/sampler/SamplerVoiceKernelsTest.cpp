// The voice's inner loop in its three builds: the vector build gives the bits of the scalar one with
// fused multiply-adds, filtered or not (the filter's state after it too), and every build plays what a plain interpolation in double precision gives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/avfoundation/sampler/SamplerVoiceKernels.h"

namespace {

using av::ForwardRun;
using av::VoiceKernels;

// Frames in each channel. The furthest case starts at 150000.25 and steps 1.4983071 for 67 frames,
// so it ends near 150099.1 and the interpolation reads up to frame 150101; longer runs or bigger
// steps must still fit.
constexpr std::int64_t kFrames = 160000;

// The same noise in both sample formats, channels interleaved. Dividing a 16-bit value by 32768 is
// exact in float, so both formats hold the same signal; the fixed seed makes a failure repeatable.
struct Sample {
    std::vector<std::int16_t> pcm;
    std::vector<float> values;
    Sample(int channels, std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> value(-32768, 32767);
        for (std::int64_t i = 0; i < kFrames * channels; ++i) pcm.push_back(std::int16_t(value(rng)));
        for (std::int16_t v : pcm) values.push_back(float(v) / 32768.0f);
    }
};

// What one run leaves behind: the mix, the advanced position and gains, and the filter with its
// state.
struct Played {
    std::vector<float> left, right;
    ForwardRun run;
    av::Biquad filter;
};

// Takes the run by value, so that one starting state can be handed to several builds; the copy
// that playForward has moved on is returned in the result.
Played play(VoiceKernels kernels, int channels, bool pcm16, bool filtered, const Sample& sample, ForwardRun run,
            int count) {
    Played p;
    // The mix already holds other voices.
    for (int i = 0; i < count; ++i) {
        p.left.push_back(0.25f * std::sin(0.1f * float(i)));
        p.right.push_back(-0.125f * std::cos(0.07f * float(i)));
    }
    p.filter.setLowPass(3000, 2.0, 48000);
    // The state starts uneven, one input on channel 0 and one output on channel 1, so that a build
    // which ignores, swaps or loses the earlier state gives different output.
    p.filter.x1[0] = 0.1f, p.filter.y1[1] = -0.2f;
    if (pcm16)
        av::playForward(kernels, channels, filtered ? &p.filter : nullptr, sample.pcm.data(), run, count, p.left.data(),
                        p.right.data());
    else
        av::playForward(kernels, channels, filtered ? &p.filter : nullptr, sample.values.data(), run, count,
                        p.left.data(), p.right.data());
    p.run = run;
    return p;
}

struct Case {
    int channels;
    bool pcm16, filtered;
    double pos, step;
    int count;
};

// Every combination of the lists, 2 x 2 x 2 x 4 x 4 = 128 cases. Position 1.0 is the lowest start
// allowed, as the interpolation reads the frame before; step 1.0 from there stays on whole frames,
// and 7.5 with 0.5 alternates between halves and whole frames. Counts 1 and 3 are shorter than a
// vector of four, and 67 leaves three frames over after 64.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (int channels : {1, 2})
        for (bool pcm16 : {true, false})
            for (bool filtered : {false, true})
                for (auto [pos, step] : {std::pair{1.0, 1.0}, {1234.567, 0.918786}, {150000.25, 1.4983071}, {7.5, 0.5}})
                    for (int count : {1, 3, 64, 67}) all.push_back({channels, pcm16, filtered, pos, step, count});
    return all;
}

// The sides get different gains moving in opposite directions, so swapped channels or ramps show
// up. Over 67 frames the falling gain goes from 0.75 to 0.5825 and stays above zero.
ForwardRun startOf(const Case& c) { return ForwardRun{c.pos, c.step, 0.5f, 0.75f, 0.001f, -0.0025f}; }

TEST(SamplerVoiceKernels, TheVectorBuildGivesTheBitsOfTheScalarOne) {
    if (!av::voiceKernelsAvailable(VoiceKernels::wide)) GTEST_SKIP() << "this processor has no AVX2 and FMA";
    const Sample mono(1, 1), stereo(2, 2);
    for (const Case& c : cases()) {
        const Sample& s = c.channels == 2 ? stereo : mono;
        const Played a = play(VoiceKernels::fused, c.channels, c.pcm16, c.filtered, s, startOf(c), c.count);
        const Played b = play(VoiceKernels::wide, c.channels, c.pcm16, c.filtered, s, startOf(c), c.count);
        SCOPED_TRACE(::testing::Message() << c.channels << " channel(s), " << (c.pcm16 ? "16-bit" : "float")
                                          << (c.filtered ? ", filtered" : "") << ", pos " << c.pos << ", step "
                                          << c.step << ", " << c.count << " frames");
        // Exact equality, with no tolerance. A difference in the audio ends the test at the first
        // bad case, while the end state below is reported item by item.
        ASSERT_EQ(a.left, b.left);
        ASSERT_EQ(a.right, b.right);
        EXPECT_EQ(a.run.pos, b.run.pos);
        EXPECT_EQ(a.run.gainL, b.run.gainL);
        EXPECT_EQ(a.run.gainR, b.run.gainR);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(a.filter.x1[ch], b.filter.x1[ch]);
            EXPECT_EQ(a.filter.x2[ch], b.filter.x2[ch]);
            EXPECT_EQ(a.filter.y1[ch], b.filter.y1[ch]);
            EXPECT_EQ(a.filter.y2[ch], b.filter.y2[ch]);
        }
    }
}

// Four-point Hermite interpolation, gains and mix in double precision, without the filter.
double reference(const Sample& s, int channels, int ch, double pos) {
    const auto at = [&](std::int64_t i) { return double(s.pcm[std::size_t(i * channels + ch)]) / 32768.0; };
    const std::int64_t i = std::int64_t(pos);
    const double f = pos - double(i), xm1 = at(i - 1), x0 = at(i), x1 = at(i + 1), x2 = at(i + 2);
    const double c1 = 0.5 * (x1 - xm1), c2 = xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2, c3 = 0.5 * (x2 - xm1) + 1.5 * (x0 - x1);
    return ((c3 * f + c2) * f + c1) * f + x0;
}

TEST(SamplerVoiceKernels, EveryBuildPlaysTheInterpolatedChannelsAtTheirGains) {
    const Sample mono(1, 3), stereo(2, 4);
    for (VoiceKernels k : {VoiceKernels::portable, VoiceKernels::fused, VoiceKernels::wide}) {
        if (!av::voiceKernelsAvailable(k)) continue;
        for (const Case& c : cases()) {
            // The reference has no filter, so filtered cases cannot be compared with it.
            if (c.filtered) continue;
            const Sample& s = c.channels == 2 ? stereo : mono;
            const Played p = play(k, c.channels, true, false, s, startOf(c), c.count);
            // With gains and ramps at zero only the earlier mix remains; subtracting it below
            // isolates what the voice added.
            const Played silent = play(k, c.channels, true, false, s, ForwardRun{c.pos, c.step, 0, 0, 0, 0}, c.count);
            SCOPED_TRACE(::testing::Message() << "build " << int(k) << ", " << c.channels << " channel(s), pos "
                                              << c.pos << ", step " << c.step << ", " << c.count << " frames");
            const ForwardRun r = startOf(c);
            for (int i = 0; i < c.count; ++i) {
                const double pos = c.pos + i * c.step;
                // The ramp steps before the gain is used, hence i + 1: the first frame's left gain
                // is 0.501, not 0.5.
                const double gl = r.gainL + (i + 1) * double(r.deltaL), gr = r.gainR + (i + 1) * double(r.deltaR);
                // For mono, channels - 1 is 0, so both sides expect the single channel; for stereo
                // the right side expects channel 1.
                const double l = reference(s, c.channels, 0, pos), rr = reference(s, c.channels, c.channels - 1, pos);
                ASSERT_NEAR(p.left[std::size_t(i)] - silent.left[std::size_t(i)], l * gl, 2e-6) << "frame " << i;
                ASSERT_NEAR(p.right[std::size_t(i)] - silent.right[std::size_t(i)], rr * gr, 2e-6) << "frame " << i;
            }
            // The run must end on the frame after the last one played, ready for the next call: 64
            // frames from 7.5 at step 0.5 end at 39.5.
            EXPECT_NEAR(p.run.pos, c.pos + c.count * c.step, 1e-6);
            EXPECT_NEAR(p.run.gainL, r.gainL + c.count * r.deltaL, 1e-5);
        }
    }
}

}  // namespace
