#include "platform/avfoundation/sampler/SamplerVoice.h"

#include <algorithm>
#include <cmath>

namespace av {

namespace {

#if defined(__x86_64__)
// Decided when the library loads, so the render thread never runs a guarded first-time initialisation.
const bool kFusedMultiplyAdd = [] {
    __builtin_cpu_init();
    return bool(__builtin_cpu_supports("fma"));
}();
#endif

inline float hermite(float xm1, float x0, float x1, float x2, float f) {
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * f + c2) * f + c1) * f + x0;
}

// a * b + c, fused where the processor has it.
template <bool Fma>
[[gnu::always_inline]] inline float mad(float a, float b, float c) {
    if constexpr (Fma) {
        return __builtin_fmaf(a, b, c);
    } else {
        return a * b + c;
    }
}

// A stored value as float: 16-bit values scaled by 2^-15, exactly as the file reader would convert them.
[[gnu::always_inline]] inline float toFloat(float v) { return v; }
[[gnu::always_inline]] inline float toFloat(std::int16_t v) { return float(v) * (1.0f / 32768.0f); }

template <bool Fma, typename T>
[[gnu::always_inline]] inline float hermiteAt(const T* p, int stride, float f) {
    const float xm1 = toFloat(p[0]), x0 = toFloat(p[stride]), x1 = toFloat(p[2 * stride]), x2 = toFloat(p[3 * stride]);
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = mad<Fma>(-2.5f, x0, xm1) + mad<Fma>(2.0f, x1, -0.5f * x2);
    const float c3 = mad<Fma>(1.5f, x0 - x1, 0.5f * (x2 - xm1));
    return mad<Fma>(mad<Fma>(mad<Fma>(c3, f, c2), f, c1), f, x0);
}

// One direct-form-I step; only the last multiply-add waits for the previous output.
template <bool Fma>
[[gnu::always_inline]] inline float filterStep(const Biquad& c, float x, float& x1, float& x2, float& y1, float& y2) {
    const float partial = mad<Fma>(c.b0, x, mad<Fma>(c.b1, x1, mad<Fma>(c.b2, x2, -c.a2 * y2)));
    const float y = mad<Fma>(-c.a1, y1, partial);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// Forward playback where every interpolation point lies inside the sample and no loop turn or end
// can occur: the hot path. The filter state lives in locals for the loop: kept in the voice it would
// round-trip through memory on every frame, since the output buffers might alias it.
template <bool Stereo, bool Filter, bool Fma, typename T>
[[gnu::always_inline]] inline void runFastBody(Biquad& filter, const T* d, double& pos, double step, int count,
                                               float& gl, float& gr, float dl, float dr, float* outL, float* outR) {
    Biquad f = filter;
    for (int i = 0; i < count; ++i) {
        const std::int64_t idx = std::int64_t(pos);
        const float frac = float(pos - double(idx));
        gl += dl;
        gr += dr;
        if constexpr (Stereo) {
            const T* p = d + (idx - 1) * 2;
            float s0 = hermiteAt<Fma>(p, 2, frac);
            float s1 = hermiteAt<Fma>(p + 1, 2, frac);
            if constexpr (Filter) {
                s0 = filterStep<Fma>(f, s0, f.x1[0], f.x2[0], f.y1[0], f.y2[0]);
                s1 = filterStep<Fma>(f, s1, f.x1[1], f.x2[1], f.y1[1], f.y2[1]);
            }
            outL[i] = mad<Fma>(s0, gl, outL[i]);
            outR[i] = mad<Fma>(s1, gr, outR[i]);
        } else {
            float s0 = hermiteAt<Fma>(d + (idx - 1), 1, frac);
            if constexpr (Filter) s0 = filterStep<Fma>(f, s0, f.x1[0], f.x2[0], f.y1[0], f.y2[0]);
            outL[i] = mad<Fma>(s0, gl, outL[i]);
            outR[i] = mad<Fma>(s0, gr, outR[i]);
        }
        pos += step;
    }
    if constexpr (Filter) filter = f;
}

template <bool Stereo, bool Filter, typename T>
void runFastPlain(Biquad& filter, const T* d, double& pos, double step, int count, float& gl, float& gr, float dl,
                  float dr, float* outL, float* outR) {
    runFastBody<Stereo, Filter, false, T>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
}

#if defined(__x86_64__)
template <bool Stereo, bool Filter, typename T>
[[gnu::target("fma")]] void runFastFused(Biquad& filter, const T* d, double& pos, double step, int count,
                                         float& gl, float& gr, float dl, float dr, float* outL, float* outR) {
    runFastBody<Stereo, Filter, true, T>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
}
#endif

template <bool Stereo, bool Filter, typename T>
void runFast(Biquad& filter, const T* d, double& pos, double step, int count, float& gl, float& gr, float dl,
             float dr, float* outL, float* outR) {
#if defined(__x86_64__)
    if (kFusedMultiplyAdd) {
        runFastFused<Stereo, Filter, T>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
        return;
    }
#endif
    runFastPlain<Stereo, Filter, T>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
}

// The fast path for the sample's channel count and the filter's state.
template <typename T>
void runFastFor(int channels, bool filterOn, Biquad& filter, const T* d, double& pos, double step, int count,
                float& gl, float& gr, float dl, float dr, float* outL, float* outR) {
    if (channels == 2) {
        if (filterOn) runFast<true, true>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
        else runFast<true, false>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
    } else {
        if (filterOn) runFast<false, true>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
        else runFast<false, false>(filter, d, pos, step, count, gl, gr, dl, dr, outL, outR);
    }
}

}  // namespace

