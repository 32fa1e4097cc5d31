/*
 * Mixes a stretch of a sample into two output buffers. For each output frame the position selects
 * four neighbouring points, a cubic curve is evaluated between the middle two, the optional filter
 * takes one step, and the ramped gains add the result to the mix. playForward goes through
 * playFor, which turns channel count and filter into template flags, and play, which picks the
 * build for the requested kernels. Position, gains and filter state are copied into locals, then
 * written back to the ForwardRun and the Biquad, so a following call carries on where this one
 * ended.
 */
#include "platform/avfoundation/sampler/SamplerVoiceKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace av {

namespace {

#if defined(__x86_64__)
// Decided when the library loads, so the render thread never runs a guarded first-time initialisation.
const bool kFusedMultiplyAdd = [] {
    // Fills in the processor data that __builtin_cpu_supports reads. This runs during static
    // initialisation, so it does not count on that having happened already.
    __builtin_cpu_init();
    return bool(__builtin_cpu_supports("fma"));
}();
const bool kWideVectors = [] {
    __builtin_cpu_init();
    // Both features are needed, because the vector functions below are compiled for avx2 and fma
    // together.
    return bool(__builtin_cpu_supports("fma")) && bool(__builtin_cpu_supports("avx2"));
}();
#endif

// a * b + c, fused where the processor has it.
template <bool Fma>
[[gnu::always_inline]] inline float mad(float a, float b, float c) {
    if constexpr (Fma) {
        // Rounds once, where the product and sum below may round twice, so the two branches can
        // differ in the last bits. Inlined into a function built for fma, it becomes a single
        // instruction.
        return __builtin_fmaf(a, b, c);
    } else {
        return a * b + c;
    }
}

// A stored value as float: 16-bit values scaled by 2^-15, exactly as the file reader would convert them.
[[gnu::always_inline]] inline float toFloat(float v) { return v; }
// The factor is a power of two and a 16-bit value fits a float exactly, so nothing is rounded:
// -32768 gives -1 and 16384 gives 0.5.
[[gnu::always_inline]] inline float toFloat(std::int16_t v) { return float(v) * (1.0f / 32768.0f); }

// Cubic Hermite interpolation between the second and third of four points, with `p` at the first,
// one frame before the position. At f = 0 it gives x0, and it reaches x1 as f nears 1. Points 0,
// 1, 0, 0 at f = 0.5 give c1 = 0, c2 = -2.5, c3 = 1.5 and a result of 0.5625.
template <bool Fma, typename T>
[[gnu::always_inline]] inline float hermiteAt(const T* p, int stride, float f) {
    const float xm1 = toFloat(p[0]), x0 = toFloat(p[stride]), x1 = toFloat(p[2 * stride]), x2 = toFloat(p[3 * stride]);
    const float c1 = 0.5f * (x1 - xm1);
    // The grouping of these terms fixes the rounding. hermiteLanes repeats it, so a change here
    // has to be made in both of its versions too.
    const float c2 = mad<Fma>(-2.5f, x0, xm1) + mad<Fma>(2.0f, x1, -0.5f * x2);
    const float c3 = mad<Fma>(1.5f, x0 - x1, 0.5f * (x2 - xm1));
    return mad<Fma>(mad<Fma>(mad<Fma>(c3, f, c2), f, c1), f, x0);
}

// One channel's filter state in locals.
struct FilterState {
    // The last two inputs and the last two outputs, the newer of each pair in x1 and y1.
    float x1, x2, y1, y2;
};

// One direct-form-I step; only the last multiply-add waits for the previous output.
template <bool Fma>
[[gnu::always_inline]] inline float filterStep(float b0, float b1, float b2, float a1, float a2, float x, FilterState& s) {
    // The y2 term is already two frames old, so this whole sum can be worked out while the
    // previous frame's y1 is still on its way.
    const float partial = mad<Fma>(b0, x, mad<Fma>(b1, s.x1, mad<Fma>(b2, s.x2, -a2 * s.y2)));
    const float y = mad<Fma>(-a1, s.y1, partial);
    // The older slot takes the newer value before that is overwritten; the other order would lose
    // a frame of history.
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// Frame by frame. The filter's coefficients and state, the gains and the position live in locals for
// the loop: kept in memory they would round-trip through it on every frame, since the output buffers
// might alias them.
template <bool Stereo, bool Filter, bool Fma, typename T>
[[gnu::always_inline]] inline void scalarBody(Biquad* filter, const T* d, ForwardRun& run, int count, float* outL,
                                              float* outR) {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    FilterState l{0, 0, 0, 0}, r{0, 0, 0, 0};
    if constexpr (Filter) {
        b0 = filter->b0, b1 = filter->b1, b2 = filter->b2, a1 = filter->a1, a2 = filter->a2;
        l = {filter->x1[0], filter->x2[0], filter->y1[0], filter->y2[0]};
        r = {filter->x1[1], filter->x2[1], filter->y1[1], filter->y2[1]};
    }
    double pos = run.pos;
    const double step = run.step;
    float gl = run.gainL, gr = run.gainR;
    const float dl = run.deltaL, dr = run.deltaR;
    for (int i = 0; i < count; ++i) {
        // Truncation equals rounding down because the position is at least 1. Position 10.75 gives
        // idx 10 and frac 0.75, and the points read are frames 9 to 12.
        const std::int64_t idx = std::int64_t(pos);
        const float frac = float(pos - double(idx));
        // The delta goes in before the gain is used, so the last frame lands on the ramp's end:
        // gain 0 with delta 0.25 over four frames plays 0.25, 0.5, 0.75, 1.
        gl += dl;
        gr += dr;
        if constexpr (Stereo) {
            // Interleaved values, two per frame: idx 10 starts at value 18, with the right channel
            // one value later and the same stride of 2.
            const T* p = d + (idx - 1) * 2;
            float s0 = hermiteAt<Fma>(p, 2, frac);
            float s1 = hermiteAt<Fma>(p + 1, 2, frac);
            if constexpr (Filter) {
                s0 = filterStep<Fma>(b0, b1, b2, a1, a2, s0, l);
                s1 = filterStep<Fma>(b0, b1, b2, a1, a2, s1, r);
            }
            outL[i] = mad<Fma>(s0, gl, outL[i]);
            outR[i] = mad<Fma>(s1, gr, outR[i]);
        } else {
            float s0 = hermiteAt<Fma>(d + (idx - 1), 1, frac);
            if constexpr (Filter) s0 = filterStep<Fma>(b0, b1, b2, a1, a2, s0, l);
            outL[i] = mad<Fma>(s0, gl, outL[i]);
            outR[i] = mad<Fma>(s0, gr, outR[i]);
        }
        pos += step;
    }
    if constexpr (Filter) {
        // Mono ran the left state alone, so the second channel's history in the Biquad stays as it
        // was.
        filter->x1[0] = l.x1, filter->x2[0] = l.x2, filter->y1[0] = l.y1, filter->y2[0] = l.y2;
        if constexpr (Stereo) filter->x1[1] = r.x1, filter->x2[1] = r.x2, filter->y1[1] = r.y1, filter->y2[1] = r.y2;
    }
    run.pos = pos;
    run.gainL = gl;
    run.gainR = gr;
}

template <bool Stereo, bool Filter, typename T>
void scalarPortable(Biquad* filter, const T* d, ForwardRun& run, int count, float* outL, float* outR) {
    scalarBody<Stereo, Filter, false, T>(filter, d, run, count, outL, outR);
}

#if defined(__x86_64__)
// The target attribute sits on this wrapper and scalarBody is inlined into it, so the shared loop
// is compiled with fused instructions here while the rest of the program does not need them.
template <bool Stereo, bool Filter, typename T>
[[gnu::target("fma")]] void scalarFused(Biquad* filter, const T* d, ForwardRun& run, int count, float* outL,
                                        float* outR) {
    scalarBody<Stereo, Filter, true, T>(filter, d, run, count, outL, outR);
}

// The four points of one frame (xm1, x0, x1, x2 of each channel) as floats.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 stereoPoints(const std::int16_t* p) {
    // Eight 16-bit values, which is four stereo frames, from an address that need not be aligned.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)), _mm256_set1_ps(1.0f / 32768.0f));
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 stereoPoints(const float* p) { return _mm256_loadu_ps(p); }
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 monoPoints(const std::int16_t* p) {
    // Loads just the 8 bytes of the four points; a full 16-byte load would read beyond the last
    // point the caller promises is in memory.
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepi16_epi32(v)), _mm_set1_ps(1.0f / 32768.0f));
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 monoPoints(const float* p) { return _mm_loadu_ps(p); }

// The interpolation of hermiteAt on every lane, operation for operation, so each lane has its bits.
template <typename V>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline V hermiteLanes(V xm1, V x0, V x1, V x2, V f);
// Eight lanes, used for the left and right of four frames.
template <>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 hermiteLanes(__m256 xm1, __m256 x0, __m256 x1, __m256 x2,
                                                                           __m256 f) {
    const __m256 c1 = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(x1, xm1));
    const __m256 c2 = _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(-2.5f), x0, xm1),
                                    _mm256_fmadd_ps(_mm256_set1_ps(2.0f), x1, _mm256_mul_ps(_mm256_set1_ps(-0.5f), x2)));
    const __m256 c3 = _mm256_fmadd_ps(_mm256_set1_ps(1.5f), _mm256_sub_ps(x0, x1),
                                      _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(x2, xm1)));
    return _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(c3, f, c2), f, c1), f, x0);
}
// Four lanes, used for four mono frames.
template <>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 hermiteLanes(__m128 xm1, __m128 x0, __m128 x1, __m128 x2,
                                                                           __m128 f) {
    const __m128 c1 = _mm_mul_ps(_mm_set1_ps(0.5f), _mm_sub_ps(x1, xm1));
    const __m128 c2 = _mm_add_ps(_mm_fmadd_ps(_mm_set1_ps(-2.5f), x0, xm1),
                                 _mm_fmadd_ps(_mm_set1_ps(2.0f), x1, _mm_mul_ps(_mm_set1_ps(-0.5f), x2)));
    const __m128 c3 =
        _mm_fmadd_ps(_mm_set1_ps(1.5f), _mm_sub_ps(x0, x1), _mm_mul_ps(_mm_set1_ps(0.5f), _mm_sub_ps(x2, xm1)));
    return _mm_fmadd_ps(_mm_fmadd_ps(_mm_fmadd_ps(c3, f, c2), f, c1), f, x0);
}

