// The whole host graph with the real instrument renders without touching the heap once warmed up,
// MIDI sent through `sendMIDI` included.

#include <gtest/gtest.h>

#include "HostRun.h"
#include "support/AllocationCounter.h"

namespace zq {
namespace {

using namespace test;

// Plays six seconds of dense MIDI through the host in 64-frame offline slices and adds up the heap
// allocations of the slices from two seconds on. Manual rendering is enabled before the host is
// made on the engine, and the instrument has to report ready before the first message goes out.
TEST(HostRenderAllocation, NoAllocationInARenderCallAfterWarmUp) {
    StagedInstrument staged;
    auto engine = std::make_shared<av::AVAudioEngine>();
    ASSERT_TRUE(engine->enableManualRenderingMode(av::AVAudioFormat(48000, 2), 64).ok());
    auto host = AudioEngine::make(engine);
    ASSERT_TRUE(waitFor([&] { return host->isInstrumentReady(); }, test::kLoadingSeconds));
    // Every effect at work.
    host->setReverbMix(30);
    host->setLowGain(3);
    host->setMidGain(-2);
    host->setHighGain(4);

    const auto piece = densePiece(6.0);
    auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(48000, 2), 64);
    std::size_t next = 0;
    std::size_t counted = 0, allocations = 0;
    for (std::int64_t frame = 0; frame < 6 * 48000; frame += 64) {
        const bool warm = frame >= 2 * 48000;
        std::optional<AllocationCounter> counter;
        // Made before the messages go out, so `sendMIDI` is counted along with the render call.
        if (warm) counter.emplace();
        for (; next < piece.size() && piece[next].frame < frame + 64; ++next)
            host->sendMIDI(piece[next].status, piece[next].data1, piece[next].data2);
        ASSERT_EQ(engine->renderOffline(64, *buffer), av::AVAudioEngineManualRenderingStatus::Success);
        if (warm) {
            allocations += counter->count();
            ++counted;
        }
    }
    // (288000 - 96000) / 64 gives 3000 counted slices; without this check a run that measured
    // nothing would pass as zero allocations.
    EXPECT_GT(counted, 2000u);
    EXPECT_EQ(allocations, 0u);
    host->stopEngine();
    fnd::MainQueue::drain();
}

}  // namespace
}  // namespace zq