// Called for every control block: inline, so the block's control work stays one function.
inline void SamplerVoice::targetGains(const Modulation& m, const VoiceContext& context, float& l, float& r) const {
    double db = baseGainDB_ + context.masterGain + m.gainDB;
    double amp = std::exp(float(std::clamp(db, -200.0, 40.0) * (M_LN10 / 20.0)));
    if (!layer->envelopeToGain) amp *= envelope_.value();
    const double pan = std::clamp(basePan_ + context.stereoPan / 200.0 + m.pan, -0.5, 0.5);
    l = float(amp * std::min(1.0, 1.0 - 2.0 * pan));
    r = float(amp * std::min(1.0, 1.0 + 2.0 * pan));
}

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
    rateFactor_ = playedZone.sample->sampleRate / context.rate;
    baseCents_ = inst.tuneCents + playedLayer.tuneCents + playedZone.tuneCents;
    baseGainDB_ = inst.gainDB + playedLayer.gainDB + playedZone.gainDB;
    basePan_ = inst.pan + playedLayer.pan + playedZone.pan;
    Modulation m;
    modulate(0, context, m);
    envelope_.start(playedLayer.envelope, context.rate, {m.attack, m.decay, m.release, m.hold},
                    {playedZone.holdScale, playedZone.decayScale});
    modulate(0, context, m);
    targetGains(m, context, gainL_, gainR_);
    updateFilter(m, context);
}

void SamplerVoice::release(const VoiceContext& context) {
    if (released) return;
    released = true;
    sustained = false;
    envelope_.release([&] {
        Modulation m;
        modulate(0, context, m);
        return EnvelopeTimeOffsets{m.attack, m.decay, m.release, m.hold};
    });
}

void SamplerVoice::fastRelease() {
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
        lfoPhase_ -= std::floor(lfoPhase_);
        lfo = std::sin(2.0 * M_PI * lfoPhase_);
    }
    envelope_.advance(length, [&] {
        Modulation m;
        modulate(0, context, m);
        return EnvelopeTimeOffsets{m.attack, m.decay, m.release, m.hold};
    });
    Modulation m;
    modulate(lfo, context, m);
    targetGains(m, context, targetL_, targetR_);
    if (envelope_.finished()) targetL_ = targetR_ = 0;
    updateFilter(m, context);
    const double cents = baseCents_ + context.globalTuning + m.cents;
    if (cents != lastCents_) {
        lastCents_ = cents;
        step_ = std::exp2(std::clamp(cents, -9600.0, 9600.0) / 1200.0) * rateFactor_;
    }
    dl_ = (targetL_ - gainL_) / float(length);
    dr_ = (targetR_ - gainR_) / float(length);
    blockLeft_ = length;
}

void SamplerVoice::updateFilter(const Modulation& m, const VoiceContext& context) {
    if (!layer->filterEnabled || layer->filterType != FilterType::resonantLowPass) return;
    const float cutoff = float(layer->cutoffCents + m.cutoff);
    const float resonance = float(layer->resonanceDB + m.resonance);
    if (std::fabs(cutoff - lastCutoff_) < 1.0f && std::fabs(resonance - lastResonance_) < 0.05f) return;
    lastCutoff_ = cutoff;
    lastResonance_ = resonance;
    const double limit = std::min(20000.0, 0.45 * context.rate);
    double hz = 8.175798915643707 * std::exp2(std::clamp(double(cutoff), -1200.0, 20000.0) / 1200.0);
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
        i = z.loopMode == LoopMode::alternating ? std::max(z.loopStart, 2 * z.loopEnd - i)
                                                : z.loopStart + (i - z.loopEnd - 1) % len;
    }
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
    const std::int64_t fastHi = std::min(z.loop ? z.loopEnd : frames_ - 1, ready_ - 1);
    const std::int64_t loopLen = z.loopEnd - z.loopStart + 1;
    const int chs = channels_;
    double pos = pos_;
    int dir = dir_;
    bool ended = false;
    for (int i = 0; i < n;) {
        if (dir > 0 && pos >= 1.0) {
            const double room = (double(fastHi - 1) - pos) / step;
            const int count = room > 0 ? int(std::min<double>(n - i, std::ceil(room))) : 0;
            if (count > 0) {
                if (pcm16_)
                    runFastFor(chs, filterOn_, filter_, static_cast<const std::int16_t*>(data_), pos, step, count, gl,
                               gr, dl, dr, outL + i, outR + i);
                else
                    runFastFor(chs, filterOn_, filter_, static_cast<const float*>(data_), pos, step, count, gl, gr, dl,
                               dr, outL + i, outR + i);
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
        gl += dl;
        gr += dr;
        if (filterOn_) {
            s0 = filter_.process(s0, 0);
            s1 = chs == 2 ? filter_.process(s1, 1) : s0;
        }
        outL[i] += s0 * gl;
        outR[i] += s1 * gr;
        ++i;
        pos += step * dir;
        if (z.loop) {
            if (z.loopMode == LoopMode::forward) {
                if (pos >= double(z.loopEnd + 1)) pos -= double(loopLen);
            } else if (dir > 0) {
                if (pos >= double(z.loopEnd)) {  // alternating and backward loops turn at the end
                    pos = 2.0 * double(z.loopEnd) - pos;
                    dir = -1;
                }
            } else if (pos <= double(z.loopStart)) {
                if (z.loopMode == LoopMode::alternating) {
                    pos = 2.0 * double(z.loopStart) - pos;
                    dir = 1;
                } else {  // backward: jump to the loop's end and keep going back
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
    if (missed_) {
        missed_ = false;
        SampleCache::countMiss();
        zone->sample->want();
    }
    return !ended;
}

}  // namespace av
