/*
 * Compares partitioned convolution and an overlapping FIR routine with a time-domain sum in double
 * precision. Seeded generators supply a decaying response and a sparse input; init takes the
 * response and partition sizes, process runs the input through, and the results are compared
 * sample by sample. Other checks pin exact outcomes: zeros for a near-silent response or an empty
 * band, rounded block sizes, and no heap use once init is done.
 */
#include "kernel/Convolver.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

namespace zq::partconv {
namespace {

// The envelope falls from 1 to about 0.05 (e to the -3) over n samples, so late partitions still
// carry signal. With n = 0 the loop is skipped and an empty response results.
std::vector<float> decayingNoise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * d(rng) * std::exp(-3.0f * float(i) / float(n));
    return v;
}

// Sparse input (impulses of random height) so direct convolution in double stays cheap.
std::vector<float> sparseInput(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n, 0.0f);
    // Gaps run from 1 to 400 samples, about 200 on average, so 42000 samples hold roughly 210
    // impulses.
    for (std::size_t i = 0; i < n; i += 1 + rng() % 400) v[i] = d(rng);
    // A full-height impulse at index 0 puts the whole response into the output from the first
    // sample on. It needs n of at least 1.
    v[0] = 1.0f;
    return v;
}

std::vector<double> direct(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] == 0.0f) continue;
        // Stops at the input's length, because process returns as many samples as it takes in and
        // the tail past the end is not compared.
        for (std::size_t k = 0; k < h.size() && i + k < y.size(); ++k) y[i + k] += double(x[i]) * h[k];
    }
    return y;
}

class ConvolverTable : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(ConvolverTable, EqualsDirectConvolution) {
    const auto [irLen, call] = GetParam();
    // Longer than the longest response, 40000, so even its last tap, set off by the impulse at 0,
    // lands inside the compared range.
    const std::size_t n = 42000;
    const auto h = decayingNoise(irLen, 3);
    const auto x = sparseInput(n, 5);
    Convolver2 conv;
    ASSERT_TRUE(conv.init(1024, 16384, h.data(), h.size()));
    // Partition limits are 16384 and twice that: 10000 taps need neither tail, 20000 only the
    // first, 40000 both.
    EXPECT_EQ(conv.firstTailReady.size != 0, irLen > 16384);
    EXPECT_EQ(conv.tailReady.size != 0, irLen > 32768);
    std::vector<float> y(n);
    // A call length of 0 stands for the whole input in one call.
    const std::size_t step = call == 0 ? n : call;
    for (std::size_t at = 0; at < n; at += step) {
        const std::size_t len = std::min(step, n - at);
        conv.process(x.data() + at, y.data() + at, len);
    }
    const auto expected = direct(x, h);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], expected[i], 2e-4) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ConvolverTable,
                         ::testing::Combine(::testing::Values<std::size_t>(0, 10000, 20000, 40000),
                                            ::testing::Values<std::size_t>(1, 7, 64, 4096, 0)));

TEST(Convolver, InPlaceProcessingMatches) {
    const auto h = decayingNoise(40000, 9);
    const auto x = sparseInput(40000, 11);
    Convolver2 a, b;
    ASSERT_TRUE(a.init(1024, 16384, h.data(), h.size()));
    ASSERT_TRUE(b.init(1024, 16384, h.data(), h.size()));
    std::vector<float> out(x.size()), inplace = x;
    for (std::size_t at = 0; at < x.size(); at += 500) {
        const std::size_t len = std::min<std::size_t>(500, x.size() - at);
        a.process(x.data() + at, out.data() + at, len);
        b.process(inplace.data() + at, inplace.data() + at, len);
    }
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(inplace[i], out[i], 1e-6) << i;
}

TEST(Convolver, SilentResponseAndBlockRounding) {
    // Taps of 5e-7 count as silence: init still succeeds, and process must overwrite the 9.0
    // markers with exact zeros.
    std::vector<float> quiet(5000, 5e-7f);
    Convolver1 c;
    ASSERT_TRUE(c.init(64, quiet.data(), quiet.size()));
    std::vector<float> in(100, 1.0f), out(100, 9.0f);
    c.process(in.data(), out.data(), 100);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(c.init(0, quiet.data(), quiet.size()));

    std::vector<float> h(3000, 0.1f);
    // 1000 rounds up to the power of two 1024, and 3000 taps then fill three segments, the last
    // one partly.
    ASSERT_TRUE(c.init(1000, h.data(), h.size()));
    EXPECT_EQ(c.blockSize, 1024u);
    EXPECT_EQ(c.segmentCount, 3u);
}

TEST(Convolver, BandRange) {
    const auto h = decayingNoise(3000, 2);
    const auto x = sparseInput(4096, 4);
    Convolver2 conv;
    ASSERT_TRUE(conv.init(256, 1024, h.data(), h.size()));
    conv.setRange(0.5f, 0.5f);
    std::vector<float> y(x.size());
    conv.process(x.data(), y.data(), x.size());
    for (float v : y) ASSERT_EQ(v, 0.0f);

    conv.setRange(-1.0f, 2.0f);
    EXPECT_EQ(conv.headPart.bandLow, 0.0f);
    EXPECT_EQ(conv.headPart.bandHigh, 1.0f);
    EXPECT_EQ(conv.tailPart.bandHigh, 1.0f);

    // Full band includes the Nyquist bin: an alternating input through a one-tap response comes out whole.
    Convolver1 one;
    const float tap = 0.5f;
    ASSERT_TRUE(one.init(16, &tap, 1));
    std::vector<float> alt(64), out(64);
    for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2 ? -1.0f : 1.0f;
    one.process(alt.data(), out.data(), alt.size());
    for (std::size_t i = 0; i < alt.size(); ++i) ASSERT_NEAR(out[i], 0.5f * alt[i], 1e-6) << i;
}

TEST(Convolver, ProcessAllocatesNothing) {
    const auto h = decayingNoise(40000, 1);
    Convolver2 conv;
    ASSERT_TRUE(conv.init(1024, 16384, h.data(), h.size()));
    std::vector<float> x(256, 0.1f), y(256);
    test::AllocationCounter counter;
    // 200 calls of 256 make 51200 samples, over three times 16384, so the large tail partitions
    // come round while allocations are counted.
    for (int i = 0; i < 200; ++i) conv.process(x.data(), y.data(), 256);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(FirFilter, ConsecutiveBlocksEqualDirectFir) {
    const auto h = decayingNoise(100, 8);
    const auto x = sparseInput(1000, 6);
    realfft::FirOverlap overlap;
    std::vector<float> y(1000);
    // With 100 taps, 99 samples of each block's result spill past its end; overlap has to carry
    // them into the next call.
    for (std::size_t at = 0; at < 1000; at += 250)
        realfft::fft_fir_filter(x.data() + at, 250, h.data(), 100, y.data() + at, overlap);
    const auto expected = direct(x, h);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_NEAR(y[i], expected[i], 1e-5) << i;
}

}  // namespace
}  // namespace zq::partconv
