#include "platform/coregraphics/CairoContext.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "platform/coregraphics/PictureCache.h"
#include "platform/coregraphics/TextLayout.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OutputFile.h"

namespace cg {

namespace {

cairo_line_cap_t toCairo(CGLineCap c) {
    switch (c) {
        case CGLineCap::round: return CAIRO_LINE_CAP_ROUND;
        case CGLineCap::square: return CAIRO_LINE_CAP_SQUARE;
        default: return CAIRO_LINE_CAP_BUTT;
    }
}

cairo_line_join_t toCairo(CGLineJoin j) {
    switch (j) {
        case CGLineJoin::round: return CAIRO_LINE_JOIN_ROUND;
        case CGLineJoin::bevel: return CAIRO_LINE_JOIN_BEVEL;
        default: return CAIRO_LINE_JOIN_MITER;
    }
}

cairo_matrix_t toCairo(const CGAffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

void setColor(cairo_t* cr, const UIColor& c, CGFloat alpha) {
    cairo_set_source_rgba(cr, c.redComponent(), c.greenComponent(), c.blueComponent(), c.alphaComponent() * alpha);
}

// One box-blur pass of width 2r+1 along rows (stride 1) or columns.
void boxPass(std::vector<float>& data, std::vector<float>& tmp, int w, int h, int r, bool horizontal) {
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    const int step = horizontal ? 1 : w;
    const float norm = 1.0f / float(2 * r + 1);
    for (int line = 0; line < lines; ++line) {
        const int base = horizontal ? line * w : line;
        float sum = 0;
        for (int i = -r; i <= r; ++i)
            if (i >= 0 && i < len) sum += data[base + i * step];
        for (int i = 0; i < len; ++i) {
            tmp[i] = sum * norm;
            const int add = i + r + 1, drop = i - r;
            if (add < len) sum += data[base + add * step];
            if (drop >= 0) sum -= data[base + drop * step];
        }
        for (int i = 0; i < len; ++i) data[base + i * step] = tmp[i];
    }
}

// Blurs the mask of cells (three box passes each way) and scales it back up k times into an A8
// surface, by bilinear interpolation between cell centres (an unfiltered mask composites much
// faster than a filtered one).
cairo_surface_t* blurredMask(std::vector<float> mask, int bw, int bh, int k, int r) {
    if (r > 0) {
        std::vector<float> tmp(static_cast<std::size_t>(std::max(bw, bh)));
        for (int pass = 0; pass < 3; ++pass) {
            boxPass(mask, tmp, bw, bh, r, true);
            boxPass(mask, tmp, bw, bh, r, false);
        }
    }
    const int fw = bw * k, fh = bh * k;
    cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, fw, fh);
    cairo_surface_flush(a8);
    unsigned char* out = cairo_image_surface_get_data(a8);
    const int outStride = cairo_image_surface_get_stride(a8);
    if (k == 1) {
        for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x)
                out[y * outStride + x] = static_cast<unsigned char>(std::clamp(mask[y * bw + x], 0.0f, 1.0f) * 255.0f + 0.5f);
    } else {
        std::vector<float> row(static_cast<std::size_t>(bw));
        // Per output column: the two cells it lies between and the weight of the second.
        std::vector<int> ix0(static_cast<std::size_t>(fw)), ix1(static_cast<std::size_t>(fw));
        std::vector<float> itx(static_cast<std::size_t>(fw));
        for (int x = 0; x < fw; ++x) {
            const float cx = (x + 0.5f) / float(k) - 0.5f;
            ix0[x] = std::clamp(static_cast<int>(std::floor(cx)), 0, bw - 1);
            ix1[x] = std::min(ix0[x] + 1, bw - 1);
            itx[x] = std::clamp(cx - float(ix0[x]), 0.0f, 1.0f);
        }
        for (int y = 0; y < fh; ++y) {
            const float cy = (y + 0.5f) / float(k) - 0.5f;
            const int y0 = std::clamp(static_cast<int>(std::floor(cy)), 0, bh - 1), y1 = std::min(y0 + 1, bh - 1);
            const float ty = std::clamp(cy - float(y0), 0.0f, 1.0f);
            const float* r0 = &mask[static_cast<std::size_t>(y0) * bw];
            const float* r1 = &mask[static_cast<std::size_t>(y1) * bw];
            for (int x = 0; x < bw; ++x) row[x] = r0[x] + (r1[x] - r0[x]) * ty;
            unsigned char* o = out + y * outStride;
            for (int x = 0; x < fw; ++x) {
                const float v = row[ix0[x]] + (row[ix1[x]] - row[ix0[x]]) * itx[x];
                o[x] = static_cast<unsigned char>(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f);
            }
        }
    }
    cairo_surface_mark_dirty(a8);
    return a8;
}

// Premultiplied 8-bit pixels, with pixman's arithmetic (x * a / 255, rounded).
inline std::uint32_t scalePixel(std::uint32_t x, std::uint32_t a) {
    std::uint32_t rb = (x & 0xff00ffu) * a + 0x800080u;
    rb = ((rb + ((rb >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
    std::uint32_t ag = ((x >> 8) & 0xff00ffu) * a + 0x800080u;
    ag = (ag + ((ag >> 8) & 0xff00ffu)) & 0xff00ff00u;
    return rb | ag;
}

// `source` over one pixel.
inline void overPixel(std::uint32_t& p, std::uint32_t source) { p = source + scalePixel(p, 255 - (source >> 24)); }

#if defined(__SSE2__)
// Premultiplied channels in 16-bit lanes: x * k / 255 rounded is ((x * k + 128) * 257) >> 16,
// pixman's two shifts in one high multiply.
inline __m128i scaleLanes(__m128i x, __m128i k) {
    return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(x, k), _mm_set1_epi16(0x80)), _mm_set1_epi16(257));
}

// `source` (in each 32-bit lane of `src`; 255 less its alpha in each 16-bit lane of `k`) over four pixels.
inline __m128i overFour(__m128i d, __m128i src, __m128i k) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = scaleLanes(_mm_unpacklo_epi8(d, zero), k), hi = scaleLanes(_mm_unpackhi_epi8(d, zero), k);
    return _mm_add_epi8(_mm_packus_epi16(lo, hi), src);
}

// The last pixels of a run, from `i` to `n` (at most seven): four, two and one in the low lanes.
inline void overTail(std::uint32_t* p, int i, int n, __m128i src, __m128i k) {
    if (i + 4 <= n) {
        auto* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(q, overFour(_mm_loadu_si128(q), src, k));
        i += 4;
    }
    if (i + 2 <= n) {
        auto* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storel_epi64(q, overFour(_mm_loadl_epi64(q), src, k));
        i += 2;
    }
    if (i < n)
        p[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(overFour(_mm_cvtsi32_si128(static_cast<int>(p[i])), src, k)));
}
#endif

// `source` over every pixel of the run.
void overRunBaseline(std::uint32_t* p, int n, std::uint32_t source) {
    const std::uint32_t inv = 255 - (source >> 24);
    if (inv == 0) {
        std::fill(p, p + n, source);
        return;
    }
#if defined(__SSE2__)
    // Four pixels a vector, each channel in a 16-bit lane.
    const __m128i src = _mm_set1_epi32(static_cast<int>(source)), k = _mm_set1_epi16(static_cast<short>(inv));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        auto* q = reinterpret_cast<__m128i*>(p + i);
        const __m128i d0 = _mm_loadu_si128(q), d1 = _mm_loadu_si128(q + 1);
        _mm_storeu_si128(q, overFour(d0, src, k));
        _mm_storeu_si128(q + 1, overFour(d1, src, k));
    }
    overTail(p, i, n, src, k);
#else
    // Four pixels at a time, a channel in each 16-bit lane (GCC and clang vector extensions).
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    using Words = std::uint16_t __attribute__((vector_size(32)));
    Bytes src;
    std::memcpy(&src, std::array<std::uint32_t, 4>{source, source, source, source}.data(), sizeof src);
    const auto k = static_cast<std::uint16_t>(inv);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        Bytes d;
        std::memcpy(&d, p + i, sizeof d);
        Words t = __builtin_convertvector(d, Words) * k + std::uint16_t(0x80);
        t = (t + (t >> 8)) >> 8;
        d = __builtin_convertvector(t, Bytes) + src;
        std::memcpy(p + i, &d, sizeof d);
    }
    for (; i < n; ++i) p[i] = source + scalePixel(p[i], inv);
#endif
}

