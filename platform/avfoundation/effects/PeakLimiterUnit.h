#pragma once
// The peak limiter unit ("aufx" "lmtr"): keeps the output at or below 0 dBFS. The signal is delayed
// by the attack time (the look-ahead, reported as the unit's latency) while the gain needed for
// each sample is found: the smallest gain over the look-ahead window, smoothed by a moving average
// of the same length, so the gain is already down when a peak leaves the delay. After a peak the
// gain returns to unity exponentially with the decay time. Both channels share one gain.
// Parameters: 0 attack time (s, 0.001-0.03), 1 decay time (s, 0.001-0.06), 2 pre-gain (dB, -40-40).
// A signal that needs no limiting comes out unchanged, only delayed.

#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class PeakLimiterUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kAttackTime = 0;
    static constexpr au::AUParameterAddress kDecayTime = 1;
    static constexpr au::AUParameterAddress kPreGain = 2;

    PeakLimiterUnit();
    // The look-ahead: the attack time in whole frames at the render rate (48 kHz before allocation).
    double latency() const override;

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    std::uint32_t lookAheadFrames(double sampleRate) const;

    // Sized in prepare for the longest attack.
    std::vector<float> delay_[2];          // ring of the pre-gained input
    std::vector<float> required_;          // ring of the gain each input frame needs
    std::vector<std::uint64_t> minQueue_;  // frames whose required gains rise: the window minimum first
    std::vector<float> held_;              // ring of window minima, for the moving average
    std::uint64_t mask_ = 0;               // ring size - 1 (a power of two)
    std::uint32_t lookAhead_ = 0;          // frames
    std::uint64_t frame_ = 0;              // frames taken in since the last reset
    std::uint64_t queueHead_ = 0, queueTail_ = 0;
    // The moving average as its shortfall below 1: exactly 1 again once no held value is below 1.
    double shortfall_ = 0;
    std::uint32_t heldBelowOne_ = 0;
    float gain_ = 1;
    float preGain_ = 1;
    float releaseCoefficient_ = 0;
};

}  // namespace av
