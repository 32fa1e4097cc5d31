#pragma once
// LFO-swept chain of first-order allpass stages with feedback, reading one shared sine table.

#include <cstdint>

namespace zq {

struct SineOscillator {
    static constexpr int kLength = 8192;
    static float wave[kLength];  // sin(2 pi k / 8192); built once per process
    static int count;            // phasers alive (kept for the pitch shifter's bookkeeping)
    static void createTable();   // thread-safe, builds once
};

class CPhaser {
public:
    CPhaser();
    ~CPhaser();
    CPhaser(const CPhaser&) = delete;
    CPhaser& operator=(const CPhaser&) = delete;

    void reset();
    void setSamplerate(float sr);
    void setPhase(float p);
    void setFrequency(float f);
    float processSample(float x);
    void processBuffer(const float* in, float* out, long n);

    float sampleRate = 44100.0f;
    float feedback = 0.8f;
    float depth = 0.5f;
    float lfoFrequency = 0.125f;
    float lfoPhase = 0.0f;
    float mix = 0.5f;
    int stages = 8;
    float stageState[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float rateCopy = 44100.0f;
    float nyquist = 22050.0f;
    float activeFrequency = 440.0f;
    float activeDepth = 1.0f;
    float phasePerHz = 16777216.0f / 44100.0f;
    const float* sineTable = nullptr;
    int tableShift = 11;
    uint64_t lfoAccumulator = 0;
    float feedbackState = 0.0f;

private:
    float lfoCoefficient(float depthTerm);
};

}  // namespace zq
