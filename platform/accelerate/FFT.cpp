/*
 * Runs real Fourier transforms through an FFTW library loaded at run time, and supplies the plain
 * array loops used beside them. A setup is planned once by init, after which fft and ifft execute
 * the stored plans and convert between FFTW's interleaved spectrum and split arrays. Both
 * directions share the setup's spectrum and scratch array, so one setup must not run two
 * transforms at the same time. Every FFTW call goes through the function table returned by fftw().
 */
#include "platform/accelerate/FFT.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/foundation/Memory.h"
#include "platform/foundation/SharedLibrary.h"

namespace dsp {

namespace {

constexpr std::size_t kAlignment = 64;

// FFTW is opened when the first transform is planned (the convolution reverb's, once it is in use).
#define ZQ_FFTW_FUNCTIONS(X)                                                                                 \
    X(fftwf_alloc_complex) X(fftwf_free) X(fftwf_plan_dft_r2c_1d) X(fftwf_plan_dft_c2r_1d)                    \
    X(fftwf_destroy_plan) X(fftwf_execute_dft_r2c) X(fftwf_execute_dft_c2r)
// The one list of names both declares the members here and binds them in fftw(), so a function
// added to the list gets both.
struct FFTWFunctions {
    ZQ_FFTW_FUNCTIONS(ZQ_LIBRARY_FUNCTION)
};
struct FFTWThreadsFunctions {
    ZQ_LIBRARY_FUNCTION(fftwf_make_planner_thread_safe)
};

// Null when the library cannot be had; its planner is made safe to use from several threads first.
const FFTWFunctions* fftw() {
    // The static is initialised once, even when several threads arrive together. A failed load is
    // remembered as null and not tried again.
    static const FFTWFunctions* const table = []() -> const FFTWFunctions* {
        const char* purpose = "Fourier transforms (the convolution reverb)";
        static const FFTWThreadsFunctions* const threads = fnd::loadLibrary<FFTWThreadsFunctions>(
            ZQ_SONAME_FFTW3F_THREADS, purpose,
            [](fnd::SharedLibrary& lib, FFTWThreadsFunctions& f) {
                ZQ_BIND_LIBRARY_FUNCTION(fftwf_make_planner_thread_safe)
            });
        if (threads == nullptr) return nullptr;
        const auto* functions = fnd::loadLibrary<FFTWFunctions>(
            ZQ_SONAME_FFTW3F, purpose,
            [](fnd::SharedLibrary& lib, FFTWFunctions& f) { ZQ_FFTW_FUNCTIONS(ZQ_BIND_LIBRARY_FUNCTION) });
        // FFTW's planner is not thread-safe by default. This call comes before the table is handed
        // out, so no plan can be made through it earlier.
        if (functions != nullptr) threads->fftwf_make_planner_thread_safe();
        return functions;
    }();
    return table;
}

bool aligned(const float* p) {
    return (reinterpret_cast<std::uintptr_t>(p) % kAlignment) == 0;
}

}  // namespace

void* alignedAlloc(std::size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128. A
    // request for 0 bytes still gets one block of 64.
    std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (rounded == 0) rounded = kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (p) std::memset(p, 0, rounded);
    return p;
}

void alignedFree(void* p) { std::free(p); }

float* alignedFloats(std::size_t count) { return static_cast<float*>(alignedAlloc(count * sizeof(float))); }

RealFFTSetup::~RealFFTSetup() { release(); }

RealFFTSetup::RealFFTSetup(RealFFTSetup&& other) noexcept { *this = std::move(other); }

// Releasing first means the swaps hand the empty state to other, so each plan and buffer keeps
// exactly one owner.
RealFFTSetup& RealFFTSetup::operator=(RealFFTSetup&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(forwardAligned_, other.forwardAligned_);
        std::swap(inverseAligned_, other.inverseAligned_);
        std::swap(scratchIn_, other.scratchIn_);
        std::swap(spectrum_, other.spectrum_);
        std::swap(size_, other.size_);
        std::swap(scale_, other.scale_);
    }
    return *this;
}

// May be called repeatedly, since each pointer is nulled once freed. A plan or spectrum exists
// only if init obtained the function table, so fftw() is not null where it is used here.
void RealFFTSetup::release() {
    for (void** plan : {&forwardAligned_, &inverseAligned_}) {
        if (*plan) fftw()->fftwf_destroy_plan(static_cast<fftwf_plan>(*plan));
        *plan = nullptr;
    }
    alignedFree(scratchIn_);
    scratchIn_ = nullptr;
    if (spectrum_) fftw()->fftwf_free(spectrum_);
    spectrum_ = nullptr;
    size_ = 0;
    scale_ = 1.0f;
}

