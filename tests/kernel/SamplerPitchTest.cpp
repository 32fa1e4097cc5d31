/*
 * Plays tiny waves through the Sampler and longer signals through the PSOLA pitch shifter,
 * checking samples, public fields and log text. For the sampler the order is init, setWave, an
 * optional factor, setActive, then processReplacing, which advances a position kept between
 * blocks. The pitch shifter derives its window from the lowest frequency and the sample rate, then
 * rewrites a buffer in place.
 */
#include "LogCapture.h"
#include "kernel/PitchShift.h"
#include "kernel/Sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zq {
namespace {

// The end lies at size - 1 = 4, so sample 4 itself is never played. Four steps reach it and clear
// active. The second block then leaves its buffer untouched, which the -1 fill makes visible.
TEST(Sampler, OneShotInBlocksOfFourStopsAtTheEnd) {
    float wave[5] = {0, 1, 2, 3, 4};
    Sampler s;
    s.init();
    s.setWave(wave, 5, 48000.0f);
    s.setActive(true);
    std::vector<float> out(4, -1.0f);
    s.processReplacing(out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3}));
    EXPECT_FALSE(s.active);
    std::vector<float> next(4, -1.0f);
    s.processReplacing(next.data(), 4);
    EXPECT_EQ(next, (std::vector<float>(4, -1.0f)));
}

// Reaching the end inside a block rewinds the position, but the block still runs to its last
// frame. Ten frames of a five-sample wave therefore give 0 to 3 twice, then 0 and 1.
TEST(Sampler, ActiveIsTestedOncePerBlock) {
    float wave[5] = {0, 1, 2, 3, 4};
    Sampler s;
    s.init();
    s.setWave(wave, 5, 48000.0f);
    s.setActive(true);
    std::vector<float> out(10);
    s.processReplacing(out.data(), 10);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
}

TEST(Sampler, HalfSpeedInterpolatesAndBackwardsPlaysFromTheEnd) {
    float wave[5] = {0, 2, 4, 6, 8};
    Sampler s;
    s.init();
    s.setWave(wave, 5, 48000.0f);
    // Positions 0, 0.5, 1 and 1.5 interpolate the even values to 0, 1, 2, 3.
    s.setSamplingFactor(0.5f);
    s.setActive(true);
    std::vector<float> out(4);
    s.processReplacing(out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3}));

    s.setWave(wave, 5, 48000.0f);
    // Backwards play must begin at index 4, although the first pass stopped at position 2. It
    // reads 8, 6, 4, 2 and ends on reaching position 0, whose sample is not played.
    s.setSamplingFactor(-1.0f);
    s.setActive(true);
    std::vector<float> back(4);
    s.processReplacing(back.data(), 4);
    EXPECT_EQ(back, (std::vector<float>{8, 6, 4, 2}));
    EXPECT_FALSE(s.active);
}

TEST(Sampler, SettersAndMessages) {
    test::KernelLogCapture log;
    float wave[20] = {};
    Sampler s;
    s.init();
    s.setLoopPoints(1, 2, true);
    EXPECT_EQ(log.text(), "WARNING: The wave pointer for the sampler is zero.\n");
    s.setWave(wave, 0, 48000.0f);
    EXPECT_EQ(log.text(), "WARNING: The wave pointer for the sampler is zero.\nERROR: wave size is less than or zero.\n");
    s.setWave(wave, 20, 44100.0f);
    // 44100 / 48000 = 0.91875, the wave's rate over the sampler's. Setting the sampler to 44100 as
    // well brings the ratio to 1.
    EXPECT_FLOAT_EQ(s.rateRatio, 0.91875f);
    s.setSamplerate(44100.0f);
    EXPECT_FLOAT_EQ(s.rateRatio, 1.0f);
    // A start behind the end is refused and leaves looping off.
    s.setLoopPoints(10, 5, true);
    EXPECT_FALSE(s.loop);
    s.setLoopPoints(5, 10, true);
    EXPECT_TRUE(s.loop);
    EXPECT_EQ(s.loopStart, 5.0f);
    s.setRepeatTime(60.0f, 2.0f);
    EXPECT_FLOAT_EQ(s.getRepeatTime(), 44100.0f * 0.5f * 0.5f * 2.0f);
}

