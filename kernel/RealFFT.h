#pragma once
// Real FFT front used by the partitioned convolvers: fft gives the plain, unscaled DFT in split arrays of
// size/2 + 1 bins (im[0] = im[size/2] = 0), ifft is its exact inverse.

#include "platform/accelerate/FFT.h"

#include <cstddef>
#include <memory>

namespace zq::realfft {

namespace detail {

class RealFFTImpl {
public:
    virtual ~RealFFTImpl() = default;
    virtual bool init(std::size_t size) = 0;
    virtual void fft(const float* data, float* re, float* im) = 0;
    virtual void ifft(float* data, const float* re, const float* im) = 0;
};

}  // namespace detail

// The platform FFT (FFTW behind the accelerate layer).
class AccelerateFFT : public detail::RealFFTImpl {
public:
    bool init(std::size_t size) override;
    void fft(const float* data, float* re, float* im) override;
    void ifft(float* data, const float* re, const float* im) override;

    std::size_t size = 0;
    std::size_t log2Size = 0;

private:
    dsp::RealFFTSetup setup_;
};

class RealFFT {
public:
    RealFFT();
    bool init(std::size_t size);
    void fft(const float* data, float* re, float* im) { impl_->fft(data, re, im); }
    void ifft(float* data, const float* re, const float* im) { impl_->ifft(data, re, im); }
    static std::size_t ComplexSize(std::size_t size) { return size / 2 + 1; }

private:
    std::unique_ptr<detail::RealFFTImpl> impl_;
};

// Overlap-add FIR filter: filters xLen samples of x with hLen taps of h into y, carrying the filter's tail
// between calls in `overlap` (sized from the first call; later calls must use the same hLen).
struct FirOverlap {
    std::unique_ptr<float[]> data;
    unsigned length = 0;
};
void fft_fir_filter(const float* x, unsigned xLen, const float* h, unsigned hLen, float* y, FirOverlap& overlap);
// The same with a per-thread overlap, so callers on different threads never share one.
void fft_fir_filter(const float* x, unsigned xLen, const float* h, unsigned hLen, float* y);

}  // namespace zq::realfft