#if defined(__x86_64__) && defined(__SSE2__)
#define ZQ_OVER_RUN_AVX2 1
// The same arithmetic eight pixels a vector, where the processor has AVX2 (the lanes of the 256-bit
// unpack and pack instructions stay within their halves, so the pixels keep their order).
__attribute__((target("avx2"))) inline __m256i overEightAvx2(__m256i d, __m256i src, __m256i k) {
    const __m256i zero = _mm256_setzero_si256(), round = _mm256_set1_epi16(0x80), exact = _mm256_set1_epi16(257);
    const __m256i lo = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), k), round), exact);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), k), round), exact);
    return _mm256_add_epi8(_mm256_packus_epi16(lo, hi), src);
}

__attribute__((target("avx2"))) void overRunAvx2(std::uint32_t* p, int n, std::uint32_t source) {
    const std::uint32_t inv = 255 - (source >> 24);
    if (inv == 0) {
        std::fill(p, p + n, source);
        return;
    }
    const __m256i src = _mm256_set1_epi32(static_cast<int>(source)), k = _mm256_set1_epi16(static_cast<short>(inv));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        auto* q = reinterpret_cast<__m256i*>(p + i);
        const __m256i d0 = _mm256_loadu_si256(q), d1 = _mm256_loadu_si256(q + 1);
        _mm256_storeu_si256(q, overEightAvx2(d0, src, k));
        _mm256_storeu_si256(q + 1, overEightAvx2(d1, src, k));
    }
    if (i + 8 <= n) {
        auto* q = reinterpret_cast<__m256i*>(p + i);
        _mm256_storeu_si256(q, overEightAvx2(_mm256_loadu_si256(q), src, k));
        i += 8;
    }
    overTail(p, i, n, _mm256_castsi256_si128(src), _mm256_castsi256_si128(k));
}
#endif

using OverRun = void (*)(std::uint32_t*, int, std::uint32_t);
OverRun chooseOverRun() {
#if defined(ZQ_OVER_RUN_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return overRunAvx2;
#endif
    return overRunBaseline;
}
// Chosen on first use (not while libraries are being loaded).
void overRun(std::uint32_t* p, int n, std::uint32_t source) {
    static const OverRun chosen = chooseOverRun();
    chosen(p, n, source);
}

// Pixel indices: floor and ceiling of a position, kept within int (the clip bounds far-away
// positions anyway). Inline, as the baseline instruction set has no rounding instruction.
inline double withinIndex(double v) { return std::clamp(v, -1e9, 1e9); }
inline int floorIndex(double v) {
    v = withinIndex(v);
    const int i = static_cast<int>(v);
    return i - (static_cast<double>(i) > v);
}
inline int ceilIndex(double v) {
    v = withinIndex(v);
    const int i = static_cast<int>(v);
    return i + (static_cast<double>(i) < v);
}

}  // namespace

