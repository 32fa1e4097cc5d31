/*
 * Filters one channel through a recursive second-order section whose history carries over from
 * call to call. processBuffer turns the settings into a gain and a frequency, and
 * computeCoefficients turns those into filter terms at intervals counted by skip. The history
 * needs one instance per channel.
 */
#include "kernel/VCEQ.h"

#include <cmath>

namespace zq {

void VCEQ::init() {
    xnm1 = xnm2 = ynm1 = ynm2 = xn = 0;
    a0 = a1 = a2 = b0 = b1 = b2 = _1_a0 = 0;
    omega = k = kk = vkk = vk = vkdq = 0;
    freq = boost = amplify = 0;
    TWOPI = 6.2831855f;
    fFrequency = 0.5f;
    fBoost = 0.5f;
    fFilterQ = 0.5f;
    fMode = kLowShelf;
    // Above the threshold in processBuffer, so the first sample computes coefficients before the
    // zeroed ones are used.
    skip = 128;
}

void VCEQ::setSamplerate(float hz) {
    if (std::isfinite(hz) && hz > 0.0f) samplerate = hz;
}

void VCEQ::computeCoefficients() {
    const float Q = fFilterQ;
    const float V = boost;
    omega = TWOPI * freq / samplerate;
    if (fMode == kLowShelf || fMode == kHighShelf) {
        if (fMode == kLowShelf)
            k = std::tan(omega * 0.5f);
        else
            k = std::tan(static_cast<float>((M_PI - static_cast<double>(omega)) * 0.5));
        const float K = k;
        kk = K * K;
        vkk = V * kk;
        const float root = std::sqrt(2.0f * V) * K;
        b0 = 1.0f + root + vkk;
        b1 = 2.0f * (vkk - 1.0f);
        b2 = 1.0f - root + vkk;
        a0 = 1.0f + K / Q + kk;
        a1 = 2.0f * (kk - 1.0f);
        a2 = 1.0f - K / Q + kk;
        if (fMode == kHighShelf) {
            b1 = -b1;
            a1 = -a1;
        }
    } else {
        k = std::tan(omega * 0.5f);
        const float K = k;
        kk = K * K;
        vk = V * K;
        vkdq = vk / Q;
        b0 = 1.0f + vkdq + kk;
        b1 = 2.0f * (kk - 1.0f);
        b2 = 1.0f - vkdq + kk;
        a0 = 1.0f + K / Q + kk;
        a1 = 2.0f * (kk - 1.0f);
        a2 = 1.0f - K / Q + kk;
    }
    _1_a0 = 1.0f / a0;
}

void VCEQ::processBuffer(const float* input, float* output, int32_t count) {
    float V = 2.0f * fBoost;
    if (V <= 1.0f) {
        V = V * V;
        amplify = 1.0f;
    } else {
        // fBoost 0.75 gives V 1.5, amplify 4 and a final V of 6; fBoost 0.25 gives V 0.25 with
        // amplify 1.
        amplify = (V - 1.0f) * 6.0f + 1.0f;
        V = amplify * V;
    }
    // boost and freq reach the sound at the next coefficient refresh, which may fall in a later
    // call, whereas amplify changes the output division at once.
    boost = V;
    fFilterQ = std::fmin(std::fmax(fFilterQ, 0.1f), 1.0f);
    fFrequency = std::fmin(std::fmax(fFrequency, 0.1f), 1.0f);
    freq = samplerate * 0.5f * fFrequency;
    // Returns without writing, so a separate output buffer keeps its old contents.
    if ((fMode != kLowShelf && fMode != kHighShelf && fMode != kPeak) || count <= 0) return;

    const float peakDivisor = amplify > 1.0f ? amplify * 0.3333f + 1.0f : 1.0f;
    for (int32_t i = 0; i < count; ++i) {
        // Refresh at the stated cadence in every mode: on the first sample, then every 129th.
        if (skip > 127) {
            computeCoefficients();
            skip = 0;
        } else {
            ++skip;
        }
        // Copied before output is written, so both pointers may name the same buffer.
        const float x = input[i];
        xn = x;
        float y = (b1 * xnm1 + b0 * x + b2 * xnm2 - a1 * ynm1 - a2 * ynm2) * _1_a0;
        // Flush decaying state below the normal range so silence after a loud passage stays fast.
        if (std::fpclassify(y) == FP_SUBNORMAL) y = 0.0f;
        // The older slot must be filled first, or both would hold the current sample. The history
        // keeps y from before division and limiting, so clipping does not feed back into the
        // filter.
        xnm2 = xnm1;
        xnm1 = x;
        ynm2 = ynm1;
        ynm1 = y;
        float out;
        if (fMode == kLowShelf)
            out = y / amplify;
        else if (fMode == kHighShelf)
            out = y;
        else
            out = y / peakDivisor;
        if (out > 1.0f) out = 1.0f;
        if (out < -1.0f) out = -1.0f;
        output[i] = out;
    }
}

}  // namespace zq

