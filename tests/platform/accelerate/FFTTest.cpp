/*
 * Checks the real FFT against a directly summed Fourier transform, and its inverse against the
 * original signal. A setup is initialised for a size, then fft writes separate real and imaginary
 * arrays of n / 2 + 1 bins, which ifft turns back into n samples. Further tests cover unaligned
 * buffers, size rounding and the small vector helpers.
 */
#include "platform/accelerate/FFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

// A fixed seed repeats the same signal on each run, so a failure can be reproduced.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

std::complex<double> naiveBin(const std::vector<float>& x, std::size_t k) {
    std::complex<double> sum = 0.0;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Reducing k * i modulo the size drops whole turns, which keeps the angle small and the
        // sine and cosine accurate.
        const double angle = -2.0 * M_PI * static_cast<double>((k * i) % x.size()) / n;
        sum += static_cast<double>(x[i]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    return sum;
}

// Owns its buffer and frees it on scope exit, also when an ASSERT returns early. Two objects must
// not share one pointer, or it would be freed twice.
struct Aligned {
    explicit Aligned(std::size_t n) : p(dsp::alignedFloats(n)) {}
    ~Aligned() { dsp::alignedFree(p); }
    float* p;
};

class FFTSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FFTSizes, MatchesNaiveDftAndInvertsExactly) {
    const std::size_t n = GetParam();
    // A real signal's upper bins mirror the lower ones, so n = 8 needs only 5.
    const std::size_t bins = n / 2 + 1;
    dsp::RealFFTSetup setup;
    ASSERT_TRUE(setup.init(n));
    EXPECT_EQ(setup.size(), n);
    const auto x = noise(n, static_cast<unsigned>(n));
    Aligned data(n), re(bins), im(bins), back(n);
    std::copy(x.begin(), x.end(), data.p);
    setup.fft(data.p, re.p, im.p);

    EXPECT_EQ(im.p[0], 0.0f);
    EXPECT_EQ(im.p[n / 2], 0.0f);
    // Every bin for small sizes; a spread of bins (both ends included) for the large ones.
    const std::size_t stride = n <= 2048 ? 1 : n / 64;
    // The bins of a noise signal grow with the square root of n, and the tolerance with them:
    // about 3.6e-4 for 2048 and 1.4e-3 for 32768.
    const double tolerance = 1e-6 * std::sqrt(static_cast<double>(n)) * 8.0;
    for (std::size_t k = 0; k < bins; k += stride) {
        const auto expected = naiveBin(x, k);
        EXPECT_NEAR(re.p[k], expected.real(), tolerance) << "bin " << k;
        EXPECT_NEAR(im.p[k], expected.imag(), tolerance) << "bin " << k;
    }
    const auto nyquist = naiveBin(x, n / 2);
    EXPECT_NEAR(re.p[n / 2], nyquist.real(), tolerance);

    // The inverse ignores whatever stands in the imaginary parts of DC and Nyquist.
    im.p[0] = 123.0f;
    im.p[n / 2] = -55.0f;
    setup.ifft(back.p, re.p, im.p);
    // No division by n here: the inverse already includes the scaling.
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back.p[i], x[i], 1e-6 * std::log2(double(n)) * 4) << i;
}

// Size 2 is the smallest, with DC and Nyquist as its only bins. 2048 is the largest size whose
// bins are all compared.
INSTANTIATE_TEST_SUITE_P(Sizes, FFTSizes, ::testing::Values(2, 4, 8, 2048, 32768));

TEST(FFT, UnalignedArraysGiveTheSameSpectrum) {
    const std::size_t n = 256, bins = n / 2 + 1;
    dsp::RealFFTSetup setup;
    ASSERT_TRUE(setup.init(n));
    const auto x = noise(n, 7);
    Aligned a(n), re(bins), im(bins);
    std::copy(x.begin(), x.end(), a.p);
    setup.fft(a.p, re.p, im.p);
    // One extra element lets the data start a single float, 4 bytes, into each array, off any
    // wider alignment.
    std::vector<float> shifted(n + 1), re2(bins + 1), im2(bins + 1), back(n + 1);
    std::copy(x.begin(), x.end(), shifted.begin() + 1);
    setup.fft(shifted.data() + 1, re2.data() + 1, im2.data() + 1);
    for (std::size_t k = 0; k < bins; ++k) {
        EXPECT_NEAR(re2[k + 1], re.p[k], 1e-5);
        EXPECT_NEAR(im2[k + 1], im.p[k], 1e-5);
    }
    setup.ifft(back.data() + 1, re2.data() + 1, im2.data() + 1);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i + 1], x[i], 1e-5);
}

TEST(FFT, SizesRoundUpAndZeroReleases) {
    dsp::RealFFTSetup setup;
    ASSERT_TRUE(setup.init(1000));
    EXPECT_EQ(setup.size(), 1024u);
    EXPECT_EQ(setup.complexSize(), 513u);
    // Size 0 counts as success but leaves the setup invalid.
    ASSERT_TRUE(setup.init(0));
    EXPECT_FALSE(setup.valid());
}

TEST(FFT, VectorOperations) {
    std::vector<float> a{1, 2, 3}, b{4, 5, 6}, c(3);
    dsp::vadd(a.data(), b.data(), c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{5, 7, 9}));
    dsp::vsmul(a.data(), 2.0f, c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{2, 4, 6}));
    dsp::vfill(0.5f, c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{0.5f, 0.5f, 0.5f}));
    dsp::scopy(3, b.data(), c.data());
    EXPECT_EQ(c, b);
    float re = 0, im = 0;
    const float ar = 1, ai = 2, br = 3, bi = 4;
    // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i.
    dsp::zvmul(&ar, &ai, &br, &bi, &re, &im, 1);
    EXPECT_EQ(re, -5.0f);
    EXPECT_EQ(im, 10.0f);
}

}  // namespace
