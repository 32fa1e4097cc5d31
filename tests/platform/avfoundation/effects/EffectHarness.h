/*
 * Builds test tones, drives a unit with them and reduces the result to levels that a test can
 * compare. A test usually gets a unit from makeUnit, sets its parameters, hands it to an
 * EffectHarness and passes a signal to run or runMono. Each slice goes through the unit's render
 * block, which pulls its input from the caller's signal and writes to the output vectors. The
 * harness shares ownership of the unit and holds its render resources for as long as it lives.
 */
#pragma once
// Runs a built-in effect unit as a host does, without an engine: formats, render resources, and
// the render block fed from whole signals in fixed slices. Helpers measure what comes out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfoundation/AVAudioUnit.h"

namespace av::test {

using Signal = std::vector<float>;

inline Signal sine(double hz, double amplitude, std::size_t frames, double rate = 48000) {
    Signal s(frames);
    // The phase is computed from the frame index, not accumulated, so rounding errors don't build
    // up over long tones.
    for (std::size_t i = 0; i < frames; ++i) s[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return s;
}

inline double rms(const Signal& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    // Needs from < to, since an empty range gives 0 / 0, which is NaN; `to` must not exceed the
    // signal's length.
    return std::sqrt(sum / double(to - from));
}

inline float peak(const Signal& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float p = 0;
    // `to` is clamped to the length, so the default reads to the end; an empty range gives 0.
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

// For amplitude ratios: 2 gives about 6.02 dB, and 0 gives minus infinity.
inline double dB(double ratio) { return 20.0 * std::log10(ratio); }

class EffectHarness {
public:
    explicit EffectHarness(std::shared_ptr<au::AUAudioUnit> unit, double rate = 48000, std::uint32_t channels = 2,
                           std::uint32_t slice = 64)
        : unit_(std::move(unit)), channels_(channels), slice_(slice) {
        const auto format = au::AUAudioFormat::standard(rate, channels);
        EXPECT_TRUE(unit_->inputBusses()[0].setFormat(format).ok());
        EXPECT_TRUE(unit_->outputBusses()[0].setFormat(format).ok());
        // The limit equals the slice length, so run never asks for more frames than were announced
        // before allocation.
        unit_->setMaximumFramesToRender(slice);
        auto ok = unit_->allocateRenderResources();
        EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error().description);
    }
    ~EffectHarness() { unit_->deallocateRenderResources(); }

    au::AUAudioUnit& unit() { return *unit_; }

    // Processes whole signals (one per channel, equal lengths) in slices; `beforeSlice(frame)` runs
    // before each slice (to schedule events). Returns the output per channel.
    template <typename F>
    std::vector<Signal> run(const std::vector<Signal>& in, F beforeSlice) {
        std::vector<Signal> out(channels_, Signal(in[0].size()));
        const au::AURenderBlock& render = unit_->renderBlock();
        for (std::size_t at = 0; at < in[0].size(); at += slice_) {
            // The last slice may be shorter: 100 frames in slices of 64 render as 64, then 36.
            const auto n = std::uint32_t(std::min<std::size_t>(slice_, in[0].size() - at));
            beforeSlice(at);
            au::AURenderPullInputBlock pull = [&](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                                  au::AUAudioFrameCount frames, au::NSInteger,
                                                  au::AudioBufferList* data) {
                // `in` needs a signal for each buffer the unit supplies, all at least as long as
                // the first.
                for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
                    std::copy_n(in[c].data() + at, frames, static_cast<float*>(data->mBuffers[c].mData));
                return au::noErr;
            };
            au::AudioBufferList list;
            list.mNumberBuffers = channels_;
            for (std::uint32_t c = 0; c < channels_; ++c) {
                // The unit renders straight into the result, which is sized beforehand so that
                // these pointers stay valid.
                list.mBuffers[c].mData = out[c].data() + at;
                list.mBuffers[c].mDataByteSize = n * sizeof(float);
            }
            au::AudioTimeStamp ts;
            // Sample time restarts at 0 with every call to run.
            ts.mSampleTime = double(at);
            ts.mFlags = au::kAudioTimeStampSampleTimeValid;
            au::AudioUnitRenderActionFlags flags = 0;
            EXPECT_EQ(render(&flags, &ts, n, 0, &list, pull), au::noErr);
        }
        return out;
    }
    std::vector<Signal> run(const std::vector<Signal>& in) {
        return run(in, [](std::size_t) {});
    }
    // The same signal on every channel; the first channel's output.
    Signal runMono(const Signal& in) { return run(std::vector<Signal>(channels_, in))[0]; }

private:
    std::shared_ptr<au::AUAudioUnit> unit_;
    std::uint32_t channels_;
    std::uint32_t slice_;
};

inline std::shared_ptr<au::AUAudioUnit> makeUnit(const au::AudioComponentDescription& description) {
    auto unit = AVAudioUnit::instantiateUnit(description);
    // A failure is recorded without stopping the test, and the caller then receives null.
    EXPECT_TRUE(unit.ok());
    return unit.ok() ? *unit : nullptr;
}

inline void setParameter(au::AUAudioUnit& unit, au::AUParameterAddress address, float value) {
    auto p = unit.parameterTree()->parameterWithAddress(address);
    // ASSERT_NE leaves only this helper on failure; the calling test carries on.
    ASSERT_NE(p, nullptr) << address;
    p->setValue(value);
}

}  // namespace av::test

namespace av::test {

// Amplitude of the component at `hz` over a whole number of its periods near the end of `s`
// (a single-bin DFT).
inline double amplitudeAt(const Signal& s, double hz, std::size_t from, std::size_t to, double rate = 48000) {
    double re = 0, im = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double phase = 2 * std::numbers::pi * hz * double(i) / rate;
        re += s[i] * std::cos(phase);
        im += s[i] * std::sin(phase);
    }
    // A sine of amplitude 0.25 over 24000 frames sums to 0.25 x 24000 / 2 = 3000, and 2 x 3000 /
    // 24000 restores 0.25; combining both sums makes the phase irrelevant.
    return 2 * std::sqrt(re * re + im * im) / double(to - from);
}

}  // namespace av::test
