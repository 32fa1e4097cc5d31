#pragma once
// The dynamics processor ("aufx" "dcmp"): a compressor above the threshold and a downward expander
// below the expansion threshold, both channels sharing one gain.
//
// The level is the peak of both channels followed with the attack and release times (in dB). The
// static curve, for a level L (dB):
// - above the threshold T: the output level is T + H (1 - exp(-(L - T) / H)), with H the head room,
//   so the output approaches T + H and never passes it (a soft knee, slope 1 at T);
// - below the expansion threshold E: the output level is E + (L - E) x expansion ratio;
// - in between: unchanged.
// The master gain (dB) applies after the curve. Parameters: 0 threshold (dB, -40-20), 1 head room
// (dB, 0.1-40), 2 expansion ratio (1-50), 3 expansion threshold (dB, -120-0), 4 attack time (s),
// 5 release time (s), 6 master gain (dB, -40-40). Read-only meters, updated every slice:
// 1000 compression amount (dB of gain change by the curve, 0 or below), 2000 input amplitude and
// 3000 output amplitude (dBFS peak of the slice, -120 for silence).

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class DynamicsProcessorUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kThreshold = 0;
    static constexpr au::AUParameterAddress kHeadRoom = 1;
    static constexpr au::AUParameterAddress kExpansionRatio = 2;
    static constexpr au::AUParameterAddress kExpansionThreshold = 3;
    static constexpr au::AUParameterAddress kAttackTime = 4;
    static constexpr au::AUParameterAddress kReleaseTime = 5;
    static constexpr au::AUParameterAddress kMasterGain = 6;
    static constexpr au::AUParameterAddress kCompressionAmount = 1000;
    static constexpr au::AUParameterAddress kInputAmplitude = 2000;
    static constexpr au::AUParameterAddress kOutputAmplitude = 3000;

    DynamicsProcessorUnit();

    // The static curve: gain change (dB) for a steady level (dB) at these settings.
    static double curveGain(double levelDB, double threshold, double headRoom, double expansionThreshold,
                            double expansionRatio);

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    double envelope_ = -120;  // dB
    double attack_ = 0, release_ = 0;
    float masterGain_ = 1;
};

}  // namespace av
