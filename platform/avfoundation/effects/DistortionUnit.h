#pragma once
// The distortion unit ("aufx" "dist"): five stages in a row, each blended with its own input by its
// mix, then the whole blended with the dry signal by the final mix.
//
// 1. delay: a comb, y = x + decayed y delayed by "delay" ms; "decay" (0.1-50) is the number of
//    delay periods until -60 dB; mixed by "delay mix".
// 2. decimation: sample-and-hold at (1 - decimation/100 x 0.99) of the rate, rounding to
//    2^(16 - rounding/100 x 15) steps per unit; mixed by "decimation mix".
// 3. polynomial: linear x + squared x^2 + cubic x^3; mixed by "polynomial mix".
// 4. ring modulation: x times a carrier of two sines (frequency 1 weighted by balance/100,
//    frequency 2 by the rest); mixed by "ring mod mix".
// 5. soft clip: tanh(g x) / g with g the soft-clip gain (dB): unity for small signals, saturating
//    at 1/g.
// Parameters 0-15 in that order (delay, decay, delay mix, decimation, rounding, decimation mix,
// linear, squared, cubic, polynomial mix, ring mod freq 1 and 2, balance, ring mod mix, soft-clip
// gain, final mix). A stage whose mix is 0 is skipped.

#include <vector>

#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

class DistortionUnit final : public BuiltInEffectUnit {
public:
    static constexpr au::AUParameterAddress kDelay = 0;
    static constexpr au::AUParameterAddress kDecay = 1;
    static constexpr au::AUParameterAddress kDelayMix = 2;
    static constexpr au::AUParameterAddress kDecimation = 3;
    static constexpr au::AUParameterAddress kRounding = 4;
    static constexpr au::AUParameterAddress kDecimationMix = 5;
    static constexpr au::AUParameterAddress kLinearTerm = 6;
    static constexpr au::AUParameterAddress kSquaredTerm = 7;
    static constexpr au::AUParameterAddress kCubicTerm = 8;
    static constexpr au::AUParameterAddress kPolynomialMix = 9;
    static constexpr au::AUParameterAddress kRingModFreq1 = 10;
    static constexpr au::AUParameterAddress kRingModFreq2 = 11;
    static constexpr au::AUParameterAddress kRingModBalance = 12;
    static constexpr au::AUParameterAddress kRingModMix = 13;
    static constexpr au::AUParameterAddress kSoftClipGain = 14;
    static constexpr au::AUParameterAddress kFinalMix = 15;

    DistortionUnit();

protected:
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    std::vector<float> comb_[2];
    std::uint32_t mask_ = 0, write_ = 0, combLength_ = 1;
    float combGain_ = 0;
    double holdStep_ = 1, holdPhase_[2] = {1, 1};
    float held_[2] = {0, 0};
    float quantum_ = 0;
    double phase1_ = 0, phase2_ = 0, step1_ = 0, step2_ = 0;
    float softClip_ = 1;
    float mix_[5] = {};
    float finalMix_ = 0;
};

}  // namespace av
