// Cost of each effect of the chain per stereo frame at 48 kHz (frames/s and the ratio to real time).
#include "kernel/AGC2.h"
#include "kernel/Compander2.h"
#include "kernel/StereoProcessor.h"
#include "kernel/VCEQ.h"
#include "kernel/VCShaper.h"
#include "kernel/revmodel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Each benchmark sets up one kernel effect and runs it in place over a 256-frame stereo block,
// once per iteration. The bass shelf, limiter, width and compander take their own last output as
// the next input. The reverb and shaper get a new Signal after every pass, so their figures
// include the cost of building it. All of them finish in report, which turns iterations into
// frames.
constexpr int kBlock = 256;

// The left channel is a decaying sine and the right a steady one at another frequency, so the two
// channels never carry the same material.
struct Signal {
    std::vector<float> l, r;
    Signal() : l(kBlock), r(kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            l[i] = 0.8f * std::sin(0.03f * i) * std::exp(-0.001f * i);
            r[i] = 0.7f * std::sin(0.021f * i + 1.0f);
        }
    }
};

void report(benchmark::State& state) {
    const double frames = double(state.iterations()) * kBlock;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
}

void BM_BassShelf(benchmark::State& state) {
    zq::VCEQ left, right;
    left.setSamplerate(48000.0f);
    right.setSamplerate(48000.0f);
    Signal s;
    for (auto _ : state) {
        // The settings are written again before every block, so the timed work includes whatever
        // the equaliser does in response to them.
        for (zq::VCEQ* eq : {&left, &right}) {
            eq->fMode = 1;
            eq->fFilterQ = 0.5f;
            eq->fFrequency = 0.00001f;
            eq->fBoost = 0.58f;
        }
        left.processBuffer(s.l.data(), s.l.data(), kBlock);
        right.processBuffer(s.r.data(), s.r.data(), kBlock);
        benchmark::DoNotOptimize(s.l.data());
    }
    report(state);
}

void BM_Limiter(benchmark::State& state) {
    zq::AGC2 agc;
    agc.setSamplerate(48000.0f);
    agc.init();
    Signal s;
    for (auto _ : state) {
        agc.fPreGain = 1.6f;
        agc.processBuffer(s.l.data(), s.r.data(), kBlock);
        benchmark::DoNotOptimize(s.l.data());
    }
    report(state);
}

// Works for any model that has these four setters and processmix, so both reverbs run with
// identical settings.
template <typename Model>
void BM_Reverb(benchmark::State& state) {
    auto rev = std::make_unique<Model>();
    rev->setroomsize(0.98f);
    rev->setdamp(0.3f);
    rev->setwidth(1.0f);
    rev->setwet(0.5f / 3.0f);
    Signal s;
    for (auto _ : state) {
        // Input and output are the same buffers, so the mix replaces the dry signal.
        rev->processmix(s.l.data(), s.r.data(), s.l.data(), s.r.data(), kBlock, 1);
        benchmark::DoNotOptimize(s.l.data());
        // Without a fresh signal the reverb would be fed its own output again and again. The
        // rebuild allocates two vectors and computes 512 sines and 256 exponentials inside the
        // timed loop.
        s = Signal();
    }
    report(state);
}

void BM_Width(benchmark::State& state) {
    zq::StereoProcessor sp;
    sp.fAdjust = 0.6f;
    Signal s;
    for (auto _ : state) {
        sp.processBuffer(s.l.data(), s.r.data(), kBlock);
        benchmark::DoNotOptimize(s.l.data());
    }
    report(state);
}

void BM_Compander(benchmark::State& state) {
    zq::Compander2 c;
    Signal s;
    for (auto _ : state) {
        c.processBuffer(s.l.data(), s.r.data(), kBlock);
        benchmark::DoNotOptimize(s.l.data());
    }
    report(state);
}

void BM_Shaper(benchmark::State& state) {
    // One shaper per channel, so any state it keeps is not shared between left and right.
    zq::VCShaper a, b;
    a.fDrive = b.fDrive = 0.4f;
    a.setMode(12);
    b.setMode(12);
    Signal s;
    for (auto _ : state) {
        a.processBuffer2(s.l.data(), kBlock);
        b.processBuffer2(s.r.data(), kBlock);
        benchmark::DoNotOptimize(s.l.data());
        // Shaping the same block repeatedly would move it further from the test signal with every
        // pass, so it is renewed.
        s = Signal();
    }
    report(state);
}

BENCHMARK(BM_BassShelf);
BENCHMARK(BM_Limiter);
BENCHMARK(BM_Reverb<zq::revmodel1>);
BENCHMARK(BM_Reverb<zq::revmodelC>);
BENCHMARK(BM_Width);
BENCHMARK(BM_Compander);
BENCHMARK(BM_Shaper);

}  // namespace

BENCHMARK_MAIN();
