/*
 * Provides zeroed, aligned storage for arrays and split spectra, and bin-wise products over part
 * of a spectrum. A spectrum's two arrays are resized together, and its size bounds the copies and
 * products made on it. Products add to what the result already holds, so a new sum must start from
 * a cleared result.
 */
#include "kernel/PartConv.h"

#include "platform/accelerate/FFT.h"

#include <cstring>
#include <utility>

namespace zq::partconv {

template <typename T>
bool Buffer<T>::resize(std::size_t n) {
    // The old array is freed before the new one is requested, so growing carries no contents over
    // and a failed allocation leaves the empty state set by release().
    if (n > capacity_) {
        release();
        T* p = static_cast<T*>(dsp::alignedAlloc(n * sizeof(T)));
        if (!p) return false;
        data = p;
        capacity_ = n;
    }
    size = n;
    clear();
    return true;
}

template <typename T>
void Buffer<T>::clear() {
    if (size) std::memset(static_cast<void*>(data), 0, size * sizeof(T));
}

template <typename T>
void Buffer<T>::release() {
    dsp::alignedFree(data);
    data = nullptr;
    size = 0;
    capacity_ = 0;
}

template <typename T>
void Buffer<T>::swap(Buffer& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(capacity_, other.capacity_);
}

template class Buffer<float>;

// Copies only the common prefix; neither side is resized, and extra bins of a longer destination
// keep their old values.
void SplitComplex::copyFrom(const SplitComplex& other) {
    const std::size_t n = size < other.size ? size : other.size;
    if (n) {
        std::memcpy(re.data, other.re.data, n * sizeof(float));
        std::memcpy(im.data, other.im.data, n * sizeof(float));
    }
}

void Sum(float* result, const float* a, const float* b, std::size_t len, int) { dsp::vadd(a, b, result, len); }

void ComplexMultiplyAccumulate(float* __restrict re, float* __restrict im, const float* __restrict reA,
                               const float* __restrict imA, const float* __restrict reB,
                               const float* __restrict imB, std::size_t len, float low, float high) {
    // With len 513 there are 128 groups: 0 to 0.5 covers bins 0-255 and 0.5 to 1 covers 256-512,
    // so bands sharing an edge neither overlap nor leave a gap.
    const std::size_t groups = len / 4;
    const std::size_t g0 = static_cast<std::size_t>(low * static_cast<float>(groups));
    const std::size_t g1 = static_cast<std::size_t>(high * static_cast<float>(groups));
    std::size_t begin = g0 * 4;
    std::size_t end = g1 > g0 ? g1 * 4 : begin;
    if (high >= 1.0f && low < 1.0f) end = len;  // the top of the band includes the remaining bins
    for (std::size_t i = begin; i < end; ++i) {
        const float ar = reA[i], ai = imA[i], br = reB[i], bi = imB[i];
        re[i] += ar * br - ai * bi;
        im[i] += ar * bi + ai * br;
    }
}

void ComplexMultiplyAccumulate(SplitComplex& result, const SplitComplex& a, const SplitComplex& b, float low,
                               float high) {
    std::size_t n = result.size;
    if (a.size < n) n = a.size;
    if (b.size < n) n = b.size;
    ComplexMultiplyAccumulate(result.re.data, result.im.data, a.re.data, a.im.data, b.re.data, b.im.data, n,
                              low, high);
}

bool SSEEnabled() { return false; }

}  // namespace zq::partconv
