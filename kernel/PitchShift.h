#pragma once
// Pitch shifter: two delay-line taps sweep through a window and are crossfaded by a raised cosine, so the
// pitch changes while the length stays.

#include "kernel/CPhaser.h"
#include "kernel/DynaBuffer.h"

#include <memory>

namespace zq::PSOLA {

class PitchShift : public Latency {
public:
    class PitchShiftDelay : public DynaBuffer {
    public:
        PitchShiftDelay(float delay, int length);
        void setMaximumDelay(int n);
        void setFeedback(float v) { feedback = v; }
        void setReadPosition(float phase);  // read position = writePos - phase, wrapped
        void write(float input);
        float read();

        float delay = 0.0f;
        float frac = 0.0f;
        float oneMinusFrac = 1.0f;
        float last = 0.0f;
        float feedback = 0.0f;
        int length = 0;
        int writePos = 0;
        int readPos = 0;
    };

    PitchShift(float lowest, float rate);
    void setLowestFreq(float lowest, float rate);
    void setSamplerate(float rate);
    void setShift(float s) { increment = 1.0f - s; }
    void setFeedback(float v);
    // Builds the window of n samples (at least 2) when n differs from the current window length.
    void init(int n);
    void clear() override;
    void finit();
    void processBuffer(float* buffer, int n);

    PitchShiftDelay delay1{0.0f, 2048};
    PitchShiftDelay delay2{0.0f, 2048};
    CPhaser phaser;
    std::unique_ptr<float[]> window;
    float lowestFreq = 43.0f;
    float rate = 48000.0f;
    float feedback = 0.1f;
    float phase1 = 0.0f;
    float phase2 = 0.0f;
    float increment = 0.0f;
    int span = 0;
    int half = 0;
    int windowLength = 0;
    int margin = 0;

private:
    void clampRates(float lowest, float newRate);
    float wrapPhase(float p) const;
    int windowIndex(float p) const;
};

}  // namespace zq::PSOLA
