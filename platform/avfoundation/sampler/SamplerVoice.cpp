/*
 * Plays one zone of a sample. start captures the sample and the summed base tuning, gain and pan,
 * then sets the opening gains; after that render calls controlStep at the start of each control
 * block and renderFrames within it. controlStep sets the pitch step, filter and gain ramps, and
 * renderFrames consumes them, carrying position, direction and gains from call to call. The
 * instrument, layer, zone and sample data are held by pointer, so they must stay valid while the
 * voice plays.
 */
#include "platform/avfoundation/sampler/SamplerVoice.h"

#include "platform/avfoundation/sampler/SamplerVoiceKernels.h"

#include <algorithm>
#include <cmath>

namespace av {

namespace {

// Cubic through x0 at f = 0 and x1 at f = 1, with slopes taken from the outer neighbours so that
// successive segments join smoothly. The values 0, 1, 2, 3 at f = 0.5 give 1.5.
inline float hermite(float xm1, float x0, float x1, float x2, float f) {
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * f + c2) * f + c1) * f + x0;
}

// A 16-bit value as float: scaled by 2^-15, exactly as the file reader would convert it.
inline float toFloat(std::int16_t v) { return float(v) * (1.0f / 32768.0f); }

}  // namespace

// Called for every control block: inline, so the block's control work stays one function.
inline void SamplerVoice::targetGains(const Modulation& m, const VoiceContext& context, float& l, float& r) const {
    double db = baseGainDB_ + context.masterGain + m.gainDB + curveDB_;
    double amp = std::exp(float(std::clamp(db, -200.0, 40.0) * (M_LN10 / 20.0)));
    // With envelopeToGain set, the envelope can affect the level only through the connections'
    // sums.
    if (!layer->envelopeToGain) amp *= envelope_.value();
    // Pan lowers the far side and never raises the near one: 0.25 gives 0.5 on the left and 1 on
    // the right, and 0.5 silences the left.
    const double pan = std::clamp(basePan_ + context.stereoPan / 200.0 + m.pan, -0.5, 0.5);
    l = float(amp * std::min(1.0, 1.0 - 2.0 * pan));
    r = float(amp * std::min(1.0, 1.0 + 2.0 * pan));
}

// Assigning a fresh voice first clears everything left from the previous note, including the
// cached modulation and the last filter and pitch values, so all of them are worked out again. The
// pitch step stays 0 until the first controlStep, which render runs before any frame because
// blockLeft_ is 0.
void SamplerVoice::start(const SamplerInstrument& inst, const SamplerLayer& playedLayer, const SamplerZone& playedZone,
                         int noteChannel, int noteKey, int note, int velocity, std::uint64_t age,
                         const VoiceContext& context) {
    *this = SamplerVoice{};
    active = true;
    instrument = &inst;
    layer = &playedLayer;
    zone = &playedZone;
    channel = noteChannel;
    key = noteKey;
    order = age;
    data_ = playedZone.sample->values();
    pcm16_ = playedZone.sample->format == SampleFormat::int16;
    frames_ = playedZone.sample->frameCount;
    ready_ = playedZone.sample->readyFrames();
    if (ready_ < frames_) playedZone.sample->want();
    channels_ = int(playedZone.sample->channels);
    note_ = note;
    velocity_ = velocity;
    // A 22050 Hz sample on a 44100 Hz output advances 0.5 frames per output frame at its original
    // pitch.
    rateFactor_ = playedZone.sample->sampleRate / context.rate;
    baseCents_ = inst.tuneCents + playedLayer.tuneCents + playedZone.tuneCents;
    baseGainDB_ = inst.gainDB + playedLayer.gainDB + playedZone.gainDB;
    basePan_ = inst.pan + playedLayer.pan + playedZone.pan;
    curveDB_ = playedZone.gainCurve.at(0);
    // Modulation is read twice: the first sums give the envelope its time offsets, and the second
    // sees the started envelope and sets the gains and filter.
    Modulation m;
    modulate(0, context, m);
    envelope_.start(playedLayer.envelope, context.rate, {m.attack, m.decay, m.release, m.hold},
                    {playedZone.holdScale, playedZone.decayScale, playedZone.releaseScale, playedZone.pacedRelease});
    modulate(0, context, m);
    // Written to the current gains, not the targets, so the first block ramps from the note's own
    // level.
    targetGains(m, context, gainL_, gainR_);
    updateFilter(m, context);
}

void SamplerVoice::release(const VoiceContext& context) {
    if (released) return;
    released = true;
    sustained = false;
    // The offsets go in as a callable, so the envelope can read the modulation at the moment it
    // needs them.
    envelope_.release([&] {
        Modulation m;
        modulate(0, context, m);
        return EnvelopeTimeOffsets{m.attack, m.decay, m.release, m.hold};
    });
}