// One filter step of both channels at once, lane for lane the operations of filterStep (lanes 0 and 1
// hold left and right; the other two are spare).
struct WideFilter {
    // na1 and na2 hold the negated feedback coefficients, so the feedback terms can be
    // multiply-adds like the others.
    __m128 b0, b1, b2, na1, na2, x1, x2, y1, y2;
};
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128 wideFilterStep(WideFilter& f, __m128 x) {
    const __m128 partial =
        _mm_fmadd_ps(f.b0, x, _mm_fmadd_ps(f.b1, f.x1, _mm_fmadd_ps(f.b2, f.x2, _mm_mul_ps(f.na2, f.y2))));
    const __m128 y = _mm_fmadd_ps(f.na1, f.y1, partial);
    f.x2 = f.x1;
    f.x1 = x;
    f.y2 = f.y1;
    f.y1 = y;
    return y;
}

// Four frames at a time; the same bits as scalarFused. The position and the gains still advance one
// frame after the other (a short chain of additions), since each frame's value is the previous one
// plus the step, rounded. With the filter, the interpolation is done four frames at a time and the
// filter's recursion frame by frame, both channels in one vector.
template <bool Stereo, bool Filter, typename T>
[[gnu::target("avx2,fma")]] void wide(Biquad* filter, const T* d, ForwardRun& run, int count, float* outL,
                                      float* outR) {
    WideFilter wf{};
    FilterState mono{0, 0, 0, 0};
    if constexpr (Filter) {
        wf.b0 = _mm_set1_ps(filter->b0);
        wf.b1 = _mm_set1_ps(filter->b1);
        wf.b2 = _mm_set1_ps(filter->b2);
        wf.na1 = _mm_set1_ps(-filter->a1);
        wf.na2 = _mm_set1_ps(-filter->a2);
        wf.x1 = _mm_setr_ps(filter->x1[0], filter->x1[1], 0.0f, 0.0f);
        wf.x2 = _mm_setr_ps(filter->x2[0], filter->x2[1], 0.0f, 0.0f);
        wf.y1 = _mm_setr_ps(filter->y1[0], filter->y1[1], 0.0f, 0.0f);
        wf.y2 = _mm_setr_ps(filter->y2[0], filter->y2[1], 0.0f, 0.0f);
        // Mono filters with this scalar state and stereo with the vector state above; the
        // write-back at the end picks the one that was used.
        mono = {filter->x1[0], filter->x2[0], filter->y1[0], filter->y2[0]};
    }
    double pos = run.pos;
    const double step = run.step;
    __m128 g = _mm_setr_ps(run.gainL, run.gainR, 0.0f, 0.0f);
    const __m128 dg = _mm_setr_ps(run.deltaL, run.deltaR, 0.0f, 0.0f);
    int i = 0;
    // Whole groups of four only: with count 10 the loop stops at i = 8 and the scalar loop at the
    // end plays the last two frames.
    for (; i + 4 <= count; i += 4) {
        const double p0 = pos, p1 = p0 + step, p2 = p1 + step, p3 = p2 + step;
        pos = p3 + step;
        // g0 already includes one delta, as the scalar loop adds it before using the gain.
        const __m128 g0 = _mm_add_ps(g, dg), g1 = _mm_add_ps(g0, dg), g2 = _mm_add_ps(g1, dg), g3 = _mm_add_ps(g2, dg);
        g = g3;
        const __m256d p = _mm256_setr_pd(p0, p1, p2, p3);
        // The fraction as the scalar code takes it: the position less its integer part, rounded to float.
        const __m128 frac = _mm256_cvtpd_ps(_mm256_sub_pd(p, _mm256_round_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)));
        // One index per frame, since the step decides how far apart the frames' points lie; they
        // may overlap or repeat.
        const std::int64_t i0 = std::int64_t(p0), i1 = std::int64_t(p1), i2 = std::int64_t(p2), i3 = std::int64_t(p3);
        if constexpr (Stereo) {
            // Each frame's points hold (left, right) pairs; gathered into one vector per point, a frame
            // per pair of lanes.
            const __m256d w0 = _mm256_castps_pd(stereoPoints(d + (i0 - 1) * 2));
            const __m256d w1 = _mm256_castps_pd(stereoPoints(d + (i1 - 1) * 2));
            const __m256d w2 = _mm256_castps_pd(stereoPoints(d + (i2 - 1) * 2));
            const __m256d w3 = _mm256_castps_pd(stereoPoints(d + (i3 - 1) * 2));
            // A (left, right) pair travels as one double. w0 is frame 0's (xm1, x0, x1, x2), so u0
            // holds xm1 of frames 0 and 1, then their x1, and u1 holds their x0, then x2. The
            // permutes join these halves with those of frames 2 and 3: 0x20 takes the low halves
            // and 0x31 the high ones.
            const __m256d u0 = _mm256_unpacklo_pd(w0, w1), u1 = _mm256_unpackhi_pd(w0, w1);
            const __m256d u2 = _mm256_unpacklo_pd(w2, w3), u3 = _mm256_unpackhi_pd(w2, w3);
            const __m256 xm1 = _mm256_castpd_ps(_mm256_permute2f128_pd(u0, u2, 0x20));
            const __m256 x1 = _mm256_castpd_ps(_mm256_permute2f128_pd(u0, u2, 0x31));
            const __m256 x0 = _mm256_castpd_ps(_mm256_permute2f128_pd(u1, u3, 0x20));
            const __m256 x2 = _mm256_castpd_ps(_mm256_permute2f128_pd(u1, u3, 0x31));
            // Each frame's fraction is doubled, to serve both its left and its right lane.
            const __m256 f = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(frac), _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
            __m256 s = hermiteLanes(xm1, x0, x1, x2, f);
            if constexpr (Filter) {
                // Lanes (2k, 2k + 1) hold frame k's left and right.
                const __m128 lo = _mm256_castps256_ps128(s), hi = _mm256_extractf128_ps(s, 1);
                // movehl brings the second frame's pair down to lanes 0 and 1. The four steps must
                // run in frame order, as each reads the state the one before it left in wf.
                const __m128 y0 = wideFilterStep(wf, lo), y1 = wideFilterStep(wf, _mm_movehl_ps(lo, lo));
                const __m128 y2 = wideFilterStep(wf, hi), y3 = wideFilterStep(wf, _mm_movehl_ps(hi, hi));
                // movelh keeps lanes 0 and 1 of each result, so whatever the spare lanes hold is
                // dropped.
                s = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_movelh_ps(y0, y1)), _mm_movelh_ps(y2, y3), 1);
            }
            const __m256 gains = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_movelh_ps(g0, g1)), _mm_movelh_ps(g2, g3), 1);
            // Left lanes to the low half, right lanes to the high half.
            const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            // Both buffers are read before either is written, so outL and outR must not overlap.
            const __m256 out = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(outL + i)), _mm_loadu_ps(outR + i), 1);
            const __m256 sum = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(s, split), _mm256_permutevar8x32_ps(gains, split), out);
            _mm_storeu_ps(outL + i, _mm256_castps256_ps128(sum));
            _mm_storeu_ps(outR + i, _mm256_extractf128_ps(sum, 1));
        } else {
            __m128 a = monoPoints(d + (i0 - 1)), b = monoPoints(d + (i1 - 1));
            __m128 c = monoPoints(d + (i2 - 1)), e = monoPoints(d + (i3 - 1));
            // Turns one vector per frame into one per point: afterwards a, b, c and e hold xm1,
            // x0, x1 and x2 of the four frames.
            _MM_TRANSPOSE4_PS(a, b, c, e);
            __m128 s = hermiteLanes(a, b, c, e, frac);
            if constexpr (Filter) {
                // Each filtered frame needs the output before it, so the lanes go through the
                // scalar step in order. _mm_store_ps and _mm_load_ps require the 16-byte
                // alignment.
                alignas(16) float v[4];
                _mm_store_ps(v, s);
                for (float& x : v) x = filterStep<true>(filter->b0, filter->b1, filter->b2, filter->a1, filter->a2, x, mono);
                s = _mm_load_ps(v);
            }
            const __m128 t0 = _mm_unpacklo_ps(g0, g1), t1 = _mm_unpacklo_ps(g2, g3);  // (l, l, r, r)
            // t0 is (l0, l1, r0, r1) and t1 is (l2, l3, r2, r3), so movelh gathers the four left
            // gains and movehl, in the next line, the four right ones.
            _mm_storeu_ps(outL + i, _mm_fmadd_ps(s, _mm_movelh_ps(t0, t1), _mm_loadu_ps(outL + i)));
            _mm_storeu_ps(outR + i, _mm_fmadd_ps(s, _mm_movehl_ps(t1, t0), _mm_loadu_ps(outR + i)));
        }
    }
    // Run and filter state are stored before the remaining frames are played, because scalarBody
    // starts from what it finds there.
    run.pos = pos;
    run.gainL = _mm_cvtss_f32(g);
    run.gainR = _mm_cvtss_f32(_mm_shuffle_ps(g, g, 1));
    if constexpr (Filter) {
        if constexpr (Stereo) {
            alignas(16) float x1[4], x2[4], y1[4], y2[4];
            _mm_store_ps(x1, wf.x1), _mm_store_ps(x2, wf.x2), _mm_store_ps(y1, wf.y1), _mm_store_ps(y2, wf.y2);
            for (int c = 0; c < 2; ++c) filter->x1[c] = x1[c], filter->x2[c] = x2[c], filter->y1[c] = y1[c], filter->y2[c] = y2[c];
        } else {
            filter->x1[0] = mono.x1, filter->x2[0] = mono.x2, filter->y1[0] = mono.y1, filter->y2[0] = mono.y2;
        }
    }
    // The outputs move on by i but `d` does not: run.pos is a position in the whole sample and has
    // already advanced.
    if (i < count) scalarBody<Stereo, Filter, true, T>(filter, d, run, count - i, outL + i, outR + i);
}
#endif

