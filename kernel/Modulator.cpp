/*
 * Fills float buffers with table oscillators, one-way ramps, noise or constants, and builds a
 * two-part envelope from two ramps. A 24-bit phase selects the table entry, and a fall in that
 * index marks the end of a cycle. Cycle ends and triggers reach the owner through callbacks, which
 * is how EnvelopeTwo passes from attack to decay inside a block. The wave tables are shared by all
 * modulators and built once.
 */
#include "kernel/Modulator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace zq {

float Modulator::freqTable[128];
float Modulator::freqFactors[128];
float Modulator::waveSine[kTableLength];
float Modulator::waveSaw[kTableLength];
float Modulator::waveSineSquar[kTableLength];
float Modulator::waveSineQuad[kTableLength];
float Modulator::waveRampLinUp[kTableLength];
float Modulator::waveRampLinDown[kTableLength];
float Modulator::waveRampExponUp[kTableLength];
float Modulator::waveRampExponDown[kTableLength];
float Modulator::wave100[kTableLength];
float Modulator::waveRampLogUp[kTableLength];
float Modulator::waveRampLogDown[kTableLength];
float Modulator::referenceWave[kTableLength];
float Modulator::storedWaveforms[kStoredWaveforms][kTableLength];
float Modulator::maxFrequency = 14080.0f;
int Modulator::count_ = 0;

Modulator fmodulator;

namespace {
// Constant-initialised, so it is ready when the constructor of the global fmodulator above runs at
// start-up.
std::atomic<int> liveModulators{0};
constexpr float kTwoPiF = 6.2831855f;
}  // namespace

void Modulator::createTables() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Equal-tempered pitches, a factor of 2 every 12 entries: entry 69 is 440 Hz. freqFactors
        // holds the ratio to entry 60, so entry 72 is 2.
        for (int k = 0; k < 128; ++k) freqTable[k] = static_cast<float>(8.175798915636872 * std::pow(1.059463094359, k));
        for (int k = 0; k < 128; ++k) freqFactors[k] = freqTable[k] / freqTable[60];
        const float n = static_cast<float>(kTableLength);
        for (int k = 0; k < kTableLength; ++k) {
            const float x = static_cast<float>(k) / n;
            const float s = std::sin(kTwoPiF * static_cast<float>(k) / n);
            waveSine[k] = (s + 1.0f) * 0.5f;
            waveSaw[k] = 1.0f - x;
            // The eighth root pushes the sine towards a square: the first half lies in 0.5..1 and
            // the second in -1..-0.5.
            const float root = std::pow(std::fabs(s), 0.125f);
            waveSineSquar[k] = k < kTableLength / 2 ? (root + 1.0f) * 0.5f : (root + 1.0f) * -0.5f;
            waveSineQuad[k] = (s * s * s + 1.0f) * 0.5f;
            waveRampLinUp[k] = x;
            waveRampLinDown[k] = 1.0f - x;
            waveRampExponUp[k] = x * x * x;
            // Ten octaves from 13.75 Hz, with 440 Hz at k = 2048.
            wave100[k] = static_cast<float>(440.0 * std::pow(2.0, 10.0 * k / 4096.0 - 5.0));
        }
        for (int k = 0; k < kTableLength; ++k) {
            waveRampExponDown[k] = waveRampExponUp[kTableLength - 1 - k];
            // Dividing by 14080 scales the curve to just under 1 at its end; at k = 2048 it is 0.5
            // * 440 / 14080, about 0.0156.
            waveRampLogUp[k] = (static_cast<float>(k) / n) * wave100[k] / 14080.0f;
        }
        // Needs its own loop, because the mirror reads waveRampLogUp from the far end, which must
        // be filled first.
        for (int k = 0; k < kTableLength; ++k) waveRampLogDown[k] = waveRampLogUp[kTableLength - 1 - k];
        maxFrequency = 14080.0f;
        // Reference: one sine period.
        for (int k = 0; k < kTableLength; ++k)
            referenceWave[k] = static_cast<float>(std::sin(2.0 * M_PI * k / kTableLength));
    });
}

// Stored waveform i: the band-limited sawtooth of i + 1 harmonics, normalised to a peak of 1. Made when
// a modulator first asks for one (a megabyte of tables most programs never read).
void Modulator::createStoredWaveforms() {
    // The sums below read referenceWave, so the basic tables must exist first.
    createTables();
    static std::once_flag once;
    std::call_once(once, [] {
        // The sum carries over from pass to pass, each adding one harmonic. Only the stored copy
        // is normalised, so later passes build on unscaled values.
        std::vector<double> sum(kTableLength, 0.0);
        for (int i = 0; i < kStoredWaveforms; ++i) {
            const int h = i + 1;
            double peak = 0.0;
            for (int k = 0; k < kTableLength; ++k) {
                // Harmonic h is read from the single sine by stepping h entries at a time: in a
                // 4096-entry table, h = 3 and k = 2000 read entry 6000 - 4096 = 1904.
                sum[k] += referenceWave[(static_cast<long>(h) * k) % kTableLength] / h;
                peak = std::max(peak, std::fabs(sum[k]));
            }
            for (int k = 0; k < kTableLength; ++k)
                storedWaveforms[i][k] = static_cast<float>(peak > 0.0 ? sum[k] / peak : 0.0);
        }
    });
}

