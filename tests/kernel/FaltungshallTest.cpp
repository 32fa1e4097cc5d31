// The convolution hall: loading lines, preparation table, empty hall after failures, rate conversion, and
// the signal path against the prepared response.

#include "IRFixtures.h"
#include "LogCapture.h"
#include "kernel/Faltungshall.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace zq {
namespace {

using Hall = FaltungshallProzessor;
using test::KernelLogCapture;
using test::TempDir;

std::string loadLines(const std::string& path) {
    return "INFO: Following IR file will be loaded: '" + path + "'\n";
}

TEST(Faltungshall, LoadPrintsAndPrepares) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_PCM_16, 40000));
    auto hall = std::make_unique<FaltungshallProzessor>();
    KernelLogCapture log;
    hall->loadFile(0, path.c_str());
    EXPECT_EQ(KernelLogCapture::text(), loadLines(path));
    EXPECT_FALSE(hall->busy);
    EXPECT_TRUE(hall->hasResponse());
    EXPECT_EQ(hall->irLength, 40000);
    EXPECT_EQ(hall->convolverLength, 20000);  // half rate by default
    EXPECT_EQ(std::string(hall->getSlotFileNameA(0)), path);

    KernelLogCapture again;
    hall->loadFile(0, path.c_str());
    EXPECT_EQ(KernelLogCapture::text(),
              loadLines(path) + "Warning: An IR file with this path (" + path + ") is already loaded.\n");
    EXPECT_TRUE(hall->hasResponse());
    EXPECT_EQ(hall->convolverLength, 20000);
}

TEST(Faltungshall, FailedLoadsLeaveAnEmptyHallThatIsNotBusy) {
    TempDir dir;
    const std::string good = dir.file("ir.aif");
    const std::string mono3 = dir.file("three.aif");
    const std::string empty = dir.file("empty.aif");
    ASSERT_TRUE(test::writeAiff(good, 2, SF_FORMAT_PCM_16, 5000));
    ASSERT_TRUE(test::writeAiff(mono3, 3, SF_FORMAT_PCM_16, 5000));
    ASSERT_TRUE(test::writeAiff(empty, 2, SF_FORMAT_PCM_16, 0));
    const std::string missing = dir.file("missing.aif");
    const std::string failed = "ERROR: The IR loader failed. No IR file could be loaded!\n";
    struct Case {
        std::string path;
        std::string lines;
    };
    const Case cases[] = {
        {missing, loadLines(missing) + "ERROR: File '" + missing + "' could not be opened.\n" + failed},
        {mono3, loadLines(mono3) +
                    "ERROR: The IR file has 3 channels; only mono and stereo files can be loaded.\n" + failed},
        {empty, loadLines(empty) + failed},
    };
    auto hall = std::make_unique<FaltungshallProzessor>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        hall->loadFile(0, good.c_str());
        ASSERT_TRUE(hall->hasResponse());
        KernelLogCapture log;
        hall->loadFile(0, c.path.c_str());
        EXPECT_EQ(KernelLogCapture::text(), c.lines);
        EXPECT_FALSE(hall->busy);
        EXPECT_FALSE(hall->hasResponse());
        EXPECT_EQ(hall->irLength, 0);
    }
}

TEST(Faltungshall, PreparationTable) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    const int n = 10000;
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, n));
    struct Case {
        float start, end, stretch, rate;
        int prepared;    // frames of the prepared response
        int convolver;   // frames given to the convolvers (-1: none)
    };
    const Case cases[] = {
        {0.0f, 1.0f, 0.5f, Hall::kHalfRate, n, n / 2},
        {0.0f, 1.0f, 0.5f, Hall::kFullRate, n, n},
        {0.25f, 0.75f, 0.5f, Hall::kHalfRate, 7500 - 2500, (7500 - 2500) / 2},
        {0.0f, 1.0f, 0.0f, Hall::kFullRate, n / 4, n / 4},  // stretch 0.25
        {0.0f, 1.0f, 1.0f, Hall::kFullRate, 4 * n, 4 * n},  // stretch 4
        {0.0f, 1.0f, 0.5f, 2.0f, n, -1},                   // no rate model: nothing in the convolvers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.end << " " << c.stretch << " " << c.rate);
        auto hall = std::make_unique<FaltungshallProzessor>();
        hall->setParameter(Hall::kStart, c.start);
        hall->setParameter(Hall::kEnd, c.end);
        hall->setParameter(Hall::kStretch, c.stretch);
        hall->setParameter(Hall::kRateModel, c.rate);
        hall->loadFile(0, path.c_str());
        EXPECT_FALSE(hall->busy);
        EXPECT_EQ(hall->preparedBuffer.length, c.prepared);
        EXPECT_EQ(hall->hasResponse(), c.convolver >= 0);
        if (c.convolver >= 0) {
            EXPECT_EQ(hall->convolverLength, c.convolver);
        }
    }
}

