/*
 * Wraps the platform's real FFT behind a small interface and builds a block FIR filter on it. The
 * filter multiplies zero-padded spectra and hands the part of the result that outlasts the block
 * to the next call.
 */
#include "kernel/RealFFT.h"

#include <algorithm>
#include <vector>

namespace zq::realfft {

bool AccelerateFFT::init(std::size_t n) {
    size = 0;
    log2Size = 0;
    setup_.release();
    if (n == 0) return true;
    // Finds the next power of two: n = 1000 gives k = 10, a 1024-point transform, while size keeps
    // 1000.
    std::size_t k = 0;
    while ((std::size_t{1} << k) < n) ++k;
    if (!setup_.init(std::size_t{1} << k)) return false;
    size = n;
    log2Size = k;
    return true;
}

void AccelerateFFT::fft(const float* data, float* re, float* im) { setup_.fft(data, re, im); }

void AccelerateFFT::ifft(float* data, const float* re, const float* im) { setup_.ifft(data, re, im); }

RealFFT::RealFFT() : impl_(std::make_unique<AccelerateFFT>()) {}

bool RealFFT::init(std::size_t size) { return impl_->init(size); }

void fft_fir_filter(const float* x, unsigned xLen, const float* h, unsigned hLen, float* y, FirOverlap& overlap) {
    if (xLen == 0) return;
    if (hLen == 0) {
        std::fill(y, y + xLen, 0.0f);
        return;
    }
    const unsigned tail = hLen - 1;
    if (!overlap.data && tail > 0) {
        overlap.data = std::make_unique<float[]>(tail);
        overlap.length = tail;
    }
    // For xLen 512 and hLen 100 the result has 611 samples, so N becomes 1024; a shorter transform
    // would wrap the end onto the start.
    std::size_t N = 2;
    while (N < std::size_t{xLen} + tail) N <<= 1;
    dsp::RealFFTSetup setup;
    if (!setup.init(N)) return;
    const std::size_t bins = N / 2 + 1;
    std::vector<float> hp(N, 0.0f), xp(N, 0.0f), hr(bins), hi(bins), xr(bins), xi(bins);
    std::copy(h, h + hLen, hp.begin());
    std::copy(x, x + xLen, xp.begin());
    setup.fft(hp.data(), hr.data(), hi.data());
    setup.fft(xp.data(), xr.data(), xi.data());
    dsp::zvmul(xr.data(), xi.data(), hr.data(), hi.data(), xr.data(), xi.data(), bins);
    setup.ifft(xp.data(), xr.data(), xi.data());
    const unsigned carried = std::min(tail, overlap.length);
    for (unsigned i = 0; i < carried; ++i) xp[i] += overlap.data[i];
    // Saving after adding lets a tail outlast a short block: with xLen 64 and tail 99, the last 35
    // old samples move on to the next call.
    for (unsigned i = 0; i < carried; ++i) overlap.data[i] = xp[xLen + i];
    std::copy(xp.begin(), xp.begin() + xLen, y);
}

void fft_fir_filter(const float* x, unsigned xLen, const float* h, unsigned hLen, float* y) {
    // Serves one stream per thread; signals alternating on a thread each need their own FirOverlap
    // through the other overload.
    thread_local FirOverlap overlap;
    fft_fir_filter(x, xLen, h, hLen, y, overlap);
}

}  // namespace zq::realfft
