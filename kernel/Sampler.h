/*
 * Declares the playback state and controls of a sampler whose fields are public and
 * unsynchronised, so changes from another thread need outside coordination.
 */
#pragma once
// Plays a float array at variable speed, forwards or backwards, once or looping, with linear
// interpolation through the sample nearest to the read position.

namespace zq {

class Sampler {
public:
    // Borrowed, as is envelope: both arrays must outlive their use here.
    float* wave = nullptr;
    float* envelope = nullptr;
    int size = 0;
    // Read position in wave samples, kept as a double so that small fractional steps add up
    // accurately; it runs from 0 down to -lastIndex in one-shot reverse playback.
    double position = 0.0;
    float rateRatio = 1.0f;
    float samplingFactor = 1.0f;
    float playPosition = 0.0f;
    float loopStart = 0.0f;
    float loopEnd = 0.0f;
    float lastIndex = 0.0f;
    float repeatTime = 22050.0f;
    float tempo = 120.0f;
    float waveRate = 0.0f;
    float outputRate = 48000.0f;
    bool loop = false;
    bool active = false;

    void init();
    void setSamplerate(float sr);
    void reset();
    void retrigger(bool b);
    void setActive(bool b);
    void setWave(float* samples, int n, float rate);
    void setEnvelope(float* env) { envelope = env; }
    void setLoopPoints(int start, int end, bool looping);
    // Changes the flag alone. After setWave the loop points span the whole wave, so that is what
    // repeats.
    void setLoop(bool looping) { loop = looping; }
    void setSamplingFactor(float f) { samplingFactor = f; }
    void setPlayPosition(float f);
    float getPlayPosition() const;
    void setPlayPositionLong(int i);
    int getPlayPositionLong() const;
    void setRepeatTime(float newTempo, float factor);
    float getRepeatTime() const { return repeatTime; }
    float getTempo() const { return tempo; }
    void process(float* out, int n);
    void processReplacing(float* out, int n);
    void processReplacing(float* out, int n, float gain, float gainStep);

private:
    float nextSample();
};

}  // namespace zq