TEST(Faltungshall, StretchOneAtTheHallRateIsAnExactCopyTimesTheEnvelope) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, 3000));
    for (float rate : {48000.0f, 44100.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        auto hall = std::make_unique<FaltungshallProzessor>();
        hall->setSampleRate(rate);
        hall->setParameter(Hall::kRateModel, Hall::kFullRate);
        hall->loadFile(0, path.c_str());
        ASSERT_TRUE(hall->hasResponse());
        if (rate == 48000.0f) {
            ASSERT_EQ(hall->preparedBuffer.length, 3000);
            const float* env = hall->envelopeBuffer.left.data();
            for (int k = 0; k < 3000; k += 11)
                EXPECT_NEAR(hall->preparedBuffer.left[k], test::irSample(0, k) * env[k], 1e-6f) << k;
        } else {
            // Converted from the file's 48 kHz to the hall's rate: the length follows the ratio.
            EXPECT_NEAR(hall->irLength, 3000.0 * rate / 48000.0, 2.0);
        }
    }
}

TEST(Faltungshall, SignalPathConvolvesWithThePreparedResponse) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, 6000));
    auto hall = std::make_unique<FaltungshallProzessor>();
    hall->setParameter(Hall::kRateModel, Hall::kFullRate);
    hall->loadFile(0, path.c_str());
    hall->resume();
    ASSERT_TRUE(hall->hasResponse());
    const int block = 256, blocks = 24;
    std::vector<float> inL(block), inR(block), outL(block), outR(block), gotL;
    gotL.reserve(block * blocks);
    test::AllocationCounter counter;
    for (int b = 0; b < blocks; ++b) {
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        if (b == 0) inL[0] = inR[0] = 0.5f;
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        hall->processReplacing(in, out, block);
        // The caller's input is not changed.
        if (b == 0) {
            EXPECT_EQ(inL[0], 0.5f);
        }
        gotL.insert(gotL.end(), outL.begin(), outL.end());
    }
    EXPECT_EQ(counter.count(), 0u);
    // Mix 0.5 of (convolution - input) plus 0.5 of the input: half the convolution.
    const std::vector<float>& ir = hall->preparedBuffer.left;
    EXPECT_NEAR(gotL[0], 0.5f * 0.5f * ir[0], 1e-4f);
    for (int k = 1; k < 6000; k += 13) EXPECT_NEAR(gotL[k], 0.25f * ir[k], 1e-4f) << k;
}

TEST(Faltungshall, WetZeroAddsSilenceAndAuditionPlaysTheResponse) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, 2000));
    auto hall = std::make_unique<FaltungshallProzessor>();
    hall->setParameter(Hall::kRateModel, Hall::kFullRate);
    hall->loadFile(0, path.c_str());
    hall->resume();
    std::vector<float> inL(64, 0.3f), inR(64, 0.3f), outL(64, 1.0f), outR(64, 1.0f);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    hall->setParameter(Hall::kWetMix, 0.0f);
    hall->process(in, out, 64);
    EXPECT_EQ(outL, std::vector<float>(64, 1.0f));

    hall->setParameter(Hall::kAudition, 1.0f);
    std::fill(outL.begin(), outL.end(), 0.0f);
    hall->processReplacing(in, out, 64);
    for (int k = 0; k < 64; ++k) EXPECT_NEAR(outL[k], hall->preparedBuffer.left[k], 1e-6f) << k;
}

// The half-rate response keeps what lies below the new Nyquist frequency and drops what would fold
// back into the band: a tone at 0.4 of the rate would come back at 0.1 after plain decimation.
TEST(Faltungshall, HalfRateResponseIsLowPassedBeforeDecimating) {
    struct Case {
        double cycles;  // per frame of the full-rate response
        double minDB, maxDB;
    };
    for (const Case c : {Case{0.05, -0.5, 0.5}, Case{0.4, -200.0, -50.0}}) {
        constexpr int n = 8192;
        std::vector<float> l(n), r(n);
        for (int i = 0; i < n; ++i) l[i] = r[i] = float(0.5 * std::sin(2.0 * M_PI * c.cycles * i));
        IRBuffer ir;
        ASSERT_TRUE(ir.set(n, l.data(), r.data()));
        ir.makeHalfRate();
        double in = 0, out = 0;
        for (int i = 1024; i < 3072; ++i) {  // away from the edges
            in += double(l[2 * i]) * l[2 * i] + double(l[2 * i + 1]) * l[2 * i + 1];
            out += 2.0 * double(ir.halfLeft[std::size_t(i)]) * ir.halfLeft[std::size_t(i)];
        }
        const double db = 10.0 * std::log10(out / in + 1e-30);
        EXPECT_GT(db, c.minDB) << c.cycles;
        EXPECT_LT(db, c.maxDB) << c.cycles;
    }
}

