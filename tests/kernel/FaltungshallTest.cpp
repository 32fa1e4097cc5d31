// The convolution hall: loading lines, preparation table, empty hall after failures, rate conversion, the
// signal path against the prepared response, and measurements of its filters, band range and limiter.

#include "IRFixtures.h"
#include "LogCapture.h"
#include "kernel/Faltungshall.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// What a hall holds after a preparation, and what it makes of a short input, for comparing two halls.
struct Prepared {
    bool response = false, built = false;
    int irLength = 0, convolverLength = 0;
    std::size_t headSize = 0, tailSize = 0;
    std::vector<float> left, right, out;
    float factorL = 0.0f, factorR = 0.0f;
    bool operator==(const Prepared&) const = default;
};

Prepared preparedOf(Hall& hall) {
    Prepared p;
    p.response = hall.hasResponse();
    p.built = hall.convolversBuilt();
    p.irLength = hall.irLength;
    p.convolverLength = hall.convolverLength;
    p.headSize = hall.convolverL.headSize;
    p.tailSize = hall.convolverL.tailSize;
    const auto n = static_cast<std::ptrdiff_t>(hall.preparedBuffer.length);
    p.left.assign(hall.preparedBuffer.left.begin(), hall.preparedBuffer.left.begin() + n);
    p.right.assign(hall.preparedBuffer.right.begin(), hall.preparedBuffer.right.begin() + n);
    p.factorL = hall.samplerL.samplingFactor;
    p.factorR = hall.samplerR.samplingFactor;
    if (!p.built) return p;
    hall.reset();
    const int block = 256;
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    for (int b = 0; b < 24; ++b) {
        for (int k = 0; k < block; ++k) {
            inL[std::size_t(k)] = b == 0 && k == 0 ? 0.5f : 0.0f;
            inR[std::size_t(k)] = b < 2 ? 0.2f * std::sin(0.05f * float(b * block + k)) : 0.0f;
        }
        float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        hall.processReplacing(ins, outs, block);
        p.out.insert(p.out.end(), outL.begin(), outL.end());
        p.out.insert(p.out.end(), outR.begin(), outR.end());
    }
    return p;
}

TEST(Faltungshall, PreparingAgainAfterChangesMatchesAFreshLoadWithThem) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_PCM_16, 6000));
    // Settings that are not parameters.
    constexpr int kRate = -1, kFragment = -2, kFactor = -3;
    struct Change {
        int index;
        float value;
    };
    struct Case {
        const char* what;
        std::vector<Change> changes;  // on top of the rows before
        bool inPath;                  // prepared in the signal path, or put there afterwards
        bool response;
    };
    const Case cases[] = {
        {"stretch", {{Hall::kStretch, 0.75f}}, true, true},
        {"reverse", {{Hall::kReverse, 1.0f}}, true, true},
        {"pitch", {{Hall::kPitch, 0.7f}}, true, true},
        {"range", {{Hall::kStart, 0.1f}, {Hall::kEnd, 0.6f}}, true, true},
        {"envelope", {{Hall::kAttackShare, 0.3f}, {Hall::kAttackSlope, 0.2f}, {Hall::kDecaySlope, 0.8f}}, false, true},
        {"full rate", {{Hall::kRateModel, Hall::kFullRate}}, true, true},
        {"hall rate", {{kRate, 44100.0f}}, false, true},
        {"block sizes", {{kFragment, 256.0f}, {kFactor, 4.0f}}, false, true},
        {"no rate model", {{Hall::kRateModel, 2.0f}}, true, false},
        {"empty range", {{Hall::kRateModel, Hall::kHalfRate}, {Hall::kEnd, 0.1f}}, true, false},
        {"whole range again", {{Hall::kEnd, 1.0f}, {Hall::kReverse, 0.0f}}, true, true},
    };
    auto apply = [](Hall& hall, const Change& c) {
        if (c.index == kRate) hall.setSampleRate(c.value);
        else if (c.index == kFragment) hall.setFragmentSize(int(c.value));
        else if (c.index == kFactor) hall.setFactor(int(c.value));
        else hall.setParameter(c.index, c.value);
    };
    auto hall = std::make_unique<FaltungshallProzessor>();
    hall->loadFile(0, path.c_str());
    ASSERT_TRUE(hall->hasResponse());
    std::vector<Change> all;
    Prepared before = preparedOf(*hall);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Change& change : c.changes) {
            apply(*hall, change);
            all.push_back(change);
        }
        hall->setInSignalPath(c.inPath);
        KernelLogCapture log;
        hall->preprocess(0);
        const std::string lines = KernelLogCapture::text();
        EXPECT_FALSE(hall->busy);
        EXPECT_EQ(hall->hasResponse(), c.response);
        EXPECT_EQ(hall->convolversBuilt(), c.response && c.inPath);
        hall->setInSignalPath(true);

        auto fresh = std::make_unique<FaltungshallProzessor>();
        for (const Change& change : all) apply(*fresh, change);
        KernelLogCapture freshLog;
        fresh->loadFile(0, path.c_str());
        EXPECT_EQ(loadLines(path) + lines, KernelLogCapture::text());
        const Prepared now = preparedOf(*hall);
        EXPECT_TRUE(now == preparedOf(*fresh));
        if (c.response) {
            EXPECT_FALSE(now.out.empty());
            EXPECT_FALSE(now == before);  // the change took effect
        }
        before = now;
    }

    // Emptied, the hall has nothing to prepare.
    hall->unloadFile(0);
    KernelLogCapture log;
    hall->preprocess(0);
    EXPECT_EQ(KernelLogCapture::text(), "ERROR: We have a problem with the size of the IR sampler.");
    EXPECT_FALSE(hall->hasResponse());
    EXPECT_FALSE(hall->busy);
    EXPECT_EQ(hall->loadedResponseBytes(), 0u);
}

