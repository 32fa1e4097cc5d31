// The player's `process` per slice for a dense file: 10 notes a beat on 16 channels, a tempo
// record every 8 beats, looping, at 64 and 512 frames and speeds 1 and 0.8333. Reports the mean
// time per slice and the slowest slice.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RenderLog.h"
#include "shared/realtime/AUMIDISequencer.h"

namespace {

std::shared_ptr<zq::AUMIDIEventEx> event(std::int64_t time, std::vector<std::uint8_t> bytes, std::uint8_t type = 8) {
    auto n = static_cast<std::uint32_t>(bytes.size());
    auto e = std::make_shared<zq::AUMIDIEventEx>(type, bytes, n, time);
    // The local h is a copy, so the changed cable number reaches the event only through setEvent.
    au::AUMIDIEvent h = e->event();
    h.cable = 1;
    e->setEvent(h);
    return e;
}

// Builds the list already in time order: a beat is 24000 time units, its ten notes start 2400
// apart and each ends 1200 later, before the next begins. 256 beats give 32 tempo records and 5120
// note events.
zq::AUMIDIEventList denseFile(int beats) {
    zq::AUMIDIEventList out;
    for (int b = 0; b < beats; ++b) {
        // Pushed before the beat's notes, so the tempo record precedes the note-on that shares its
        // time.
        if (b % 8 == 0) out.push_back(event(b * 24000, {0xFD, 0x51, 100, 0xFF, 0x51, 0x03, 2, 0xFA, 0xF0}, 9));
        for (int n = 0; n < 10; ++n) {
            const auto ch = static_cast<std::uint8_t>((n + b) & 0x0F);
            // Keys stay within 36 to 95; beat 1, note 9 gives 36 + 64 % 60 = 40.
            const auto key = static_cast<std::uint8_t>(36 + (n * 7 + b) % 60);
            out.push_back(event(b * 24000 + n * 2400, {std::uint8_t(0x90 | ch), key, 90}));
            out.push_back(event(b * 24000 + n * 2400 + 1200, {std::uint8_t(0x80 | ch), key, 0}));
        }
    }
    return out;
}

void BM_PlayerProcess(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    // Benchmark arguments are integers, so the speed arrives times 10000: 8333 becomes 0.8333.
    const double speed = static_cast<double>(state.range(1)) / 10000.0;
    zq::AUMIDISequencer player;
    player.loadEvents(denseFile(256));
    player.isLooping = true;
    player.setTempoFactor(speed);
    player.start(0);
    au::AUEventSampleTime t = frames;
    double worst = 0.0;
    std::int64_t nodes = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const au::AURenderEvent* head = player.process(t, frames);
        const auto end = std::chrono::steady_clock::now();
        // Walking the list falls outside the begin/end pair, so it adds to the reported mean but
        // not to worst_us.
        for (const au::AURenderEvent* e = head; e; e = e->MIDI.next) ++nodes;
        benchmark::DoNotOptimize(head);
        player.specialEvents.clear();
        worst = std::max(worst, std::chrono::duration<double, std::micro>(end - begin).count());
        t += frames;
        // Emptied with the timer paused, so that draining the log does not count towards the mean.
        if (fnd::RenderLog::pending() > 128) {
            state.PauseTiming();
            fnd::RenderLog::drain();
            state.ResumeTiming();
        }
    }
    state.counters["worst_us"] = worst;
    // kAvgIterations divides the total by the iterations, giving nodes per slice.
    state.counters["nodes_per_slice"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
    fnd::MainQueue::drain();
}
BENCHMARK(BM_PlayerProcess)
    ->ArgNames({"frames", "speed_x10000"})
    ->Args({64, 10000})
    ->Args({512, 10000})
    ->Args({64, 8333})
    ->Args({512, 8333})
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