// The stroke of a rounded rectangle, written into premultiplied ARGB32 pixels: the points within
// `halfWidth` of the outline, the outline being a rectangle of half sizes a + radius, b + radius
// around (cx, cy) with corners of `radius` (all in device pixels). A pixel's coverage comes from its
// centre's signed distance to the outline; rows are split into runs that are wholly covered, wholly
// empty, or of one coverage (the straight sides), and only the rest is computed pixel by pixel.
// Every row beside the left and right sides is the same sequence of blends: it is worked out once
// and replayed.
void RingRaster::draw() const {
    // A source that rounded to nothing leaves every pixel as it is.
    if (source == 0) return;
    // Signed distance from a point to the outline (negative inside).
    auto distance = [&](double x, double y) {
        const double qx = std::fabs(x - cx) - a, qy = std::fabs(y - cy) - b;
        if (qy <= 0) return std::max(qx, qy) - radius;  // beside the straight sides
        const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
        return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
    };
    // min/max rather than clamp: the same values, without branches.
    auto coverage = [&](double d) {
        return std::min(std::max(0.5 - (d - halfWidth), 0.0), 1.0) - std::min(std::max(0.5 - (d + halfWidth), 0.0), 1.0);
    };
    // The source at a coverage of 0..1 (0 where that rounds to nothing, the source itself at 1).
    auto partial = [&](double c) { return scalePixel(source, static_cast<std::uint32_t>(c * 255 + 0.5)); };
    // Half the width of the row's part where the distance is at most t; negative: none of the row.
    auto extent = [&](double t, double ay) {
        const double rt = radius + t;
        if (rt >= 0) {
            if (ay <= 0) return a + rt;
            if (ay <= rt) return a + std::sqrt(rt * rt - ay * ay);
            return -1.0;
        }
        return ay <= rt && a + rt >= 0 ? a + rt : -1.0;
    };
    // First and last pixel (inclusive) whose centres lie within [lo, hi].
    auto first = [](double lo) { return ceilIndex(lo - 0.5); };
    auto last = [](double hi) { return floorIndex(hi - 0.5); };
    const double reach = b + radius + halfWidth + 0.5;
    const int y0 = std::max(clipY0, floorIndex(cy - reach));
    const int y1 = std::min(clipY1, ceilIndex(cy + reach));

    // Corner pixels [x0, x1] of a row beside the top or bottom side, each at its own coverage.
    auto cornerBlends = [&](int x0, int x1, double ay, auto&& emit) {
        for (int px = x0; px <= x1; ++px) {
            const double qx = std::fabs(px + 0.5 - cx) - a;
            emit(px, 1, partial(coverage(std::sqrt(qx * qx + ay * ay) - radius)));
        }
    };

    // One row's blends, handed to `emit(x, n, s)`: `s` over the n pixels from x (n = 1 for a pixel of
    // partial coverage, s = 0 where it rounds to nothing), and `corners(x0, x1, ay)` for the corner
    // pixels of rows beside the top and bottom sides; `ahead(x)` is told where the row's parts begin
    // and end. False when the row draws nothing.
    // The columns of the straight top and bottom sides.
    const int midFirst = first(cx - a), midLast = last(cx + a);
    auto rowBlends = [&](double ay, double yc, auto&& emit, auto&& corners, auto&& ahead) {
        const double zeroOuter = extent(halfWidth + 0.5, ay);
        if (zeroOuter < 0) return false;
        const double fullOuter = extent(halfWidth - 0.5, ay);
        const double clearInner = extent(-halfWidth + 0.5, ay);
        const double holeInner = extent(-halfWidth - 0.5, ay);
        const int start = std::max(clipX0, first(cx - zeroOuter)), end = std::min(clipX1 - 1, last(cx + zeroOuter));
        if (start > end) return false;
        // Along the straight top and bottom sides the coverage depends on the row only.
        const bool straightRow = ay >= 0;
        const std::uint32_t rowSource = straightRow ? partial(coverage(ay - radius)) : 0;
        auto computed = [&](int p0, int p1) {  // inclusive
            p0 = std::max(p0, start);
            p1 = std::min(p1, end);
            if (p0 > p1) return;
            if (straightRow) {
                // The corners either side of the middle run, where qx >= 0 and qy = ay >= 0.
                if (p0 < midFirst) corners(p0, std::min(p1, midFirst - 1), ay);
                const int m0 = std::max(p0, midFirst), m1 = std::min(p1, midLast);
                if (m0 <= m1 && rowSource) emit(m0, m1 - m0 + 1, rowSource);
                if (p1 > midLast) corners(std::max(p0, midLast + 1), p1, ay);
                return;
            }
            for (int px = p0; px <= p1; ++px) emit(px, 1, partial(coverage(distance(px + 0.5, yc))));
        };
        // Runs in order along the row: covered (left), empty (the inside), covered (right).
        struct Run {
            int first, last;
            bool covered;
        };
        Run runs[3];
        int count = 0;
        if (fullOuter >= 0) {
            if (clearInner < 0) {
                runs[count++] = {first(cx - fullOuter), last(cx + fullOuter), true};
            } else if (fullOuter >= clearInner) {
                runs[count++] = {first(cx - fullOuter), last(cx - clearInner), true};
            }
        }
        if (holeInner >= 0) runs[count++] = {first(cx - holeInner), last(cx + holeInner), false};
        if (fullOuter >= 0 && clearInner >= 0 && fullOuter >= clearInner)
            runs[count++] = {first(cx + clearInner), last(cx + fullOuter), true};
        ahead(start);
        ahead(end);
        for (int i = 0; i < count; ++i) {
            ahead(std::clamp(runs[i].first, start, end));
            ahead(std::clamp(runs[i].last, start, end));
        }
        int cursor = start;
        for (int i = 0; i < count; ++i) {
            const int f = std::max({runs[i].first, cursor, start}), l = std::min(runs[i].last, end);
            if (f > l) continue;
            if (f > cursor) computed(cursor, f - 1);
            if (runs[i].covered) emit(f, l - f + 1, source);
            cursor = l + 1;
        }
        if (cursor <= end) computed(cursor, end);
        return true;
    };

    // Rows beside the left and right sides (ay < 0) see the same extents and distances unless the
    // inner edge's corner (radius - halfWidth - 0.5, where it falls below 0) reaches into them.
    const double holeCorner = radius + (-halfWidth - 0.5);
    auto replayable = [&](double ay) { return ay < 0 && ay <= holeCorner; };
    SideRow here;
    SideRow& kept = side != nullptr ? *side : here;
    auto& sideRow = kept.blends;
    int& sideCount = kept.count;
    bool& sideFits = kept.fits;
    const std::ptrdiff_t rowPixels = stride / 4;
#if defined(__SSE2__)
    // Corner pixels are gathered over several rows and blended two at a time (with the arithmetic of
    // cornerBlends in both lanes): a row has only a few short stretches of them, and their square
    // roots overlap when many are worked on together.
    const __m128d vcx = _mm_set1_pd(cx), va = _mm_set1_pd(a), vRadius = _mm_set1_pd(radius);
    const __m128d vHalfWidth = _mm_set1_pd(halfWidth), half = _mm_set1_pd(0.5), one = _mm_set1_pd(1);
    const __m128d zeroD = _mm_setzero_pd(), k255 = _mm_set1_pd(255);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
    const __m128i sourceLanes = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(source)), zero);
    constexpr int kCorners = 64;
    std::array<std::uint32_t*, kCorners> cornerPixel;
    std::array<int, kCorners> cornerColumn;
    std::array<double, kCorners> cornerAy2;
    int cornerCount = 0;
    auto flushCorners = [&] {
        for (int i = 0; i < cornerCount; i += 2) {
            // A lone last pixel fills both lanes.
            const int j = i + 1 < cornerCount ? i + 1 : i;
            const __m128d x = _mm_add_pd(_mm_cvtepi32_pd(_mm_setr_epi32(cornerColumn[i], cornerColumn[j], 0, 0)), half);
            const __m128d qx = _mm_sub_pd(_mm_and_pd(_mm_sub_pd(x, vcx), magnitude), va);
            const __m128d ay2 = _mm_setr_pd(cornerAy2[i], cornerAy2[j]);
            const __m128d d = _mm_sub_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(qx, qx), ay2)), vRadius);
            const __m128d outer = _mm_min_pd(_mm_max_pd(_mm_sub_pd(half, _mm_sub_pd(d, vHalfWidth)), zeroD), one);
            const __m128d inner = _mm_min_pd(_mm_max_pd(_mm_sub_pd(half, _mm_add_pd(d, vHalfWidth)), zeroD), one);
            __m128i c = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(outer, inner), k255), half));
            // Each pixel's coverage in its four lanes; the source scaled by it, then over the pixel.
            c = _mm_packs_epi32(c, c);
            c = _mm_unpacklo_epi16(c, c);
            c = _mm_unpacklo_epi32(c, c);
            const __m128i s = scaleLanes(sourceLanes, c);
            const __m128i inv = _mm_sub_epi16(full, _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff));
            const __m128i pixels = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(*cornerPixel[i])),
                                                      _mm_cvtsi32_si128(static_cast<int>(*cornerPixel[j])));
            const __m128i out = _mm_packus_epi16(_mm_add_epi16(scaleLanes(_mm_unpacklo_epi8(pixels, zero), inv), s), zero);
            *cornerPixel[j] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 4)));
            *cornerPixel[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(out));
        }
        cornerCount = 0;
    };
    auto cornersInto = [&](std::uint32_t* row, int x0, int x1, double ay) {
        const double ay2 = ay * ay;
        while (x0 <= x1) {
            if (cornerCount == kCorners) flushCorners();
            const int n = std::min(x1 - x0 + 1, kCorners - cornerCount);
            for (int k = 0; k < n; ++k, ++cornerCount) {
                cornerPixel[cornerCount] = row + x0 + k;
                cornerColumn[cornerCount] = x0 + k;
                cornerAy2[cornerCount] = ay2;
            }
            x0 += n;
        }
    };
