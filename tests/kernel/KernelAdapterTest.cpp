// The adapter as the audio unit drives it: creation with the bundled impulse response, slices and their
// limits, parameters by address, bypass and reset, a cycle that did not finish, and a mono output bus.

#include "IRFixtures.h"
#include "LogCapture.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include <vector>

namespace zq {
namespace {

using test::KernelLogCapture;

// Stereo test signal of n frames with a buffer list whose mData pointers lead straight into l and
// r. Don't copy a Slice or resize its vectors: the list would keep pointing at the old storage.
// With buffers = 1, r still exists and gets filled but is not reachable through the list.
struct Slice {
    explicit Slice(std::size_t n, std::uint32_t buffers = 2) : l(n, 0.0f), r(n, 0.0f) {
        list.mNumberBuffers = buffers;
        list.mBuffers[0].mData = l.data();
        if (buffers > 1) list.mBuffers[1].mData = r.data();
    }
    void fill(float a, float b) {
        std::fill(l.begin(), l.end(), a);
        std::fill(r.begin(), r.end(), b);
    }
    std::vector<float> l, r;
    au::AudioBufferList list;
};

// The capture swallows what creation prints and ends on return. Each capture empties the shared
// text when constructed, so a test that checks printed text must open its own after this call.
std::unique_ptr<ZOVQuintaraDSPKernelAdapter> makeAdapter() {
    KernelLogCapture quiet;
    auto adapter = ZOVQuintaraDSPKernelAdapter::create(std::string());
    for (GlobalParameter a : {kClavorineSterowidth, kClavorineTonalBalance, kClavorineBodyResonance,
                              kClavorineStringsResonance})
        adapter->setParameterEx(a, 0.5f);
    return adapter;
}

// One cycle as the audio unit runs it: sampler 1 renders, accumulate, sampler 2 renders, accumulate, render2.
au::OSStatus cycle(ZOVQuintaraDSPKernelAdapter& a, Slice& s, std::uint32_t n, double time, float v1, float v2) {
    au::AudioTimeStamp ts;
    ts.mSampleTime = time;
    // The right channel is half the left, so the two channels carry different data.
    s.fill(v1, v1 * 0.5f);
    au::OSStatus st = a.renderAccumulate(nullptr, &ts, n, 0, &s.list, nullptr, nullptr);
    // Both samplers render into the same memory, so the first rendering must have been accumulated
    // before this overwrites it. render2 then writes its result there too.
    s.fill(v2, v2 * 0.5f);
    // OR-ing keeps any failure visible, but mixes codes if several calls fail; compare the result
    // with noErr only.
    st |= a.renderAccumulate(nullptr, &ts, n, 0, &s.list, nullptr, nullptr);
    st |= a.render2(nullptr, &ts, n, 0, &s.list, nullptr, nullptr);
    return st;
}

TEST(KernelAdapter, CreationLoadsTheImpulseResponseFromTheResources) {
    test::TempDir dir;
    const std::string resources = test::makeResources(dir, 20000);
    KernelLogCapture log;
    auto adapter = ZOVQuintaraDSPKernelAdapter::create(resources);
    // The whole captured text is compared, so an extra or reordered message fails too.
    EXPECT_EQ(KernelLogCapture::text(), "App's resource location is: " + resources +
                                            "\nINFO: Following IR file will be loaded: '" + resources +
                                            "/Sounds/IRs/Default.aif'\n");
    EXPECT_TRUE(adapter->kernel().convolution.hasResponse());
    ASSERT_NE(adapter->outputBus1(), nullptr);
    EXPECT_EQ(adapter->outputBus1()->format().sampleRate, 48000.0);
    EXPECT_EQ(adapter->outputBus1()->format().channelCount, 2u);
    EXPECT_EQ(adapter->outputBus1()->maximumChannelCount(), 2u);
    EXPECT_EQ(adapter->maximumFramesToRender(), 4096u);
    EXPECT_EQ(adapter->getSamplerate(), 48000.0f);
}

TEST(KernelAdapter, FrameCounts) {
    struct Case {
        std::uint32_t maxFrames;
        std::uint32_t frames;
        au::OSStatus status;
        bool processed;
    };
    // The limits are inclusive: 4096 frames pass and 4097 are refused, and raising the maximum to
    // 8192 moves the edge with it. Zero frames succeed without touching the buffers, which is why
    // status and processed are separate columns.
    const Case table[] = {
        {4096, 0, 0, false},   {4096, 1, 0, true},
        {4096, 4096, au::noErr, true}, {4096, 4097, au::kAudioUnitErr_TooManyFramesToProcess, false},
        {8192, 8192, au::noErr, true}, {8192, 8193, au::kAudioUnitErr_TooManyFramesToProcess, false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.frames);
        auto adapter = makeAdapter();
        adapter->setMaximumFramesToRender(c.maxFrames);
        {
            KernelLogCapture quiet;
            adapter->allocateRenderResources();
        }
        // At least one sample is kept so that s.l.back() stays valid in the zero-frame case.
        Slice s(std::max<std::uint32_t>(c.frames, 1));
        au::AudioTimeStamp ts;
        s.fill(0.25f, 0.25f);
        EXPECT_EQ(adapter->renderAccumulate(nullptr, &ts, c.frames, 0, &s.list, nullptr, nullptr), c.status);
        EXPECT_EQ(adapter->renderAccumulate(nullptr, &ts, c.frames, 0, &s.list, nullptr, nullptr), c.status);
        // 9.0 marks memory that render2 has not written. The last sample is the one examined, so a
        // processed slice must have been written up to its end, while a refused or empty one still
        // shows 9.0.
        s.fill(9.0f, 9.0f);
        EXPECT_EQ(adapter->render2(nullptr, &ts, c.frames, 0, &s.list, nullptr, nullptr), c.status);
        EXPECT_EQ(s.l.back() != 9.0f, c.processed);
    }
}

TEST(KernelAdapter, ParametersByAddress) {
    auto adapter = makeAdapter();
    au::AUParameter::Info info;
    info.address = velocityAddress(5);
    au::AUParameter velocity(info);
    adapter->setParameter(velocity, 64.5f);
    EXPECT_EQ(adapter->valueForParameter(velocity), 64.5f);
    EXPECT_EQ(adapter->getParameterEx(static_cast<std::int32_t>(velocityAddress(5))), 64.5f);
    KernelLogCapture log;
    // The signed -1 turns into an unsigned 64-bit address, 2^64 - 1, which is the number in the
    // message. The value returned for an unknown address is 0.
    EXPECT_EQ(adapter->getParameterEx(-1), 0.0f);
    EXPECT_EQ(KernelLogCapture::text(), "kernel: we got wrong parameter address (18446744073709551615)");
}

// After loud cycles, silent cycles still carry reverb tails unless the kernel was reset.
TEST(KernelAdapter, ShouldBypassEffectResetsAndSetBypassDoesNot) {
    for (bool viaShould : {false, true}) {
        SCOPED_TRACE(viaShould);
        auto adapter = makeAdapter();
        Slice s(512);
        for (int c = 0; c < 10; ++c) cycle(*adapter, s, 512, 512.0 * c, 0.4f, 0.3f);
        if (viaShould) {
            // Switching on and off again leaves effects active for the silent cycles below. The
            // test passes whichever of the two calls performs the reset.
            adapter->setShouldBypassEffect(true);
            EXPECT_TRUE(adapter->shouldBypassEffect());
            adapter->setShouldBypassEffect(false);
        } else {
            adapter->setBypass(true);
            EXPECT_TRUE(adapter->getBypass());
            // Bypassed: the sum of both renderings, no effects.
            cycle(*adapter, s, 512, 5120.0, 0.25f, 0.125f);
            // 0.25 + 0.125 is exactly representable in a float, so the sum can be compared without
            // a tolerance.
            EXPECT_EQ(s.l[100], 0.375f);
            adapter->setBypass(false);
        }
        double energy = 0;
        for (int c = 0; c < 4; ++c) {
            cycle(*adapter, s, 512, 6000.0 + 512.0 * c, 0.0f, 0.0f);
            // Magnitudes are added so that positive and negative samples of a tail cannot cancel
            // out.
            for (float v : s.l) energy += std::fabs(v);
        }
        if (viaShould) {
            // Exactly zero is required: any state left in an effect by the loud cycles would show
            // up here.
            EXPECT_EQ(energy, 0.0);
        } else {
            EXPECT_GT(energy, 0.0);
        }
    }
}

TEST(KernelAdapter, APartialSumOfAnUnfinishedCycleIsDropped) {
    auto interrupted = makeAdapter();
    auto clean = makeAdapter();
    Slice s(256), t(256);
    au::AudioTimeStamp ts;
    s.fill(0.7f, 0.7f);
    // Sampler 2 failed: render2 never came.
    interrupted->renderAccumulate(nullptr, &ts, 256, 0, &s.list, nullptr, nullptr);
    // If the stale 0.7 survived, this cycle would mix 0.7 + 0.2 + 0.1 = 1.0 on the left instead of
    // 0.3. The comparison with the clean adapter is exact, so the abandoned call must not disturb
    // any effect state either.
    cycle(*interrupted, s, 256, 256.0, 0.2f, 0.1f);
    cycle(*clean, t, 256, 256.0, 0.2f, 0.1f);
    EXPECT_EQ(s.l, t.l);
    EXPECT_EQ(s.r, t.r);
}

TEST(KernelAdapter, MonoOutputBusMovesChannelZeroWithoutEffects) {
    auto adapter = makeAdapter();
    // The bus format is changed before allocateRenderResources, after which the adapter has to
    // report the new 44100 rate.
    ASSERT_TRUE(adapter->outputBus1()->setFormat(au::AUAudioFormat::standard(44100.0, 1)).ok());
    {
        KernelLogCapture quiet;
        adapter->allocateRenderResources();
    }
    EXPECT_EQ(adapter->getSamplerate(), 44100.0f);
    Slice s(128, 1);
    EXPECT_EQ(cycle(*adapter, s, 128, 0.0, 0.25f, 0.5f), au::noErr);
    // 0.25 + 0.5 comes through unchanged in the single listed buffer, which shows that no effect
    // coloured it.
    for (float v : s.l) ASSERT_EQ(v, 0.75f);
}

// Each render entry flushes denormals for its own call: a denormal input comes out as silence, not as
// a denormal tail, and the caller's floating-point mode is what it was.
TEST(KernelAdapter, RenderEntriesFlushDenormalsAndRestoreTheCallersMode) {
    auto adapter = makeAdapter();
    Slice s(512);
    // About 1.4e-42, far below the smallest normal float of about 1.2e-38. Halved by cycle for the
    // right channel it is still denormal, so both channels exercise the flushing.
    const float tiny = std::numeric_limits<float>::denorm_min() * 1000.0f;
    ASSERT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
#if defined(__SSE__)
    const unsigned before = _mm_getcsr();
#endif
    for (int c = 0; c < 4; ++c) {
        cycle(*adapter, s, 512, 512.0 * c, tiny, tiny);
        for (std::size_t i = 0; i < s.l.size(); ++i) {
            ASSERT_NE(std::fpclassify(s.l[i]), FP_SUBNORMAL) << c << " " << i;
            ASSERT_NE(std::fpclassify(s.r[i]), FP_SUBNORMAL) << c << " " << i;
        }
    }
#if defined(__SSE__)
    // 0x8040 selects flush-to-zero (0x8000) and denormals-are-zero (0x0040). The rest of the
    // register is masked out because ordinary arithmetic may set its sticky exception flags.
    EXPECT_EQ(_mm_getcsr() & 0x8040u, before & 0x8040u);
#endif
}

TEST(KernelAdapter, RenderCallsAllocateNothingAndTheInternalBlockDoesNothing) {
    auto adapter = makeAdapter();
    adapter->setParameterEx(kClavorineBodyResonance, 0.7f);
    adapter->setParameterEx(kClavorineSterowidth, 0.8f);
    Slice s(1024);
    // One cycle runs before counting starts, so the zero below covers the four later cycles, or
    // twelve render calls, and says nothing about the first.
    cycle(*adapter, s, 1024, 0.0, 0.5f, 0.3f);
    test::AllocationCounter counter;
    for (int c = 1; c < 5; ++c) cycle(*adapter, s, 1024, 1024.0 * c, 0.5f, 0.3f);
    EXPECT_EQ(counter.count(), 0u);
    s.fill(0.5f, 0.5f);
    // The block returns noErr and leaves the caller's buffer as it was.
    EXPECT_EQ(ZOVQuintaraDSPKernelAdapter::internalRenderBlock()(nullptr, nullptr, 1024, 0, &s.list, nullptr, {}), au::noErr);
    EXPECT_EQ(s.l[0], 0.5f);
}

}  // namespace
}  // namespace zq