Modulator::Modulator() {
    createTables();
    count_ = ++liveModulators;
    mode = kSineSaw;
    shift = 12;
    phase = 0;
    frequency = sampleRate <= 1.0f ? sampleRate - 1.0f : 1.0f;
    gain = 0.5f;
    lastValue = 0.0f;
    lastIndex = 0;
    count = 0;
    table1 = table2 = waveSine;
}

Modulator::~Modulator() { count_ = --liveModulators; }

void Modulator::setSamplerate(float sr) {
    if (sr == 0.0f || !std::isfinite(sr)) return;
    sampleRate = sr;
    // Phase steps per sample for 1 Hz, with 2^24 as a full cycle: about 349.5 at 48000 Hz.
    phasePerHz = 16777216.0f / sr;
}

// Takes a fraction of a cycle: 0.25 becomes 4194304. 1.0 wraps to 0 through the mask, and negative
// or NaN input gives 0.
void Modulator::setPhase(float p) { phase = p >= 0.0f ? static_cast<uint64_t>(std::fmin(p, 1.0f) * 16777216.0f) & 0xFFFFFFu : 0; }

void Modulator::setFrequency(float f) {
    // Written as a negated test so that NaN also becomes 0.
    if (!(f >= 0.0f)) f = 0.0f;
    if (f >= sampleRate) f = sampleRate - 1.0f;
    frequency = f;
}

// NaN is replaced first, because clamp would let it through; setShape does the same.
void Modulator::setGain(float g) { gain = std::clamp(std::isnan(g) ? 0.0f : g, -1.0f, 1.0f); }

void Modulator::setShape(float s) { shape = std::clamp(std::isnan(s) ? 0.0f : s, 0.0f, 1.0f); }

// Keeps the pointers without copying, so the tables must outlive their use. The shift comes from
// doubling the length up to 2^24: 4096 gives 12. A length that is no power of two is read only up
// to the next lower one: 1000 gives shift 15, hence entries 0 to 511.
void Modulator::setTables(const float* t1, const float* t2, int length) {
    if (!t1 || !t2 || length < 1) return;
    table1 = t1;
    table2 = t2;
    int s = 0;
    long l = length;
    while (l < (1L << 24)) {
        l <<= 1;
        ++s;
    }
    shift = s;
}

// Takes effect in kTables mode, where shape fades from the sine to the chosen sawtooth. An index
// outside 0..64 puts the same sine in both tables, so shape changes nothing. The first valid call
// in the program builds all stored waveforms, which allocates and takes time.
void Modulator::setTable(int index) {
    if (index > 64 || index < 0) {
        table1 = table2 = waveSine;
    } else {
        createStoredWaveforms();
        table1 = referenceWave;
        table2 = storedWaveforms[index];
    }
    shift = 12;
}

void Modulator::restart() {
    phase = 0;
    // Must be cleared along with the phase, or the first new index would look like a wrap and
    // count a cycle.
    lastIndex = 0;
    count = 0;
    lastValue = 0.0f;
}

float Modulator::drawNoise(float amplitude) {
    noiseSeed = noiseSeed * 196314165u + 907633515u;
    // Scales the generator's 32-bit range to 0..1.
    const float u = static_cast<float>(noiseSeed) * 2.3283064e-10f;
    return bipolar ? (2.0f * u - 1.0f) * amplitude : u * amplitude;
}

// Triggers and cycle counts play no part here. White noise draws a value per sample; the other two
// modes draw one per period, for example every 480 samples at 100 Hz and 48000 Hz, and keep their
// position between blocks.
void Modulator::renderNoise(float* buffer, long n) {
    const float amplitude = gain;
    if (mode == kNoise) {
        for (long i = 0; i < n; ++i) buffer[i] = drawNoise(amplitude);
        return;
    }
    const float period = frequency > 0.0f ? sampleRate / frequency : 0.0f;
    for (long i = 0; i < n; ++i) {
        if (period > 0.0f) {
            noisePhase += 1.0f;
            if (noisePhase >= period) {
                // Subtracting the period instead of zeroing keeps the fraction, so a period of
                // 44.1 samples holds on average.
                noisePhase -= period;
                noisePrevious = noiseValue;
                noiseValue = drawNoise(amplitude);
                noiseSlope = (noiseValue - noisePrevious) / period;
            }
        }
        // Smooth noise glides from the previous value to the newest one, so it reaches each drawn
        // value one period after the draw.
        buffer[i] = mode == kSmoothNoise ? noisePrevious + noiseSlope * noisePhase : noiseValue;
    }
}

