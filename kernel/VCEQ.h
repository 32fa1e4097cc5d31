#pragma once
// One channel of a second-order equaliser: low shelf, high shelf or peak. The output is limited to [-1, 1].
// Coefficients are refreshed every 129 samples; the settings are written directly.

#include <cstdint>

namespace zq {

class VCEQ {
public:
    // Curve kinds of `fMode`; any other value leaves the signal untouched.
    enum Mode : int32_t { kLowShelf = 1, kHighShelf = 2, kPeak = 3 };

    float TWOPI = 6.2831855f;
    float fFrequency = 0.5f;  // fraction of the Nyquist frequency, used within [0.1, 1]
    float fBoost = 0.5f;      // 0.5 = flat
    float fFilterQ = 0.5f;
    int32_t fMode = kLowShelf;
    float samplerate = 44100.0f;
    float xnm1 = 0, xnm2 = 0;
    float ynm1 = 0, ynm2 = 0;
    float xn = 0;
    float a0 = 0, a1 = 0, a2 = 0;
    float b0 = 0, b1 = 0, b2 = 0;
    float _1_a0 = 0;
    float omega = 0;
    float k = 0, kk = 0, vkk = 0, vk = 0, vkdq = 0;
    float freq = 0;
    float boost = 0;
    float amplify = 0;
    int64_t skip = 128;

    void init();
    // Ignores rates that are not positive and finite (a zero rate would make every coefficient NaN).
    void setSamplerate(float hz);
    void processBuffer(const float* input, float* output, int32_t count);

private:
    void computeCoefficients();
};

}  // namespace zq
