/*
 * Changes pitch by reading two delay lines at distances that drift with each sample. Rate and
 * lowest frequency fix the window length, from which init() sizes the window and the lines.
 * processBuffer() then moves the phases, places the read positions, writes, and sums the windowed
 * reads. A phase is both a delay in samples and a place in the window, so a tap is nearly silent
 * when it wraps.
 */
#include "kernel/PitchShift.h"

#include <algorithm>
#include <cmath>

namespace zq::PSOLA {

PitchShift::PitchShiftDelay::PitchShiftDelay(float d, int len) : DynaBuffer(std::max(1, len)), delay(d) {
    length = size();
    writePos = 0;
    setReadPosition(d);
}

void PitchShift::PitchShiftDelay::setMaximumDelay(int n) {
    resize(n);
    length = size();
}

// With length 100, writePos 10 and phase 30.25, r goes from -20.25 to 79.75, so read() blends a
// quarter of sample 79 with three quarters of sample 80.
void PitchShift::PitchShiftDelay::setReadPosition(float phase) {
    if (length <= 0) return;
    double r = static_cast<double>(writePos) - phase;
    r = std::fmod(r, static_cast<double>(length));
    if (r < 0.0) r += length;
    // NaN fails every comparison, so this also catches a NaN or infinite phase before the cast to
    // int.
    if (!(r >= 0.0)) r = 0.0;
    int i = static_cast<int>(r);
    if (i >= length) i = 0;
    readPos = i;
    frac = static_cast<float>(r - i);
    oneMinusFrac = 1.0f - frac;
}

void PitchShift::PitchShiftDelay::write(float input) {
    if (length <= 0) return;
    data_[writePos] = data_[writePos] * feedback + input;
    if (++writePos >= length) writePos = 0;
}

float PitchShift::PitchShiftDelay::read() {
    if (length <= 0) return 0.0f;
    const int next = readPos + 1 >= length ? 0 : readPos + 1;
    last = data_[readPos] * oneMinusFrac + data_[next] * frac;
    readPos = next;
    return last;
}

PitchShift::PitchShift(float lowest, float newRate) : Latency(1024) {
    margin = 0;
    clampRates(lowest, newRate);
    init(static_cast<int>(rate / lowestFreq));
    increment = 0.0f;
    setFeedback(0.1f);
}

void PitchShift::clampRates(float lowest, float newRate) {
    lowestFreq = std::max(20.0f, lowest);
    rate = std::max(12000.0f, newRate);
    // A window shorter than two samples has nothing to sweep through.
    lowestFreq = std::min(lowestFreq, rate * 0.5f);
}

void PitchShift::setLowestFreq(float lowest, float newRate) {
    clampRates(lowest, newRate);
    init(static_cast<int>(rate / lowestFreq));
}

void PitchShift::setSamplerate(float newRate) { setLowestFreq(lowestFreq, newRate); }

void PitchShift::setFeedback(float v) {
    feedback = v;
    delay1.setFeedback(v);
    delay2.setFeedback(v);
}

void PitchShift::init(int n) {
    n = std::max(2, n);
    // An unchanged length keeps the sound in the lines; finit() zeroes windowLength so that the
    // next call rebuilds.
    if (n == windowLength) return;
    windowLength = n;
    window = std::make_unique<float[]>(static_cast<std::size_t>(n));
    const int h = n / 2;
    // The weight is 0 at index 0 and 1 at h. Points h apart sum to 1 (for n = 8, indices 2 and 6
    // give 0.5 each), which keeps the crossfade level.
    for (int k = -h; k < h; ++k)
        window[h + k] = static_cast<float>(0.5 * (1.0 + std::cos(k * 3.1415926536 / h)));
    span = n - 2 * margin;
    half = span / 2;
    phase1 = static_cast<float>(margin);
    phase2 = static_cast<float>(h);
    resize(half);
    setTargetLength(std::max(1, half));
    delay1.setMaximumDelay(n);
    delay2.setMaximumDelay(n);
    delay1.setReadPosition(phase1);
    delay2.setReadPosition(phase2);
    phaser.feedback = 0.0f;
    phaser.depth = 1.0f;
    phaser.lfoFrequency = rate / static_cast<float>(half);
    phaser.mix = 1.0f;
    phaser.stages = 1;
    delay1.clear();
    delay2.clear();
}

void PitchShift::clear() {
    delay1.clear();
    delay2.clear();
}

void PitchShift::finit() {
    window.reset();
    windowLength = 0;
}

float PitchShift::wrapPhase(float p) const {
    const float lo = static_cast<float>(margin);
    const float hi = static_cast<float>(windowLength - margin);
    const float s = static_cast<float>(span);
    if (!(s > 0.0f) || !std::isfinite(p)) return lo;
    if (p >= hi || p < lo) {
        p = std::fmod(p - lo, s);
        if (p < 0.0f) p += s;
        p += lo;
        if (p >= hi) p = lo;
    }
    return p;
}

int PitchShift::windowIndex(float p) const {
    const int t = static_cast<int>(p);
    if (t < 1) return 0;
    return std::min(t, windowLength) - 1;
}

void PitchShift::processBuffer(float* buffer, int n) {
    if (!window) return;
    for (int i = 0; i < n; ++i) {
        const float x = buffer[i];
        // A shift of 2 gives increment -1: the delay shrinks by one sample while writePos advances
        // by one, so the tap moves two samples per output sample, an octave up.
        phase1 = wrapPhase(phase1 + increment);
        phase2 = wrapPhase(phase1 + static_cast<float>(half));
        delay1.setReadPosition(phase1);
        delay2.setReadPosition(phase2);
        const int w1 = windowIndex(phase1);
        const int w2 = windowIndex(phase2);
        // The input line delays by `half`; a pending length change starts the new line with x.
        const float d = processSample(x, x);
        // With half 558 and phase1 100, this tap lags the input by 558 + 100 samples and the other
        // by 658, so both play the same moment. Writing comes before reading because a delay below
        // one sample needs the newest value.
        delay1.write(d);
        delay2.write(x);
        const float r1 = delay1.read();
        const float r2 = delay2.read();
        buffer[i] = r1 * window[w1] + r2 * window[w2];
    }
}

}  // namespace zq::PSOLA
