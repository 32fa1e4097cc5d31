/*
 * Turns a filter kind and two or three settings into biquad coefficients and runs them over each
 * channel. designFilter() holds the mathematics; FilterUnit connects it to the parameter table,
 * redesigning in parametersChanged() and filtering in process() with shared coefficients and
 * separate channel histories. The derived units supply just a kind and a table, whose rows must be
 * in the order designFilter() expects: frequency, second setting, then an optional gain.
 */
#include "platform/avfoundation/effects/FilterUnits.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace av {

dsp::BiquadCoefficients designFilter(FilterKind kind, double f, double a, double b, double rate) {
    // Keeps w strictly between 0 and pi, where the sine is positive; the band pass divides by it.
    // At 44.1 kHz a setting of 22050 Hz becomes 21609 Hz.
    f = std::clamp(f, 1.0, 0.49 * rate);
    const double w = 2 * std::numbers::pi * f / rate;
    const double cw = std::cos(w), sw = std::sin(w);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (kind) {
        case FilterKind::bandPass: {
            // 1200 cents make an octave, so the default of 600 is half an octave.
            const double octaves = a / 1200.0;
            // The w / sw factor compensates for the frequency warping of the digital design, which
            // would otherwise narrow the band towards the top of the range.
            const double alpha = sw * std::sinh(std::log(2.0) / 2 * octaves * w / sw);
            b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
            break;
        }
        case FilterKind::lowPass:
        case FilterKind::highPass: {
            const double q = std::pow(10.0, a / 20.0);
            const double alpha = sw / (2 * q);
            // This scale gives unity gain at the end that passes: at 0 Hz for the low pass, where
            // both coefficient sums are 2(1 - cw), and at half the sample rate for the high pass.
            const double s = kind == FilterKind::lowPass ? 1 - cw : 1 + cw;
            b0 = s / 2, b1 = kind == FilterKind::lowPass ? s : -s, b2 = s / 2;
            a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
            break;
        }
        case FilterKind::lowShelf:
        case FilterKind::highShelf: {
            // A is the square root of the linear gain, hence 40 and not 20: +20 dB gives A = 3.16,
            // and the shelf reaches A squared = 10.
            const double A = std::pow(10.0, a / 40.0);
            const double alpha = sw / 2 * std::sqrt(2.0);  // slope 1
            const double r = 2 * std::sqrt(A) * alpha;
            if (kind == FilterKind::lowShelf) {
                b0 = A * ((A + 1) - (A - 1) * cw + r);
                b1 = 2 * A * ((A - 1) - (A + 1) * cw);
                b2 = A * ((A + 1) - (A - 1) * cw - r);
                a0 = (A + 1) + (A - 1) * cw + r;
                a1 = -2 * ((A - 1) + (A + 1) * cw);
                a2 = (A + 1) + (A - 1) * cw - r;
            } else {
                // The low-shelf formulas with the sign of cw flipped, and b1 and a1 negated, which
                // mirrors the response in frequency.
                b0 = A * ((A + 1) + (A - 1) * cw + r);
                b1 = -2 * A * ((A - 1) + (A + 1) * cw);
                b2 = A * ((A + 1) + (A - 1) * cw - r);
                a0 = (A + 1) - (A - 1) * cw + r;
                a1 = 2 * ((A - 1) - (A + 1) * cw);
                a2 = (A + 1) - (A - 1) * cw - r;
            }
            break;
        }
        case FilterKind::parametric: {
            const double A = std::pow(10.0, b / 40.0);
            // The lower limit prevents a division by zero for direct callers; the unit's own range
            // starts at 0.1.
            const double alpha = sw / (2 * std::max(a, 0.01));
            // Multiplying alpha by A above and dividing it below makes the centre gain A squared.
            // At 0 dB, A is 1 and both halves match, so the signal passes unchanged.
            b0 = 1 + alpha * A, b1 = -2 * cw, b2 = 1 - alpha * A;
            a0 = 1 + alpha / A, a1 = -2 * cw, a2 = 1 - alpha / A;
            break;
        }
    }
    // Dividing by a0 makes the leading feedback coefficient 1, which is why five values are
    // enough.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

FilterUnit::FilterUnit(FilterKind kind, std::vector<EffectParameter> parameters)
    : BuiltInEffectUnit(std::move(parameters)), kind_(kind) {}

// Nothing to allocate: the histories are fixed members, and the rate-dependent design happens in
// parametersChanged().
fnd::Result<void> FilterUnit::prepare(double, std::uint32_t, std::uint32_t) { return {}; }

void FilterUnit::resetDSP() {
    for (auto& s : state_) s.reset();
}

void FilterUnit::parametersChanged() {
    const auto count = parameterTable().size();
    // Just the parametric table has a third row. The other kinds ignore the last setting, so 0
    // stands in for it.
    k_ = designFilter(kind_, value(0), value(1), count > 2 ? value(2) : 0.0, renderSampleRate());
}

void FilterUnit::process(float* const* buffers, std::uint32_t channels, std::uint32_t frames) {
    // state_ has two entries, so at most two channels may be passed.
    for (std::uint32_t c = 0; c < channels; ++c) state_[c].process(k_, buffers[c], frames);
}

BandPassFilterUnit::BandPassFilterUnit()
    : FilterUnit(FilterKind::bandPass,
                 {{kCenterFrequency, "centerFrequency", "Center Frequency", 20.0f, 22050.0f, 5000.0f,
                   au::kAudioUnitParameterUnit_Hertz},
                  {kBandwidth, "bandwidth", "Bandwidth", 100.0f, 12000.0f, 600.0f, au::kAudioUnitParameterUnit_Cents}}) {}

// The default resonance of 0 dB means Q = 1; the range limits of -20 and 40 dB mean Q = 0.1 and Q
// = 100.
LowPassFilterUnit::LowPassFilterUnit()
    : FilterUnit(FilterKind::lowPass,
                 {{kCutoffFrequency, "cutoffFrequency", "Cutoff Frequency", 10.0f, 22050.0f, 6900.0f,
                   au::kAudioUnitParameterUnit_Hertz},
                  {kResonance, "resonance", "Resonance", -20.0f, 40.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels}}) {}

HighPassFilterUnit::HighPassFilterUnit()
    : FilterUnit(FilterKind::highPass,
                 {{kCutoffFrequency, "cutoffFrequency", "Cutoff Frequency", 10.0f, 22050.0f, 6900.0f,
                   au::kAudioUnitParameterUnit_Hertz},
                  {kResonance, "resonance", "Resonance", -20.0f, 40.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels}}) {}

LowShelfFilterUnit::LowShelfFilterUnit()
    : FilterUnit(FilterKind::lowShelf,
                 {{kCutoffFrequency, "cutoffFrequency", "Cutoff Frequency", 10.0f, 200.0f, 80.0f,
                   au::kAudioUnitParameterUnit_Hertz},
                  {kGain, "gain", "Gain", -40.0f, 40.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels}}) {}

// At low render rates even the minimum is limited by designFilter(): at 16 kHz, 10000 Hz becomes
// 7840 Hz.
HighShelfFilterUnit::HighShelfFilterUnit()
    : FilterUnit(FilterKind::highShelf,
                 {{kCutOffFrequency, "cutOffFrequency", "Cut-Off Frequency", 10000.0f, 22050.0f, 10000.0f,
                   au::kAudioUnitParameterUnit_Hertz},
                  {kGain, "gain", "Gain", -40.0f, 40.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels}}) {}

ParametricEQUnit::ParametricEQUnit()
    : FilterUnit(FilterKind::parametric,
                 {{kCenterFreq, "centerFreq", "Center Frequency", 20.0f, 22050.0f, 2000.0f, au::kAudioUnitParameterUnit_Hertz},
                  {kQ, "q", "Q", 0.1f, 20.0f, 1.0f, au::kAudioUnitParameterUnit_Generic},
                  {kGain, "gain", "Gain", -20.0f, 20.0f, 0.0f, au::kAudioUnitParameterUnit_Decibels}}) {}

}  // namespace av
