#pragma once
// The hall's input and output filters: a four-pole resonant ladder (SVFilter24) and a two-pole
// state-variable filter (SVFilter6), both with block operations used by the hall.

namespace zq {

class Filter0 {
public:
    // Filter types of `mode`. SVFilter6 has the low-pass and high-pass outputs only (any mode but
    // high-pass is low-pass); SVFilter24 takes any mode other than these as low-pass, and its buffer
    // operation leaves a block untouched in a mode above band-stop.
    enum Mode : int { kLowPass = 0, kHighPass = 1, kBandPass = 2, kBandStop = 3 };

    virtual ~Filter0() = default;
    virtual void reset() = 0;
    virtual void setSamplerate(float sr) = 0;
    virtual void setMode(int m) = 0;
    virtual void process(float& sample) = 0;

    float cutoff = 0.5f;
    float resonance = 0.0f;
    float sampleRate = 44100.0f;
    float maxFrequency = 24000.0f;
    int mode = kLowPass;
};

class SVFilter24 : public Filter0 {
public:
    using SampleFunc = void (SVFilter24::*)(float&);

    void reset() override;
    void setSamplerate(float sr) override { sampleRate = sr; }
    void setMode(int m) override;
    void process(float& sample) override { (this->*current)(sample); }
    void processSampleLP(float& x);
    void processSampleHP(float& x);
    void processSampleBP(float& x);
    void processSampleBS(float& x);
    // In place over n samples, in the hall's block form.
    void processBuffer(float* buffer, long n);

    SampleFunc current = &SVFilter24::processSampleLP;
    int updateCounter = 128;
    float cutoffCubed = 0, scaledResonance = 0, cutoffRoot = 0, fcoef = 0, pcoef = 0, feedbackCoef = 0;
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0;

private:
    void update(float resonanceScale);
    void coefficients(float c, float r);
    void ladder(float in);
    void flushState();
    float cachedCutoff_ = -1.0f, cachedResonance_ = -1.0f;
};

class SVFilter6 : public Filter0 {
public:
    SVFilter6() { sampleRate = 48000.0f; }
    void reset() override;
    void setSamplerate(float sr) override { sampleRate = sr; }
    void setMode(int m) override { mode = m; }
    void process(float&) override {}
    void processBuffer(float* buffer, long n);

    float cachedCutoff = 0, cachedResonance = 0;
    float gainComp = 0, fcoef = 0, damp = 0;
    float band = 0, low = 0;
};

}  // namespace zq
