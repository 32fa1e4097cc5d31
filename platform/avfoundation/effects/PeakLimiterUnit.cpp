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

fnd::Result<void> PeakLimiterUnit::prepare(double sampleRate, std::uint32_t, std::uint32_t) {
    const auto longest = std::uint64_t(std::ceil(kLongestAttack * sampleRate)) + 2;
    const std::uint64_t size = std::bit_ceil(longest);
    mask_ = size - 1;
    required_.assign(size, 1.0f);
    minQueue_.assign(size, 0);
    return {};
}

void PeakLimiterUnit::resetDSP() {
    std::fill(required_.begin(), required_.end(), 1.0f);
    frame_ = 0;
    queueHead_ = queueTail_ = 0;
    gain_ = 1;
}

bool PeakLimiterUnit::tailHasDiedAway(std::uint32_t) {
    // Silence needs no limiting: once no louder frame is held and the gain is back at unity, skipping
    // changes nothing.
    if (queueTail_ == queueHead_ || required_[minQueue_[queueHead_ & mask_] & mask_] != 1.0f) return false;
    return gain_ == 1.0;
}

void PeakLimiterUnit::parametersChanged() {
    const double rate = renderSampleRate();
    preGain_ = std::pow(10.0f, value(kPreGain) / 20.0f);
    // Release: 1/e of the way back to unity per decay time.
    releaseCoefficient_ = std::exp(-1.0 / (double(value(kDecayTime)) * rate));
    holdFrames_ = std::uint32_t(std::lround(double(value(kAttackTime)) * rate));
}

void PeakLimiterUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    const std::uint64_t window = std::uint64_t(holdFrames_) + 1;
    float* left = buffers[0];
    float* right = channels > 1 ? buffers[1] : nullptr;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t n = frame_++;
        const float l = left[i] * preGain_;
        const float r = right != nullptr ? right[i] * preGain_ : l;
        const float peak = std::max(std::fabs(l), std::fabs(r));
        const float need = peak > kCeiling ? kCeiling / peak : 1.0f;
        required_[n & mask_] = need;

        // Smallest required gain over the last `window` frames: a queue of rising values.
        while (queueTail_ != queueHead_ && required_[minQueue_[(queueTail_ - 1) & mask_] & mask_] >= need) --queueTail_;
        minQueue_[queueTail_++ & mask_] = n;
        while (minQueue_[queueHead_ & mask_] + window <= n) ++queueHead_;
        const float held = required_[minQueue_[queueHead_ & mask_] & mask_];

        // Down at once to the held gain, back up with the decay time.
        if (held < gain_) {
            gain_ = held;
        } else {
            gain_ = held - (held - gain_) * releaseCoefficient_;
            if (held - gain_ < 1e-7) gain_ = held;
        }

        // The clamp guards against rounding in need * peak.
        const auto g = static_cast<float>(gain_);
        left[i] = std::clamp(l * g, -kCeiling, kCeiling);
        if (right != nullptr) right[i] = std::clamp(r * g, -kCeiling, kCeiling);
    }
}

}  // namespace av