void SamplerVoice::fastRelease() {
    // A voice already fading keeps its running fade instead of beginning another.
    if (fading()) return;
    released = true;
    sustained = false;
    envelope_.fastRelease();
}

// Control-rate work at the start of a control block of `length` frames: LFO, envelope, modulation, gain
// targets (reached by a linear ramp over the block), filter and pitch step.
void SamplerVoice::controlStep(int length, const VoiceContext& context) {
    double lfo = 0;
    if (layer->lfoEnabled) {
        lfoPhase_ += layer->lfoRateHz * length / context.rate;
        // The phase counts cycles and keeps only its fraction, so it stays precise on long notes.
        lfoPhase_ -= std::floor(lfoPhase_);
        lfo = std::sin(2.0 * M_PI * lfoPhase_);
    }
    // The envelope advances over the whole block before modulation is read, so the targets below
    // describe the block's end, where the ramps arrive.
    envelope_.advance(length, [&] {
        Modulation m;
        modulate(0, context, m);
        return EnvelopeTimeOffsets{m.attack, m.decay, m.release, m.hold};
    });
    played_ += length;
    if (zone->gainCurve.points > 0) curveDB_ = zone->gainCurve.at(double(played_) / context.rate);
    Modulation m;
    modulate(lfo, context, m);
    targetGains(m, context, targetL_, targetR_);
    // The last block ramps down to silence, after which render deactivates the voice.
    if (envelope_.finished()) targetL_ = targetR_ = 0;
    updateFilter(m, context);
    const double cents = baseCents_ + context.globalTuning + m.cents;
    // The power is recomputed only when the pitch moves. 1200 cents doubles the step, and the
    // clamp allows eight octaves either way.
    if (cents != lastCents_) {
        lastCents_ = cents;
        step_ = std::exp2(std::clamp(cents, -9600.0, 9600.0) / 1200.0) * rateFactor_;
    }
    // render passes lengths from 1 to 64, so this never divides by zero. A note starting at sample
    // time 100 gets a first block of 28 frames, up to 128.
    dl_ = (targetL_ - gainL_) / float(length);
    dr_ = (targetR_ - gainR_) / float(length);
    blockLeft_ = length;
}

void SamplerVoice::updateFilter(const Modulation& m, const VoiceContext& context) {
    if (!layer->filterEnabled || layer->filterType != FilterType::resonantLowPass) return;
    const float cutoff = float(layer->cutoffCents + m.cutoff);
    const float resonance = float(layer->resonanceDB + m.resonance);
    // Changes too small to matter keep the old coefficients. The starting values of -1e9 make the
    // first call pass this test.
    if (std::fabs(cutoff - lastCutoff_) < 1.0f && std::fabs(resonance - lastResonance_) < 0.05f) return;
    lastCutoff_ = cutoff;
    lastResonance_ = resonance;
    const double limit = std::min(20000.0, 0.45 * context.rate);
    // Cutoff is in cents above about 8.18 Hz: 6900 gives 440 Hz.
    double hz = 8.175798915643707 * std::exp2(std::clamp(double(cutoff), -1200.0, 20000.0) / 1200.0);
    // This applies only until the filter first engages. From then on a wide-open cutoff is clamped
    // to the limit, so the filter's running state is not broken off mid-note.
    if (hz >= limit && !filterOn_) return;  // wide open: pass untouched
    hz = std::clamp(hz, 10.0, limit);
    const double q = std::clamp(std::pow(10.0, std::clamp(double(resonance), -40.0, 40.0) / 20.0), 0.3, 40.0);
    filter_.setLowPass(hz, q, context.rate);
    if (!filterOn_) {
        filterOn_ = true;
        filter_.clear();
    }
}

// A sample value at any index, wrapping through the loop and silent past the end. Inline: the frame
// by frame path near loop turns reads four of them per channel and frame.
inline float SamplerVoice::sampleAt(std::int64_t i, int ch) const {
    const SamplerZone& z = *zone;
    if (z.loop && i > z.loopEnd) {
        const std::int64_t len = z.loopEnd - z.loopStart + 1;
        // With a loop of 100..199, index 200 reads frame 198 when alternating, mirrored without
        // repeating the end, and frame 100 otherwise.
        i = z.loopMode == LoopMode::alternating ? std::max(z.loopStart, 2 * z.loopEnd - i)
                                                : z.loopStart + (i - z.loopEnd - 1) % len;
    }
    // The interpolation asks for frame -1 at the very start and gets frame 0 again.
    if (i < 0) i = 0;
    if (i >= ready_) {
        missed_ = missed_ || i < frames_;  // not in memory yet: silence for now
        return 0.0f;
    }
    const std::size_t at = std::size_t(i * channels_ + ch);
    return pcm16_ ? toFloat(static_cast<const std::int16_t*>(data_)[at]) : static_cast<const float*>(data_)[at];
}