void Modulator::renderCounted(float* buffer, const float* trigger, long n, Kind kind, const float* t1,
                              const float* t2, int tableShift) {
    const bool counted = kind == Kind::Constant || kind == Kind::None;
    const float constant = kind == Kind::Constant ? gain : 0.0f;
    const float inc = frequency * phasePerHz;
    // Limited to less than a full cycle; a zero, negative or NaN increment leaves the phase
    // standing still. The fraction is dropped, so 1 Hz at 48000 Hz steps by 349 and takes about
    // 48072 samples per cycle.
    const uint64_t step = inc > 0.0f ? static_cast<uint64_t>(std::fmin(inc, 16777215.0f)) : 0;
    const uint64_t tableMask = (uint64_t{1} << (24 - std::min(tableShift, 24))) - 1;

    auto held = [&]() -> float {
        if (counted) return constant;
        if (kind == Kind::Periodic) return bipolar ? lastValue * gain : (lastValue + 1.0f) * 0.5f * gain;
        return bipolar ? (lastValue + 1.0f) * 0.5f * gain : lastValue * gain;
    };
    // For these kinds the loop ends after endCallback, so whatever the callback wrote from that
    // sample on stays in the buffer.
    const bool stopsAtEnd = counted || (kind == Kind::Ramp && !bipolar);

    for (long i = 0; i < n; ++i) {
        if (!counted) {
            // Tested before the finished check, so a trigger can start a completed run again.
            if (trigger && trigger[i] >= 1e-20f) {
                restart();
                if (retriggerCallback) retriggerCallback(context, i);
                continue;
            }
            // numCycles of 0 means endless.
            if (numCycles != 0 && count >= numCycles) {
                buffer[i] = held();
                continue;
            }
        }
        phase = (phase + step) & 0xFFFFFFu;
        const uint64_t index = (phase >> tableShift) & tableMask;
        // The index falls only when the phase wraps. At 1000 Hz, 48000 Hz and shift 12 the step is
        // 349525: from phase 0, sample 48 reads entry 4095 and sample 49 entry 85, which counts
        // one cycle.
        if (index < lastIndex) {
            ++count;
            if (numCycles != 0 && count == numCycles) {
                buffer[i] = held();
                if (endCallback) {
                    endCallback(context, i);
                    if (stopsAtEnd) return;
                }
                continue;
            }
        }
        // Constant kinds step the phase only to count cycles, and leave here before the tables,
        // which are null for them.
        if (counted) {
            lastIndex = index;
            buffer[i] = constant;
            continue;
        }
        float v;
        if (kind == Kind::Periodic) {
            const float ratio = frequency / maxFrequency;
            const float scaled = std::fabs(ratio) * 4096.0f;
            // Blends towards the plain sine as the frequency rises: about 0.016 at 7040 Hz, and
            // sine alone from 14080 Hz, where shape no longer matters.
            float b = scaled > 4095.0f ? 1.0f : (scaled >= 0.0f ? waveRampLogUp[static_cast<int>(scaled)] : 0.0f);
            if (ratio < 0.0f) b = -b;
            // Tables given to setTables can be longer than the reference wave, so its index stops
            // at the last entry.
            const uint64_t ref = index < kTableLength ? index : kTableLength - 1;
            v = (1.0f - b) * ((1.0f - shape) * t1[index] + shape * t2[index]) + b * referenceWave[ref];
            lastValue = v;
            lastIndex = index;
            buffer[i] = bipolar ? v * gain : (v + 1.0f) * 0.5f * gain;
        } else {
            if (bipolar) {
                v = shape * t1[index] + (1.0f - shape) * t2[index];
                lastValue = v;
                buffer[i] = (2.0f * v - 1.0f) * gain;
            } else {
                // Shape 1 follows t1, shape 0 the complement of its mirror. Halfway up the
                // exponential ramp these are about 0.125 and 0.875; for a linear ramp they nearly
                // coincide.
                v = (1.0f - shape) * (1.0f - t2[index]) + shape * t1[index];
                lastValue = v;
                buffer[i] = v * gain;
            }
            lastIndex = index;
        }
    }
}