#else
    auto cornersInto = [&](std::uint32_t* row, int x0, int x1, double ay) {
        cornerBlends(x0, x1, ay, [row](int x, int, std::uint32_t s) { overPixel(row[x], s); });
    };
    auto flushCorners = [] {};
#endif
    for (int py = y0; py < y1; ++py) {
        const double yc = py + 0.5;
        const double ay = std::fabs(yc - cy) - b;
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(py + shiftY) * stride) + shiftX;
        auto blend = [row](int x, int n, std::uint32_t s) {
            if (n == 1) overPixel(row[x], s);
            else overRun(row + x, n, s);
        };
        // The rows are far apart in memory: ask for the next rows' pixels where this row's parts begin
        // and end (they move by a pixel or two from row to row) while this row is blended.
        const std::uint32_t* next = row + 4 * rowPixels;
        auto ahead = [&](int x) {
            if (py + 4 < y1) __builtin_prefetch(next + x, 1);
        };
        if (sideFits && replayable(ay)) {
            if (sideCount < 0) {
                sideCount = 0;
                auto record = [&](int x, int n, std::uint32_t s) {
                    if (s == 0) return;
                    if (sideCount < static_cast<int>(sideRow.size())) sideRow[sideCount++] = {x, n, s};
                    else sideFits = false;
                };
                rowBlends(
                    ay, yc, record, [&](int x0, int x1, double cay) { cornerBlends(x0, x1, cay, record); }, [](int) {});
            }
            if (sideFits) {
                for (int i = 0; i < sideCount; ++i) {
                    const SideRow::Blend& o = sideRow[i];
                    ahead(o.x);
                    if (o.n > 1) ahead(o.x + o.n - 1);
                    blend(o.x, o.n, o.s);
                }
                continue;
            }
        }
        rowBlends(ay, yc, blend, [&](int x0, int x1, double cay) { cornersInto(row, x0, x1, cay); }, ahead);
    }
    flushCorners();
}

void PixelCopy::rows(int y0, int y1) const {
    for (const Rect& r : rects) {
        const int first = std::max(y0, r.y), last = std::min(y1, r.y + r.height);
        for (int y = first; y < last; ++y) {
            const std::ptrdiff_t at = std::ptrdiff_t(y) * stride + std::ptrdiff_t(r.x) * 4;
            std::memcpy(to + at, from + at, std::size_t(r.width) * 4);
        }
    }
}

void RingRaster::drawAll(const std::vector<RingRaster>& rings, const PixelCopy* copy) {
    if (copy == nullptr && rings.size() == 1) {
        rings.front().draw();
        return;
    }
    if (rings.empty() && copy == nullptr) return;
    // The rows all of them reach.
    int top = std::numeric_limits<int>::max(), bottom = std::numeric_limits<int>::min();
    for (const RingRaster& r : rings) {
        const double reach = r.b + r.radius + r.halfWidth + 0.5;
        top = std::min(top, std::max(r.clipY0, floorIndex(r.cy - reach)));
        bottom = std::max(bottom, std::min(r.clipY1, ceilIndex(r.cy + reach)));
    }
    if (copy != nullptr)
        for (const PixelCopy::Rect& r : copy->rects) {
            top = std::min(top, r.y);
            bottom = std::max(bottom, r.y + r.height);
        }
    if (top >= bottom) return;
    // Bands of about 128 KiB of pixels: each outline's part of a band is written while the band stays
    // in the processor's second-level cache, just after the copy wrote it. An outline's rows are its
    // own pixels, so the order of the bands changes nothing; within a band the copy goes first and the
    // outlines follow in their order.
    constexpr int kBandBytes = 128 * 1024;
    const int stride = copy != nullptr ? copy->stride : rings.front().stride;
    const int band = std::clamp(kBandBytes / std::max(1, std::abs(stride)), 4, 256);
    // Each outline's row beside its sides, worked out in the first band that has one.
    std::vector<SideRow> sides(rings.size());
    for (int y = top; y < bottom; y += band) {
        const int end = static_cast<int>(std::min<std::int64_t>(std::int64_t(y) + band, bottom));
        if (copy != nullptr) copy->rows(y, end);
        for (std::size_t i = 0; i < rings.size(); ++i) {
            const RingRaster& r = rings[i];
            RingRaster part = r;
            part.side = &sides[i];
            part.clipY0 = std::max(r.clipY0, y);
            part.clipY1 = std::min(r.clipY1, end);
            if (part.clipY0 < part.clipY1) part.draw();
        }
    }
}


