/*
 * Runs a phaser: a chain of all-pass stages whose coefficient follows a slow sine, with the last
 * output fed back into the input. Every instance reads one shared sine table, filled once by the
 * first constructor. Both processing methods advance the same LFO phase, stage state and feedback
 * state, so mixing them on one instance changes the sound.
 */
#include "kernel/CPhaser.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace zq {

float SineOscillator::wave[SineOscillator::kLength];
int SineOscillator::count = 0;

namespace {
std::atomic<int> livePhasers{0};
}

void SineOscillator::createTable() {
    static std::once_flag once;
    // Phasers may be built on several threads at once; one of them fills the table while the
    // others wait.
    std::call_once(once, [] {
        for (int k = 0; k < kLength; ++k) wave[k] = static_cast<float>(std::sin(2.0 * M_PI * k / kLength));
    });
}

CPhaser::CPhaser() {
    SineOscillator::createTable();
    sineTable = SineOscillator::wave;
    SineOscillator::count = ++livePhasers;
}

CPhaser::~CPhaser() { SineOscillator::count = --livePhasers; }

void CPhaser::reset() {
    stages = 8;
    feedback = 0.8f;
    depth = 0.5f;
    lfoFrequency = 0.125f;
    lfoPhase = 0.0f;
    mix = 0.5f;
    feedbackState = 0.0f;
    lfoAccumulator = 0;
    for (float& s : stageState) s = 0.0f;
}

void CPhaser::setSamplerate(float sr) {
    sampleRate = sr;
    if (sr != 0.0f) {
        rateCopy = sr;
        nyquist = 0.5f * sr;
        phasePerHz = 16777216.0f / sr;
    }
}

void CPhaser::setPhase(float p) {
    lfoPhase = p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
    // NaN slips through both comparisons above and ends up as 0 here.
    if (!(lfoPhase >= 0.0f)) lfoPhase = 0.0f;
    lfoAccumulator = static_cast<uint64_t>(lfoPhase * 16777216.0f);
}

void CPhaser::setFrequency(float f) {
    if (!(f > 0.125f)) f = 0.125f;
    if (f > sampleRate) f = sampleRate;
    lfoFrequency = f;
    activeFrequency = f;
}

float CPhaser::lfoCoefficient(float depthTerm) {
    const float inc = activeFrequency * phasePerHz;
    // The phase is a 24-bit fraction of one turn: 0.125 Hz at 48000 Hz steps 43 per sample (43.69
    // cut), and the mask wraps it.
    const uint64_t step = inc > 0.0f && inc < 16777216.0f ? static_cast<uint64_t>(inc) : 0;
    lfoAccumulator = (lfoAccumulator + step) & 0xFFFFFFu;
    const float s = sineTable[lfoAccumulator >> tableShift];
    return (s + 1.0f) * 0.5f * depthTerm;
}

float CPhaser::processSample(float x) {
    const float a = lfoCoefficient(activeDepth * depth);
    const float v = x + feedbackState * feedback;
    const float y = stageState[0] - a * v;
    stageState[0] = a * y + v;
    feedbackState = y;
    return mix * y + (1.0f - mix) * x;
}

void CPhaser::processBuffer(const float* in, float* out, long n) {
    if (lfoFrequency >= 0.0f) activeFrequency = lfoFrequency;
    if (depth >= 0.0f) activeDepth = 0.6f * depth;
    const float depthTerm = activeDepth;
    const float g = 0.98f * feedback;
    // Any stage count outside 1 to 7 runs all 8.
    const int count = (stages >= 1 && stages <= 7) ? stages : 8;
    for (long i = 0; i < n; ++i) {
        const float a = lfoCoefficient(depthTerm);
        float v = in[i] + feedbackState * g;
        float y = v;
        for (int s = 0; s < count; ++s) {
            y = stageState[s] - a * v;
            stageState[s] = a * y + v;
            v = y;
        }
        feedbackState = y;
        // Adds to what the output already holds, so the caller must have filled or cleared it.
        out[i] += y;
    }
}

}  // namespace zq