void Modulator::render(float* buffer, const float* trigger, long n) {
    if (!buffer || n <= 0) return;
    switch (mode) {
        // Only this mode uses the shift set with the tables; the built-in tables pass their own
        // 12.
        case kTables: renderCounted(buffer, trigger, n, Kind::Periodic, table1, table2, shift); break;
        case kSineSaw:
        case kSineSaw2: renderCounted(buffer, trigger, n, Kind::Periodic, waveSine, waveSaw, 12); break;
        case kNoise:
        case kSteppedNoise:
        case kSmoothNoise: renderNoise(buffer, n); break;
        case kSineSquare: renderCounted(buffer, trigger, n, Kind::Periodic, waveSine, waveSineSquar, 12); break;
        case kSineQuad: renderCounted(buffer, trigger, n, Kind::Periodic, waveSine, waveSineQuad, 12); break;
        case kLinearRampUp: renderCounted(buffer, trigger, n, Kind::Ramp, waveRampLinUp, waveRampLinDown, 12); break;
        case kLinearRampDown: renderCounted(buffer, trigger, n, Kind::Ramp, waveRampLinDown, waveRampLinUp, 12); break;
        case kExponentialRampUp:
            renderCounted(buffer, trigger, n, Kind::Ramp, waveRampExponUp, waveRampExponDown, 12);
            break;
        case kExponentialRampDown:
            renderCounted(buffer, trigger, n, Kind::Ramp, waveRampExponDown, waveRampExponUp, 12);
            break;
        case kLogRampUp: renderCounted(buffer, trigger, n, Kind::Ramp, waveRampLogUp, waveRampLogDown, 12); break;
        case kLogRampDown: renderCounted(buffer, trigger, n, Kind::Ramp, waveRampLogDown, waveRampLogUp, 12); break;
        case kConstant: renderCounted(buffer, nullptr, n, Kind::Constant, nullptr, nullptr, 12); break;
        case kSilence: renderCounted(buffer, nullptr, n, Kind::None, nullptr, nullptr, 12); break;
        default: break;
    }
}

EnvelopeTwo::EnvelopeTwo() {
    sampleRate = 48000.0f;
    init();
}

void EnvelopeTwo::init() {
    gain = 1.0f;
    // Segment lengths are given as frequencies, since each runs for one cycle: 1000 Hz is a 1 ms
    // attack and 0.25 Hz a 4 s decay.
    attack = 1000.0f;
    decay = 0.25f;
    state = 2;
    attackSegment.setMode(Modulator::kLogRampUp);
    attackSegment.setGain(gain);
    attackSegment.setNumCycles(1);
    // A unipolar ramp makes rendering stop after endCallback, which the hand-over in seg1end
    // relies on.
    attackSegment.bipolar = false;
    attackSegment.setFrequency(attack);
    decaySegment.setMode(Modulator::kLogRampDown);
    decaySegment.setGain(gain);
    decaySegment.setNumCycles(1);
    decaySegment.bipolar = false;
    decaySegment.setFrequency(decay);
    // The segments hold this object's address, so it must stay where it is while they can call
    // back.
    attackSegment.context = decaySegment.context = this;
    attackSegment.retriggerCallback = decaySegment.retriggerCallback = &EnvelopeTwo::retrigger;
    attackSegment.endCallback = &EnvelopeTwo::seg1end;
    decaySegment.endCallback = &EnvelopeTwo::seg2end;
}

void EnvelopeTwo::setSamplerate(float sr) {
    if (sr == 0.0f || !std::isfinite(sr)) return;
    sampleRate = sr;
    attackSegment.setSamplerate(sr);
    decaySegment.setSamplerate(sr);
}

void EnvelopeTwo::setAttack(float f) {
    // Keeps the value as given; the segment applies its own limits.
    attack = f;
    attackSegment.setFrequency(f);
}

void EnvelopeTwo::setDecay(float f) {
    decay = f;
    decaySegment.setFrequency(f);
}

void EnvelopeTwo::setGain(float g) {
    gain = g;
    attackSegment.setGain(g);
    decaySegment.setGain(g);
}

// Both segments restart, because a decay that has run its one cycle would otherwise only hold its
// last value. State goes to 0 here, to 1 after the attack and to 2 after the decay.
void EnvelopeTwo::retrigger(void* context, long) {
    auto* self = static_cast<EnvelopeTwo*>(context);
    self->attackSegment.restart();
    self->decaySegment.restart();
    self->state = 0;
}

void EnvelopeTwo::seg1end(void* context, long index) {
    auto* self = static_cast<EnvelopeTwo*>(context);
    self->attackDone = true;
    if (self->buffer) {
        // Runs inside the attack's render call and fills the block from the very sample where the
        // attack ended, so there is no gap between the segments.
        if (index < self->length) self->decaySegment.render(self->buffer + index, nullptr, self->length - index);
        self->state = 1;
    }
}

void EnvelopeTwo::seg2end(void* context, long) {
    auto* self = static_cast<EnvelopeTwo*>(context);
    self->decayDone = true;
    if (self->buffer) self->state = 2;
}

}  // namespace zq