void addPathToCairo(cairo_t* cr, const UIBezierPath& path) {
    for (const auto& e : path.elements()) {
        switch (e.type) {
            case CGPathElement::Type::moveTo: cairo_move_to(cr, e.point.x, e.point.y); break;
            case CGPathElement::Type::lineTo: cairo_line_to(cr, e.point.x, e.point.y); break;
            case CGPathElement::Type::curveTo:
                cairo_curve_to(cr, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
                break;
            case CGPathElement::Type::arc:
                if (e.clockwise) cairo_arc(cr, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
                else cairo_arc_negative(cr, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
                break;
            case CGPathElement::Type::close: cairo_close_path(cr); break;
        }
    }
}

CairoContext::CairoContext(CGSize size, CGFloat scale) : CGContext(scale) {
    const int w = std::clamp(static_cast<int>(std::ceil(size.width * scale - 1e-9)), 1, UIImage::maxDimension);
    const int h = std::clamp(static_cast<int>(std::ceil(size.height * scale - 1e-9)), 1, UIImage::maxDimension);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cr_ = cairo_create(surface_);
    applyMatrix();
}

CairoContext::CairoContext(cairo_surface_t* surface, CGFloat scale) : CGContext(scale) {
    surface_ = cairo_surface_reference(surface);
    cr_ = cairo_create(surface_);
    applyMatrix();
}

CairoContext::~CairoContext() {
    flushRings();
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

cairo_surface_t* CairoContext::surface() const {
    flushRings();
    return surface_;
}

cairo_t* CairoContext::cairo() const {
    flushRings();
    return cr_;
}

void CairoContext::flushRings() const {
    if (pendingRings_.empty() && !pendingCopy_) return;
    RingRaster::drawAll(pendingRings_, pendingCopy_.get());
    cairo_surface_mark_dirty(pendingTarget_);
    pendingRings_.clear();
    pendingCopy_.reset();
    pendingTarget_ = nullptr;
}

void CairoContext::copyPixelsFrom(cairo_surface_t* source, const std::vector<CGRect>& rects) {
    flushRings();
    if (source == nullptr || rects.empty() || cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) return;
    const int w = pixelWidth(), h = pixelHeight();
    auto copy = std::make_unique<PixelCopy>();
    for (const CGRect& r : rects) {
        const double x0 = std::max(0.0, std::floor(r.minX())), y0 = std::max(0.0, std::floor(r.minY()));
        const double x1 = std::min(double(w), std::ceil(r.maxX())), y1 = std::min(double(h), std::ceil(r.maxY()));
        if (x1 > x0 && y1 > y0) copy->rects.push_back({int(x0), int(y0), int(x1 - x0), int(y1 - y0)});
    }
    if (copy->rects.empty()) return;
    const bool sameLayout = cairo_surface_get_type(source) == CAIRO_SURFACE_TYPE_IMAGE &&
                            cairo_surface_get_type(surface_) == CAIRO_SURFACE_TYPE_IMAGE &&
                            cairo_image_surface_get_format(source) == CAIRO_FORMAT_ARGB32 &&
                            cairo_image_surface_get_format(surface_) == CAIRO_FORMAT_ARGB32 &&
                            cairo_image_surface_get_width(source) == w && cairo_image_surface_get_height(source) == h &&
                            cairo_image_surface_get_stride(source) == cairo_image_surface_get_stride(surface_);
    if (!sameLayout) {
        cairo_t* cr = cairo_create(surface_);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, source, 0, 0);
        for (const auto& r : copy->rects) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill(cr);
        cairo_destroy(cr);
        return;
    }
    cairo_surface_flush(source);
    cairo_surface_flush(surface_);
    copy->from = cairo_image_surface_get_data(source);
    copy->to = cairo_image_surface_get_data(surface_);
    copy->stride = cairo_image_surface_get_stride(surface_);
    pendingCopy_ = std::move(copy);
    pendingTarget_ = surface_;
}

int CairoContext::pixelWidth() const { return cairo_image_surface_get_width(surface_); }
int CairoContext::pixelHeight() const { return cairo_image_surface_get_height(surface_); }

Pixel CairoContext::pixelOf(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    if (w <= 0 || h <= 0) return {};
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
    const double a = ((v >> 24) & 0xff) / 255.0;
    if (a == 0) return {};
    return {((v >> 16) & 0xff) / 255.0 / a, ((v >> 8) & 0xff) / 255.0 / a, (v & 0xff) / 255.0 / a, a};
}

Pixel CairoContext::pixel(int x, int y) const { return pixelOf(surface(), x, y); }

// Written beside the target and renamed over it when complete, so a failed or interrupted write
// leaves an earlier picture as it was.
bool CairoContext::writePNG(const std::string& path) const { return writePNG(path, false, nullptr); }

bool CairoContext::writePNG(const std::string& path, bool madeUpName, std::string* written) const {
    flushRings();
    cairo_surface_flush(surface_);
    auto file = fnd::OutputFile::create(path, madeUpName ? fnd::OutputName::madeUp : fnd::OutputName::given);
    if (!file) {
        fnd::Log::writeLine("CairoContext: ERROR: " + file.error().description);
        return false;
    }
    struct Sink {
        fnd::OutputFile* file;
        fnd::Error error;
    } sink{&*file, {}};
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface_,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* s = static_cast<Sink*>(closure);
            if (auto written = s->file->write(data, length); !written) {
                s->error = written.error();
                return CAIRO_STATUS_WRITE_ERROR;
            }
            return CAIRO_STATUS_SUCCESS;
        },
        &sink);
    std::string why;
    if (status != CAIRO_STATUS_SUCCESS) {
        why = !sink.error.description.empty()
                  ? sink.error.description
                  : fmt::format("cannot write \"{}\": {}", fnd::printable(path), cairo_status_to_string(status));
    } else if (auto done = file->commit(); !done) {
        why = done.error().description;
    }
    if (why.empty()) {
        if (written) *written = file->target();
        return true;
    }
    fnd::Log::writeLine("CairoContext: ERROR: " + why);
    return false;
}

void CairoContext::applyMatrix() {
    const cairo_matrix_t m = toCairo(state_.ctm);
    cairo_set_matrix(cr_, &m);
}

void CairoContext::doSave() { cairo_save(cr_); }
void CairoContext::doRestore() { cairo_restore(cr_); }

void CairoContext::doClip(const UIBezierPath& path) {
    applyMatrix();
    cairo_new_path(cr_);
    if (!path.isEmpty()) addPathToCairo(cr_, path);
    cairo_set_fill_rule(cr_, path.usesEvenOddFillRule ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
}

CGRect CairoContext::deviceBox(const CGRect& userRect, CGFloat margin) const {
    const CGRect surface{0, 0, double(pixelWidth()), double(pixelHeight())};
    CGRect box = state_.ctm.apply(userRect.standardized()).insetBy(-margin, -margin);
    if (box.isNull()) return CGRect::null();
    return box.intersection(state_.clipBoundingBox).intersection(surface);
}

template <typename Paint>
void CairoContext::render(Paint&& paint, CGRect box) {
    applyMatrix();
    if (!state_.shadow) {
        if (!layerInk_.empty() && !box.isNull()) layerInk_.back() = layerInk_.back().unionWith(box);
        paint(cr_);
        return;
    }
    // Draw the picture into a group, cast its shadow, then put the picture on top.
    cairo_push_group(cr_);
    paint(cr_);
    cairo_pattern_t* group = cairo_pop_group(cr_);
    cairo_surface_t* picture = nullptr;
    if (cairo_pattern_get_surface(group, &picture) == CAIRO_STATUS_SUCCESS &&
        cairo_surface_get_type(picture) == CAIRO_SURFACE_TYPE_IMAGE) {
        double dx = 0, dy = 0;
        cairo_surface_get_device_offset(picture, &dx, &dy);
        castShadow(picture, -dx, -dy, *state_.shadow, 1, box);
    }
    if (!layerInk_.empty() && !box.isNull()) {
        // The shadow is ink too, for a layer around this one.
        const CGShadow& sh = *state_.shadow;
        const double spread = sh.blur * baseScale() * 1.5 + 2;
        layerInk_.back() = layerInk_.back().unionWith(box).unionWith(
            box.offsetBy(sh.offset.width * baseScale(), sh.offset.height * baseScale()).insetBy(-spread, -spread));
    }
    cairo_save(cr_);
    cairo_set_source(cr_, group);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_pattern_destroy(group);
}

void CairoContext::castShadow(cairo_surface_t* picture, double originX, double originY, const CGShadow& shadow,
                              double alphaScale, CGRect inkBox) {
    cairo_surface_flush(picture);
    const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    if (!data || w <= 0 || h <= 0) return;
    // Only the part of the picture where something was drawn.
    int x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
    if (!inkBox.isNull()) {
        x0 = std::max(0, static_cast<int>(std::floor(inkBox.minX() - originX)));
        y0 = std::max(0, static_cast<int>(std::floor(inkBox.minY() - originY)));
        x1 = std::min(w - 1, static_cast<int>(std::ceil(inkBox.maxX() - originX)));
        y1 = std::min(h - 1, static_cast<int>(std::ceil(inkBox.maxY() - originY)));
    }
    if (x1 < x0 || y1 < y0) return;
    const double sigma = shadow.blur * baseScale() / 2;
    // Wide blurs run on a reduced mask (k x k pixels averaged), scaled back up when painted.
    const int k = sigma >= 6 ? static_cast<int>(sigma / 3) : 1;
    const double ks = sigma / k;
    const int r = ks > 0 ? std::max(1, static_cast<int>(std::lround((std::sqrt(4 * ks * ks + 1) - 1) / 2))) : 0;
    const int margin = 3 * r + 1;
    const int cw = (x1 - x0 + k) / k, ch = (y1 - y0 + k) / k;  // cells covering the ink
    const int bw = cw + 2 * margin, bh = ch + 2 * margin;
    std::vector<float> mask(static_cast<std::size_t>(bw) * bh, 0.0f);
    const float cellNorm = float(alphaScale) / (255.0f * float(k * k));
    for (int y = y0; y <= y1; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        float* out = &mask[static_cast<std::size_t>((y - y0) / k + margin) * bw + margin];
        for (int cell = 0, x = x0; x <= x1; ++cell) {
            std::uint32_t sum = 0;
            for (const int end = std::min(x + k, x1 + 1); x < end; ++x) sum += row[x] >> 24;
            out[cell] += float(sum) * cellNorm;
        }
    }
    // The blurred mask depends only on these cells and the blur: an unchanged picture (a redraw of the
    // same panel) reuses the mask made last time.
    PictureCache& cache = PictureCache::shadows();
    const std::vector<double> key = {double(k), double(r), double(margin), double(bw), double(bh)};
    cairo_surface_t* a8 = nullptr;
    if (cairo_pattern_t* kept = cache.find(key, mask)) {
        cairo_pattern_get_surface(kept, &a8);
        cairo_surface_reference(a8);
    } else {
        a8 = blurredMask(mask, bw, bh, k, r);
        cairo_pattern_t* keep = cairo_pattern_create_for_surface(a8);
        cache.insert(key, mask, keep, std::size_t(cairo_image_surface_get_stride(a8)) * cairo_image_surface_get_height(a8));
        cairo_pattern_destroy(keep);
    }
    // Device position of the mask's pixel (0, 0), at a whole pixel.
    const double mx = std::round(originX + x0 - margin * k + shadow.offset.width * baseScale());
    const double my = std::round(originY + y0 - margin * k + shadow.offset.height * baseScale());
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    setColor(cr_, shadow.color, 1);
    cairo_mask_surface(cr_, a8, mx, my);
    cairo_restore(cr_);
    cairo_surface_destroy(a8);
}

void CairoContext::doFill(const UIBezierPath& path, bool evenOdd) {
    flushRings();
    const UIColor color = state_.fillColor;
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_new_path(cr);
        addPathToCairo(cr, path);
        cairo_set_fill_rule(cr, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        setColor(cr, color, alpha);
        cairo_fill(cr);
    }, deviceBox(path.bounds()));
}

bool CairoContext::strokeRoundedRectFast(const UIBezierPath& path, const CGStrokeStyle& style) {
    const auto shape = path.shape();
    if (shape != UIBezierPath::Shape::rect && shape != UIBezierPath::Shape::roundedRect) return false;
    const CGAffineTransform& m = state_.ctm;
    if (state_.shadow || !style.dash.lengths.empty() || m.b != 0 || m.c != 0 || m.a <= 0 || m.d <= 0) return false;
    const CGRect r = path.shapeRect().standardized();
    const double R = path.cornerRadius(), w = style.lineWidth, h = w / 2;
    for (double v : {m.a, m.d, m.tx, m.ty, r.minX(), r.minY(), r.width(), r.height(), R, w})
        if (!std::isfinite(v)) return false;  // cairo decides what such a stroke draws
    if (w <= 0 || r.width() <= w || r.height() <= w) return false;
    if (R > 0 && std::fabs(m.a - m.d) > 1e-9) return false;
    // Square corners are what a miter join draws on a right angle (miter length sqrt 2).
    if (R == 0 && (style.lineJoin != CGLineJoin::miter || style.miterLimit < 1.4143)) return false;
    if (R > 0 && R < h) return false;  // the inner edge would have square corners
    // Rounded outlines are written into the pixels directly: only where the clip is a pixel-aligned
    // rectangle, and the target an image surface.
    if (R > 0) {
        if (!state_.clipIsRectangular) return false;
        const CGRect c = state_.clipBoundingBox;
        if (c != CGRect::infinite() && (c.minX() != std::floor(c.minX()) || c.minY() != std::floor(c.minY()) ||
                                        c.maxX() != std::floor(c.maxX()) || c.maxY() != std::floor(c.maxY())))
            return false;
        if (cairo_surface_get_type(cairo_get_group_target(cr_)) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    }
    const UIColor color = state_.strokeColor;
    const CGFloat alpha = state_.alpha;
    const double sx = m.a, sy = m.d;
    auto X = [&](double x) { return sx * x + m.tx; };
    auto Y = [&](double y) { return sy * y + m.ty; };
    const CGRect box = deviceBox(r.insetBy(-h, -h), 1);
    if (R == 0) {
        flushRings();
        render([&](cairo_t* cr) {
            cairo_save(cr);
            cairo_identity_matrix(cr);
            setColor(cr, color, alpha);
            cairo_new_path(cr);
            auto rect = [&](double x0, double y0, double x1, double y1) {
                if (x1 > x0 && y1 > y0) cairo_rectangle(cr, X(x0), Y(y0), X(x1) - X(x0), Y(y1) - Y(y0));
            };
            rect(r.minX() - h, r.minY() - h, r.maxX() + h, r.minY() + h);
            rect(r.minX() - h, r.maxY() - h, r.maxX() + h, r.maxY() + h);
            rect(r.minX() - h, r.minY() + h, r.minX() + h, r.maxY() - h);
            rect(r.maxX() - h, r.minY() + h, r.maxX() + h, r.maxY() - h);
            cairo_fill(cr);
            cairo_restore(cr);
        }, box);
        return true;
    }
    render([&](cairo_t* cr) {
        cairo_surface_t* target = cairo_get_group_target(cr);
        cairo_surface_flush(target);
        double offX = 0, offY = 0;
        cairo_surface_get_device_offset(target, &offX, &offY);
        const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
        // Writable pixels: the surface within the (rectangular, pixel-aligned) clip, in device space.
        const CGRect clipDev = state_.clipBoundingBox.intersection({-offX, -offY, double(tw), double(th)});
        if (clipDev.isNull() || clipDev.isEmpty()) return;
        RingRaster ring;
        ring.data = cairo_image_surface_get_data(target);
        ring.stride = cairo_image_surface_get_stride(target);
        ring.shiftX = static_cast<int>(offX);
        ring.shiftY = static_cast<int>(offY);
        ring.clipX0 = static_cast<int>(std::ceil(clipDev.minX()));
        ring.clipX1 = static_cast<int>(std::floor(clipDev.maxX()));
        ring.clipY0 = static_cast<int>(std::ceil(clipDev.minY()));
        ring.clipY1 = static_cast<int>(std::floor(clipDev.maxY()));
        ring.cx = (X(r.minX()) + X(r.maxX())) / 2;
        ring.cy = (Y(r.minY()) + Y(r.maxY())) / 2;
        ring.a = std::max(0.0, r.width() / 2 - R) * sx;
        ring.b = std::max(0.0, r.height() / 2 - R) * sx;
        ring.radius = R * sx;
        ring.halfWidth = h * sx;
        const double ca = color.alphaComponent() * alpha;
        // The colour as cairo hands a solid colour to pixman: 16 bits per channel, then the top 8.
        auto to8 = [](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 1.0) * 65535 + 0.5) >> 8; };
        ring.source = to8(ca) << 24 | to8(color.redComponent() * ca) << 16 | to8(color.greenComponent() * ca) << 8 |
                      to8(color.blueComponent() * ca);
        if (ring.source == 0) return;
        if (target != pendingTarget_) {
            flushRings();
            pendingTarget_ = target;
        }
        pendingRings_.push_back(ring);
    }, box);
    return true;
}