// Does not check the processor, so `kernels` must be a build that voiceKernelsAvailable accepts;
// an unsupported one would execute instructions the processor lacks. On other architectures the
// choice is ignored and the portable build plays.
template <bool Stereo, bool Filter, typename T>
void play(VoiceKernels kernels, Biquad* filter, const T* d, ForwardRun& run, int count, float* outL, float* outR) {
#if defined(__x86_64__)
    if (kernels == VoiceKernels::wide) return wide<Stereo, Filter, T>(filter, d, run, count, outL, outR);
    if (kernels != VoiceKernels::portable) return scalarFused<Stereo, Filter, T>(filter, d, run, count, outL, outR);
#else
    (void)kernels;
#endif
    scalarPortable<Stereo, Filter, T>(filter, d, run, count, outL, outR);
}

// Settles channels and filter once per call, so the loops carry no test for them. A channel count
// other than 2 is played as mono.
template <typename T>
void playFor(VoiceKernels kernels, int channels, Biquad* filter, const T* d, ForwardRun& run, int count, float* outL,
             float* outR) {
    // With nothing to play, the run, the filter and the outputs stay untouched.
    if (count <= 0) return;
    if (channels == 2) {
        if (filter) play<true, true>(kernels, filter, d, run, count, outL, outR);
        else play<true, false>(kernels, filter, d, run, count, outL, outR);
    } else {
        if (filter) play<false, true>(kernels, filter, d, run, count, outL, outR);
        else play<false, false>(kernels, filter, d, run, count, outL, outR);
    }
}

}  // namespace

