#include "kernel/AGC2.h"

#include <cmath>

namespace zq {

void AGC2::init() {
    fDecrease = fInput = fOutput = 0.0f;
    fMax = 1.0f;
    fThreshold = 1.0f;
    fPreGain = 1.0f;
    fReleaseTime = 0.25f;
    fMultiplier = 1.0f;
    if (fSamplerate >= 11025.0f && fSamplerate <= 96000.0f) {
        fReleaseTime = 0.25f;
        fRelease = 0.25f * fSamplerate;
        fHold = 0.01f * fSamplerate;
    }
}

void AGC2::setSamplerate(float sr) {
    if (!(sr >= 11025.0f && sr <= 96000.0f)) return;
    fSamplerate = sr;
    fReleaseTime = std::fmin(std::fmax(fReleaseTime, 0.01f), 1.0f);
    fRelease = fReleaseTime * sr;
    fHold = 0.01f * sr;
}

void AGC2::processSample(float& sample) {
    float x = sample * fPreGain;
    const float a = std::fabs(x);
    // A non-finite sample would leave the envelope at Inf or NaN for good: it passes through without
    // touching the detector.
    if (!std::isfinite(a)) {
        sample = x * fMultiplier;
        return;
    }
    if (a > fInput) fInput = a;
    if (a >= fThreshold) {
        if (a >= fMax) {
            fMax = a;
            fDecrease = (a - fThreshold) / fRelease;
            if (std::fpclassify(fDecrease) == FP_SUBNORMAL) fDecrease = 0.0f;
            fMultiplier = 1.0f / (a / fThreshold);
            fHold = fSamplerate * 0.01f;
        }
    } else if (fMax > fThreshold) {
        if (fHold > 0.0f) {
            fHold = fHold - 1.0f;
        } else {
            fMax = fMax - fDecrease;
            // The last release step may end just below the threshold; stop at the threshold so the
            // limiter never amplifies.
            if (fMax < fThreshold) fMax = fThreshold;
            fMultiplier = 1.0f / (fMax / fThreshold);
        }
    }
    x = x * fMultiplier;
    if (a > fOutput) fOutput = a;
    sample = x;
}

void AGC2::processBuffer(float* left, float* right, int64_t frames) {
    for (int64_t i = 0; i < frames; ++i) {
        processSample(left[i]);
        processSample(right[i]);
    }
}

}  // namespace zq
