/*
 * Turns a filter type, frequency, bandwidth and gain into the five coefficients of a second-order
 * section, and computes the gain such a section has at a given frequency. The design first derives
 * shared terms from the clamped inputs, then the chosen type fills in six raw coefficients, which
 * are divided by a0 at the end.
 */
#include "platform/avfoundation/effects/Biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace av::dsp {

double BiquadCoefficients::magnitude(double frequency, double sampleRate) const {
    // z1 is a delay of one sample at this frequency, a point on the unit circle. At 0 Hz it is 1,
    // so the result is |(b0 + b1 + b2) / (1 + a1 + a2)|.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / sampleRate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

BiquadCoefficients designBiquad(FilterType type, double frequency, double bandwidth, double gainDB, double sampleRate) {
    const double nyquist = 0.5 * sampleRate;
    // The upper bound is 0.49 of the sample rate, 23520 Hz at 48000. Staying between 0 and Nyquist
    // keeps `sw` above zero, which the bandwidth term divides by.
    const double f0 = std::clamp(frequency, 1.0, 0.49 * 2.0 * nyquist);
    const double bw = std::clamp(bandwidth, 0.05, 5.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / sampleRate;
    const double cw = std::cos(w0), sw = std::sin(w0);
    // Bandwidth between the band's edge points, in octaves, pre-warped for the digital filter.
    const double alphaBW = sw * std::sinh(std::log(2.0) / 2.0 * bw * w0 / sw);
    const double alphaButterworth = sw / std::numbers::sqrt2;  // Q = 1/sqrt(2)
    // The square root of the linear gain: +12 dB gives about 2, and the formulas reach A * A,
    // about 4, at full gain.
    const double A = std::pow(10.0, gainDB / 40.0);

    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    // Both coefficient sums come to 2 * (1 - cw), so the gain at 0 Hz is 1 whatever `alpha` is.
    auto lowPass = [&](double alpha) {
        b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = (1 - cw) / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
    };
    // The mirror of lowPass: the gain is 1 at Nyquist and 0 at 0 Hz.
    auto highPass = [&](double alpha) {
        b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = (1 + cw) / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
    };
    // Shelf with a transition of slope `alpha`; `alpha` of the bandwidth makes it resonant.
    auto lowShelf = [&](double alpha) {
        const double s = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) - (A - 1) * cw + s);
        b1 = 2 * A * ((A - 1) - (A + 1) * cw);
        b2 = A * ((A + 1) - (A - 1) * cw - s);
        a0 = (A + 1) + (A - 1) * cw + s;
        a1 = -2 * ((A - 1) + (A + 1) * cw);
        a2 = (A + 1) + (A - 1) * cw - s;
    };
    // lowShelf with the sign of `cw` turned, which moves the gain of A * A from 0 Hz to Nyquist.
    auto highShelf = [&](double alpha) {
        const double s = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) + (A - 1) * cw + s);
        b1 = -2 * A * ((A - 1) + (A + 1) * cw);
        b2 = A * ((A + 1) + (A - 1) * cw - s);
        a0 = (A + 1) - (A - 1) * cw + s;
        a1 = 2 * ((A - 1) - (A + 1) * cw);
        a2 = (A + 1) - (A - 1) * cw - s;
    };
    // Shelf slope 1: the steepest transition without overshoot.
    const double alphaShelf = sw / 2.0 * std::sqrt(2.0);

    switch (type) {
    case FilterType::parametric:
        // At 0 dB the numerator equals the denominator, but b1 and a1 are not zero, so
        // isIdentity() would be false. Returning the defaults lets the section be skipped.
        if (gainDB == 0) return {};
        b0 = 1 + alphaBW * A; b1 = -2 * cw; b2 = 1 - alphaBW * A;
        a0 = 1 + alphaBW / A; a1 = -2 * cw; a2 = 1 - alphaBW / A;
        break;
    case FilterType::lowPass: lowPass(alphaButterworth); break;
    case FilterType::highPass: highPass(alphaButterworth); break;
    case FilterType::resonantLowPass: lowPass(alphaBW); break;
    case FilterType::resonantHighPass: highPass(alphaBW); break;
    case FilterType::bandPass:
        b0 = alphaBW; b1 = 0; b2 = -alphaBW;
        a0 = 1 + alphaBW; a1 = -2 * cw; a2 = 1 - alphaBW;
        break;
    case FilterType::bandStop:
        // The numerator is zero exactly at the centre frequency, which makes the notch complete
        // there.
        b0 = 1; b1 = -2 * cw; b2 = 1;
        a0 = 1 + alphaBW; a1 = -2 * cw; a2 = 1 - alphaBW;
        break;
    case FilterType::lowShelf:
        if (gainDB == 0) return {};
        lowShelf(alphaShelf);
        break;
    case FilterType::highShelf:
        if (gainDB == 0) return {};
        highShelf(alphaShelf);
        break;
    case FilterType::resonantLowShelf:
        if (gainDB == 0) return {};
        lowShelf(alphaBW);
        break;
    case FilterType::resonantHighShelf:
        if (gainDB == 0) return {};
        highShelf(alphaBW);
        break;
    }
    // BiquadCoefficients has no a0, and process() and magnitude() take it as 1, so all the others
    // are scaled by it.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace av::dsp