void CairoContext::doStroke(const UIBezierPath& path, const CGStrokeStyle& style) {
    if (strokeRoundedRectFast(path, style)) return;
    flushRings();
    const UIColor color = state_.strokeColor;
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_new_path(cr);
        addPathToCairo(cr, path);
        cairo_set_line_width(cr, style.lineWidth);
        cairo_set_line_cap(cr, toCairo(style.lineCap));
        cairo_set_line_join(cr, toCairo(style.lineJoin));
        cairo_set_miter_limit(cr, style.miterLimit);
        bool drawable = true;
        if (!style.dash.lengths.empty()) {
            double total = 0;
            bool negative = false;
            for (CGFloat l : style.dash.lengths) {
                total += l;
                negative |= l < 0;
            }
            if (negative || total <= 0) drawable = false;  // an invalid dash draws nothing
            else cairo_set_dash(cr, style.dash.lengths.data(), static_cast<int>(style.dash.lengths.size()), style.dash.phase);
        } else {
            cairo_set_dash(cr, nullptr, 0, 0);
        }
        setColor(cr, color, alpha);
        if (drawable) cairo_stroke(cr);
        else cairo_new_path(cr);
    }, deviceBox(path.bounds(), (style.lineWidth * (style.lineJoin == CGLineJoin::miter ? style.miterLimit / 2 : 1) + 1) *
                                    std::max(std::hypot(state_.ctm.a, state_.ctm.b), std::hypot(state_.ctm.c, state_.ctm.d))));
}

