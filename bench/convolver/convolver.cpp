// Stereo Convolver2 (head 1024, tail 16384) against zita-convolver on the same responses, per call size.
// Both measure process CPU time (zita works in its own threads); x_realtime is audio time per CPU time,
// worst_us the longest single call on the caller's thread.
#include "kernel/Convolver.h"

#include <benchmark/benchmark.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sched.h>
#include <vector>

namespace {

// Two mono Convolver2 objects run back to back are set against a single two-in, two-out
// zita-convolver. Responses and input noise come from fixed seeds, so both sides get the same
// data. Each loop writes fresh noise and then clocks just the process calls for the worst figure,
// while the noise still counts in the measured CPU time. Args and ZitaArgs register the same grid
// of cases, and the second also fixes the iteration count.
constexpr double kRate = 48000.0;

// White noise under an exponential decay that is tied to the length: whatever the duration, the
// envelope falls from 0.3 to about 0.0055 at the end. Half a second gives 24,000 samples.
std::vector<float> response(double seconds, unsigned seed) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * d(rng) * std::exp(-4.0f * float(i) / float(n));
    return v;
}

void report(benchmark::State& state, std::size_t block, double worst) {
    const double frames = double(state.iterations()) * double(block);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
    // A plain value, not a rate, so it is shown undivided by time.
    state.counters["worst_us"] = worst;
}

void BM_Convolver2(benchmark::State& state) {
    // Benchmark arguments are integers, so the length comes in tenths of a second: 5 means 0.5 s.
    const double seconds = double(state.range(0)) / 10.0;
    const auto block = static_cast<std::size_t>(state.range(1));
    const auto irL = response(seconds, 1), irR = response(seconds, 2);
    zq::partconv::Convolver2 left, right;
    left.init(1024, 16384, irL.data(), irL.size());
    right.init(1024, 16384, irR.data(), irR.size());
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    double worst = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < block; ++i) {
            // Left and right take turns on one generator; BM_Zita draws in the same order from the
            // same seed, which keeps the two inputs identical.
            inL[i] = d(rng);
            inR[i] = d(rng);
        }
        const auto t0 = std::chrono::steady_clock::now();
        left.process(inL.data(), outL.data(), block);
        right.process(inR.data(), outR.data(), block);
        const auto t1 = std::chrono::steady_clock::now();
        worst = std::max(worst, std::chrono::duration<double, std::micro>(t1 - t0).count());
        benchmark::DoNotOptimize(outL.data());
    }
    report(state, block, worst);
}

void BM_Zita(benchmark::State& state) {
    const double seconds = double(state.range(0)) / 10.0;
    const auto block = static_cast<uint32_t>(state.range(1));
    auto irL = response(seconds, 1), irR = response(seconds, 2);
    Convproc conv;
    // The smallest partition is kept at 64 or more and never below the call size: a block of 64
    // gives 64, a block of 1024 gives 1024.
    const uint32_t minpart = std::max<uint32_t>(64, block);
    if (conv.configure(2, 2, static_cast<uint32_t>(irL.size()), block, minpart, Convproc::MAXPART, 0.0f) != 0) {
        state.SkipWithError("zita-convolver configure failed");
        return;
    }
    // Input 0 feeds output 0 and input 1 feeds output 1, with no cross paths, to match the two
    // separate mono convolvers. The step of 1 means the samples are contiguous.
    conv.impdata_create(0, 0, 1, irL.data(), 0, static_cast<int32_t>(irL.size()));
    conv.impdata_create(1, 1, 1, irR.data(), 0, static_cast<int32_t>(irR.size()));
    if (conv.start_process(0, SCHED_OTHER) != 0) {
        state.SkipWithError("zita-convolver start failed");
        return;
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    double worst = 0;
    for (auto _ : state) {
        // Fetched again on every pass because the write position moves through zita's input buffer
        // after each process call.
        float* a = conv.inpdata(0);
        float* b = conv.inpdata(1);
        for (uint32_t i = 0; i < block; ++i) {
            a[i] = d(rng);
            b[i] = d(rng);
        }
        const auto t0 = std::chrono::steady_clock::now();
        conv.process(true);  // wait for the worker threads: bounded time per call, same work
        const auto t1 = std::chrono::steady_clock::now();
        worst = std::max(worst, std::chrono::duration<double, std::micro>(t1 - t0).count());
        benchmark::DoNotOptimize(conv.outdata(0));
    }
    // Stopping is only a request to the workers; check_stop is polled until they have ended, and
    // only then are the buffers released.
    conv.stop_process();
    while (!conv.check_stop()) sched_yield();
    conv.cleanup();
    report(state, block, worst);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int tenths : {5, 20, 50})
        for (int block : {64, 128, 256, 512, 1024}) b->Args({tenths, block});
    // Process CPU time adds up all threads, so work done on zita's workers is counted and not just
    // the caller's share.
    b->ArgNames({"ir_tenths_s", "block"})->MeasureProcessCPUTime();
}

BENCHMARK(BM_Convolver2)->Apply(Args);
// zita-convolver's worker hand-off can take far longer in wall time than its CPU time on a loaded machine,
// so it runs a fixed two seconds of audio per case.
void ZitaArgs(benchmark::internal::Benchmark* b) {
    for (int tenths : {5, 20, 50})
        for (int block : {64, 128, 256, 512, 1024}) b->Args({tenths, block});
    b->ArgNames({"ir_tenths_s", "block"})->MeasureProcessCPUTime()->Iterations(96000 / 256);
}

BENCHMARK(BM_Zita)->Apply(ZitaArgs);

}  // namespace

BENCHMARK_MAIN();
