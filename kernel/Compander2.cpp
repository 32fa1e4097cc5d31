/*
 * Scales a stereo signal by a gain drawn from a slowly moving peak level. processBuffer picks a
 * detection loop by lMode; each loop multiplies the samples by vThreshold, steps the input
 * followers, turns a follower's peak into a gain through gainOf, and hands the result to mixOut.
 * vThresholdInv and fGain are applied after that gain. Follower state carries over from one call
 * to the next, so blocks must arrive in order.
 */
#include "kernel/Compander2.h"

#include <algorithm>
#include <cmath>

namespace zq {

// Ramps are counted in samples, with a floor of 16: at 48000 the rise takes 480 samples and the
// fall 24000, while at 1000 the rise would be 10 and becomes 16. currentPeak is left as it is.
void Follower::setSamplerate(float sr) {
    fSamplerate = sr;
    fAttack = 0.01f;
    fRelease = 0.5f;
    fDecay = 0.0001f;
    attackTime = std::max(16.0f, sr * 0.01f);
    releaseTime = std::max(16.0f, sr * 0.5f);
    increase = 1.0 / static_cast<double>(attackTime);
    decrease = 1.0 / static_cast<double>(releaseTime);
    decayTime = static_cast<int32_t>(sr * 0.0001f);
}

// The peak moves in straight lines by fixed steps, so a rise may pass the magnitude by up to one
// step. A rise reloads the hold, and a fall must first use it up: at 48000 Hz decayTime starts at
// 4, so four lower samples pass before the fifth subtracts decrease.
void Follower::step(float magnitude) {
    const double a = magnitude;
    if (a > currentPeak) {
        currentPeak += increase;
        decayTime = static_cast<int32_t>(fDecay * fSamplerate);
    } else if (currentPeak > a) {
        const int32_t t = decayTime;
        decayTime = t - 1;
        if (t < 1) {
            decayTime = 0;
            currentPeak -= decrease;
            if (currentPeak < 0.0) currentPeak = 0.0;
        }
    }
}

Compander2::Compander2() {
    for (Follower* f : {&inputFollower[0], &inputFollower[1], &outputFollower[0], &outputFollower[1]}) {
        f->setSamplerate(48000.0f);
        f->currentPeak = 0.0;
    }
    fSamplerate = 48000.0f;
    setSamplerate(48000.0f);
    for (Follower* f : {&inputFollower[0], &inputFollower[1], &outputFollower[0], &outputFollower[1]})
        f->currentPeak = 0.0;
    factor[0] = factor[1] = 1.0f;
    fMix = fGain = vThreshold = vThresholdInv = 1.0f;
    fMultiplier = 0.0f;
    lMode = kUnlinked;
    bInverted = false;
}

void Compander2::setSamplerate(float sr) {
    fSamplerate = sr;
    inputFollower[0].setSamplerate(sr);
    inputFollower[1].setSamplerate(sr);
    outputFollower[0].setSamplerate(sr);
    outputFollower[1].setSamplerate(sr);
}

// Above 1 the gain is the reciprocal, so a peak of 2 gives 0.5 and brings the level back to 1.
// Below 1 it grows with the distance: peak 0.25 and fMultiplier 2 give 1 + 0.75 * 2 = 2.5. Both
// sides meet at gain 1.
float Compander2::gainOf(double envelope) const {
    const float p = static_cast<float>(envelope);
    if (p == 1.0f) return 1.0f;
    if (p > 1.0f) return 1.0f / p;
    return 1.0f + (1.0f - std::max(0.0f, p)) * fMultiplier;
}

// The inverted branch outputs the difference between the input and the processed signal and does
// not use fMix.
void Compander2::mixOut(float& l, float& r, float yl, float yr) const {
    if (bInverted) {
        l = l - yl;
        r = r - yr;
    } else {
        l = (1.0f - fMix) * l + yl * fMix;
        r = (1.0f - fMix) * r + yr * fMix;
    }
}

void Compander2::processBuffer(float* left, float* right, int64_t frames) {
    if (frames < 1) return;
    if (lMode == kMidSide)
        processMidSide(left, right, frames);
    else if (lMode == kLinked)
        processLinked(left, right, frames);
    else
        processUnlinked(left, right, frames);
}

void Compander2::processUnlinked(float* left, float* right, int64_t frames) {
    const float G = vThresholdInv * fGain;
    for (int64_t i = 0; i < frames; ++i) {
        const float xl = left[i] * vThreshold;
        const float xr = right[i] * vThreshold;
        inputFollower[0].step(std::fabs(xl));
        inputFollower[1].step(std::fabs(xr));
        const float gl = gainOf(inputFollower[0].currentPeak);
        const float gr = gainOf(inputFollower[1].currentPeak);
        factor[0] = gl;
        factor[1] = gr;
        const float yl = xl * gl * G;
        const float yr = xr * gr * G;
        mixOut(left[i], right[i], yl, yr);
        outputFollower[0].step(std::fabs(yl));
        outputFollower[1].step(std::fabs(yr));
    }
}

void Compander2::processMidSide(float* left, float* right, int64_t frames) {
    const float G = vThresholdInv * fGain;
    for (int64_t i = 0; i < frames; ++i) {
        const float xl = left[i] * vThreshold;
        const float xr = right[i] * vThreshold;
        inputFollower[0].step(std::fabs((xl + xr) * 0.5f));
        inputFollower[1].step(std::fabs((xl - xr) * 0.5f));
        // The gain follows the half sum and scales both channels alike, which keeps their level
        // ratio.
        const float g = gainOf(inputFollower[0].currentPeak);
        factor[0] = g;
        factor[1] = g;
        const float yl = xl * g * G;
        const float yr = xr * g * G;
        mixOut(left[i], right[i], yl, yr);
        outputFollower[0].step(std::fabs((yl + yr) * 0.5f));
        outputFollower[1].step(std::fabs((yl - yr) * 0.5f));
    }
}

void Compander2::processLinked(float* left, float* right, int64_t frames) {
    const float G = vThresholdInv * fGain;
    for (int64_t i = 0; i < frames; ++i) {
        const float xl = left[i] * vThreshold;
        const float xr = right[i] * vThreshold;
        inputFollower[0].step(std::fabs(xl));
        inputFollower[1].step(std::fabs(xr));
        const float g = gainOf(inputFollower[0].currentPeak);
        factor[0] = g;
        factor[1] = g;
        const float yl = xl * g * G;
        const float yr = xr * g * G;
        mixOut(left[i], right[i], yl, yr);
        outputFollower[0].step(std::fabs(yl));
        outputFollower[1].step(std::fabs(yr));
    }
}

}  // namespace zq
