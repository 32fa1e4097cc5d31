#pragma once
// Building blocks of the two Freeverb-style reverbs: a comb filter with damping in its feedback path and
// a Schroeder allpass. Both flush values below the normal range to zero so decaying tails stay fast.

#include <cstdint>
#include <cstring>

namespace zq {

inline float flushDenormal(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) == 0 ? 0.0f : v;
}

class comb {
public:
    float feedback = 0.0f;
    float filterstore = 0.0f;
    float damp1 = 0.0f;
    float damp2 = 0.0f;
    float* buffer = nullptr;
    int32_t bufsize = 0;
    int32_t bufidx = 0;

    void setbuffer(float* buf, int32_t size) {
        buffer = buf;
        bufsize = size;
    }
    // Clears the delay line and the damping filter's memory, so a muted reverb is silent.
    void mute() {
        if (bufsize > 0) std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(bufsize));
        filterstore = 0.0f;
    }
    void setdamp(float v) {
        damp1 = v;
        damp2 = 1.0f - v;
    }
    float getdamp() const { return damp1; }
    void setfeedback(float v) { feedback = v; }
    float getfeedback() const { return feedback; }

    float process(float input) {
        const float output = flushDenormal(buffer[bufidx]);
        filterstore = flushDenormal(output * damp2 + filterstore * damp1);
        buffer[bufidx] = input + filterstore * feedback;
        if (++bufidx >= bufsize) bufidx = 0;
        return output;
    }
};

class allpass {
public:
    float feedback = 0.0f;
    float* buffer = nullptr;
    int32_t bufsize = 0;
    int32_t bufidx = 0;

    void setbuffer(float* buf, int32_t size) {
        buffer = buf;
        bufsize = size;
    }
    void mute() {
        if (bufsize > 0) std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(bufsize));
    }
    void setfeedback(float v) { feedback = v; }
    float getfeedback() const { return feedback; }

    float process(float input) {
        const float bufout = flushDenormal(buffer[bufidx]);
        buffer[bufidx] = input + bufout * feedback;
        if (++bufidx >= bufsize) bufidx = 0;
        return bufout - input;
    }
};

namespace freeverb {
constexpr int numcombs = 8;
constexpr int numallpasses = 4;
constexpr float fixedgain = 0.015f;
constexpr float scaleroom = 0.28f;
constexpr float offsetroom = 0.7f;
constexpr float scaledamp = 0.4f;
constexpr float freezemode = 0.5f;
}  // namespace freeverb

// The state and operations both reverbs share: settings, the 16 combs and 8 allpasses and their delay
// lines (held inside the object, fixed lengths at every sample rate).
class FreeverbCore {
public:
    float gain = 0.0f, roomsize = 0.0f, roomsize1 = 0.0f, damp = 0.0f, damp1 = 0.0f;
    float wet = 0.0f, wet1 = 0.0f, wet2 = 0.0f, dry = 0.0f, width = 0.0f, mode = 0.0f;
    comb combL[freeverb::numcombs];
    comb combR[freeverb::numcombs];
    allpass allpassL[freeverb::numallpasses];
    allpass allpassR[freeverb::numallpasses];

    void setroomsize(float v);
    float getroomsize() const;
    void setdamp(float v);
    float getdamp() const;
    void setwet(float v);
    float getwet() const;
    void setdry(float v);
    float getdry() const;
    void setwidth(float v);
    float getwidth() const;
    void setmode(float v);
    float getmode() const;

    // Whether every delay line and damping filter holds values below `level` in magnitude only (never
    // while frozen: a frozen reverb holds its sound).
    bool tailBelow(float level) const;

    void processreplace(const float* inL, const float* inR, float* outL, float* outR, int64_t n, int32_t skip);
    void processmix(const float* inL, const float* inR, float* outL, float* outR, int64_t n, int32_t skip);

protected:
    FreeverbCore() = default;
    void attachBuffers();
    // Allpass feedback 0.5, wet 1, room 0.84, dry 0, damping 0.2, width 1, not frozen.
    void defaults();
    void update();
    bool muteLines();  // false when frozen (nothing muted)
    // One frame of the comb bank and allpass chain; A left, B right.
    void core(float l, float r, float inputGain, float& A, float& B);

    float bufcombL1[1116], bufcombR1[1139], bufcombL2[1188], bufcombR2[1211];
    float bufcombL3[1277], bufcombR3[1300], bufcombL4[1356], bufcombR4[1379];
    float bufcombL5[1422], bufcombR5[1445], bufcombL6[1491], bufcombR6[1514];
    float bufcombL7[1557], bufcombR7[1580], bufcombL8[1617], bufcombR8[1640];
    float bufallpassL1[556], bufallpassR1[579], bufallpassL2[441], bufallpassR2[464];
    float bufallpassL3[341], bufallpassR3[364], bufallpassL4[225], bufallpassR4[248];
};

}  // namespace zq