// Renders `n` frames into the mix at `outL`, `outR`, within one control block. Returns false when the
// sample ran out.
bool SamplerVoice::renderFrames(float* outL, float* outR, int n) {
    const SamplerZone& z = *zone;
    const double step = step_;
    const float dl = dl_, dr = dr_;
    float gl = gainL_, gr = gainR_;
    // A sample still being loaded plays up to its last frame in memory.
    if (ready_ < frames_) ready_ = zone->sample->readyFrames();
    // Last frame the fast path may read: bounded by the loop or sample end and by what is in
    // memory.
    const std::int64_t fastHi = std::min(z.loop ? z.loopEnd : frames_ - 1, ready_ - 1);
    const std::int64_t loopLen = z.loopEnd - z.loopStart + 1;
    const int chs = channels_;
    const VoiceKernels kernels = bestVoiceKernels();
    double pos = pos_;
    int dir = dir_;
    bool ended = false;
    for (int i = 0; i < n;) {
        if (dir > 0 && pos >= 1.0) {
            // Each output frame reads up to two frames past its index, hence the stop at fastHi -
            // 1. With fastHi 100, position 90 and step 2, room is 4.5 and count 5: the last
            // position is 98, which reads up to frame 100.
            const double room = (double(fastHi - 1) - pos) / step;
            const int count = room > 0 ? int(std::min<double>(n - i, std::ceil(room))) : 0;
            if (count > 0) {
                ForwardRun run{pos, step, gl, gr, dl, dr};
                Biquad* filter = filterOn_ ? &filter_ : nullptr;
                if (pcm16_)
                    playForward(kernels, chs, filter, static_cast<const std::int16_t*>(data_), run, count, outL + i,
                                outR + i);
                else
                    playForward(kernels, chs, filter, static_cast<const float*>(data_), run, count, outL + i, outR + i);
                pos = run.pos;
                gl = run.gainL;
                gr = run.gainR;
                i += count;
                continue;
            }
        }
        // Near the edges and loop turns: one frame at a time with wrapped neighbours.
        const std::int64_t idx = std::int64_t(pos);
        const float f = float(pos - double(idx));
        float s0 = hermite(sampleAt(idx - 1, 0), sampleAt(idx, 0), sampleAt(idx + 1, 0), sampleAt(idx + 2, 0), f);
        float s1 = chs == 2
                       ? hermite(sampleAt(idx - 1, 1), sampleAt(idx, 1), sampleAt(idx + 1, 1), sampleAt(idx + 2, 1), f)
                       : s0;
        // Stepping before use makes the block's last frame play at the target gain.
        gl += dl;
        gr += dr;
        if (filterOn_) {
            s0 = filter_.process(s0, 0);
            // Mono samples are filtered once and the result feeds both sides.
            s1 = chs == 2 ? filter_.process(s1, 1) : s0;
        }
        outL[i] += s0 * gl;
        outR[i] += s1 * gr;
        ++i;
        pos += step * dir;
        if (z.loop) {
            if (z.loopMode == LoopMode::forward) {
                // Subtracting the length keeps the fraction: in a loop of 100..199, 200.5 becomes
                // 100.5.
                if (pos >= double(z.loopEnd + 1)) pos -= double(loopLen);
            } else if (dir > 0) {
                if (pos >= double(z.loopEnd)) {  // alternating and backward loops turn at the end
                    // The overshoot is reflected: with the end at 199, 199.4 becomes 198.6.
                    pos = 2.0 * double(z.loopEnd) - pos;
                    dir = -1;
                }
            } else if (pos <= double(z.loopStart)) {
                if (z.loopMode == LoopMode::alternating) {
                    pos = 2.0 * double(z.loopStart) - pos;
                    dir = 1;
                } else {  // backward: jump to the loop's end and keep going back
                    // One less than the length takes the start exactly to the end: in a loop of
                    // 100..199, 99.6 becomes 198.6.
                    pos += double(loopLen - 1);
                }
            }
        } else if (pos >= double(frames_)) {
            ended = true;
            break;
        }
    }
    pos_ = pos;
    dir_ = dir;
    gainL_ = gl;
    gainR_ = gr;
    // Misses are counted once per call, however many frames were absent, and the sample is asked
    // for again.
    if (missed_) {
        missed_ = false;
        SampleCache::countMiss();
        zone->sample->want();
    }
    return !ended;
}

}  // namespace av