// The silence gates: blocks of 33 frames or more are measured; after 120 quiet blocks in and out the
// hall goes silent (its output all zero, even of a faint input). A block loud by its mean opens it and
// starts the countdowns again; a block loud only at its first frame opens it for itself alone. Shorter
// blocks are never gated.
TEST(Faltungshall, SilenceGatesCountQuietBlocksOf33FramesOrMore) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, 64));
    enum class Loud { none, byMean, atOnce };
    struct Case {
        int block;
        Loud loud;      // at block 200
        int minSilent;  // output all zero from a block in [minSilent, maxSilent] after the start (or
        int maxSilent;  // after block 200 when there is a loud block); -1: never within 500 blocks
    };
    const Case cases[] = {{64, Loud::none, 120, 123}, {33, Loud::none, 120, 123}, {32, Loud::none, -1, -1},
                          {64, Loud::byMean, 120, 123}, {64, Loud::atOnce, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.block << " " << int(c.loud));
        auto hall = std::make_unique<FaltungshallProzessor>();
        hall->setParameter(Hall::kRateModel, Hall::kFullRate);
        {
            KernelLogCapture quiet;
            hall->loadFile(0, path.c_str());
        }
        hall->resume();
        const auto n = std::size_t(c.block);
        std::vector<float> inL(n), inR(n), outL(n), outR(n);
        int firstSilent = -1;
        const int from = c.loud == Loud::none ? 0 : 200;
        for (int b = 0; b < 500; ++b) {
            std::fill(inL.begin(), inL.end(), 1e-4f);  // below the gates' threshold
            if (b == 200 && c.loud == Loud::byMean) std::fill(inL.begin() + 1, inL.end(), 0.5f);
            if (b == 200 && c.loud == Loud::atOnce) inL[0] = 0.5f;
            inR = inL;
            float* in[2] = {inL.data(), inR.data()};
            float* out[2] = {outL.data(), outR.data()};
            hall->processReplacing(in, out, c.block);
            const bool zero = std::all_of(outL.begin(), outL.end(), [](float v) { return v == 0.0f; }) &&
                              std::all_of(outR.begin(), outR.end(), [](float v) { return v == 0.0f; });
            if (b == 199 && c.loud != Loud::none) {
                ASSERT_TRUE(zero) << "closed before the loud block";
            }
            if (b == 200 && c.loud != Loud::none) {
                EXPECT_FALSE(zero) << "a loud block opens the gate";
            }
            if (b >= from && zero && firstSilent < 0) firstSilent = b - from;
        }
        if (c.minSilent < 0) {
            EXPECT_EQ(firstSilent, -1);
        } else {
            EXPECT_GE(firstSilent, c.minSilent);
            EXPECT_LE(firstSilent, c.maxSilent);
        }
    }
}

TEST(Faltungshall, SmootherMovesInSixteenSteps) {
    ParameterSmoother s;
    s.rest(0.0f);
    for (int i = 1; i <= 16; ++i) EXPECT_FLOAT_EQ(s.update(0.5f), 0.03125f * static_cast<float>(i)) << i;
    EXPECT_EQ(s.update(0.5f), 0.5f);
    EXPECT_EQ(s.step, 0.0f);
}

TEST(Faltungshall, Utils) {
    using U = Faltungshall::utils;
    EXPECT_EQ(U::checkPow2(1), 2);
    EXPECT_EQ(U::checkPow2(1000), 1024);
    EXPECT_TRUE(U::isPrime(1));
    EXPECT_TRUE(U::isPrime(2));
    EXPECT_FALSE(U::isPrime(9));
    EXPECT_EQ(U::ms2sample(10.0f, 48000.0f), 480);
    EXPECT_NEAR(U::dB2R(-6.0206f), 0.5f, 1e-5f);
}

}  // namespace
}  // namespace zq
