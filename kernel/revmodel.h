#pragma once
// The two reverbs of the sound path: revmodel1 (room) and revmodelC (string resonance, with a high-pass
// pair for its wet signal). processmix adds only the reverberated signal.

#include "kernel/Freeverb.h"
#include "kernel/HPF.h"

#include <cstdint>

namespace zq {

class revmodel1 : public FreeverbCore {
public:
    revmodel1();
    void mute() { muteLines(); }
    // The room the instrument plays in, its wet part set by the panel's "Tonal Balance" (0-1).
    void setTonalBalance(float balance);
};

class revmodelC : public FreeverbCore {
public:
    float filter = 0.0f;  // kept for layout; neither written nor read
    HPF hpf[2];

    revmodelC();
    void mute();
    // The strings' ring, its wet part set by the panel's "String Resonance" (0-1).
    void setStringResonance(float strings);
    // Ignores rates that are not positive and finite.
    void setSamplerate(float sr);
    void setfilter(float v);
    float getfilter() const;
    void processreplaceHP(const float* inL, const float* inR, float* outL, float* outR, int64_t n,
                          int32_t skip);
    void processHP(const float* inL, const float* inR, float* outL, float* outR, int64_t n, int32_t skip);
    void processmixHP(const float* inL, const float* inR, float* outL, float* outR, int64_t n, int32_t skip);
    void process(const float* inL, const float* inR, float* outL, float* outR, int64_t n, float level,
                 int32_t skip);
};

}  // namespace zq
