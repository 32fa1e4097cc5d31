/*
 * A stereo reverb in which each channel runs through eight parallel combs and then four allpasses
 * in series. The setters store the user's settings, and update() derives from them the gains and
 * comb parameters that the processing loops use. The delay lines must be attached before anything
 * is muted or processed. The two channels meet only in the final wet mix.
 */
#include "kernel/Freeverb.h"

#include <cmath>
#include <initializer_list>

namespace zq {

using namespace freeverb;

void FreeverbCore::attachBuffers() {
    float* cl[] = {bufcombL1, bufcombL2, bufcombL3, bufcombL4, bufcombL5, bufcombL6, bufcombL7, bufcombL8};
    float* cr[] = {bufcombR1, bufcombR2, bufcombR3, bufcombR4, bufcombR5, bufcombR6, bufcombR7, bufcombR8};
    // These lengths must match the arrays declared in the class. Each right line is 23 samples
    // longer than its left one, for example 1116 and 1139, so the two sides decay with different
    // echo patterns.
    const int32_t cls[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    float* al[] = {bufallpassL1, bufallpassL2, bufallpassL3, bufallpassL4};
    float* ar[] = {bufallpassR1, bufallpassR2, bufallpassR3, bufallpassR4};
    const int32_t als[] = {556, 441, 341, 225};
    for (int i = 0; i < numcombs; ++i) {
        combL[i].setbuffer(cl[i], cls[i]);
        combR[i].setbuffer(cr[i], cls[i] + 23);
    }
    for (int i = 0; i < numallpasses; ++i) {
        allpassL[i].setbuffer(al[i], als[i]);
        allpassR[i].setbuffer(ar[i], als[i] + 23);
    }
}

void FreeverbCore::defaults() {
    for (int i = 0; i < numallpasses; ++i) {
        allpassL[i].setfeedback(0.5f);
        allpassR[i].setfeedback(0.5f);
    }
    wet = 1.0f;
    // These are stored values, after scaling: setroomsize(0.5) gives 0.5 * 0.28 + 0.7 = 0.84, and
    // setdamp(0.5) gives 0.2.
    roomsize = 0.84f;
    dry = 0.0f;
    damp = 0.2f;
    width = 1.0f;
    mode = 0.0f;
    update();
}

void FreeverbCore::update() {
    // Width 1 gives wet1 = wet and wet2 = 0, full separation; width 0 gives both half of wet, so
    // the two wet outputs are equal.
    wet1 = wet * (width * 0.5f + 0.5f);
    wet2 = wet * ((1.0f - width) * 0.5f);
    // Frozen combs recirculate without loss or damping and take no new input. roomsize and damp
    // stay untouched, so leaving freeze restores them.
    if (mode >= freezemode) {
        roomsize1 = 1.0f;
        damp1 = 0.0f;
        gain = 0.0f;
    } else {
        roomsize1 = roomsize;
        damp1 = damp;
        gain = fixedgain;
    }
    for (int i = 0; i < numcombs; ++i) {
        combL[i].setfeedback(roomsize1);
        combR[i].setfeedback(roomsize1);
    }
    for (int i = 0; i < numcombs; ++i) {
        combL[i].setdamp(damp1);
        combR[i].setdamp(damp1);
    }
}

// Needs attached lines, because mute() clears only as many samples as bufsize says. The arrays
// have no initialisers of their own.
bool FreeverbCore::muteLines() {
    if (getmode() >= freezemode) return false;
    for (int i = 0; i < numcombs; ++i) {
        combL[i].mute();
        combR[i].mute();
    }
    for (int i = 0; i < numallpasses; ++i) {
        allpassL[i].mute();
        allpassR[i].mute();
    }
    return true;
}

void FreeverbCore::setroomsize(float v) {
    // Maps 0..1 to a comb feedback of 0.7..0.98, which stays below 1 so that the tail decays.
    roomsize = v * scaleroom + offsetroom;
    update();
}
float FreeverbCore::getroomsize() const { return (roomsize - offsetroom) / scaleroom; }
void FreeverbCore::setdamp(float v) {
    damp = v * scaledamp;
    update();
}
float FreeverbCore::getdamp() const { return damp / scaledamp; }
void FreeverbCore::setwet(float v) {
    wet = v;
    update();
}
float FreeverbCore::getwet() const { return wet; }
// Needs no update(), as the mixing loop reads dry directly.
void FreeverbCore::setdry(float v) { dry = v; }
float FreeverbCore::getdry() const { return dry; }
void FreeverbCore::setwidth(float v) {
    width = v;
    update();
}
float FreeverbCore::getwidth() const { return width; }
void FreeverbCore::setmode(float v) {
    mode = v;
    update();
}
float FreeverbCore::getmode() const { return mode >= freezemode ? 1.0f : 0.0f; }

void FreeverbCore::core(float l, float r, float inputGain, float& A, float& B) {
    const float il = l * inputGain;
    const float ir = r * inputGain;
    A = 0.0f;
    B = 0.0f;
    for (int i = 0; i < numcombs; ++i) A += combL[i].process(il);
    for (int i = 0; i < numcombs; ++i) B += combR[i].process(ir);
    for (int i = 0; i < numallpasses; ++i) A = allpassL[i].process(A);
    for (int i = 0; i < numallpasses; ++i) B = allpassR[i].process(B);
}

// The comparison is strict, so a level of 0 returns false even for silent lines. The comb's
// filterstore counts too, because it feeds back into the line.
bool FreeverbCore::tailBelow(float level) const {
    if (getmode() >= freezemode) return false;
    auto below = [level](const float* data, int32_t count) {
        float peak = 0.0f;
        for (int32_t i = 0; i < count; ++i) peak = std::fmax(peak, std::fabs(data[i]));
        return peak < level;
    };
    for (const comb* bank : {combL, combR})
        for (int i = 0; i < numcombs; ++i)
            if (std::fabs(bank[i].filterstore) >= level || !below(bank[i].buffer, bank[i].bufsize)) return false;
    for (const allpass* chain : {allpassL, allpassR})
        for (int i = 0; i < numallpasses; ++i)
            if (!below(chain[i].buffer, chain[i].bufsize)) return false;
    return true;
}

void FreeverbCore::processreplace(const float* inL, const float* inR, float* outL, float* outR, int64_t n,
                                  int32_t skip) {
    for (int64_t f = 0; f < n; ++f) {
        // Both inputs are copied before any output is written, so a frame may be processed in
        // place. skip is the distance between frames: 2 for interleaved stereo.
        const float l = *inL;
        const float r = *inR;
        float A, B;
        core(l, r, gain, A, B);
        *outL = A * wet1 + B * wet2 + l * dry;
        *outR = B * wet1 + A * wet2 + r * dry;
        inL += skip;
        inR += skip;
        outL += skip;
        outR += skip;
    }
}

// Adds the wet signal to what the outputs already hold and leaves dry out.
void FreeverbCore::processmix(const float* inL, const float* inR, float* outL, float* outR, int64_t n,
                              int32_t skip) {
    for (int64_t f = 0; f < n; ++f) {
        float A, B;
        core(*inL, *inR, gain, A, B);
        *outL += A * wet1 + B * wet2;
        *outR += B * wet1 + A * wet2;
        inL += skip;
        inR += skip;
        outL += skip;
        outR += skip;
    }
}

}  // namespace zq
