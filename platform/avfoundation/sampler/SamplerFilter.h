#pragma once
// A voice's resonant low-pass filter: one biquad, two channels of state.

#include <cmath>

namespace av {

// Direct form I: everything but the last feedback term is ready before the previous output is, so
// a frame waits for one multiply and one subtraction on that output, not for the whole chain.
struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1[2] = {0, 0}, x2[2] = {0, 0}, y1[2] = {0, 0}, y2[2] = {0, 0};

    float process(float x, int ch) {
        const float partial = b0 * x + b1 * x1[ch] + b2 * x2[ch] - a2 * y2[ch];
        const float y = partial - a1 * y1[ch];
        x2[ch] = x1[ch];
        x1[ch] = x;
        y2[ch] = y1[ch];
        y1[ch] = y;
        return y;
    }
    void clear() {
        for (int ch = 0; ch < 2; ++ch) x1[ch] = x2[ch] = y1[ch] = y2[ch] = 0;
    }
    // Low-pass coefficients for a cutoff `hz` and quality `q` at `rate`; the state stays.
    void setLowPass(double hz, double q, double rate) {
        const double w = 2.0 * M_PI * hz / rate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double cw = std::cos(w);
        const double a0 = 1.0 + alpha;
        b0 = float((1.0 - cw) * 0.5 / a0);
        b1 = float((1.0 - cw) / a0);
        b2 = b0;
        a1 = float(-2.0 * cw / a0);
        a2 = float((1.0 - alpha) / a0);
    }
};

}  // namespace av
