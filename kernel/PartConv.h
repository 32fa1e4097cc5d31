#pragma once
// Owned aligned float arrays and split spectra for the partitioned convolvers, and the spectral helpers.

#include <cstddef>

namespace zq::partconv {

template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) { resize(n); }
    virtual ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { swap(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }

    // Grows by reallocating, keeps the array when shrinking; either way the first n elements are zeroed.
    // Returns false when the allocation failed (the buffer is then empty).
    bool resize(std::size_t n);
    void clear();  // zeroes the elements
    void release();
    void swap(Buffer& other) noexcept;

    T* data = nullptr;
    std::size_t size = 0;

private:
    std::size_t capacity_ = 0;
};

class SplitComplex {
public:
    SplitComplex() = default;
    explicit SplitComplex(std::size_t n) { resize(n); }
    bool resize(std::size_t n) {
        size = 0;
        if (!re.resize(n) || !im.resize(n)) return false;
        size = n;
        return true;
    }
    void clear() {
        re.clear();
        im.clear();
    }
    void release() {
        re.release();
        im.release();
        size = 0;
    }
    void swap(SplitComplex& other) noexcept {
        std::size_t s = size;
        size = other.size;
        other.size = s;
        re.swap(other.re);
        im.swap(other.im);
    }
    void copyFrom(const SplitComplex& other);

    std::size_t size = 0;
    Buffer<float> re;
    Buffer<float> im;
};

// result = a + b; the last argument has no effect.
void Sum(float* result, const float* a, const float* b, std::size_t len, int);

// result += a * b over the bins of the band [low, high] (fractions). The bins are taken in groups of four;
// when the band reaches the top, the bins above the last complete group (the Nyquist bin) are included,
// so the full band gives the exact product.
void ComplexMultiplyAccumulate(SplitComplex& result, const SplitComplex& a, const SplitComplex& b, float low,
                               float high);
void ComplexMultiplyAccumulate(float* re, float* im, const float* reA, const float* imA, const float* reB,
                               const float* imB, std::size_t len, float low, float high);

bool SSEEnabled();

}  // namespace zq::partconv