// Prepared again at another rate with the pitch away from its middle, the response is shifted at that rate:
// it is the loaded response (at the hall's rate already, stretch 1) through a pitch shifter made at 44.1 kHz,
// times the envelope, worked out here without the hall's preparation.
TEST(Faltungshall, PreparedAgainAtAnotherRateTheResponseIsShiftedAtThatRate) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    const int n = 6000;
    const float rate = 44100.0f;
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, n, int(rate)));
    constexpr float kPitch = 0.4f, kShift = 0.85f;  // mapped as the stretch: 1 - 0.75 * (1 - 2 * 0.4)
    auto hall = std::make_unique<FaltungshallProzessor>();
    hall->setParameter(Hall::kPitch, kPitch);
    hall->setParameter(Hall::kRateModel, Hall::kFullRate);
    hall->loadFile(0, path.c_str());  // prepared at 48 kHz first
    ASSERT_TRUE(hall->hasResponse());
    hall->setSampleRate(rate);
    hall->preprocess(0);
    ASSERT_TRUE(hall->hasResponse());
    ASSERT_EQ(hall->preparedBuffer.length, n);

    hall->createEnvelope(n);
    ASSERT_EQ(hall->envelopeBuffer.length, n);
    const float* envelope = hall->envelopeBuffer.left.data();
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        std::vector<float> expected(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) expected[std::size_t(k)] = test::irSample(c, k);
        PSOLA::PitchShift shifter(Hall::kPitchLowest, rate);
        shifter.setShift(kShift);
        shifter.processBuffer(expected.data(), n);
        const float* prepared = c == 0 ? hall->preparedBuffer.left.data() : hall->preparedBuffer.right.data();
        double error = 0, level = 0;
        for (int k = 0; k < n; ++k) {
            const double e = double(expected[std::size_t(k)]) * envelope[k];
            error += (prepared[k] - e) * (prepared[k] - e);
            level += e * e;
        }
        ASSERT_GT(level, 1.0);
        EXPECT_LT(std::sqrt(error / level), 1e-4);
    }
}

