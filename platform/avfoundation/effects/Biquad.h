#pragma once
// Second-order filter sections for the equaliser and the filter effects: coefficient design after
// the well-known "audio EQ cookbook" formulas (bandwidth in octaves, warped so that it holds at any
// centre frequency), and a direct-form-I section that runs them.

#include <cstdint>

namespace av::dsp {

// The filter types of the equaliser, with the platform's numbering.
enum class FilterType : std::int32_t {
    parametric = 0,         // peak or dip of `gain` at the frequency, `bandwidth` octaves wide (between half-gain points)
    lowPass = 1,            // 12 dB/octave, -3 dB at the frequency
    highPass = 2,
    resonantLowPass = 3,    // 12 dB/octave with a resonance set by `bandwidth` (narrower: higher peak)
    resonantHighPass = 4,
    bandPass = 5,           // 0 dB at the frequency, -3 dB `bandwidth` octaves apart
    bandStop = 6,           // notch at the frequency, -3 dB `bandwidth` octaves apart
    lowShelf = 7,           // `gain` below the frequency, half of it at the frequency
    highShelf = 8,
    resonantLowShelf = 9,   // shelf whose transition overshoots, set by `bandwidth`
    resonantHighShelf = 10,
};
constexpr std::int32_t kFilterTypeCount = 11;

struct BiquadCoefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // normalised: a0 = 1

    // True when the section passes its input unchanged (so it can be skipped).
    bool isIdentity() const { return b0 == 1 && b1 == 0 && b2 == 0 && a1 == 0 && a2 == 0; }
    // Magnitude of the response at `frequency` Hz.
    double magnitude(double frequency, double sampleRate) const;
};

// Frequency is clamped below the Nyquist frequency, bandwidth to 0.05..5 octaves. Types that do not
// use gain ignore it; a parametric band or shelf at 0 dB gives the identity.
BiquadCoefficients designBiquad(FilterType type, double frequency, double bandwidthOctaves, double gainDB,
                                double sampleRate);

// One section over one channel.
struct BiquadState {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    void reset() { *this = BiquadState{}; }
    void process(const BiquadCoefficients& k, float* samples, std::uint32_t frames) {
        const double b0 = k.b0, b1 = k.b1, b2 = k.b2, a1 = k.a1, a2 = k.a2;
        double xa = x1, xb = x2, ya = y1, yb = y2;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double x = samples[i];
            const double y = b0 * x + b1 * xa + b2 * xb - a1 * ya - a2 * yb;
            xb = xa;
            xa = x;
            yb = ya;
            ya = y;
            samples[i] = static_cast<float>(y);
        }
        // Values that died away are flushed, so the section never runs on denormals.
        constexpr double tiny = 1e-30;
        x1 = xa;
        x2 = xb;
        y1 = (ya > -tiny && ya < tiny) ? 0.0 : ya;
        y2 = (yb > -tiny && yb < tiny) ? 0.0 : yb;
    }
};

}  // namespace av::dsp