bool RealFFTSetup::init(std::size_t n, Planning planning) {
    release();
    if (n == 0) return true;
    // 1000 becomes 1024, and 1 becomes 2.
    std::size_t length = 2;
    while (length < n) length <<= 1;
    const FFTWFunctions* fftwf = fftw();
    if (fftwf == nullptr) return false;

    // The FFT library ends the process when an allocation of its own fails: its plans are made only when
    // their memory (its buffers and tables, well under this) can be had.
    if (!fnd::canAllocate(length * 16 * sizeof(float) + (std::size_t{1} << 20))) return false;
    const std::size_t bins = length / 2 + 1;
    // This array serves planning only. FFTW_MEASURE overwrites the arrays it plans with, and
    // execution is later given the caller's array or scratchIn_, which must be aligned like this
    // one.
    float* time = alignedFloats(length);
    scratchIn_ = alignedFloats(length);
    float* re = nullptr;
    float* im = nullptr;
    if (!time || !scratchIn_) {
        alignedFree(time);
        alignedFree(re);
        alignedFree(im);
        release();
        return false;
    }

    // Interleaved r2c/c2r plans (FFTW's fastest real transforms) on an internal half spectrum; the split
    // layout is produced by one pass over the bins.
    spectrum_ = fftwf->fftwf_alloc_complex(bins);
    if (!spectrum_) {
        alignedFree(time);
        alignedFree(re);
        alignedFree(im);
        release();
        return false;
    }
    auto* spectrum = static_cast<fftwf_complex*>(spectrum_);
    const unsigned base = planning == Planning::Measure ? FFTW_MEASURE : FFTW_ESTIMATE;
    forwardAligned_ = fftwf->fftwf_plan_dft_r2c_1d(static_cast<int>(length), time, spectrum, base);
    inverseAligned_ = fftwf->fftwf_plan_dft_c2r_1d(static_cast<int>(length), spectrum, time, base | FFTW_DESTROY_INPUT);
    alignedFree(time);
    alignedFree(re);
    alignedFree(im);
    if (!forwardAligned_ || !inverseAligned_) {
        release();
        return false;
    }
    // The size is set last, so valid() is true only once both plans and both buffers exist.
    size_ = length;
    scale_ = 1.0f / static_cast<float>(length);
    return true;
}

// Reads size() floats and writes complexSize() floats to each of re and im: 1024 in, 513 out. An
// empty setup leaves the outputs untouched.
void RealFFTSetup::fft(const float* data, float* re, float* im) {
    if (!size_) return;
    const std::size_t bins = size_ / 2 + 1;
    const float* in = data;
    if (!aligned(data)) {
        std::memcpy(scratchIn_, data, size_ * sizeof(float));
        in = scratchIn_;
    }
    auto* spectrum = static_cast<fftwf_complex*>(spectrum_);
    // The const_cast is sound because an out-of-place real-to-complex transform preserves its
    // input.
    fftw()->fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forwardAligned_), const_cast<float*>(in), spectrum);
    for (std::size_t k = 0; k < bins; ++k) {
        re[k] = spectrum[k][0];
        im[k] = spectrum[k][1];
    }
    im[0] = 0.0f;
    im[bins - 1] = 0.0f;
}

void RealFFTSetup::ifft(float* data, const float* re, const float* im) {
    if (!size_) return;
    // The inverse destroys its input, so it runs on a scaled copy; the scale 1/N is folded in here.
    const std::size_t bins = size_ / 2 + 1;
    // FFTW's round trip multiplies by N: with N = 4 a sample of 1 would come back as 4, and the
    // factor 0.25 undoes that.
    const float s = scale_;
    auto* spectrum = static_cast<fftwf_complex*>(spectrum_);
    for (std::size_t k = 0; k < bins; ++k) {
        spectrum[k][0] = re[k] * s;
        spectrum[k][1] = im[k] * s;
    }
    spectrum[0][1] = 0.0f;
    spectrum[bins - 1][1] = 0.0f;
    const bool direct = aligned(data);
    float* out = direct ? data : scratchIn_;
    fftw()->fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverseAligned_), spectrum, out);
    if (!direct) std::memcpy(data, out, size_ * sizeof(float));
}

void vsmul(const float* a, float scalar, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * scalar;
}

void vadd(const float* a, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void vfill(float value, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = value;
}

void scopy(std::size_t n, const float* x, float* y) {
    // memmove allows x and y to overlap; the test keeps it from being called for an empty range,
    // whose pointers may be null.
    if (n) std::memmove(y, x, n * sizeof(float));
}

void zvmul(const float* aRe, const float* aIm, const float* bRe, const float* bIm, float* cRe, float* cIm,
           std::size_t n) {
    // Both parts are computed before either is stored, so c may be the same arrays as a or b. For
    // example (1 + 2i)(3 + 4i) gives r = 3 - 8 = -5 and m = 4 + 6 = 10.
    for (std::size_t i = 0; i < n; ++i) {
        const float r = aRe[i] * bRe[i] - aIm[i] * bIm[i];
        const float m = aRe[i] * bIm[i] + aIm[i] * bRe[i];
        cRe[i] = r;
        cIm[i] = m;
    }
}

}  // namespace dsp
