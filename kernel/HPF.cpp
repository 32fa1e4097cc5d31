/*
 * A second-order high-pass whose update() derives the coefficients that process() runs on. After
 * construction or clear() the coefficients are zero, so update() must run before any sound passes.
 */
#include "kernel/HPF.h"

#include "kernel/Freeverb.h"

#include <cmath>

namespace zq {

HPF::HPF() { pidsr = static_cast<float>(M_PI / 48000.0); }

void HPF::update() {
    if (fCutoff < fMinFrequency) fCutoff = fMinFrequency;
    if (fCutoff > 0.9f) fCutoff = 0.9f;
    ampscaler = 6.0f * fCutoff + 1.0f;
    // At 48000 Hz a cutoff of 0.2 gives 3840 Hz; the 0.9 limit gives 0.36 of the rate, below
    // Nyquist.
    kfc = fSamplerate * 0.4f * fCutoff;
    if (kfc != lkf) {
        c = std::tan(pidsr * kfc);
        const float sqrt2 = std::sqrt(2.0f);
        const float s = 1.0f / (1.0f + sqrt2 * c + c * c);
        a[1] = s;
        a[2] = -2.0f * s;
        a[3] = s;
        a[4] = 2.0f * (c * c - 1.0f) * s;
        a[5] = (1.0f - sqrt2 * c + c * c) * s;
        lkf = kfc;
    }
    for (float& v : a) v = flushDenormal(v);
}

float HPF::process(float x) {
    const float w = x - a[4] * a[6] - a[5] * a[7];
    t = w;
    const float out = a[1] * w + a[2] * a[6] + a[3] * a[7];
    y = out;
    a[7] = a[6];
    a[6] = w;
    return out * ampscaler;
}

void HPF::clear() {
    pidsr = static_cast<float>(M_PI / fSamplerate);
    for (float& v : a) v = 0.0f;
    lkf = lkb = t = y = 0.0f;
}

}  // namespace zq
