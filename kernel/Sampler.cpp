/*
 * Plays a borrowed float array at an adjustable speed into output blocks. setWave installs the
 * array and first resets every field, so the envelope, output rate, loop and activation must be
 * set after it. The process methods test once per block that a wave is set and active, then call
 * nextSample for each frame, which picks two neighbouring samples, moves position and blends them.
 * loopStart doubles as the rewind point of one-shot playback.
 */
#include "kernel/Sampler.h"

#include "kernel/KernelLog.h"

#include <algorithm>
#include <cmath>

namespace zq {

void Sampler::init() {
    wave = nullptr;
    envelope = nullptr;
    size = 0;
    position = 0.0;
    rateRatio = 1.0f;
    samplingFactor = 1.0f;
    playPosition = 0.0f;
    loopStart = loopEnd = 0.0f;
    lastIndex = 0.0f;
    repeatTime = 22050.0f;
    tempo = 120.0f;
    waveRate = 0.0f;
    outputRate = 48000.0f;
    loop = false;
    active = false;
}

void Sampler::setSamplerate(float sr) {
    outputRate = sr;
    // A 44100 Hz wave on an 88200 Hz output gives 0.5, half a wave sample per frame. A rate of 0
    // or less is stored, but the previous ratio stays in use.
    if (sr > 0.0f) rateRatio = waveRate / sr;
}

void Sampler::reset() { position = loopStart; }

void Sampler::retrigger(bool b) {
    active = b;
    position = loopStart;
}

void Sampler::setActive(bool b) {
    active = b;
    position = loopStart;
}

void Sampler::setWave(float* samples, int n, float rate) {
    init();
    // Written as a negated comparison so that a NaN rate is refused too. A refused call still
    // leaves the sampler emptied by init, without a wave.
    if (!(rate >= 1.0f)) return;
    if (n < 1) {
        KernelLog::print("ERROR: wave size is less than or zero.\n");
        return;
    }
    if (!samples) return;
    wave = samples;
    size = n;
    lastIndex = static_cast<float>(n - 1);
    loopStart = 0.0f;
    loopEnd = static_cast<float>(n - 1);
    position = 0.0;
    waveRate = rate;
    // Matches the 48000 Hz outputRate that init has just restored; setSamplerate replaces the
    // ratio for other outputs.
    rateRatio = rate / 48000.0f;
}

void Sampler::setLoopPoints(int start, int end, bool looping) {
    if (!wave) {
        KernelLog::print("WARNING: The wave pointer for the sampler is zero.\n");
        return;
    }
    loop = looping;
    if (looping) {
        int s = start;
        // With lastIndex 99, a start of 150 falls back to 0, while an end of 200 is pulled in to
        // 99.
        if (s < 0 || static_cast<float>(s) > lastIndex) s = 0;
        int e = end;
        if (e < 0) e = 0;
        if (static_cast<float>(e) > lastIndex) e = static_cast<int>(lastIndex);
        loopStart = static_cast<float>(std::min(s, e));
        loopEnd = static_cast<float>(e);
        // A reversed or empty range turns looping off: start 80 and end 20 leave both points at
        // 20, which is then where playback rewinds to.
        if (e <= s) loop = false;
    } else {
        loopStart = loopEnd = 0.0f;
    }
}

void Sampler::setPlayPosition(float f) {
    if (!wave) return;
    playPosition = std::clamp(f, 0.0f, 1.0f);
    position = static_cast<double>(playPosition) * lastIndex;
}

float Sampler::getPlayPosition() const {
    // A one-sample wave has no span to divide by: it is always at its start.
    if (lastIndex < 1.0f) return 0.0f;
    return std::clamp(static_cast<float>(position / lastIndex), 0.0f, 1.0f);
}

void Sampler::setPlayPositionLong(int i) {
    if (!wave) return;
    i = std::clamp(i, 0, static_cast<int>(lastIndex));
    playPosition = lastIndex == 0.0f ? 0.0f : static_cast<float>(i) / lastIndex;
    position = static_cast<double>(lastIndex) * playPosition;
}

int Sampler::getPlayPositionLong() const {
    // Rounds instead of truncating, so an index that setPlayPositionLong stored slightly low
    // through its fraction still reads back as the same index.
    const double r = std::clamp(std::round(position), 0.0, static_cast<double>(lastIndex));
    return static_cast<int>(r);
}

void Sampler::setRepeatTime(float newTempo, float factor) {
    tempo = newTempo;
    // Uses outputRate as it is at this moment; a later setSamplerate does not refresh the result.
    repeatTime = outputRate * 0.5f * (newTempo / 120.0f) * factor;
}

float Sampler::nextSample() {
    if (!wave) return 0.0f;
    const double step = static_cast<double>(samplingFactor) * rateRatio;
    long i = 0, j = 0;
    double t = 1.0;
    const double old = position;
    if (loop) {
        // A loop without length gives silence and leaves position where it is.
        if (loopStart == loopEnd) return 0.0f;
        if (step > 0.0) {
            i = std::lround(position);
            j = i + 1;
            // The neighbour of the last loop sample is the first one, so the blend runs across the
            // seam.
            if (static_cast<double>(j) > loopEnd) j = static_cast<long>(loopStart);
            position += step;
            // Carries the overshoot into the next round: in a loop from 10 to 20, position 19.5
            // with step 1 becomes 20.5 and then 10.5.
            if (position > loopEnd) position = position - loopEnd + loopStart;
            if (position < loopStart) position = 2.0 * loopStart - position;
        } else if (step < 0.0) {
            i = std::lround(position);
            j = i - 1;
            if (static_cast<double>(j) < loopStart) j = static_cast<long>(loopEnd);
            position += step;
            if (position < loopStart) position = loopEnd - (loopStart - position);
            if (position > loopEnd) position = 2.0 * loopEnd - position;
        }
        if (step != 0.0) t = old - static_cast<double>(i);
        // One wrap is not enough when the step exceeds the loop length: 19.5 plus 25 wraps to 34.5
        // in that same loop and is held at 20 here.
        position = std::clamp(position, static_cast<double>(loopStart), static_cast<double>(loopEnd));
    } else if (step > 0.0) {
        i = std::lround(position);
        j = i + 1;
        if (static_cast<double>(j) > lastIndex) j = 0;
        position += step;
        t = old - static_cast<double>(i);
        if (position >= lastIndex) {
            active = false;
            position = loopStart;
        }
    } else if (step < 0.0) {
        // One-shot reverse playback counts position from 0 down to -lastIndex, and the offset
        // turns that into an index. With lastIndex 99, position 0 reads sample 99.
        i = std::lround(position) + static_cast<long>(lastIndex);
        j = i - 1;
        if (i < 1) j = static_cast<long>(lastIndex);
        position += step;
        t = lastIndex + old - static_cast<double>(i);
        if (position <= -lastIndex) {
            active = false;
            position = loopStart;
        }
    }
    // Out-of-range indices are reported, clamped into the wave and stop the sampler. For a one-sample
    // wave the clamped index stays 0 instead of reading before the start.
    if (static_cast<double>(i) > lastIndex) {
        KernelLog::print("WARNING: Sample index is > loop length (%d) : %f.", static_cast<int>(i),
                         static_cast<double>(lastIndex));
        i = std::max(0L, static_cast<long>(lastIndex - 1.0f));
        active = false;
        position = loopStart;
    } else if (i < 0) {
        KernelLog::print("WARNING: Sample index is less than zero (%d).", static_cast<int>(i));
        i = 0;
        active = false;
        position = loopStart;
    }
    if (static_cast<double>(j) > lastIndex) {
        KernelLog::print("WARNING: Sample index1 is > loop length (%d) : %f.", static_cast<int>(j),
                         static_cast<double>(lastIndex));
        j = std::max(0L, static_cast<long>(lastIndex - 1.0f));
    } else if (j < 0) {
        KernelLog::print("WARNING: Sample index1 is less than zero (%d).", static_cast<int>(j));
        j = 0;
    }
    const double a = wave[i];
    float value = static_cast<float>(a + (static_cast<double>(wave[j]) - a) * t);
    // The envelope is read at the wave index without blending, so it needs at least as many
    // entries as the wave.
    if (envelope) value *= envelope[i];
    return value;
}

void Sampler::process(float* out, int n) {
    if (n <= 0 || !out || !wave || !active) return;
    for (int k = 0; k < n; ++k) out[k] += nextSample();
}

void Sampler::processReplacing(float* out, int n) {
    // An idle sampler returns before writing, so out keeps its old contents instead of being
    // zeroed.
    if (n <= 0 || !out || !wave || !active) return;
    for (int k = 0; k < n; ++k) out[k] = nextSample();
}

void Sampler::processReplacing(float* out, int n, float gain, float gainStep) {
    if (n <= 0 || !out || !wave || !active) return;
    for (int k = 0; k < n; ++k) {
        out[k] = nextSample() * gain;
        // gain is a local copy, so the caller carries the ramp onwards: gain 0 with step 0.25 over
        // 4 frames uses 0, 0.25, 0.5 and 0.75, and the next block has to start at 1.
        gain += gainStep;
    }
}

}  // namespace zq
