/*
 * Sets up two stereo reverbs on the shared FreeverbCore and runs the sample loops of revmodelC.
 * Each loop turns one input frame into a wet pair through core and mixes that pair crosswise with
 * wet1 and wet2; the HP loops first send it through the two high-pass filters. The filters keep
 * their state between calls, so the blocks of a stream have to arrive in order.
 */
#include "kernel/revmodel.h"

#include <cmath>

namespace zq {


revmodel1::revmodel1() {
    attachBuffers();
    defaults();
    mute();
}

void revmodel1::setTonalBalance(float balance) {
    setroomsize(0.25f);
    setdamp(0.5f);
    setwidth(1.0f);
    // Balance 0 still leaves a wet value of 0.1; balance 1 gives 1.0.
    setwet(balance * 0.9f + 0.1f);
}

revmodelC::revmodelC() {
    attachBuffers();
    for (HPF& f : hpf) {
        f.fCutoff = 0.2f;
        f.fSamplerate = 48000.0f;
        f.fMinFrequency = 80.0f / 48000.0f;
        f.fMaxFrequency = 24000.0f;
        f.pidsr = static_cast<float>(M_PI / 48000.0);
        f.clear();
    }
    defaults();
    mute();
    for (HPF& f : hpf) {
        f.fCutoff = 0.0f;
        f.update();
    }
}

void revmodelC::mute() {
    // The filters are cleared only together with the lines: when muteLines returns false they keep
    // their state.
    if (!muteLines()) return;
    for (HPF& f : hpf) f.clear();
}

void revmodelC::setSamplerate(float sr) {
    // NaN would pass the sr <= 0 test, hence isfinite. Only fields change below; the HP loops call
    // update before their first sample.
    if (!std::isfinite(sr) || sr <= 0.0f) return;
    for (HPF& f : hpf) {
        f.fSamplerate = sr;
        f.pidsr = static_cast<float>(M_PI / sr);
        f.fMinFrequency = 80.0f / sr;
        f.fMaxFrequency = 0.5f * sr;
    }
}

void revmodelC::setStringResonance(float strings) {
    setroomsize(0.98f);
    setdamp(0.3f);
    setwidth(1.0f);
    setfilter(0.1f);
    setwet(strings / 3.0f);
}

void revmodelC::setfilter(float v) {
    for (HPF& f : hpf) {
        f.fCutoff = v;
        f.update();
    }
}

float revmodelC::getfilter() const { return hpf[0].fCutoff; }

void revmodelC::processreplaceHP(const float* inL, const float* inR, float* outL, float* outR, int64_t n,
                                 int32_t skip) {
    hpf[0].update();
    hpf[1].update();
    for (int64_t f = 0; f < n; ++f) {
        // Both inputs are read before either output is written, so output may replace input in
        // place. A skip of 2 walks interleaved stereo.
        const float l = *inL;
        const float r = *inR;
        float A, B;
        core(l, r, gain, A, B);
        A = hpf[0].process(A);
        B = hpf[1].process(B);
        *outL = A * wet1 + B * wet2 + l * dry;
        *outR = B * wet1 + A * wet2 + r * dry;
        inL += skip;
        inR += skip;
        outL += skip;
        outR += skip;
    }
}

void revmodelC::processHP(const float* inL, const float* inR, float* outL, float* outR, int64_t n,
                          int32_t skip) {
    processreplaceHP(inL, inR, outL, outR, n, skip);
}

void revmodelC::processmixHP(const float* inL, const float* inR, float* outL, float* outR, int64_t n,
                             int32_t skip) {
    hpf[0].update();
    hpf[1].update();
    for (int64_t f = 0; f < n; ++f) {
        float A, B;
        core(*inL, *inR, gain, A, B);
        A = hpf[0].process(A);
        B = hpf[1].process(B);
        *outL += A * wet1 + B * wet2;
        *outR += B * wet1 + A * wet2;
        inL += skip;
        inR += skip;
        outL += skip;
        outR += skip;
    }
}

void revmodelC::process(const float* inL, const float* inR, float* outL, float* outR, int64_t n, float level,
                        int32_t skip) {
    // Width 1 gives 1 and 0, width 0 gives 0.5 and 0.5. The results stay in the fields that the HP
    // loops read too.
    wet1 = width * 0.5f + 0.5f;
    wet2 = (1.0f - width) * 0.5f;
    for (int64_t f = 0; f < n; ++f) {
        float A, B;
        core(*inL * level, *inR * level, gain, A, B);
        *outL = A * wet1 + B * wet2;
        *outR = B * wet1 + A * wet2;
        inL += skip;
        inR += skip;
        outL += skip;
        outR += skip;
    }
}

}  // namespace zq
