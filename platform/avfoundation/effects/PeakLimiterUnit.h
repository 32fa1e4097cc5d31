#pragma once
// The peak limiter unit ("aufx" "lmtr"): keeps the output at or below 0 dBFS without delaying the
// signal, so a live instrument behind it sounds in the period it is played (latency 0). The gain
// drops at once to what the loudest sample needs, holds at the smallest gain needed over the attack
// time (so the cycles of a loud low tone do not make it ripple), then returns to unity exponentially
// with the decay time. Both channels share one gain.
// Parameters: 0 attack time (s, 0.001-0.03), 1 decay time (s, 0.001-0.06), 2 pre-gain (dB, -40-40).
// A signal that needs no limiting comes out unchanged, sample for sample.

#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class PeakLimiterUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kAttackTime = 0;
    static constexpr au::AUParameterAddress kDecayTime = 1;
    static constexpr au::AUParameterAddress kPreGain = 2;

    PeakLimiterUnit();

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;
    bool tailHasDiedAway(std::uint32_t frames) override;

private:
    // Sized in prepare for the longest attack.
    std::vector<float> required_;          // ring of the gain each input frame needs
    std::vector<std::uint64_t> minQueue_;  // frames whose required gains rise: the window minimum first
    std::uint64_t mask_ = 0;               // ring size - 1 (a power of two)
    std::uint32_t holdFrames_ = 0;         // the attack time in frames
    std::uint64_t frame_ = 0;              // frames taken in since the last reset
    std::uint64_t queueHead_ = 0, queueTail_ = 0;
    // In double precision: in float the release's steps near unity round away and the gain would
    // stay just under 1 for good.
    double gain_ = 1;
    float preGain_ = 1;
    double releaseCoefficient_ = 0;
};

}  // namespace av