TEST(Faltungshall, TheLoadedResponseIsKeptInItsFilesPrecision) {
    TempDir dir;
    const int n = 6000;
    struct Case {
        int subtype;
        std::size_t bytes;  // kept for the next preparation
    };
    for (const Case c : {Case{SF_FORMAT_PCM_16, 2u * n * 2u}, Case{SF_FORMAT_FLOAT, 2u * n * 4u}}) {
        SCOPED_TRACE(c.subtype);
        const std::string path = dir.file("ir" + std::to_string(c.subtype) + ".aif");
        ASSERT_TRUE(test::writeAiff(path, 2, c.subtype, n));
        auto hall = std::make_unique<FaltungshallProzessor>();
        hall->setInSignalPath(false);
        hall->loadFile(0, path.c_str());
        ASSERT_TRUE(hall->hasResponse());
        EXPECT_EQ(hall->loadedResponseBytes(), c.bytes);
        // Only the prepared response and the kept one stay: nothing at the hall's rate, no envelope.
        EXPECT_TRUE(hall->irBuffer.left.empty() && hall->irBuffer.right.empty());
        EXPECT_TRUE(hall->envelopeBuffer.left.empty());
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
            // The envelope is not kept after the preparation: render it again with the same settings.
            hall->createEnvelope(3000);
            ASSERT_EQ(hall->envelopeBuffer.length, 3000);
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

// A hall out of the signal path prepares the same response with the same lines but leaves its convolvers
// empty; put in the path, it sounds sample for sample as one that was in it all along. Either way only
// the prepared response is kept of the load's buffers.
TEST(Faltungshall, OutOfTheSignalPathTheConvolversWaitAndComeInUnchanged) {
    TempDir dir;
    const std::string path = dir.file("ir.aif");
    // A slow decay, so that at either rate the convolvers' tail stages hold some of it.
    std::vector<float> response(2 * 40000);
    for (std::size_t k = 0; k < 40000; ++k) {
        const float decay = 0.5f * std::exp(-float(k) / 20000.0f);
        response[2 * k] = decay * std::sin(0.37f * float(k));
        response[2 * k + 1] = decay * std::cos(0.23f * float(k));
    }
    ASSERT_TRUE(test::writeAiff(path, 2, SF_FORMAT_FLOAT, 40000, 48000, &response));
    for (float rate : {Hall::kHalfRate, Hall::kFullRate}) {
        SCOPED_TRACE(rate);
        auto in = std::make_unique<FaltungshallProzessor>();
        auto out = std::make_unique<FaltungshallProzessor>();
        out->setInSignalPath(false);
        std::string lines[2];
        int i = 0;
        for (Hall* hall : {in.get(), out.get()}) {
            hall->setParameter(Hall::kRateModel, rate);
            hall->setParameter(Hall::kInputBalance, 0.7f);  // the mono blend too
            KernelLogCapture log;
            hall->loadFile(0, path.c_str());
            hall->resume();
            lines[i++] = KernelLogCapture::text();
            EXPECT_TRUE(hall->hasResponse());
            EXPECT_FALSE(hall->busy);
            EXPECT_EQ(hall->convolverLength, rate == Hall::kHalfRate ? 20000 : 40000);
            EXPECT_EQ(hall->preparedBuffer.length, 40000);
            EXPECT_TRUE(hall->irBuffer.left.empty() && hall->irBuffer.right.empty());
            EXPECT_TRUE(hall->envelopeBuffer.left.empty());
            EXPECT_TRUE(hall->preparedBuffer.halfLeft.empty() && hall->preparedBuffer.halfRight.empty());
        }
        EXPECT_EQ(lines[1], lines[0]);
        EXPECT_TRUE(in->convolversBuilt());
        EXPECT_FALSE(out->convolversBuilt());
        EXPECT_TRUE(out->convolverL.headPart.empty() && out->convolverR.headPart.empty());
        EXPECT_EQ(out->convolverL.firstTailReady.size + out->convolverR.tailIn.size, 0u);

        out->setInSignalPath(true);
        EXPECT_TRUE(out->convolversBuilt());
        EXPECT_TRUE(out->preparedBuffer.halfLeft.empty() && out->preparedBuffer.halfRight.empty());
        const int block = 512;
        std::vector<float> got[2];
        for (int h = 0; h < 2; ++h) {
            Hall& hall = h == 0 ? *in : *out;
            std::vector<float> inL(block), inR(block), outL(block), outR(block);
            for (int b = 0; b < 100; ++b) {  // past the first tail stage
                for (int k = 0; k < block; ++k) {
                    inL[std::size_t(k)] = b < 4 ? 0.3f * std::sin(0.01f * float(b * block + k)) : 0.0f;
                    inR[std::size_t(k)] = b < 2 ? 0.2f * std::cos(0.03f * float(b * block + k)) : 0.0f;
                }
                float* ins[2] = {inL.data(), inR.data()};
                float* outs[2] = {outL.data(), outR.data()};
                hall.processReplacing(ins, outs, block);
                got[h].insert(got[h].end(), outL.begin(), outL.end());
                got[h].insert(got[h].end(), outR.begin(), outR.end());
            }
        }
        // The first tail stage sounds from frame 16384 (block 32) on.
        EXPECT_GT(*std::max_element(got[0].begin() + 36 * 2 * block, got[0].end()), 1e-3f);
        EXPECT_TRUE(got[1] == got[0]);

        out->setInSignalPath(false);
        EXPECT_FALSE(out->convolversBuilt());
        EXPECT_TRUE(out->convolverL.headPart.empty() && out->convolverR.headPart.empty());
        EXPECT_TRUE(out->hasResponse());
    }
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

// The slots' allocation helpers and the block's conversions between float and double arrays.
TEST(Faltungshall, AllocationHelpersAndConversions) {
    namespace mem = hallmemory;
    for (auto [alloc, release] : {std::pair{&mem::fftwf_malloc, &mem::fftwf_free},
                                  std::pair{&mem::fftwf_kernel_malloc, &mem::fftwf_kernel_free}}) {
        auto* p = static_cast<float*>(alloc(100 * sizeof(float)));
        ASSERT_NE(p, nullptr);
        std::fill_n(p, 100, 1.0f);
        EXPECT_EQ(p[99], 1.0f);
        release(p);
        release(nullptr);
    }
    Faltungshall::slot s;
    ASSERT_TRUE(s.alloc(300, 2));
    ASSERT_NE(s.c(0), s.c(1));
    EXPECT_EQ(*std::max_element(s.c(1), s.c(1) + 300), 0.0f);
    s.free();
    EXPECT_EQ(s.getArray(), nullptr);

    struct Case {
        int n;
        std::vector<double> doubles;  // what the first three of {0.1f, -2.5f, 3e-8f} become
    };
    const float in[3] = {0.1f, -2.5f, 3e-8f};
    const Case cases[] = {{3, {double(0.1f), -2.5, double(3e-8f)}}, {2, {double(0.1f), -2.5, 9.0}}, {0, {9.0, 9.0, 9.0}},
                          {-1, {9.0, 9.0, 9.0}}};
    for (const Case& c : cases) {
        std::vector<double> d(3, 9.0);
        ProcessBlock::float2double(in, d.data(), c.n);
        EXPECT_EQ(d, c.doubles) << c.n;
        std::vector<float> back(3, 9.0f);
        ProcessBlock::double2float(d.data(), back.data(), c.n);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], i < c.n ? in[i] : 9.0f) << c.n;
    }
    const double precise[2] = {0.1, 1.0 / 3.0};
    float narrow[2] = {};
    ProcessBlock::double2float(precise, narrow, 2);
    EXPECT_EQ(narrow[0], 0.1f);
    EXPECT_EQ(narrow[1], 1.0f / 3.0f);
    ProcessBlock::float2double(nullptr, nullptr, 3);
}

// ---------------------------------------------------------------------------------------------------
// Measurements of the stages around the convolution: the filter models, the band range and the output
// limiter. The hall holds a single-frame response, so the convolution only scales by its first frame;
// with the start values (mix 0.5, every gain 1, balance and width 0) the output is half of what the
// output stage made of the convolution.

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

std::unique_ptr<FaltungshallProzessor> deltaHall(const TempDir& dir, float peak) {
    const std::string path = dir.file("delta.aif");
    std::vector<float> frames(2 * 64, 0.0f);
    frames[0] = frames[1] = peak;
    if (!test::writeAiff(path, 2, SF_FORMAT_FLOAT, 64, 48000, &frames)) return nullptr;
    auto hall = std::make_unique<FaltungshallProzessor>();
    hall->setParameter(Hall::kRateModel, Hall::kFullRate);
    {
        KernelLogCapture quiet;
        hall->loadFile(0, path.c_str());
    }
    hall->resume();
    return hall->hasResponse() ? std::move(hall) : nullptr;
}

// Runs `frames` frames of `inputL(i)` and `inputR(i)` through the hall in blocks and returns both
// output channels.
template <typename InputL, typename InputR>
std::pair<std::vector<float>, std::vector<float>> run(FaltungshallProzessor& hall, int frames, InputL inputL,
                                                      InputR inputR) {
    std::vector<float> outL(std::size_t(frames), 0.0f), outR(std::size_t(frames), 0.0f);
    std::vector<float> inL(kBlock), inR(kBlock);
    for (int done = 0; done < frames; done += kBlock) {
        const int n = std::min(kBlock, frames - done);
        for (int i = 0; i < n; ++i) {
            inL[std::size_t(i)] = inputL(done + i);
            inR[std::size_t(i)] = inputR(done + i);
        }
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data() + done, outR.data() + done};
        hall.processReplacing(in, out, n);
    }
    return {outL, outR};
}

