// The whole chain as the audio unit runs it (two accumulates and render2 through the adapter) at 48 kHz,
// per slice size at default and all-stages-on settings; a denormal probe (loud noise, then long silence
// with Body Tone 0.7) reporting the worst slice; and an initialisation with a 4 s impulse response.
// Denormal flushing is on, as on the render thread.

#include "kernel/KernelLog.h"
#include "kernel/ZOVQuintaraDSPKernelAdapter.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <xmmintrin.h>
#include <pmmintrin.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <vector>

namespace {

using zq::ZOVQuintaraDSPKernelAdapter;

// These mode bits live in the calling thread's own control register, so a benchmark must call this
// on the thread that runs its cycles, before the first one.
void flushDenormals() {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// The list points straight into the two vectors, so they must keep their size for the life of the
// object, and a copied Slice would still point at the buffers of its source.
struct Slice {
    explicit Slice(std::size_t n) : l(n), r(n) {
        list.mNumberBuffers = 2;
        list.mBuffers[0].mData = l.data();
        list.mBuffers[1].mData = r.data();
    }
    std::vector<float> l, r;
    au::AudioBufferList list;
};

std::unique_ptr<ZOVQuintaraDSPKernelAdapter> makeAdapter(bool allStages) {
    // The sink swallows the kernel's log lines, keeping their output out of the timings.
    zq::KernelLog::setSink([](std::string_view) {});
    auto a = ZOVQuintaraDSPKernelAdapter::create(std::string());
    // Only parameters 8 and 11 differ between the two settings; 9 and 13 stay at 0.5 in both.
    a->setParameterEx(8, allStages ? 0.8f : 0.5f);
    a->setParameterEx(9, 0.5f);
    a->setParameterEx(11, allStages ? 0.7f : 0.5f);
    a->setParameterEx(13, 0.5f);
    return a;
}

// Two samplers' renderings: sums of decaying partials, peaks near 0.8.
void renderings(std::vector<float>& one, std::vector<float>& two, std::size_t offset) {
    for (std::size_t i = 0; i < one.size(); ++i) {
        const double t = static_cast<double>(offset + i);
        // The envelope restarts every 96,000 frames (2 s at 48 kHz), having fallen from 0.8 to 0.8
        // * exp(-3.2), about 0.03. The sine weights below add up to 1, so no sample exceeds the
        // envelope.
        const double env = 0.8 * std::exp(-std::fmod(t, 96000.0) / 30000.0);
        one[i] = static_cast<float>(env * (0.6 * std::sin(t * 0.017) + 0.4 * std::sin(t * 0.051)));
        two[i] = static_cast<float>(env * (0.5 * std::sin(t * 0.023) + 0.5 * std::sin(t * 0.067)));
    }
}

// Plays one host cycle: both accumulates and render2 share one time stamp and one buffer list, and
// the second signal is copied over the first between the calls. Each mono input goes to both
// channels. The inputs are copied whole, so neither may be longer than the slice. These copies
// count towards the measured time.
void runCycle(ZOVQuintaraDSPKernelAdapter& a, Slice& s, const std::vector<float>& one, const std::vector<float>& two,
              std::uint32_t n, double time) {
    au::AudioTimeStamp ts;
    ts.mSampleTime = time;
    std::copy(one.begin(), one.end(), s.l.begin());
    std::copy(one.begin(), one.end(), s.r.begin());
    a.renderAccumulate(nullptr, &ts, n, 0, &s.list, nullptr, nullptr);
    std::copy(two.begin(), two.end(), s.l.begin());
    std::copy(two.begin(), two.end(), s.r.begin());
    a.renderAccumulate(nullptr, &ts, n, 0, &s.list, nullptr, nullptr);
    a.render2(nullptr, &ts, n, 0, &s.list, nullptr, nullptr);
}

void BM_Chain(benchmark::State& state) {
    flushDenormals();
    const auto n = static_cast<std::uint32_t>(state.range(0));
    auto a = makeAdapter(state.range(1) != 0);
    Slice s(n);
    std::vector<float> one(n), two(n);
    renderings(one, two, 0);
    double time = 0;
    for (auto _ : state) {
        runCycle(*a, s, one, two, n, time);
        // The same input block is replayed each time, but sample time moves on by n, so successive
        // cycles are contiguous.
        time += n;
        benchmark::DoNotOptimize(s.l.data());
    }
    const double frames = static_cast<double>(state.iterations()) * n;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    // Scaling by 1e-9 and inverting the rate gives nanoseconds per frame: 64,000 frames in 6.4 ms
    // are 0.01 billion frames per second, inverted 100 ns.
    state.counters["ns_per_frame"] = benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Chain)->ArgNames({"frames", "all_stages"})->ArgsProduct({{32, 64, 256, 512, 1024, 4096}, {0, 1}});

// 1 s of loud noise, then 10 s of silence, in 256-frame slices with Body Tone 0.7: the worst slice time
// of each part.
void BM_DenormalProbe(benchmark::State& state) {
    flushDenormals();
    const std::uint32_t n = 256;
    for (auto _ : state) {
        // Each iteration builds its own adapter, so no tail from an earlier probe reaches this
        // one.
        auto a = makeAdapter(true);
        Slice s(n);
        std::vector<float> one(n), two(n), zero(n, 0.0f);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
        double worstLoud = 0, worstQuiet = 0, time = 0;
        // Integer division gives 187 loud cycles (187.5 cut down) and 1,875 quiet ones.
        const int loud = 48000 / n, quiet = 480000 / n;
        for (int c = 0; c < loud + quiet; ++c) {
            if (c < loud) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    one[i] = noise(rng);
                    two[i] = noise(rng);
                }
            }
            // The clock starts after the noise is drawn, so only the cycle itself is timed.
            const auto t0 = std::chrono::steady_clock::now();
            runCycle(*a, s, c < loud ? one : zero, c < loud ? two : zero, n, time);
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            time += n;
            if (c < loud) worstLoud = std::max(worstLoud, us);
            else if (c > loud + 8) worstQuiet = std::max(worstQuiet, us);
        }
        // For comparison, 256 frames at 48 kHz last about 5,333 us.
        state.counters["worst_loud_us"] = worstLoud;
        state.counters["worst_silent_us"] = worstQuiet;
    }
}
BENCHMARK(BM_DenormalProbe)->Unit(benchmark::kMillisecond)->Iterations(1);