void CairoContext::doClear(const CGRect& rect) {
    flushRings();
    applyMatrix();
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void CairoContext::doBeginLayer() {
    flushRings();
    // cairo's matrix is set lazily: make it current, so the group keeps the right one.
    applyMatrix();
    cairo_push_group(cr_);
    layerInk_.push_back(CGRect::null());
}

void CairoContext::doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) {
    flushRings();
    applyMatrix();
    cairo_pattern_t* group = cairo_pop_group(cr_);
    applyMatrix();  // the pop brings back the matrix of the push
    CGRect ink = CGRect::null();
    if (!layerInk_.empty()) {
        ink = layerInk_.back();
        layerInk_.pop_back();
    }
    if (shadow && !ink.isNull()) {
        cairo_surface_t* picture = nullptr;
        if (cairo_pattern_get_surface(group, &picture) == CAIRO_STATUS_SUCCESS &&
            cairo_surface_get_type(picture) == CAIRO_SURFACE_TYPE_IMAGE) {
            double dx = 0, dy = 0;
            cairo_surface_get_device_offset(picture, &dx, &dy);
            castShadow(picture, -dx, -dy, *shadow, alpha, ink);
        }
    }
    if (!layerInk_.empty() && !ink.isNull()) {
        CGRect all = ink;
        if (shadow) {
            const double spread = shadow->blur * baseScale() * 1.5 + 2;
            all = all.unionWith(ink.offsetBy(shadow->offset.width * baseScale(), shadow->offset.height * baseScale())
                                    .insetBy(-spread, -spread));
        }
        layerInk_.back() = layerInk_.back().unionWith(all);
    }
    cairo_save(cr_);
    if (!ink.isNull()) {
        // Only where something was drawn: the rest of the group is transparent.
        const CGRect user = state_.ctm.inverted().apply(
            CGRect{std::floor(ink.minX()) - 1, std::floor(ink.minY()) - 1, std::ceil(ink.width()) + 3,
                   std::ceil(ink.height()) + 3});
        cairo_new_path(cr_);
        cairo_rectangle(cr_, user.minX(), user.minY(), user.width(), user.height());
        cairo_clip(cr_);
    }
    cairo_set_source(cr_, group);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
    cairo_pattern_destroy(group);
}