// The same input on both channels.
template <typename Input>
std::pair<std::vector<float>, std::vector<float>> run(FaltungshallProzessor& hall, int frames, Input input) {
    return run(hall, frames, input, input);
}

// Amplitude of the `hz` component of x[from, to), by projection on whole cycles.
double amplitudeAt(const std::vector<float>& x, double hz, std::size_t from, std::size_t to) {
    double re = 0, im = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double w = 2.0 * M_PI * hz * double(i) / kRate;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / double(to - from);
}

double dB(double ratio) { return 20.0 * std::log10(ratio + 1e-30); }

// Gain in dB of the hall for a tone, on each channel, after the smoothers and filters have settled.
std::pair<double, double> toneGain(FaltungshallProzessor& hall, double hz, float amplitude = 0.05f) {
    const int settle = 9600, measure = 24000;  // whole cycles of every even frequency
    auto [l, r] = run(hall, settle + measure, [&](int i) {
        return static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * i / kRate));
    });
    const auto from = std::size_t(settle), to = std::size_t(settle + measure);
    return {dB(amplitudeAt(l, hz, from, to) / amplitude), dB(amplitudeAt(r, hz, from, to) / amplitude)};
}

// The filter settings of one measurement: the model and the four cutoffs (start values: both A filters
// at 1, both B filters at 0).
struct FilterSettings {
    float model;
    float inputA = 1.0f, inputB = 0.0f, outputA = 1.0f, outputB = 0.0f;
};

