#pragma once
// Second-order Butterworth high-pass (bilinear transform) for a reverb's wet signal.

namespace zq {

class HPF {
public:
    float fCutoff = 0.2f;  // fraction, clamped to [fMinFrequency, 0.9]
    float fSamplerate = 48000.0f;
    float fMinFrequency = 80.0f / 48000.0f;
    float fMaxFrequency = 24000.0f;
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // [1]-[3] numerator, [4]-[5] denominator, [6]-[7] state
    float kfc = 0.0f;
    float kbw = 0.0f;
    float ampscaler = 0.0f;
    float lkf = 0.0f;
    float lkb = 0.0f;
    float pidsr = 0.0f;
    float c = 0.0f;
    float d = 0.0f;
    float t = 0.0f;
    float y = 0.0f;

    HPF();
    void update();
    float process(float x);
    void clear();
};

}  // namespace zq
