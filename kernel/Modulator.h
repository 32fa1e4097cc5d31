#pragma once
// Table-driven control oscillator with a 24-bit phase: periodic waves, ramps, noise, a constant or silence,
// with cycle counting and callbacks. EnvelopeTwo chains two modulators into an attack-decay envelope.
// The tables are shared by every instance and built once, thread-safely, by the first construction.

#include <cstdint>

namespace zq {

class Modulator {
public:
    using Callback = void (*)(void* context, long index);

    // Wave kinds of `mode`; a mode above kSilence renders nothing. Each ramp pair blends its rising and
    // falling tables by `shape`.
    enum Mode : int {
        kTables = 0,           // the tables given by setTables or setTable
        kSineSaw = 1,          // 1 and 2 alike
        kSineSaw2 = 2,
        kNoise = 3,            // a new value every sample
        kSineSquare = 4,
        kSteppedNoise = 5,     // a new value at `frequency`, held
        kSmoothNoise = 6,      // a new value at `frequency`, reached by a straight line
        kSineQuad = 7,
        kLinearRampUp = 8,
        kLinearRampDown = 9,
        kExponentialRampUp = 10,
        kExponentialRampDown = 11,
        kLogRampUp = 12,
        kLogRampDown = 13,
        kConstant = 14,        // `gain`, with cycle counting
        kSilence = 15,         // 0, with cycle counting
    };

    static constexpr int kTableLength = 4096;
    static constexpr int kStoredWaveforms = 65;

    Modulator();
    ~Modulator();
    Modulator(const Modulator&) = delete;
    Modulator& operator=(const Modulator&) = delete;

    static void createTables();
    static void createStoredWaveforms();

    void setSamplerate(float sr);
    void setMode(int m) { mode = m; }
    int getMode() const { return mode; }
    void setPhase(float p);
    float getPhase() const { return static_cast<float>(phase) / 16777216.0f; }
    void setFrequency(float f);
    float getFrequency() const { return frequency; }
    void setGain(float g);
    float getGain() const { return gain; }
    void setShape(float s);
    float getShape() const { return shape; }
    void setNumCycles(int n) { numCycles = n; }
    int getNumCycles() const { return numCycles; }
    void setTables(const float* t1, const float* t2, int length);
    void setTable(int index);
    // Restarts the cycle: phase 0, counters and last value cleared.
    void restart();
    // Renders n values into buffer; trigger (optional) restarts the cycle on samples >= 1e-20.
    void render(float* buffer, const float* trigger, long n);

    Callback endCallback = nullptr;
    Callback retriggerCallback = nullptr;
    void* context = nullptr;
    uint32_t noiseSeed = 33333;
    float noiseGain = 1.0f;
    bool noiseInterpolate = false;
    float noiseRate = 44100.0f;
    float noiseHoldRate = 44100.0f;
    float noiseValue = 0.0f, noisePrevious = 0.0f, noiseSlope = 0.0f, noisePhase = 0.0f;
    bool bipolar = false;
    int mode = kSineSaw;
    float sampleRate = 48000.0f;
    float frequency = 1.0f;
    float gain = 0.5f;
    float shape = 1.0f;
    float lastValue = 0.0f;
    float phasePerHz = 16777216.0f / 48000.0f;
    int shift = 12;
    uint64_t phase = 0;
    uint64_t lastIndex = 0;
    int count = 0;
    int numCycles = 0;
    const float* table1 = nullptr;
    const float* table2 = nullptr;

    static float freqTable[128];
    static float freqFactors[128];
    static float waveSine[kTableLength];
    static float waveSaw[kTableLength];
    static float waveSineSquar[kTableLength];
    static float waveSineQuad[kTableLength];
    static float waveRampLinUp[kTableLength];
    static float waveRampLinDown[kTableLength];
    static float waveRampExponUp[kTableLength];
    static float waveRampExponDown[kTableLength];
    static float wave100[kTableLength];
    static float waveRampLogUp[kTableLength];
    static float waveRampLogDown[kTableLength];
    static float referenceWave[kTableLength];
    static float storedWaveforms[kStoredWaveforms][kTableLength];
    static float maxFrequency;
    static int count_;  // live instances

private:
    enum class Kind { Periodic, Ramp, Noise, Constant, None };
    float drawNoise(float amplitude);
    void renderNoise(float* buffer, long n);
    void renderCounted(float* buffer, const float* trigger, long n, Kind kind, const float* t1,
                       const float* t2, int tableShift);
};

// Constructed at program start so the shared tables exist from then on.
extern Modulator fmodulator;

class EnvelopeTwo {
public:
    EnvelopeTwo();
    void init();
    void setSamplerate(float sr);
    void setAttack(float f);
    float getAttack() const { return attackSegment.getFrequency(); }
    void setDecay(float f);
    float getDecay() const { return decaySegment.getFrequency(); }
    void setAttackSlope(float s) { attackSegment.setShape(s); }
    float getAttackSlope() const { return attackSegment.getShape(); }
    void setDecaySlope(float s) { decaySegment.setShape(s); }
    float getDecaySlope() const { return decaySegment.getShape(); }
    void setGain(float g);
    float getGain() const { return gain; }

    static void retrigger(void* context, long index);
    static void seg1end(void* context, long index);
    static void seg2end(void* context, long index);

    Modulator attackSegment;
    Modulator decaySegment;
    float sampleRate = 48000.0f;
    float gain = 1.0f;
    float attack = 1000.0f;
    float decay = 0.25f;
    int state = 2;
    bool attackDone = false;
    bool decayDone = false;
    float* buffer = nullptr;
    long position = 0;
    long length = 0;
};

}  // namespace zq