std::pair<double, double> gainWith(const TempDir& dir, const FilterSettings& s, double hz) {
    auto hall = deltaHall(dir, 1.0f);
    if (!hall) return {NAN, NAN};
    hall->setParameter(Hall::kFilterModel, s.model);
    hall->setParameter(Hall::kInputCutoffA, s.inputA);
    hall->setParameter(Hall::kInputCutoffB, s.inputB);
    hall->setParameter(Hall::kOutputCutoffA, s.outputA);
    hall->setParameter(Hall::kOutputCutoffB, s.outputB);
    return toneGain(*hall, hz);
}

// Each filter of both stages, on both channels, measured against the same model with its cutoffs at
// the start values. The 6 dB model's state-variable filters at 0.1 turn near 760 Hz and fall 12 dB per
// octave; the 24 dB model's ladders at 0.342 (0.04 of the Nyquist frequency once cubed) turn near
// 960 Hz and fall 24 dB per octave. The ladder's low-pass adds (2 - sqrt(c))^2, +6 dB, in its pass
// band; its high-pass is the input less the low-pass, so below the corner it falls by only about 6 dB
// per octave.
TEST(FaltungshallStages, FilterModelsShapeTheSpectrum) {
    TempDir dir;
    using M = Hall::FilterModel;
    struct Case {
        const char* name;
        FilterSettings settings;
        double hz;
        double minDB, maxDB;  // relative to the model at its start values
    };
    const float six = 0.1f, ladder = 0.342f;
    const Case cases[] = {
        {"6 dB input low-pass, below", {M::kFilters6dB, six, 0, 1, 0}, 110, -1, 1},
        {"6 dB input low-pass, 3 octaves above", {M::kFilters6dB, six, 0, 1, 0}, 6100, -200, -30},
        {"6 dB input high-pass, 3 octaves below", {M::kFilters6dB, 1, six, 1, 0}, 110, -200, -30},
        {"6 dB input high-pass, above", {M::kFilters6dB, 1, six, 1, 0}, 6100, -1, 1},
        {"6 dB output low-pass, below", {M::kFilters6dB, 1, 0, six, 0}, 110, -1, 1},
        {"6 dB output low-pass, 3 octaves above", {M::kFilters6dB, 1, 0, six, 0}, 6100, -200, -30},
        {"6 dB output high-pass, 3 octaves below", {M::kFilters6dB, 1, 0, 1, six}, 110, -200, -30},
        {"6 dB output high-pass, above", {M::kFilters6dB, 1, 0, 1, six}, 6100, -1, 1},
        {"24 dB input low-pass, below", {M::kFilters24dB, ladder, 0, 1, 0}, 110, 5, 7},
        {"24 dB input low-pass, 3 octaves above", {M::kFilters24dB, ladder, 0, 1, 0}, 7700, -200, -55},
        {"24 dB input high-pass, above", {M::kFilters24dB, 1, ladder, 1, 0}, 6100, 6, 9},
        {"24 dB input high-pass, 3 octaves below", {M::kFilters24dB, 1, ladder, 1, 0}, 110, -2, 1},
        {"24 dB output low-pass, below", {M::kFilters24dB, 1, 0, ladder, 0}, 110, 5, 7},
        {"24 dB output low-pass, 3 octaves above", {M::kFilters24dB, 1, 0, ladder, 0}, 7700, -200, -55},
        {"24 dB output high-pass, above", {M::kFilters24dB, 1, 0, 1, ladder}, 6100, 6, 9},
        {"24 dB output high-pass, 3 octaves below", {M::kFilters24dB, 1, 0, 1, ladder}, 110, -2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [startL, startR] = gainWith(dir, FilterSettings{c.settings.model}, c.hz);
        const auto [l, r] = gainWith(dir, c.settings, c.hz);
        EXPECT_GE(l - startL, c.minDB);
        EXPECT_LE(l - startL, c.maxDB);
        EXPECT_NEAR(r - startR, l - startL, 0.01);
    }
    // At their start values the ladders leave the signal alone: the hall keeps the plain half of the
    // convolution, as without filters.
    for (double hz : {110.0, 6100.0}) {
        EXPECT_NEAR(gainWith(dir, FilterSettings{M::kFilters24dB}, hz).first, dB(0.5), 0.01) << hz;
        EXPECT_NEAR(gainWith(dir, FilterSettings{M::kNoFilters}, hz).first, dB(0.5), 0.01) << hz;
    }
}

// The band-limited model keeps the bins between the cubes of the two output cutoffs (fractions of the
// Nyquist frequency, in groups of four bins): inside, the tone is as loud as with the full band;
// outside, it is at least 30 dB down. (The bins of each unwindowed block are masked, so a tone leaks
// into its neighbours: about 35 dB down an octave from an edge.) The input cutoffs play no part.
TEST(FaltungshallStages, BandRangeKeepsTheBinsBetweenItsEdges) {
    TempDir dir;
    struct Case {
        float low, high;  // band edges before cubing
        double hz;
        bool kept;
    };
    const float quarter = std::cbrt(0.25f), half = std::cbrt(0.5f), narrow = 0.342f;  // 6000, 12000, 960 Hz
    const Case cases[] = {
        {quarter, half, 4200, false}, {quarter, half, 6300, true},   {quarter, half, 9000, true},
        {quarter, half, 11500, true}, {quarter, half, 17000, false}, {0, narrow, 110, true},
        {0, narrow, 700, true},       {0, narrow, 1400, false},      {narrow, 1, 480, false},
        {narrow, 1, 1400, true},      {narrow, 1, 17000, true},      {0, 0.1f, 110, false},  // an empty band
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " at " << c.hz);
        const auto [fullL, fullR] = gainWith(dir, FilterSettings{Hall::kNoFilters}, c.hz);
        const auto [l, r] =
            gainWith(dir, FilterSettings{Hall::kBandLimited, 0.1f, 0.9f, c.high, c.low}, c.hz);
        if (c.kept) {
            EXPECT_NEAR(l, fullL, 0.5);
        } else {
            EXPECT_LT(l, fullL - 30.0);
        }
        EXPECT_NEAR(r, l, 0.01);
    }
    // The full band, (0, 1), is the convolution without a band, sample for sample.
    auto full = deltaHall(dir, 1.0f);
    auto plain = deltaHall(dir, 1.0f);
    ASSERT_TRUE(full && plain);
    full->setParameter(Hall::kFilterModel, Hall::kBandLimited);
    plain->setParameter(Hall::kFilterModel, Hall::kNoFilters);
    auto noise = [](int i) { return static_cast<float>(0.3 * std::sin(0.37 * i) * std::cos(0.011 * i)); };
    EXPECT_EQ(run(*full, 8192, noise), run(*plain, 8192, noise));
}

