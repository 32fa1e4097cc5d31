#pragma once
// Peak limiter with instant attack, a hold and a linear release. Both channels share one state, so the
// hold and release counters advance per processed sample (twice per stereo frame).

#include <cstdint>

namespace zq {

class AGC2 {
public:
    float fSamplerate = 44100.0f;
    float fThreshold = 1.0f;
    float fPreGain = 1.0f;
    float fReleaseTime = 0.25f;
    float fMultiplier = 1.0f;
    float fMax = 1.0f;
    float fHold = 441.0f;
    float fRelease = 11025.0f;
    float fDecrease = 0.0f;
    float fInput = 0.0f;
    float fOutput = 0.0f;

    void init();
    void setSamplerate(float hz);
    void processSample(float& sample);
    void processBuffer(float* left, float* right, int64_t frames);
};

}  // namespace zq
