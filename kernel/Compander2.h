/*
 * Declares a stereo gain processor and the peak follower it measures levels with; processBuffer is
 * the entry that chooses one of the three detection loops from lMode.
 */
#pragma once
// Envelope-follower gain stage with unlinked, linked and mid/side detection.

#include <cstdint>

namespace zq {

class Follower {
public:
    float fSamplerate = 48000.0f;
    float fAttack = 0.01f;
    float fRelease = 0.5f;
    float fDecay = 0.0001f;
    float attackTime = 480.0f;
    float releaseTime = 24000.0f;
    // Samples left to hold before currentPeak may fall; step() counts it down, so despite standing
    // beside the two ramp lengths it is running state.
    int32_t decayTime = 4;
    double increase = 1.0 / 480.0;
    double decrease = 1.0 / 24000.0;
    double currentPeak = 0.0;

    void setSamplerate(float sr);
    void step(float magnitude);
};

class Compander2 {
public:
    // Detection kinds of `lMode`; any other value detects each channel on its own.
    enum Mode : int32_t { kUnlinked = 0, kMidSide = 1, kLinked = 3 };

    Follower inputFollower[2];
    Follower outputFollower[2];
    float fSamplerate = 48000.0f;
    float fMultiplier = 0.0f;
    int32_t lMode = kUnlinked;
    float fMix = 1.0f;
    float fGain = 1.0f;
    float vThreshold = 1.0f;
    float vThresholdInv = 1.0f;
    // The gains of the last processed frame, written by the loops and not read back by them.
    float factor[2] = {1.0f, 1.0f};
    bool bInverted = false;

    Compander2();
    void setSamplerate(float sr);
    void processBuffer(float* left, float* right, int64_t frames);
    void processUnlinked(float* left, float* right, int64_t frames);
    void processMidSide(float* left, float* right, int64_t frames);
    void processLinked(float* left, float* right, int64_t frames);

private:
    float gainOf(double envelope) const;
    void mixOut(float& l, float& r, float yl, float yr) const;
};

}  // namespace zq
