/*
 * Resonant filters that keep their state from one call to the next. SVFilter24 turns cutoff and
 * resonance into ladder coefficients, feeds its last stage back into the input and builds each
 * response from the stage outputs; its per-sample and block paths share that state. SVFilter6
 * works on blocks with two state values and checks its settings at each sample.
 */
#include "kernel/Filters.h"

#include "kernel/Freeverb.h"

#include <algorithm>
#include <cmath>

namespace zq {

void SVFilter24::reset() {
    cutoffRoot = cutoffCubed = scaledResonance = 0.0f;
    b0 = b4 = 0.0f;
    // A count of 128 makes the next update() compute coefficients at once.
    updateCounter = 128;
    cachedCutoff_ = cachedResonance_ = -1.0f;
}

// process() dispatches through `current` while processBuffer() reads `mode`, so both change here;
// writing `mode` alone would leave process() on the old response.
void SVFilter24::setMode(int m) {
    mode = m;
    switch (m) {
        case kBandStop: current = &SVFilter24::processSampleBS; break;
        case kBandPass: current = &SVFilter24::processSampleBP; break;
        case kHighPass: current = &SVFilter24::processSampleHP; break;
        default: current = &SVFilter24::processSampleLP; break;
    }
}

void SVFilter24::flushState() {
    for (float* s : {&b0, &b1, &b2, &b3, &b4}) *s = flushDenormal(*s);
}

void SVFilter24::coefficients(float c, float r) {
    // Cutoffs below about 0.106 all end at this floor, since 0.106 cubed is about 0.0012.
    const float fc = std::max(c * c * c, 0.0012f);
    cutoffCubed = fc;
    const float q = 1.0f - fc;
    pcoef = fc + 0.8f * fc * q;
    // Tying fcoef to pcoef gives each linear stage unity gain for a constant input. With c = 0.5,
    // fc is 0.125, pcoef 0.2125 and fcoef -0.575, and 2 * 0.2125 / (1 - 0.575) = 1.
    fcoef = 2.0f * pcoef - 1.0f;
    scaledResonance = r;
    feedbackCoef = r * (1.0f + 0.5f * q * (1.0f - q + 5.6f * q * q));
}

void SVFilter24::update(float resonanceScale) {
    // One call in 129 recomputes: it sets the counter to 0 and the next 128 calls count it back up
    // to 128. A changed cutoff or resonance waits until then.
    if (updateCounter > 127) {
        updateCounter = 0;
        cutoffRoot = std::sqrt(cutoff);
        coefficients(cutoff, resonance * resonanceScale);
        flushState();
    } else {
        ++updateCounter;
    }
}

void SVFilter24::ladder(float in) {
    // Each stage sums its present and previous input, so the old output is saved before it is
    // overwritten.
    const float t1 = b1;
    b1 = (in + b0) * pcoef - b1 * fcoef;
    const float t2 = b2;
    b2 = (b1 + t1) * pcoef - b2 * fcoef;
    const float t3 = b3;
    b3 = (b2 + t2) * pcoef - b3 * fcoef;
    b4 = (b3 + t3) * pcoef - b4 * fcoef;
    // The cubic term bends peaks in the feedback signal: 1.0 becomes about 0.833.
    b4 = b4 - b4 * b4 * b4 * 0.166667f;
    b0 = in;
}

void SVFilter24::processSampleLP(float& x) {
    update(0.89f);
    const float in = x * 0.5f - feedbackCoef * b4;
    ladder(in);
    x = 2.0f * (2.0f - cutoffRoot) * b4;
}

void SVFilter24::processSampleHP(float& x) {
    update(0.75f);
    const float in = x * 0.5f - feedbackCoef * b4;
    ladder(in);
    x = 2.0f * (1.0f + cutoffRoot) * (in - b4);
}

void SVFilter24::processSampleBP(float& x) {
    update(0.85f);
    const float in = x - feedbackCoef * b4;
    ladder(in);
    x = (2.0f - cutoffRoot) * 3.0f * (b3 - b4);
}

void SVFilter24::processSampleBS(float& x) {
    update(0.85f);
    const float in = x - feedbackCoef * b4;
    ladder(in);
    x = in - 3.0f * (b3 - b4);
}

void SVFilter24::processBuffer(float* buffer, long n) {
    flushState();
    if (mode > kBandStop) return;
    const bool lowPass = mode != kHighPass && mode != kBandPass && mode != kBandStop;
    if (lowPass && cutoff == 1.0f) return;
    if (mode == kHighPass && cutoff == 0.0f) return;
    for (long i = 0; i < n; ++i) {
        const float x = buffer[i];
        float c = std::clamp(cutoff, 0.012f, 1.0f);
        const float r = std::clamp(resonance, 0.0f, 1.0f);
        // Louder samples lower the low-pass cutoff, to 0.9 of its value at x = 1, so the
        // coefficients can change at every sample.
        if (lowPass) c = static_cast<float>(c * (1.0 - 0.1 * static_cast<double>(x) * x));
        if (c != cachedCutoff_ || r != cachedResonance_) {
            cachedCutoff_ = c;
            cachedResonance_ = r;
            cutoffRoot = std::sqrt(c);
            coefficients(c, r);
        }
        const float in = x * 0.25f - feedbackCoef * b4;
        ladder(in);
        float y;
        switch (mode) {
            case kHighPass: y = 4.0f * (1.0f + cutoffRoot) * (1.0f + cutoffRoot) * (in - b4); break;
            case kBandPass: y = 4.0f * 3.0f * (2.0f - cutoffRoot) * (b3 - b4); break;
            case kBandStop: y = 4.0f * (in - 3.0f * (b3 - b4)); break;
            default: y = 4.0f * (2.0f - cutoffRoot) * (2.0f - cutoffRoot) * b4; break;
        }
        buffer[i] = y;
    }
}

void SVFilter6::reset() {
    // The clamped cutoff is at least 0.012, so a cached 0 forces the first sample to compute
    // coefficients.
    cachedCutoff = cachedResonance = 0.0f;
    gainComp = fcoef = damp = 0.0f;
    band = low = 0.0f;
}

void SVFilter6::processBuffer(float* buffer, long n) {
    band = flushDenormal(band);
    low = flushDenormal(low);
    for (long i = 0; i < n; ++i) {
        const float f = std::clamp(cutoff, 0.012f, 1.0f);
        const float r = std::clamp(resonance, 0.0f, 1.0f);
        if (f != cachedCutoff || r != cachedResonance) {
            cachedCutoff = f;
            cachedResonance = r;
            const float q = r * r + 0.05f;
            gainComp = 1.0f - q + 0.5f;
            fcoef = f;
            // More resonance means less damping: at f = 0.5, r = 0 gives about 0.533 and r = 1
            // about 0.025.
            damp = 1.0f / ((2.0f - f) * q * 25.0f);
        }
        const float x = buffer[i];
        const float lowNext = fcoef * band + low;
        const float high = x * 0.125f - lowNext - damp * band;
        band = fcoef * high + band;
        low = lowNext;
        buffer[i] = 5.0f * gainComp * (mode == kHighPass ? high : lowNext);
    }
}

}  // namespace zq