// With one sample, size - 1 is 0, so a play position taken as a fraction of it would divide by
// zero.
TEST(Sampler, OneSampleWaveNeitherDividesByZeroNorReadsBeforeStart) {
    float wave[1] = {0.7f};
    Sampler s;
    s.init();
    s.setWave(wave, 1, 48000.0f);
    EXPECT_EQ(s.getPlayPosition(), 0.0f);
    s.setActive(true);
    float out[3] = {};
    s.processReplacing(out, 3);
    EXPECT_FLOAT_EQ(out[0], 0.7f);
    s.setSamplingFactor(-1.0f);
    s.setActive(true);
    s.processReplacing(out, 3);
    EXPECT_FLOAT_EQ(out[0], 0.7f);
}

TEST(Sampler, IndexWarningsHaveNoLineEnd) {
    test::KernelLogCapture log;
    float wave[5] = {0, 1, 2, 3, 4};
    Sampler s;
    s.init();
    s.setWave(wave, 5, 48000.0f);
    s.setActive(true);
    s.position = 7.0;  // beyond the wave
    float out[1];
    s.processReplacing(out, 1);
    // The 7 is the position and 4.000000 the length, 5 - 1. Unlike the setters' messages, this one
    // has no newline.
    EXPECT_EQ(log.text(), "WARNING: Sample index is > loop length (7) : 4.000000.");
    EXPECT_FALSE(s.active);
}

TEST(PitchShift, WindowAndFixedDelaysAtUnitShift) {
    auto ps = std::make_unique<PSOLA::PitchShift>(43.0f, 48000.0f);
    // 48000 / 43 = 1116.3, truncated to 1116, so the window peaks at index 558.
    EXPECT_EQ(ps->windowLength, 1116);
    EXPECT_EQ(ps->half, 558);
    EXPECT_FLOAT_EQ(ps->window[558], 1.0f);
    EXPECT_NEAR(ps->window[0], 0.0f, 1e-6);
    ps->setShift(1.0f);
    EXPECT_EQ(ps->increment, 0.0f);
    // An impulse comes out through two fixed taps: the output is a sum of delayed, windowed copies.
    std::vector<float> x(6000, 0.0f);
    x[0] = 1.0f;
    ps->processBuffer(x.data(), 6000);
    int nonzero = 0;
    for (float v : x) nonzero += v != 0.0f;
    EXPECT_GT(nonzero, 0);
    EXPECT_LT(nonzero, 40);  // a few echoes through the 0.1 feedback, not a smear
    float* before = ps->window.get();
    ps->init(1116);
    EXPECT_EQ(ps->window.get(), before);  // same length: nothing rebuilt
}

TEST(PitchShift, WindowNeverShorterThanTwoSamples) {
    auto ps = std::make_unique<PSOLA::PitchShift>(43.0f, 48000.0f);
    // 12000 / 1e9 truncates to 0, so the lower limit of two samples has to take over.
    ps->setLowestFreq(1e9f, 12000.0f);
    EXPECT_GE(ps->windowLength, 2);
    ps->setShift(1.5f);
    std::vector<float> x(100, 0.25f);
    ps->processBuffer(x.data(), 100);  // terminates, stays within the window
    for (float v : x) EXPECT_TRUE(std::isfinite(v));
}

TEST(PitchShift, OctaveUpKeepsLengthAndStaysBounded) {
    auto ps = std::make_unique<PSOLA::PitchShift>(43.0f, 48000.0f);
    ps->setShift(2.0f);
    std::vector<float> x(20000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.05f * float(i));
    ps->processBuffer(x.data(), static_cast<int>(x.size()));
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
    // The lower bound rules out silence. The upper one, three times the input's amplitude, leaves
    // room for overlapping taps and feedback.
    EXPECT_LT(peak, 1.5f);
}

}  // namespace
}  // namespace zq