// Tried from fastest to slowest; a processor with fma but no avx2 gets the fused build.
VoiceKernels bestVoiceKernels() {
#if defined(__x86_64__)
    if (kWideVectors) return VoiceKernels::wide;
    if (kFusedMultiplyAdd) return VoiceKernels::fused;
#endif
    return VoiceKernels::portable;
}

bool voiceKernelsAvailable(VoiceKernels kernels) {
    switch (kernels) {
        case VoiceKernels::portable: return true;
#if defined(__x86_64__)
        case VoiceKernels::fused: return kFusedMultiplyAdd;
        case VoiceKernels::wide: return kWideVectors;
#else
        // Without x86-64 the fused and wide builds are not compiled, so portable is the only one
        // on offer.
        default: return false;
#endif
    }
    return false;
}

// 16-bit data is converted to float as its points are read, so no converted copy of the sample is
// needed.
void playForward(VoiceKernels kernels, int channels, Biquad* filter, const std::int16_t* data, ForwardRun& run,
                 int count, float* outL, float* outR) {
    playFor(kernels, channels, filter, data, run, count, outL, outR);
}

void playForward(VoiceKernels kernels, int channels, Biquad* filter, const float* data, ForwardRun& run, int count,
                 float* outL, float* outR) {
    playFor(kernels, channels, filter, data, run, count, outL, outR);
}

}  // namespace av
