/*
 * Implements two delays on ring buffers whose length is a power of two, so a bitwise and wraps
 * every index. `prepare` sizes the lines, `resetDSP` clears them, and `parametersChanged` turns
 * table values into the fields `process` reads. Each channel walks a local copy of `write_`, and
 * the member advances once after the last channel, which keeps them aligned. The counter may
 * overflow, because the length divides its range.
 */
#include "platform/avfoundation/effects/DelayUnits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace av {

// Row order matters as well as the address: `parametersChanged` reads by row index, `tailTime` by
// address.
DelayUnit::DelayUnit()
    : BuiltInEffectUnit({
          {kWetDryMix, "wetDryMix", "Dry/Wet Mix", 0.0f, 100.0f, 100.0f, au::kAudioUnitParameterUnit_Percent},
          {kDelayTime, "delayTime", "Delay Time", 0.0f, 2.0f, 1.0f, au::kAudioUnitParameterUnit_Seconds},
          {kFeedback, "feedback", "Feedback", -100.0f, 100.0f, 50.0f, au::kAudioUnitParameterUnit_Percent},
          {kLopassCutoff, "lopassCutoff", "Low-Pass Cut-Off", 10.0f, 22050.0f, 15000.0f, au::kAudioUnitParameterUnit_Hertz},
      }) {}

double DelayUnit::tailTime() const {
    // Until the feedback has decayed by 60 dB.
    const double g = std::fabs(double(parameterValue(kFeedback))) / 100.0;
    const double t = double(parameterValue(kDelayTime));
    if (g <= 0.0) return t;
    if (g >= 1.0) return 60.0;
    // With 50 % feedback and 1 s, ln 0.001 / ln 0.5 is about 9.97 repeats, so the tail is about
    // 10.97 s. The returns above keep out the gains 0 and 1, where this formula breaks down.
    return std::min(60.0, t * (1.0 + std::log(1e-3) / std::log(g)));
}

fnd::Result<void> DelayUnit::prepare(double sampleRate, std::uint32_t, std::uint32_t) {
    // At 48 kHz, 96004 frames round up to 131072. The slack covers interpolation, which reads one
    // frame past the whole delay.
    const auto size = std::bit_ceil(std::uint32_t(std::ceil(kLongestDelay * sampleRate)) + 4);
    mask_ = size - 1;
    for (auto& l : line_) l.assign(size, 0.0f);
    return {};
}

void DelayUnit::resetDSP() {
    for (auto& l : line_) std::fill(l.begin(), l.end(), 0.0f);
    write_ = 0;
    lowpass_[0] = lowpass_[1] = 0;
}

void DelayUnit::parametersChanged() {
    const double rate = renderSampleRate();
    mix_ = value(0) / 100.0f;
    delayFrames_ = std::max(0.0, double(value(1)) * rate);
    feedback_ = value(2) / 100.0f;
    const double cutoff = double(value(3));
    filtered_ = cutoff < std::min(22050.0, 0.45 * rate);  // at the top of the range: unfiltered
    // At 48 kHz a 15000 Hz cut-off gives about 0.14, the share of the previous filter output that
    // is kept.
    pole_ = filtered_ ? float(std::exp(-2.0 * std::numbers::pi * cutoff / rate)) : 0.0f;
}

void DelayUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    const auto whole = std::uint32_t(delayFrames_);
    const float fraction = float(delayFrames_ - double(whole));
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* x = buffers[c];
        float* line = line_[c].data();
        float lp = lowpass_[c];
        std::uint32_t w = write_;
        for (std::uint32_t i = 0; i < frames; ++i, ++w) {
            // A zero delay reads the frame written just now.
            const float a = whole == 0 ? x[i] : line[(w - whole) & mask_];
            const float b = line[(w - whole - 1) & mask_];
            // A delay of 100.25 frames mixes 75 % of the frame 100 back with 25 % of the one 101
            // back.
            const float delayed = a + (b - a) * fraction;
            lp = filtered_ ? delayed + (lp - delayed) * pole_ : delayed;
            line[w & mask_] = x[i] + feedback_ * lp;
            x[i] = x[i] * (1.0f - mix_) + delayed * mix_;
        }
        // Drops a decayed state to zero before it reaches the denormal range, where arithmetic can
        // be slow.
        lowpass_[c] = std::fabs(lp) < 1e-30f ? 0.0f : lp;
    }
    write_ += frames;
}

SampleDelayUnit::SampleDelayUnit()
    : BuiltInEffectUnit({
          {kDelayFrames, "delayFrames", "Delay Frames", 0.0f, kLongestDelay, 0.0f, au::kAudioUnitParameterUnit_SampleFrames},
      }) {}

double SampleDelayUnit::latency() const {
    // The rate is 0 until resources are allocated, so 48 kHz stands in; 480 frames then give 10
    // ms.
    const double rate = renderSampleRate() > 0 ? renderSampleRate() : 48000.0;
    return std::round(double(parameterValue(kDelayFrames))) / rate;
}

fnd::Result<void> SampleDelayUnit::prepare(double, std::uint32_t, std::uint32_t) {
    // The longest delay spans 48001 entries including the current frame, which rounds up to 65536.
    const auto size = std::bit_ceil(std::uint32_t(kLongestDelay) + 1);
    mask_ = size - 1;
    for (auto& l : line_) l.assign(size, 0.0f);
    return {};
}

void SampleDelayUnit::resetDSP() {
    for (auto& l : line_) std::fill(l.begin(), l.end(), 0.0f);
    write_ = 0;
}

void SampleDelayUnit::parametersChanged() { delay_ = std::uint32_t(std::lround(value(0))); }

void SampleDelayUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* x = buffers[c];
        float* line = line_[c].data();
        std::uint32_t w = write_;
        for (std::uint32_t i = 0; i < frames; ++i, ++w) {
            // Written before the read, so a delay of 0 returns the same frame.
            line[w & mask_] = x[i];
            x[i] = line[(w - delay_) & mask_];
        }
    }
    write_ += frames;
}

}  // namespace av
