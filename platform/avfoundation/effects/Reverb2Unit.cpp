/*
 * Feeds the input into eight recirculating delay lines and mixes their filtered outputs back into
 * the signal as a reverb tail. prepare sizes the rings, parametersChanged turns the settings into
 * line lengths, loop gains and poles, and process runs the loop frame by frame. The lines share
 * one write position, so a line's delay is simply its distance behind write_. Lengths are clamped
 * against mask_, so prepare has to come before parametersChanged.
 */
#include "platform/avfoundation/effects/Reverb2Unit.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace av {

Reverb2Unit::Reverb2Unit()
    : BuiltInEffectUnit({
          {kDryWetMix, "dryWetMix", "Dry/Wet Mix", 0.0f, 100.0f, 100.0f, au::kAudioUnitParameterUnit_Percent},
          {kGain, "gain", "Gain", -20.0f, 20.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels},
          {kMinDelayTime, "minDelayTime", "Min Delay Time", 0.0001f, 1.0f, 0.008f, au::kAudioUnitParameterUnit_Seconds},
          {kMaxDelayTime, "maxDelayTime", "Max Delay Time", 0.0001f, 1.0f, 0.050f, au::kAudioUnitParameterUnit_Seconds},
          {kDecayTimeAt0Hz, "decayTimeAt0Hz", "Decay Time At 0 Hz", 0.001f, 20.0f, 1.0f, au::kAudioUnitParameterUnit_Seconds},
          {kDecayTimeAtNyquist, "decayTimeAtNyquist", "Decay Time At Nyquist", 0.001f, 20.0f, 0.5f,
           au::kAudioUnitParameterUnit_Seconds},
          {kRandomizeReflections, "randomizeReflections", "Randomize Reflections", 1.0f, 1000.0f, 1.0f,
           au::kAudioUnitParameterUnit_Indexed},
      }) {}

// The slower of the two decays counts, plus one trip through the longest line: the defaults give
// max(1.0, 0.5) + 0.05 = 1.05 s.
double Reverb2Unit::tailTime() const {
    return double(std::max(parameterValue(kDecayTimeAt0Hz), parameterValue(kDecayTimeAtNyquist))) +
           double(parameterValue(kMaxDelayTime));
}

fnd::Result<void> Reverb2Unit::prepare(double sampleRate, std::uint32_t, std::uint32_t) {
    // The 2 extra frames keep mask_ - 1, the upper limit for a line's length, at or above the
    // one-second delay: at 48 kHz, 48002 rounds up to 65536.
    const auto size = std::bit_ceil(std::uint32_t(std::ceil(kLongestDelay * sampleRate)) + 2);
    mask_ = size - 1;
    for (auto& l : lines_) l.buffer.assign(size, 0.0f);
    return {};
}

void Reverb2Unit::resetDSP() {
    for (auto& l : lines_) {
        std::fill(l.buffer.begin(), l.buffer.end(), 0.0f);
        l.state = 0;
    }
    write_ = 0;
}

void Reverb2Unit::parametersChanged() {
    const double rate = renderSampleRate();
    mix_ = value(0) / 100.0f;
    outputGain_ = std::pow(10.0f, value(1) / 20.0f);
    const double lo = std::min(value(2), value(3)), hi = std::max(value(2), value(3));
    const double t0 = value(4), tn = value(5);
    // A small linear congruential sequence, seeded by "randomize reflections", jitters the spacing.
    std::uint32_t seed = std::uint32_t(std::lround(value(6))) * 2654435761u + 1u;
    for (std::size_t i = 0; i < kLines; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The jitter lies between -0.25 and 0.25, so each line stays inside its own eighth of the
        // range and the lengths never fall out of order.
        const double jitter = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.5;
        const double position = (double(i) + 0.5 + jitter) / double(kLines);
        // The spacing is geometric: halfway between 8 ms and 50 ms lies 20 ms, not 29 ms.
        const double seconds = lo * std::pow(hi / lo, std::clamp(position, 0.0, 1.0));
        auto& line = lines_[i];
        line.length = std::clamp<std::uint32_t>(std::uint32_t(seconds * rate), 1, mask_ - 1);
        // Gain per pass for -60 dB in t0 (low) and tn (high); the one-pole sets the ratio between them.
        const double n = double(line.length) / rate;
        // For a 20 ms line with t0 = 1 s and tn = 0.5 s, g0 is 0.871 and gn 0.759, which makes the
        // pole about 0.069.
        const double g0 = std::pow(10.0, -3.0 * n / t0);
        const double gn = std::pow(10.0, -3.0 * n / tn);
        // H(z) = g0 (1 - p) / (1 - p z^-1): 1 at DC, (1 - p)/(1 + p) at Nyquist.
        const double ratio = std::clamp(gn / g0, 1e-6, 1.0);
        line.gain = float(g0);
        line.pole = float((1.0 - ratio) / (1.0 + ratio));
    }
}

void Reverb2Unit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    float* left = buffers[0];
    float* right = channels > 1 ? buffers[1] : nullptr;
    std::array<float, kLines> out{};
    for (std::uint32_t i = 0; i < frames; ++i, ++write_) {
        const float l = left[i], r = right != nullptr ? right[i] : l;
        float sum = 0;
        for (std::size_t k = 0; k < kLines; ++k) {
            auto& line = lines_[k];
            // The length is at least 1, so y comes from an earlier frame. write_ may overflow: the
            // ring size divides 2^32, so the masked index runs on without a jump.
            const float y = line.buffer[(write_ - line.length) & mask_];
            line.state = line.gain * (1.0f - line.pole) * y + line.pole * line.state;
            out[k] = line.state;
            sum += out[k];
        }
        // Householder feedback: x - 2/N sum, with the input spread over the lines.
        const float h = sum * (2.0f / float(kLines));
        float wetL = 0, wetR = 0;
        // The feedback needs the sum over the lines, hence a second loop after the reads.
        for (std::size_t k = 0; k < kLines; ++k) {
            const float in = (k & 1) ? r : l;
            lines_[k].buffer[write_ & mask_] = out[k] - h + in * 0.5f;
            if (k & 1) wetR += out[k]; else wetL += out[k];
        }
        wetL *= 0.5f;
        wetR *= 0.5f;
        left[i] = (l * (1.0f - mix_) + wetL * mix_) * outputGain_;
        if (right != nullptr) right[i] = (r * (1.0f - mix_) + wetR * mix_) * outputGain_;
    }
    for (auto& line : lines_)
        if (std::fabs(line.state) < 1e-30f) line.state = 0;
}

}  // namespace av
