// The engine graph's overhead per slice: one empty source through the main mixer to the output,
// rendered by hand at 64 and 512 frames. The source writes zeros, so what is measured is the pull
// through the plan, the mixer's sum and volume, and the output copy.

#include <cstring>

#include <benchmark/benchmark.h>

#include "platform/avfoundation/AVAudioEngine.h"

namespace {

class EmptySource : public av::AVAudioNode {
public:
    static std::shared_ptr<EmptySource> create() { return std::shared_ptr<EmptySource>(new EmptySource); }

protected:
    EmptySource() : AVAudioNode(0, 1, av::AVAudioFormat(48000, 2)) {}
    au::OSStatus render(const au::AudioTimeStamp&, av::AVAudioFrameCount frames, av::AVAudioNodeBus,
                        au::AudioBufferList& out, const RenderInputs&) override {
        for (std::uint32_t c = 0; c < out.mNumberBuffers; ++c) std::memset(out.mBuffers[c].mData, 0, frames * 4);
        return au::noErr;
    }
};

void BM_EngineSlice(benchmark::State& state) {
    const auto frames = static_cast<av::AVAudioFrameCount>(state.range(0));
    av::AVAudioEngine engine;
    auto source = EmptySource::create();
    engine.attach(source);
    engine.connect(source, engine.mainMixerNode(), std::nullopt);
    engine.mainMixerNode()->setOutputVolume(0.5f);
    engine.enableManualRenderingMode(av::AVAudioFormat(48000, 2), frames);
    engine.start();
    auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(48000, 2), frames);
    for (auto _ : state) {
        engine.renderOffline(frames, *buffer);
        benchmark::DoNotOptimize(buffer->floatChannelData()[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_EngineSlice)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
