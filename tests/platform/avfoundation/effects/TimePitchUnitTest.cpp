// The time and pitch unit: the identity at rate 1 and pitch 0, an octave up doubles a tone's
// frequency, rate 2 halves a sound's duration.

#include <gtest/gtest.h>

#include <cmath>

#include "EffectHarness.h"
#include "platform/avfoundation/effects/AVAudioUnitDelay.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"
#include "platform/avfoundation/effects/TimePitchUnit.h"

namespace av {
namespace {

using test::Signal;

// Feeds `in` (then silence) through the pull block for `outFrames` output frames; returns the output.
Signal stream(au::AUAudioUnit& unit, const Signal& in, std::size_t outFrames, std::size_t* consumed = nullptr) {
    const auto format = au::AUAudioFormat::standard(48000, 1);
    EXPECT_TRUE(unit.inputBusses()[0].setFormat(format).ok());
    EXPECT_TRUE(unit.outputBusses()[0].setFormat(format).ok());
    unit.setMaximumFramesToRender(64);
    EXPECT_TRUE(unit.allocateRenderResources().ok());
    Signal out(outFrames);
    std::size_t read = 0;
    au::AURenderPullInputBlock pull = [&](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                          au::AUAudioFrameCount frames, au::NSInteger, au::AudioBufferList* data) {
        auto* d = static_cast<float*>(data->mBuffers[0].mData);
        for (std::uint32_t i = 0; i < frames; ++i, ++read) d[i] = read < in.size() ? in[read] : 0.0f;
        return au::noErr;
    };
    const au::AURenderBlock& render = unit.renderBlock();
    for (std::size_t at = 0; at < outFrames; at += 64) {
        au::AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mData = out.data() + at;
        list.mBuffers[0].mDataByteSize = 64 * sizeof(float);
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(at);
        ts.mFlags = au::kAudioTimeStampSampleTimeValid;
        EXPECT_EQ(render(nullptr, &ts, 64, 0, &list, pull), au::noErr);
    }
    unit.deallocateRenderResources();
    if (consumed != nullptr) *consumed = read;
    return out;
}

// Frequency from the rising zero crossings between two frames (interpolated).
double frequency(const Signal& s, std::size_t from, std::size_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from; i + 1 < to; ++i) {
        if (s[i] <= 0 && s[i + 1] > 0) {
            const double t = double(i) + double(s[i]) / double(s[i] - s[i + 1]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : (crossings - 1) / (last - first) * 48000;
}

TEST(TimePitchUnit, RateOneAndPitchZeroIsTheIdentity) {
    auto node = AVAudioUnitTimePitch::create();  // as a host makes it
    EXPECT_EQ(node->rate(), 1.0f);
    EXPECT_EQ(node->pitch(), 0.0f);
    const Signal in = test::sine(440, 0.7, 9600);
    EXPECT_EQ(stream(*node->AUAudioUnit(), in, 9600), in);
    EXPECT_EQ(node->AUAudioUnit()->latency(), 0.0);
}

TEST(TimePitchUnit, AnOctaveUpDoublesTheFrequency) {
    for (const double hz : {220.0, 441.0, 1000.0}) {
        auto node = AVAudioUnitTimePitch::create();
        node->setPitch(1200);
        const Signal out = stream(*node->AUAudioUnit(), test::sine(hz, 0.5, 96000), 96000);
        // Past the stretcher's start-up, over one second.
        const double measured = frequency(out, 24000, 72000);
        EXPECT_NEAR(measured / hz, 2.0, 2.0 * 0.005) << hz;
    }
}

TEST(TimePitchUnit, RateTwoHalvesTheDuration) {
    for (const float rate : {2.0f, 0.5f}) {
        auto node = AVAudioUnitTimePitch::create();
        node->setRate(rate);
        // Two short tone bursts one second apart, onset to onset. The stretcher smears the edges of a
        // sound alike, so the time between the onsets is the duration the listener hears.
        Signal in(3 * 48000, 0.0f);
        const Signal tone = test::sine(500, 0.5, 4800);
        std::copy(tone.begin(), tone.end(), in.begin() + 9600);
        std::copy(tone.begin(), tone.end(), in.begin() + 9600 + 48000);
        const Signal out = stream(*node->AUAudioUnit(), in, std::size_t(3 * 48000 / rate));
        std::vector<double> onsets;
        bool loud = false;
        for (std::size_t at = 0; at + 480 <= out.size(); at += 48) {
            const bool now = test::rms(out, at, at + 480) > 0.5 * 0.5 / std::sqrt(2.0);
            if (now && !loud) onsets.push_back(double(at) / 48000);
            loud = now;
        }
        ASSERT_EQ(onsets.size(), 2u) << rate;
        EXPECT_NEAR(onsets[1] - onsets[0], 1.0 / rate, 0.01 / rate) << rate;
    }
}

}  // namespace
}  // namespace av
