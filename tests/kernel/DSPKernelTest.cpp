// The kernel: parameter slots, the accumulate/effect-chain path against the building blocks run by hand,
// frame counts, bypass, mono, reset, the event-split render and the default impulse response.

#include "IRFixtures.h"
#include "LogCapture.h"
#include "kernel/ZOVQuintara_DSPKernel.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RenderLog.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace zq {
namespace {

using test::KernelLogCapture;

// A stereo buffer list over owned vectors.
struct Stereo {
    // The list holds raw pointers into l and r, so the vectors must not be resized beyond their
    // capacity, and a copied Stereo would still point at the source's samples. With one buffer, r
    // stays outside the list.
    explicit Stereo(std::size_t n, std::uint32_t buffers = 2) : l(n, 0.0f), r(n, 0.0f) {
        list.mNumberBuffers = buffers;
        list.mBuffers[0].mData = l.data();
        if (buffers > 1) list.mBuffers[1].mData = r.data();
    }
    std::vector<float> l, r;
    au::AudioBufferList list;
};

// Deterministic sampler renderings: decaying partials, peaks near 0.8 so the limiter works.
void render(Stereo& s, int which, std::size_t cycle) {
    // Time counts on from cycle * size, so consecutive cycles join without a phase jump as long as
    // the buffer size stays the same. The two renderings use different frequencies and levels; on
    // the left their peaks can add up to 0.8 + 0.48 = 1.28, above the limiter's threshold of 1.
    for (std::size_t i = 0; i < s.l.size(); ++i) {
        const double t = static_cast<double>(cycle * s.l.size() + i);
        const double env = 0.8 * std::exp(-t / 20000.0);
        s.l[i] = static_cast<float>(env * std::sin(t * (which ? 0.031 : 0.017)) * (which ? 0.6 : 1.0));
        s.r[i] = static_cast<float>(env * std::sin(t * (which ? 0.023 : 0.013)) * (which ? 1.0 : 0.7));
    }
}

class KernelHarness {
public:
    // The path is set before init because init reads it. An empty path makes init report a failure
    // and load no impulse response, which keeps these tests independent of files; the capture
    // takes that message. The four chain slots are then put at 0.5, a known start for the tests
    // that change only one of them.
    KernelHarness() : kernel(std::make_unique<ZOVQuintara_DSPKernel>()) {
        kernel->setResourcesPath("");
        KernelLogCapture quiet;
        kernel->init(2, 48000.0);
        for (std::uint64_t a : {kClavorineSterowidth, kClavorineTonalBalance, kClavorineBodyResonance,
                                kClavorineStringsResonance})
            kernel->setParameter(a, 0.5f);
    }
    // Input and output share one list, so the kernel works in place: accumulate reads the buffer
    // and processEffectChain writes its result over it. The pointer array is a member because the
    // kernel keeps its address after this call returns.
    void present(Stereo& s) {
        lists[0] = &s.list;
        kernel->inBufferListPtrs = lists;
        kernel->outBufferListPtrs = lists;
    }
    // One render cycle: two renderings into the same buffer, each accumulated, then the chain.
    void cycle(Stereo& s, std::size_t index, std::uint32_t n) {
        // The order matters: render overwrites the buffer, so the first rendering has to be
        // accumulated before the second is drawn. The index sets the signal's time, so callers
        // raise it by one per cycle to keep the tone continuous.
        present(s);
        render(s, 0, index);
        kernel->accumulate(n, 0);
        render(s, 1, index);
        kernel->accumulate(n, 0);
        kernel->processEffectChain(n, 0);
    }
    std::unique_ptr<ZOVQuintara_DSPKernel> kernel;
    au::AudioBufferList* lists[1] = {};
};

// The effect chain built by hand from the building blocks.
struct Reference {
    Reference() {
        for (VCEQ& eq : bass) {
            eq.setSamplerate(48000.0f);
            eq.init();
        }
        limiter.setSamplerate(48000.0f);
        limiter.init();
        reverb2.setSamplerate(48000.0f);
        compander.setSamplerate(48000.0f);
    }
    // Works in place, in the order shelves, limiter, first reverb, second reverb, stereo width,
    // compander. The stages keep state between calls, so a comparison holds only if this runs once
    // per kernel cycle, with the same block length and settings. Swapping two stages would change
    // the result, since the limiter and compander are not linear.
    void run(float* L, float* R, int n, float width, float balance, float body, float strings) {
        if (body != 0.5f) {
            for (VCEQ& eq : bass) {
                // Set again before each block because the equaliser clamps the frequency and
                // stores the clamped value back: 0.00001 becomes 0.1.
                eq.fFrequency = 0.00001f;
                eq.fFilterQ = 0.5f;
                eq.fMode = VCEQ::kLowShelf;
                // Maps 0..1 to a boost setting of 0.3..0.7. A body of 0.7 gives 0.58, and 0.5
                // would give 0.5.
                eq.fBoost = body * 0.4f + 0.3f;
            }
            bass[0].processBuffer(L, L, n);
            bass[1].processBuffer(R, R, n);
        }
        limiter.processBuffer(L, R, n);
        reverb1.setroomsize(0.25f);
        reverb1.setdamp(0.5f);
        reverb1.setwidth(1.0f);
        // Wet runs from 0.1 to 1.0, with 0.55 at the middle. Even a balance of 0 leaves some of
        // this reverb in, so the stage has no off position.
        reverb1.setwet(balance * 0.9f + 0.1f);
        reverb1.processmix(L, R, L, R, n, 1);
        // At 0 the stage is not called, so its delay lines stand still instead of decaying. When
        // the slot rises again the old tail goes on from where it stopped, which the off-then-on
        // sequence in the chain test relies on.
        if (strings != 0.0f) {
            reverb2.setroomsize(0.98f);
            reverb2.setdamp(0.3f);
            reverb2.setwidth(1.0f);
            reverb2.setfilter(0.1f);
            reverb2.setwet(strings / 3.0f);
            reverb2.processmix(L, R, L, R, n, 1);
        }
        // Maps 0..1 to -1..1: 0.8 gives about 0.6, while 0.5 gives exactly 0 and skips the stage.
        if (width + width - 1.0f != 0.0f) {
            stereo.fAdjust = std::clamp(width + width - 1.0f, -1.0f, 1.0f);
            stereo.processBuffer(L, R, static_cast<std::uint64_t>(n));
        }
        compander.processBuffer(L, R, n);
    }
    VCEQ bass[2];
    AGC2 limiter;
    revmodel1 reverb1;
    revmodelC reverb2;
    StereoProcessor stereo;
    Compander2 compander;
};

TEST(DSPKernel, ParameterTable) {
    KernelHarness h;
    auto& k = *h.kernel;
    struct Case {
        std::uint64_t address;
        float value;
        float read;
        const char* line;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rows run in order on one kernel, so a refused value is judged against what the slot held
    // before. Velocity slots accept 1 to 127 but read 0 until set, which is why the NaN row
    // expects 0. Valid addresses form two ranges, 0 to 19 and 1000 to 1127, and the last four rows
    // probe just past each range, just below the second, and the largest 64-bit value.
    const Case table[] = {
        {kClavorineVolume, 0.3f, 0.3f, ""},
        {kClavorineReserved3, 5.0f, 1.0f, ""},  // kept within 0..1
        {kClavorineReserved3, -2.0f, 0.0f, ""},
        {kClavorineModel, 50.0f, 44.0f, ""},  // model select: 1..44
        {kClavorineModel, 0.0f, 1.0f, ""},
        {kClavorineBodyResonance, nan, 0.5f, ""},  // refused: the slot keeps its value
        {kClavorineStringsResonance, inf, 0.5f, ""},
        {velocityAddress(0), 0.0f, 1.0f, ""},
        {velocityAddress(0), 200.0f, 127.0f, ""},
        {velocityAddress(5), 64.5f, 64.5f, ""},
        {velocityAddress(127), nan, 0.0f, ""},
        {kGlobalParameterCount, 0.7f, 0.0f, "kernel: we got wrong parameter address (20)"},
        {kVelocityTableBase - 1, 0.7f, 0.0f, "kernel: we got wrong parameter address (999)"},
        {velocityAddress(kVelocityTableSize), 0.7f, 0.0f, "kernel: we got wrong parameter address (1128)"},
        {~std::uint64_t{0}, 0.7f, 0.0f, "kernel: we got wrong parameter address (18446744073709551615)"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.address);
        KernelLogCapture log;
        k.setParameter(c.address, c.value);
        EXPECT_EQ(KernelLogCapture::text(), c.line);
        // A second capture separates the getter's message from the setter's: reading a bad address
        // must complain with the same line and return 0.
        KernelLogCapture readLog;
        EXPECT_EQ(k.getParameter(c.address), c.read);
        EXPECT_EQ(KernelLogCapture::text(), c.line);
    }
}

// Sequences of cycles with the chain's four slots (Stereo, Tonal Balance, Body Tone, String Resonance).
TEST(DSPKernel, ChainEqualsTheBuildingBlocksRunByHand) {
    struct Slots {
        float width, balance, body, strings;
    };
    // The smallest float above 0.5, to show that the shelves are skipped on exact equality and not
    // within a tolerance.
    const float justAbove = std::nextafter(0.5f, 1.0f);
    const struct {
        const char* name;
        std::vector<Slots> cycles;
    } table[] = {
        {"defaults", {{0.5f, 0.5f, 0.5f, 0.5f}}},
        {"all stages on", {{0.8f, 0.5f, 0.7f, 0.5f}}},
        {"body tone just above 0.5", {{0.5f, 0.5f, justAbove, 0.5f}}},
        {"stereo 0", {{0.0f, 0.5f, 0.5f, 0.5f}}},
        {"stereo 1", {{1.0f, 0.5f, 0.5f, 0.5f}}},
        {"tonal balance 0", {{0.5f, 0.0f, 0.5f, 0.5f}}},
        {"string resonance off, then on again",
         {{0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.0f}, {0.5f, 0.5f, 0.5f, 0.3f}}},
    };
    const std::uint32_t n = 512;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        auto ref = std::make_unique<Reference>();
        Stereo s(n), a(n), b(n);
        // Runs on across the rows of one sequence, so both signal and effect state continue when
        // the slots change. A new kernel and reference are built only for the next sequence.
        std::size_t index = 0;
        for (const Slots& slots : c.cycles) {
            h.kernel->setParameter(kClavorineSterowidth, slots.width);
            h.kernel->setParameter(kClavorineTonalBalance, slots.balance);
            h.kernel->setParameter(kClavorineBodyResonance, slots.body);
            h.kernel->setParameter(kClavorineStringsResonance, slots.strings);
            for (int rep = 0; rep < 3; ++rep, ++index) {
                h.cycle(s, index, n);
                render(a, 0, index);
                render(b, 1, index);
                for (std::uint32_t i = 0; i < n; ++i) {
                    // Adds the second rendering to the first, the order in which the kernel
                    // accumulates them. Float sums depend on order, and the comparison below is
                    // exact.
                    a.l[i] += b.l[i];
                    a.r[i] += b.r[i];
                }
                ref->run(a.l.data(), a.r.data(), static_cast<int>(n), slots.width, slots.balance, slots.body,
                         slots.strings);
                // Exact equality is possible because both sides apply the same float operations in
                // the same order. A change in the kernel's settings, stage order or block handling
                // shows up here even when it is inaudible.
                ASSERT_EQ(s.l, a.l) << "cycle " << index;
                ASSERT_EQ(s.r, a.r) << "cycle " << index;
                // Width 0 becomes an adjust of -1, which leaves only the mid signal, so both
                // channels must carry identical samples, also after the compander.
                if (slots.width == 0.0f) {
                    ASSERT_EQ(s.l, s.r);
                }
            }
        }
        // The chain has to empty the accumulator after use; otherwise the next cycle would add its
        // renderings to the old sum.
        for (float v : h.kernel->accumulationBufferL) ASSERT_EQ(v, 0.0f);
    }
}

// Just above 0.5 the gain is practically flat, yet the output differs. With V = 1 the shelf's
// numerator uses sqrt(2) * K and its denominator 2 * K, so at K = 0.158 the leading coefficients
// are 1.249 and 1.342, a ratio of 0.93. Crossing 0.5 is therefore a real step in the sound.
TEST(DSPKernel, BodyToneAtHalfSkipsTheShelvesAndJustAboveRunsThem) {
    KernelHarness half, above;
    above.kernel->setParameter(kClavorineBodyResonance, std::nextafter(0.5f, 1.0f));
    Stereo s1(256), s2(256);
    half.cycle(s1, 0, 256);
    above.cycle(s2, 0, 256);
    EXPECT_NE(s1.l, s2.l);
}

TEST(DSPKernel, FrameCounts) {
    struct Case {
        std::uint32_t accumulatorFrames;
        std::uint32_t frames;
        bool processed;
    };
    // A count is accepted from 1 up to the allocated accumulator size, inclusive. 4097 frames
    // against 4096 are refused as a whole, not cut short, and 8192 works once the accumulators
    // have been allocated that large.
    const Case table[] = {{4096, 0, false}, {4096, 1, true}, {4096, 4096, true}, {4096, 4097, false},
                          {8192, 8192, true}};
    for (const Case& c : table) {
        SCOPED_TRACE(c.frames);
        KernelHarness h;
        h.kernel->allocateAccumulators(c.accumulatorFrames);
        // Holds at least one sample even for the zero-frame case, so that back() is valid below.
        Stereo s(std::max<std::uint32_t>(c.frames, 1));
        h.present(s);
        std::fill(s.l.begin(), s.l.end(), 0.25f);
        h.kernel->accumulate(c.frames, 0);
        std::fill(s.l.begin(), s.l.end(), 0.5f);
        h.kernel->accumulate(c.frames, 0);
        // 9.0 marks an untouched buffer. A processed block replaces it with the effects applied to
        // 0.25 + 0.5 = 0.75, for which 1.5 is a generous bound; a refused one must leave the
        // marker in place.
        std::fill(s.l.begin(), s.l.end(), 9.0f);
        h.kernel->processEffectChain(c.frames, 0);
        if (c.processed) {
            EXPECT_NE(s.l.back(), 9.0f);
            EXPECT_LE(std::fabs(s.l.back()), 1.5f);
        } else {
            EXPECT_EQ(s.l.back(), 9.0f);
        }
    }
}

TEST(DSPKernel, BypassMovesTheSumWithoutEffects) {
    KernelHarness h;
    h.kernel->bBypass = true;
    Stereo s(300), a(300), b(300);
    h.cycle(s, 0, 300);
    render(a, 0, 0);
    render(b, 1, 0);
    for (std::size_t i = 0; i < 300; ++i) {
        // Compared exactly: bypass may copy the sum out but not scale, limit or filter it, even
        // where it exceeds 1.
        EXPECT_EQ(s.l[i], a.l[i] + b.l[i]);
        EXPECT_EQ(s.r[i], a.r[i] + b.r[i]);
    }
}

TEST(DSPKernel, MonoMovesChannelZeroWithoutEffects) {
    KernelHarness h;
    // A second init switches the harness's kernel from two channels to one. The chain then has to
    // cope with a list that offers just one buffer.
    h.kernel->init(1, 48000.0);
    Stereo s(200, 1), a(200), b(200);
    s.r.assign(200, 7.0f);  // not part of the list
    h.cycle(s, 0, 200);
    render(a, 0, 0);
    render(b, 1, 0);
    for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(s.l[i], a.l[i] + b.l[i]);
}

TEST(DSPKernel, ResetSilencesTheReverbsCompletely) {
    KernelHarness h;
    h.kernel->setParameter(kClavorineBodyResonance, 0.7f);
    Stereo s(1024);
    // Eight cycles fill the delay lines with 8192 frames of sound, with the shelves switched on so
    // that their state is loaded as well.
    for (std::size_t c = 0; c < 8; ++c) h.cycle(s, c, 1024);
    h.kernel->reset();
    // Eight silent cycles give the delay lines time to come round, so a remainder deep inside a
    // reverb would still surface. The comparison with 0 is exact; a tail that is merely quiet
    // fails.
    for (int c = 0; c < 8; ++c) {
        h.present(s);
        std::fill(s.l.begin(), s.l.end(), 0.0f);
        std::fill(s.r.begin(), s.r.end(), 0.0f);
        h.kernel->accumulate(1024, 0);
        h.kernel->accumulate(1024, 0);
        h.kernel->processEffectChain(1024, 0);
        for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(s.l[i] + s.r[i], 0.0f) << c << " " << i;
    }
}

// Stops between accumulate and the chain, and checks the first and the last of the 64 frames, so
// clearing only part of the used range is noticed.
TEST(DSPKernel, ClearAccumulatorsDropsAPartialSum) {
    KernelHarness h;
    Stereo s(64);
    h.present(s);
    std::fill(s.l.begin(), s.l.end(), 0.5f);
    h.kernel->accumulate(64, 0);
    h.kernel->clearAccumulators();
    EXPECT_EQ(h.kernel->accumulationBufferL[0], 0.0f);
    EXPECT_EQ(h.kernel->accumulationBufferL[63], 0.0f);
}

TEST(DSPKernel, RenderPathAllocatesNothing) {
    KernelHarness h;
    h.kernel->setParameter(kClavorineBodyResonance, 0.7f);
    h.kernel->setParameter(kClavorineSterowidth, 0.8f);
    Stereo s(4096);
    // One cycle runs before the counter exists, so work done once at the first render stays out of
    // the count. The five cycles after it must not touch the heap, as they stand for the audio
    // thread's steady state.
    h.cycle(s, 0, 4096);
    test::AllocationCounter counter;
    for (std::size_t c = 1; c < 6; ++c) h.cycle(s, c, 4096);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(DSPKernel, SampleRatesOfZeroOrBelowAreIgnored) {
    KernelHarness h;
    // NaN is listed because it compares false with everything: a guard written as "rate <= 0"
    // would let it through.
    for (float sr : {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN()}) {
        h.kernel->setSamplerate(sr);
        EXPECT_EQ(h.kernel->fSamplerate, 48000.0f);
    }
    // Turns the shelves on, so the render after the refused rates also passes through the
    // equaliser before the samples are tested for being finite.
    h.kernel->setParameter(kClavorineBodyResonance, 0.7f);
    Stereo s(256);
    h.cycle(s, 0, 256);
    for (float v : s.l) ASSERT_TRUE(std::isfinite(v));
}

TEST(DSPKernel, EventSplitRender) {
    KernelHarness h;
    Stereo s(100);
    h.present(s);
    au::AURenderEvent events[4] = {};
    // Fills event i and links it to the next one; the fourth ends the list with null. The calls
    // pass the events in ascending time order.
    auto param = [&](int i, std::int64_t time, std::uint64_t address, float value) {
        events[i].parameter.eventType = au::AURenderEventParameter;
        events[i].parameter.eventSampleTime = time;
        events[i].parameter.parameterAddress = address;
        events[i].parameter.value = value;
        events[i].head.next = i < 3 ? &events[i + 1] : nullptr;
    };
    // At the start, mid-slice, at the same time, beyond the end of the slice.
    param(0, 1000, kClavorineVolume, 0.1f);
    // The slice covers sample times 1000 to 1099, so 1040 lies at frame 40 and divides it into 40
    // and 60 frames. Two events share that time, and both must be applied there.
    param(1, 1040, kClavorineExpression, 0.2f);
    param(2, 1040, kClavorinePan, 0.3f);
    param(3, 5000, kClavorineCutoff, 0.4f);
    au::AudioTimeStamp ts;
    ts.mSampleTime = 1000.0;
    // Ones in the buffer show which frames were written: nothing was accumulated, so the render
    // must turn them into zeros on both sides of the split.
    std::fill(s.l.begin(), s.l.end(), 1.0f);
    std::fill(s.r.begin(), s.r.end(), 1.0f);
    h.kernel->processWithEvents(&ts, 100, events, nullptr);
    EXPECT_FLOAT_EQ(h.kernel->getParameter(kClavorineVolume), 0.1f);
    EXPECT_FLOAT_EQ(h.kernel->getParameter(kClavorineExpression), 0.2f);
    EXPECT_FLOAT_EQ(h.kernel->getParameter(kClavorinePan), 0.3f);
    // The event at 5000 belongs to a later slice, so its slot still reads the untouched value 0.
    EXPECT_EQ(h.kernel->getParameter(kClavorineCutoff), 0.0f);
    for (float v : s.l) ASSERT_EQ(v, 0.0f);  // every segment zeroed, none past the slice
}

// A parameter event for an address the kernel lacks is complained about through the render log,
// not through the kernel's sink (which may lock); the line reaches the log when the main queue drains.
TEST(DSPKernel, EventPathComplainsThroughTheRenderLog) {
    KernelHarness h;
    Stereo s(64);
    h.present(s);
    au::AURenderEvent event{};
    event.parameter.eventType = au::AURenderEventParameter;
    event.parameter.eventSampleTime = 1010;
    event.parameter.parameterAddress = kVelocityTableBase - 1;
    event.parameter.value = 0.5f;
    au::AudioTimeStamp ts;
    ts.mSampleTime = 1000.0;
    // Empties lines that earlier tests may have queued; otherwise the count of 1 below could
    // include them.
    fnd::RenderLog::drain();
    test::KernelLogCapture kernelLog;
    fnd::LogCapture log;
    h.kernel->processWithEvents(&ts, 64, &event, nullptr);
    // Right after the render neither log may hold the line. It is only queued, and the drain below
    // delivers it and returns how many lines it passed on.
    EXPECT_EQ(kernelLog.text(), "");
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(fnd::RenderLog::drain(), 1u);
    EXPECT_EQ(log.text(), "kernel: we got wrong parameter address (999)\n");
}

TEST(DSPKernel, InitLoadsTheDefaultImpulseResponse) {
    test::TempDir dir;
    const std::string resources = test::makeResources(dir, 30000);
    const std::string ir = resources + "/Sounds/IRs/Default.aif";
    auto kernel = std::make_unique<ZOVQuintara_DSPKernel>();
    kernel->setResourcesPath(resources);
    {
        KernelLogCapture log;
        kernel->init(2, 48000.0);
        EXPECT_EQ(KernelLogCapture::text(), "App's resource location is: " + resources +
                                                "\nINFO: Following IR file will be loaded: '" + ir + "'\n");
        EXPECT_TRUE(kernel->convolution.hasResponse());
        EXPECT_FALSE(kernel->convolution.busy);
        EXPECT_TRUE(kernel->convolution.resumed);
        // Out of the effect chain: the response is prepared, the convolvers hold nothing.
        EXPECT_FALSE(kernel->convolution.convolversBuilt());
        EXPECT_TRUE(kernel->convolution.convolverL.headPart.empty());
    }
    {
        KernelLogCapture log;
        // Another init with a new rate loads the file again and warns that the path is already
        // loaded. The response is resampled: 30000 frames at 48000 become about 27562 at 44100,
        // with a tolerance of 2 for rounding.
        kernel->init(2, 44100.0);
        EXPECT_EQ(KernelLogCapture::text(), "App's resource location is: " + resources +
                                                "\nINFO: Following IR file will be loaded: '" + ir +
                                                "'\nWarning: An IR file with this path (" + ir +
                                                ") is already loaded.\n");
        EXPECT_NEAR(kernel->convolution.irLength, 30000 * 44100 / 48000, 2);
    }
    {
        // With the file gone, the warning still comes first because the path is remembered from
        // the last load. The failed open then has to drop the old response and clear the busy
        // flag.
        std::filesystem::remove(ir);
        KernelLogCapture log;
        kernel->init(2, 48000.0);
        EXPECT_EQ(KernelLogCapture::text(),
                  "App's resource location is: " + resources + "\nINFO: Following IR file will be loaded: '" + ir +
                      "'\nWarning: An IR file with this path (" + ir + ") is already loaded.\nERROR: File '" + ir +
                      "' could not be opened.\nERROR: The IR loader failed. No IR file could be loaded!\n");
        EXPECT_FALSE(kernel->convolution.hasResponse());
        EXPECT_FALSE(kernel->convolution.busy);
    }
    {
        // Without a path, init reports that and stops before building a file name, so no line
        // about loading follows.
        kernel->setResourcesPath("");
        KernelLogCapture log;
        kernel->init(2, 48000.0);
        EXPECT_EQ(KernelLogCapture::text(), "Failed to get app's resources path!\n");
    }
}

// Silence: a sum flagged silent goes through untouched once every stage has come to rest, and the
// output says so; until then, and from the first slice with sound again, the chain renders what a
// kernel that is never told of silence renders.
TEST(DSPKernel, ChainRestsOnSilenceAndResumesAsTheUnskippedChain) {
    struct Case {
        const char* name;
        float body, strings;
        double silenceSeconds;
        bool exactResume;  // the reference's tails reach exact zeros within the silence
    };
    const Case cases[] = {
        {"bass shelves on, no string reverb", 0.8f, 0.0f, 12, true},
        {"defaults: string reverb on (a long tail)", 0.5f, 0.5f, 20, false},
    };
    constexpr std::uint32_t n = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness a, b;
        for (KernelHarness* h : {&a, &b}) {
            h->kernel->setParameter(kClavorineBodyResonance, c.body);
            h->kernel->setParameter(kClavorineStringsResonance, c.strings);
        }
        // Slices have 64 frames: a burst of 150 is 0.2 seconds, and 12 seconds of silence make
        // 9000 slices, 20 seconds 15000.
        const std::size_t burst = 150, gap = std::size_t(c.silenceSeconds * 48000) / n;  // in slices
        const std::size_t slices = burst + gap + burst;
        std::size_t restedAt = 0;
        double largestDifference = 0;
        Stereo sa(n), sb(n);
        for (std::size_t k = 0; k < slices; ++k) {
            const bool sound = k < burst || k >= burst + gap;
            for (auto [h, s] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
                h->present(*s);
                for (int which = 0; which < 2; ++which) {
                    if (sound)
                        render(*s, which, k);
                    else
                        std::fill(s->l.begin(), s->l.end(), 0.0f), std::fill(s->r.begin(), s->r.end(), 0.0f);
                    h->kernel->accumulate(n, 0);
                }
                // Only a is told about silence, and before the chain runs, since the flag
                // describes the sum about to be processed. Kernel b gets the same samples without
                // the hint and so renders in full as the reference.
                if (h == &a) h->kernel->setInputIsSilence(!sound);
                h->kernel->processEffectChain(n, 0);
            }
            const bool flagged = a.kernel->outputIsSilence();
            if (flagged) {
                ASSERT_FALSE(sound) << "slice " << k;
                // 0 can mean "not yet" because slice 0 has sound, where the assertion above
                // forbids the flag.
                if (restedAt == 0) restedAt = k;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (flagged) {
                    ASSERT_EQ(sa.l[i], 0.0f);
                    ASSERT_EQ(sa.r[i], 0.0f);
                }
                if (k < burst || (k >= burst + gap && c.exactResume)) {
                    // With sound coming in, and after silence long enough for the
                    // reference's own tails to reach zeros: the same, bit for bit.
                    ASSERT_EQ(sa.l[i], sb.l[i]) << "slice " << k << " frame " << i;
                    ASSERT_EQ(sa.r[i], sb.r[i]) << "slice " << k << " frame " << i;
                } else {
                    // What the reference still held below the threshold when the other one cleared it.
                    largestDifference = std::max({largestDifference, double(std::fabs(sa.l[i] - sb.l[i])),
                                                  double(std::fabs(sa.r[i] - sb.r[i]))});
                }
            }
        }
        // The first silent slice has index burst, so resting there would cut the tails off. The
        // upper bound asks for at least 100 slices, 6400 frames, of rest before sound returns.
        EXPECT_GT(restedAt, burst) << "the chain never rested";
        EXPECT_LT(restedAt, burst + gap - 100);
        // The last slice had sound, so the silence flag must have been taken back by then.
        EXPECT_FALSE(a.kernel->outputIsSilence());
        // Kernel a drops state that has sunk below the threshold while b lets it fade. Several
        // stages and recirculating delays can add up such remainders, hence a multiple of the
        // threshold.
        EXPECT_LT(largestDifference, 8 * au::kSilenceThreshold);
    }
}

}  // namespace
}  // namespace zq