// The output limiter holds the convolution's peaks at 1.0 (the hall's output is half of that at the
// start mix) with no attack time. After the last peak it keeps the gain for up to 480 samples (its hold
// runs from the loudest peak), then releases it linearly over 0.33 s worth of samples. Left and right
// share one state and both advance its counters, so the release takes half of 0.33 s of stereo frames,
// and the quiet right channel is turned down with the loud left.
TEST(FaltungshallStages, OutputLimiterCeilingAndRelease) {
    TempDir dir;
    constexpr int kBurst = 4800;  // 100 cycles of 1 kHz, convolved to a peak of 2.0 on the left
    constexpr int kFrames = 16000;
    auto tone = [](int i, double amplitude) {
        return static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / kRate));
    };
    auto left = [&](int i) { return tone(i, i < kBurst ? 0.5 : 0.1); };
    auto right = [&](int i) { return tone(i, 0.05); };
    auto render = [&](bool limiterOn) {
        auto hall = deltaHall(dir, 4.0f);
        if (!hall) return std::pair<std::vector<float>, std::vector<float>>{};
        hall->setParameter(Hall::kLimiterOn, limiterOn ? 1.0f : 0.0f);
        return run(*hall, kFrames, left, right);
    };
    const auto limitedOut = render(true);
    const auto openOut = render(false);
    const std::vector<float>& limited = limitedOut.first;
    const std::vector<float>& limitedR = limitedOut.second;
    const std::vector<float>& open = openOut.first;
    const std::vector<float>& openR = openOut.second;
    ASSERT_EQ(limited.size(), std::size_t(kFrames));
    ASSERT_EQ(open.size(), std::size_t(kFrames));
    // The convolution's peak: 4 times the tone's 0.5 times the response's first frame (which the
    // envelope scales by just under 1).
    const auto probe = deltaHall(dir, 4.0f);
    ASSERT_TRUE(probe);
    const float convolvedPeak = 0.5f * probe->preparedBuffer.left[0];
    ASSERT_NEAR(convolvedPeak, 2.0f, 0.01f);

    float peak = 0, openPeak = 0;
    for (int i = 0; i < kBurst; ++i) {
        peak = std::max(peak, std::fabs(limited[std::size_t(i)]));
        openPeak = std::max(openPeak, std::fabs(open[std::size_t(i)]));
    }
    EXPECT_NEAR(peak, 0.5f, 1e-6f);
    EXPECT_NEAR(openPeak, 0.5f * convolvedPeak, 1e-5f);
    EXPECT_NEAR(limited[12], 0.5f, 1e-6f);  // the first peak is already held
    EXPECT_NEAR(limitedR[12] / openR[12], 1.0f / convolvedPeak, 1e-4f);

    // The limiter's level some frames after the burst: the open output over the limited one at the
    // tone's next peak.
    auto levelAfter = [&](int frame) {
        const int at = kBurst + frame - (kBurst + frame) % 48 + 12;
        return open[std::size_t(at)] / limited[std::size_t(at)];
    };
    const double hold = 0.01 * kRate / 2.0, release = 0.33 * kRate / 2.0;  // in frames
    const double slope = (convolvedPeak - 1.0) / release;                  // per frame
    EXPECT_NEAR(levelAfter(0), convolvedPeak, 0.01);
    EXPECT_NEAR((levelAfter(2000) - levelAfter(6000)) / 4000.0, slope, 0.02 * slope);
    EXPECT_GT(levelAfter(static_cast<int>(release) - 200), 1.0);  // released no sooner than the release time
    EXPECT_EQ(levelAfter(static_cast<int>(hold + release) + 100), 1.0f);
    EXPECT_EQ(levelAfter(11000), 1.0f);
}

// The gates measure every frame: a loud tone of an eighth of the rate, whose every eighth frame is zero,
// is not taken for silence.
TEST(FaltungshallStages, SilenceGatesHearAToneBetweenEveryEighthFrame) {
    TempDir dir;
    auto hall = deltaHall(dir, 1.0f);
    ASSERT_TRUE(hall);
    const int blocks = 200;  // of kBlock frames, well past both countdowns
    const auto [l, r] = run(*hall, blocks * kBlock, [](int i) { return 0.5f * std::sin(float(M_PI) * 0.25f * float(i % 8)); });
    for (int b = 0; b < blocks; ++b) {
        const auto from = l.begin() + b * kBlock;
        ASSERT_TRUE(std::any_of(from, from + kBlock, [](float v) { return std::fabs(v) > 0.1f; })) << "block " << b;
    }
}

}  // namespace
}  // namespace zq
