#pragma once
// Real FFT and the few vector operations the convolution code uses, backed by FFTW (single precision).
//
// RealFFTSetup::fft gives the plain, unscaled DFT X[k] = sum x[n] e^(-2 pi i k n / N) for k = 0..N/2 in
// split arrays of N/2 + 1 floats, with im[0] and im[N/2] exactly zero. ifft is its exact inverse: it reads
// re[0..N/2] and im[1..N/2-1] only and scales by 1/N. Plans are made in init(), never while processing;
// fft and ifft allocate nothing. Time-domain arrays that are not 64-byte aligned go through an aligned
// scratch array.

#include <cstddef>
#include <cstdint>

namespace dsp {

// 64-byte aligned heap memory (zero-filled); alignedFree accepts nullptr.
void* alignedAlloc(std::size_t bytes);
void alignedFree(void* p);
float* alignedFloats(std::size_t count);

class RealFFTSetup {
public:
    enum class Planning { Estimate, Measure };

    RealFFTSetup() = default;
    ~RealFFTSetup();
    RealFFTSetup(const RealFFTSetup&) = delete;
    RealFFTSetup& operator=(const RealFFTSetup&) = delete;
    RealFFTSetup(RealFFTSetup&& other) noexcept;
    RealFFTSetup& operator=(RealFFTSetup&& other) noexcept;

    // Plans transforms of length n (rounded up to a power of two, at least 2). n = 0 releases.
    // Returns false when planning failed; the setup is then empty.
    bool init(std::size_t n, Planning planning = Planning::Estimate);
    void release();

    std::size_t size() const { return size_; }
    std::size_t complexSize() const { return size_ / 2 + 1; }
    bool valid() const { return size_ != 0; }

    void fft(const float* data, float* re, float* im);
    void ifft(float* data, const float* re, const float* im);

private:
    void* forwardAligned_ = nullptr;
    void* inverseAligned_ = nullptr;
    float* scratchIn_ = nullptr;
    void* spectrum_ = nullptr;  // interleaved half spectrum (fftwf_complex)
    std::size_t size_ = 0;
    float scale_ = 1.0f;
};

// Vector operations (plain loops the compiler vectorises).
void vsmul(const float* a, float scalar, float* c, std::size_t n);        // c = a * scalar
void vadd(const float* a, const float* b, float* c, std::size_t n);       // c = a + b
void vfill(float value, float* c, std::size_t n);                          // c = value
void scopy(std::size_t n, const float* x, float* y);                      // y = x
// c = a * b (complex, split arrays)
void zvmul(const float* aRe, const float* aIm, const float* bRe, const float* bIm, float* cRe, float* cIm,
           std::size_t n);

}  // namespace dsp
