#pragma once
// The single-section filter units, each one biquad per channel designed by the audio-EQ-cookbook
// formulas (designFilter below, which tests and the units share):
//
// - "bpas" band pass: 0 centre frequency (Hz), 1 bandwidth (cents, 100-12000, between the -3 dB
//   points); 0 dB at the centre.
// - "lpas" low pass and "hpas" high pass: 0 cut-off frequency (Hz), 1 resonance (dB, -20-40): the
//   gain at the cut-off, so Q = 10^(resonance/20).
// - "lshf" low shelf and "hshf" high shelf: 0 cut-off frequency (Hz), 1 gain (dB, -40-40); the
//   shelf has slope 1 and half its gain (in dB) at the cut-off.
// - "pmeq" parametric EQ: 0 centre frequency (Hz), 1 Q (0.1-20), 2 gain (dB, -20-20).
// Frequencies are held below 0.49 of the render rate.

#include "platform/avfoundation/effects/Biquad.h"
#include "platform/avfoundation/effects/BuiltInEffectUnit.h"

namespace av {

enum class FilterKind { bandPass, lowPass, highPass, lowShelf, highShelf, parametric };

// Coefficients for the kind at frequency `f`; `a` is the kind's second parameter (bandwidth in
// cents, resonance in dB, shelf gain in dB, or Q) and `b` the parametric gain in dB.
dsp::BiquadCoefficients designFilter(FilterKind kind, double f, double a, double b, double sampleRate);

class FilterUnit : public BuiltInEffectUnit {
protected:
    FilterUnit(FilterKind kind, std::vector<EffectParameter> parameters);
    fnd::Result<void> prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) override;
    void parametersChanged() override;
    void process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) override;
    void resetDSP() override;

private:
    FilterKind kind_;
    dsp::BiquadCoefficients k_;
    dsp::BiquadState state_[2];
};

class BandPassFilterUnit final : public FilterUnit {
public:
    static constexpr au::AUParameterAddress kCenterFrequency = 0;
    static constexpr au::AUParameterAddress kBandwidth = 1;
    BandPassFilterUnit();
};

class LowPassFilterUnit final : public FilterUnit {
public:
    static constexpr au::AUParameterAddress kCutoffFrequency = 0;
    static constexpr au::AUParameterAddress kResonance = 1;
    LowPassFilterUnit();
};

class HighPassFilterUnit final : public FilterUnit {
public:
    static constexpr au::AUParameterAddress kCutoffFrequency = 0;
    static constexpr au::AUParameterAddress kResonance = 1;
    HighPassFilterUnit();
};

class LowShelfFilterUnit final : public FilterUnit {
public:
    static constexpr au::AUParameterAddress kCutoffFrequency = 0;
    static constexpr au::AUParameterAddress kGain = 1;
    LowShelfFilterUnit();
};

class HighShelfFilterUnit final : public FilterUnit {
public:
    static constexpr au::AUParameterAddress kCutOffFrequency = 0;
    static constexpr au::AUParameterAddress kGain = 1;
    HighShelfFilterUnit();
};

class ParametricEQUnit final : public FilterUnit {
public:
    static constexpr au::AUParameterAddress kCenterFreq = 0;
    static constexpr au::AUParameterAddress kQ = 1;
    static constexpr au::AUParameterAddress kGain = 2;
    ParametricEQUnit();
};

}  // namespace av
