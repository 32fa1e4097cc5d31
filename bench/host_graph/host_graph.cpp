// The host's whole graph (the instrument plug-in, reverb, equaliser, limiter, main mixer) rendering a
// dense piece (16 channels, about 20,000 notes in three minutes, the notes of zq_bench_instrument_render)
// in 64-frame slices, the piece's MIDI sent through `sendMIDI` slice by slice as a MIDI thread would.
// Counters: `x_realtime` (seconds of music per second of rendering; the aim is 20 or more) and the
// worst slice as a share of its real-time budget. ZQ_BENCH_PIECE_SECONDS shortens the piece (default 180).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/support/SixteenChannelNotes.h"
#include "host/engine/AudioEngine.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

namespace {

// The note list is built once; then an engine in manual rendering mode and the host around it are
// set up, and the loop waits for the instrument to load. Rendering goes slice by slice, with each
// slice's messages sent just before it. This thread runs the main loop and main queue by hand,
// since nothing else does so while the benchmark holds it. Only the rendering is reported as time,
// and the counters are derived from it after the loop.
constexpr double kRate = 48000;
constexpr std::uint32_t kSlice = 64;

// Text that is not a number reads as 0, and anything up to 1 falls back to the default: "60" gives
// 60, while "abc" and "1" give 180.
double pieceSeconds() {
    const char* s = std::getenv("ZQ_BENCH_PIECE_SECONDS");
    const double v = s ? std::atof(s) : 180.0;
    return v > 1 ? v : 180.0;
}

struct Message {
    std::int64_t frame;
    std::uint8_t status, data1, data2;
};

// The benchmarks' dense piece, sorted by frame.
std::vector<Message> densePiece(double seconds) {
    std::vector<Message> piece;
    // Each note becomes two messages, and fractional frames are cut to whole ones.
    zq::bench::forEachDenseNote(seconds, kRate, [&](double on, double off, std::uint8_t channel, std::uint8_t key,
                                                    std::uint8_t velocity) {
        piece.push_back({std::int64_t(on), std::uint8_t(0x90 | channel), key, velocity});
        piece.push_back({std::int64_t(off), std::uint8_t(0x80 | channel), key, 0});
    });
    // Stable, so messages on the same frame keep the order in which they were generated.
    std::stable_sort(piece.begin(), piece.end(), [](const Message& a, const Message& b) { return a.frame < b.frame; });
    return piece;
}

void BM_HostGraphDensePiece(benchmark::State& state) {
    fnd::Log::setSink([](std::string_view) {});
    setenv("ZQ_COMPONENT_PATH", ZQ_STAGED_COMPONENTS, 1);
    const auto docs = std::filesystem::temp_directory_path() / "zq-bench-host";
    std::filesystem::create_directories(docs);
    // A folder already set in the environment wins over the temporary one.
    if (!std::getenv("ZQ_DOCUMENTS_ROOT")) setenv("ZQ_DOCUMENTS_ROOT", docs.c_str(), 1);
    au::AudioComponentRegistry::shared().rescan();
    const double seconds = pieceSeconds();
    const auto piece = densePiece(seconds);
    // Two more seconds let the last notes and the reverb ring out: 180 s becomes 8,736,000 frames,
    // or 136,500 slices.
    const auto totalFrames = std::int64_t((seconds + 2.0) * kRate);
    double took = 0, worst = 0;
    for (auto _ : state) {
        auto engine = std::make_shared<av::AVAudioEngine>();
        (void)engine->enableManualRenderingMode(av::AVAudioFormat(kRate, 2), kSlice);
        auto host = zq::AudioEngine::make(engine);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Readiness depends on work run by the main loop, so the wait pumps it instead of just
        // sleeping, and gives up after 60 s.
        while (!host->isInstrumentReady() && std::chrono::steady_clock::now() < deadline) {
            fnd::RunLoop::main().runReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!host->isInstrumentReady()) {
            state.SkipWithError("the instrument did not arrive");
            break;
        }
        host->setReverbMix(30);
        host->setLowGain(3);
        host->setHighGain(2);
        auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(kRate, 2), kSlice);
        std::size_t next = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t frame = 0; frame < totalFrames; frame += kSlice) {
            const auto sliceStart = std::chrono::steady_clock::now();
            // Sends what falls before the end of this slice: a message at frame 100 goes out with
            // the slice that starts at 64. The index only moves forward, so nothing is sent twice.
            for (; next < piece.size() && piece[next].frame < frame + kSlice; ++next)
                host->sendMIDI(piece[next].status, piece[next].data1, piece[next].data2);
            engine->renderOffline(kSlice, *buffer);
            // Covers sending the messages as well as rendering, but not the queue drain below.
            worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - sliceStart).count());
            // Every 4096 slices, about 5.5 s of music, starting with the first.
            if ((frame / kSlice) % 4096 == 0) fnd::MainQueue::drain();
        }
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        host->stopEngine();
        fnd::MainQueue::drain();
    }
    state.counters["piece_s"] = seconds;
    state.counters["render_s"] = took;
    // The time stays zero if the instrument never arrived, hence the check before dividing.
    state.counters["x_realtime"] = took > 0 ? (double(totalFrames) / kRate) / took : 0;
    // A slice lasts 1.33 ms, so a worst slice of 0.4 ms reads as 30 %.
    state.counters["worst_slice_budget_pct"] = 100.0 * worst / (kSlice / kRate);
    fnd::Log::setSink({});
}
// One iteration is the whole piece, timed by the value set in the loop, so loading the instrument
// is left out.
BENCHMARK(BM_HostGraphDensePiece)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