// Initialisation with a 4 s 16-bit stereo impulse response at 48 kHz (read, prepare, partition).
void BM_InitWith4sResponse(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zq-bench-kernel-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern holds the real folder name only after this
    // call.
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path folder = pattern;  // this run's own, removed below
    std::filesystem::create_directories(folder / "Sounds" / "IRs");
    const std::string ir = (folder / "Sounds" / "IRs" / "Default.aif").string();
    {
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 48000;
        info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(ir.c_str(), SFM_WRITE, &info);
        std::vector<float> data(2 * 192000);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (std::size_t k = 0; k < 192000; ++k) {
            // The noise decays from 0.7 to about 0.006 over the 4 s, and each channel draws its
            // own values.
            const float env = 0.7f * std::exp(-static_cast<float>(k) / 40000.0f);
            data[2 * k] = env * noise(rng);
            data[2 * k + 1] = env * noise(rng);
        }
        // The count is in frames, not samples: 192,000 frames take all 384,000 interleaved floats.
        sf_writef_float(sf, data.data(), 192000);
        sf_close(sf);
    }
    zq::KernelLog::setSink([](std::string_view) {});
    auto a = ZOVQuintaraDSPKernelAdapter::create(folder.string());
    // Only this call is timed; writing the file and creating the adapter are done before the loop.
    for (auto _ : state) a->allocateRenderResources();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_InitWith4sResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