void CairoContext::doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) {
    flushRings();
    if (start == end) return;
    const CGFloat alpha = state_.alpha;
    const bool before = options & drawsBeforeStartLocation, after = options & drawsAfterEndLocation;
    const auto stops = gradient.paddedStops();
    auto paint = [&](cairo_t* cr, double paintAlpha) {
        cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
        for (const auto& [at, c] : stops)
            cairo_pattern_add_color_stop_rgba(pattern, at, c.redComponent(), c.greenComponent(), c.blueComponent(),
                                              c.alphaComponent());
        cairo_pattern_set_extend(pattern, before || after ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        cairo_save(cr);
        if (before != after) {
            // Only one side extends: clip away the other side's half-plane.
            const double dx = end.x - start.x, dy = end.y - start.y, len = std::hypot(dx, dy);
            const double ux = dx / len, uy = dy / len, big = 1e6;
            const CGPoint edge = before ? end : start;
            const double sign = before ? -1 : 1;  // keep the side towards the extended end
            const double nx = -uy, ny = ux;
            cairo_move_to(cr, edge.x + nx * big, edge.y + ny * big);
            cairo_line_to(cr, edge.x - nx * big, edge.y - ny * big);
            cairo_line_to(cr, edge.x - nx * big + sign * ux * big, edge.y - ny * big + sign * uy * big);
            cairo_line_to(cr, edge.x + nx * big + sign * ux * big, edge.y + ny * big + sign * uy * big);
            cairo_close_path(cr);
            cairo_clip(cr);
        }
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, paintAlpha);
        cairo_restore(cr);
        cairo_pattern_destroy(pattern);
    };
    const CGRect box = state_.clipBoundingBox.intersection({0, 0, double(pixelWidth()), double(pixelHeight())});
    cairo_surface_t* target = cairo_get_group_target(cr_);
    if (state_.shadow || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) {
        render([&](cairo_t* cr) { paint(cr, alpha); }, box);
        return;
    }
    // A gradient costs far more per pixel than copying a picture: the gradient as it falls through
    // the clip is kept, and a redraw with the same gradient, transform, clip and target composites it.
    // The picture is the gradient drawn over transparency, so compositing it gives the same pixels.
    applyMatrix();
    double offX = 0, offY = 0;
    cairo_surface_get_device_offset(target, &offX, &offY);
    std::uint64_t clipKey = state_.clipKey;
    double clipBits = 0;
    std::memcpy(&clipBits, &clipKey, sizeof clipBits);
    const CGAffineTransform& m = state_.ctm;
    std::vector<double> key = {double(options), alpha, start.x, start.y, end.x, end.y, m.a, m.b, m.c, m.d, m.tx, m.ty,
                               clipBits, offX, offY, double(cairo_image_surface_get_width(target)),
                               double(cairo_image_surface_get_height(target))};
    for (const auto& [at, c] : stops)
        key.insert(key.end(), {at, c.redComponent(), c.greenComponent(), c.blueComponent(), c.alphaComponent()});
    PictureCache& cache = PictureCache::gradients();
    cairo_pattern_t* picture = cache.find(key);
    cairo_pattern_t* made = nullptr;
    if (!picture) {
        cairo_push_group(cr_);
        paint(cr_, alpha);
        made = cairo_pop_group(cr_);
        applyMatrix();
        picture = made;
        cairo_surface_t* pixels = nullptr;
        if (cairo_pattern_get_surface(made, &pixels) == CAIRO_STATUS_SUCCESS &&
            cairo_surface_get_type(pixels) == CAIRO_SURFACE_TYPE_IMAGE)
            cache.insert(key, {}, made,
                         std::size_t(cairo_image_surface_get_stride(pixels)) * cairo_image_surface_get_height(pixels));
    }
    if (!layerInk_.empty() && !box.isNull()) layerInk_.back() = layerInk_.back().unionWith(box);
    // The picture already holds the clip's coverage: composite it unclipped.
    cairo_save(cr_);
    cairo_reset_clip(cr_);
    cairo_set_source(cr_, picture);
    cairo_paint(cr_);
    cairo_restore(cr_);
    if (made) cairo_pattern_destroy(made);
}

void CairoContext::doImage(const UIImage& image, const CGRect& rect) {
    flushRings();
    if (rect.isEmpty()) return;
    const CGFloat alpha = state_.alpha;
    const CGRect r = rect.standardized();
    // Device pixels per image pixel; far below 1, a reduced copy of the image is drawn instead.
    const double k = std::max(std::hypot(state_.ctm.a, state_.ctm.b) * r.width() / image.pixelWidth(),
                              std::hypot(state_.ctm.c, state_.ctm.d) * r.height() / image.pixelHeight());
    cairo_surface_t* source = image.surfaceForScale(k);
    if (!source) return;  // undecodable pixels draw nothing
    const int sw = cairo_image_surface_get_width(source), sh = cairo_image_surface_get_height(source);
    render([&](cairo_t* cr) {
        cairo_save(cr);
        cairo_translate(cr, r.minX(), r.minY());
        cairo_scale(cr, r.width() / sw, r.height() / sh);
        cairo_set_source_surface(cr, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, sw, sh);
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    }, deviceBox(r));
}

void CairoContext::doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) {
    flushRings();
    const auto& layout = detail::layoutFor(text, rect.size.width, attributes);
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_move_to(cr, rect.origin.x, rect.origin.y);
        setColor(cr, attributes.foregroundColor, alpha);
        pango_cairo_show_layout(cr, layout.layout);
        cairo_new_path(cr);
    }, deviceBox({rect.origin.x + std::min(0.0, layout.originX), rect.origin.y,
                  std::max(rect.size.width, layout.size.width) + std::fabs(layout.originX),
                  std::max(rect.size.height, layout.size.height)},
                 4 * baseScale()));
}

}  // namespace cg
