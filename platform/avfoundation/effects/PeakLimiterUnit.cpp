#include "platform/avfoundation/effects/PeakLimiterUnit.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace av {

namespace {
constexpr float kCeiling = 1.0f;    // 0 dBFS
constexpr double kLongestAttack = 0.03;
}  // namespace

PeakLimiterUnit::PeakLimiterUnit()
    : BuiltInEffectUnit({
          {kAttackTime, "attackTime", "Attack Time", 0.001f, 0.03f, 0.012f, au::kAudioUnitParameterUnit_Seconds},
          {kDecayTime, "decayTime", "Decay Time", 0.001f, 0.06f, 0.024f, au::kAudioUnitParameterUnit_Seconds},
          {kPreGain, "preGain", "Pre-Gain", -40.0f, 40.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels},
      }) {}

std::uint32_t PeakLimiterUnit::lookAheadFrames(double sampleRate) const {
    return std::uint32_t(std::lround(double(parameterValue(kAttackTime)) * sampleRate));
}

double PeakLimiterUnit::latency() const {
    const double rate = renderSampleRate() > 0 ? renderSampleRate() : 48000.0;
    return double(lookAheadFrames(rate)) / rate;
}

fnd::Result<void> PeakLimiterUnit::prepare(double sampleRate, std::uint32_t, std::uint32_t) {
    const auto longest = std::uint64_t(std::ceil(kLongestAttack * sampleRate)) + 2;
    const std::uint64_t size = std::bit_ceil(longest);
    mask_ = size - 1;
    for (auto& d : delay_) d.assign(size, 0.0f);
    required_.assign(size, 1.0f);
    held_.assign(size, 1.0f);
    minQueue_.assign(size, 0);
    lookAhead_ = lookAheadFrames(sampleRate);
    return {};
}

void PeakLimiterUnit::resetDSP() {
    for (auto& d : delay_) std::fill(d.begin(), d.end(), 0.0f);
    std::fill(held_.begin(), held_.end(), 1.0f);
    frame_ = 0;
    queueHead_ = queueTail_ = 0;
    shortfall_ = 0;
    heldBelowOne_ = 0;
    gain_ = 1;
}

void PeakLimiterUnit::parametersChanged() {
    const double rate = renderSampleRate();
    preGain_ = std::pow(10.0f, value(2) / 20.0f);
    // Release: 1/e of the way back to unity per decay time.
    releaseCoefficient_ = float(std::exp(-1.0 / (double(value(1)) * rate)));
    const std::uint32_t lookAhead = std::uint32_t(std::lround(double(value(0)) * rate));
    if (lookAhead != lookAhead_) {
        // A new look-ahead starts over: the delayed audio of the old one is dropped.
        lookAhead_ = lookAhead;
        resetDSP();
    }
}

void PeakLimiterUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    const std::uint64_t window = std::uint64_t(lookAhead_) + 1;
    const double inverseWindow = 1.0 / double(window);
    float* left = buffers[0];
    float* right = channels > 1 ? buffers[1] : nullptr;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t n = frame_++;
        const float l = left[i] * preGain_;
        const float r = right != nullptr ? right[i] * preGain_ : l;
        delay_[0][n & mask_] = l;
        delay_[1][n & mask_] = r;
        const float peak = std::max(std::fabs(l), std::fabs(r));
        const float need = peak > kCeiling ? kCeiling / peak : 1.0f;
        required_[n & mask_] = need;

        // Smallest required gain over the last `window` frames: a queue of rising values.
        while (queueTail_ != queueHead_ && required_[minQueue_[(queueTail_ - 1) & mask_] & mask_] >= need) --queueTail_;
        minQueue_[queueTail_++ & mask_] = n;
        while (minQueue_[queueHead_ & mask_] + window <= n) ++queueHead_;
        const float held = required_[minQueue_[queueHead_ & mask_] & mask_];

        // Moving average of the minima over the same window.
        const float leaving = n >= window ? held_[(n - window) & mask_] : 1.0f;
        if (leaving < 1.0f) {
            shortfall_ -= 1.0 - double(leaving);
            --heldBelowOne_;
        }
        held_[n & mask_] = held;
        if (held < 1.0f) {
            shortfall_ += 1.0 - double(held);
            ++heldBelowOne_;
        }
        if (heldBelowOne_ == 0) shortfall_ = 0;
        const float smooth = float(1.0 - shortfall_ * inverseWindow);

        // Down at once with the smoothed gain, back up with the decay time.
        if (smooth < gain_) {
            gain_ = smooth;
        } else {
            gain_ = smooth - (smooth - gain_) * releaseCoefficient_;
            if (smooth - gain_ < 1e-7f) gain_ = smooth;
        }

        // The frame `lookAhead_` back (silence from the cleared ring before the first ones).
        const std::uint64_t out = (n - lookAhead_) & mask_;
        left[i] = std::clamp(delay_[0][out] * gain_, -kCeiling, kCeiling);
        if (right != nullptr) right[i] = std::clamp(delay_[1][out] * gain_, -kCeiling, kCeiling);
    }
}

}  // namespace av
