// The host's effect chain (reverb, equaliser, peak limiter) at 48 kHz stereo in 64-frame slices, each
// stage alone and the three together, with the instrument kernel's room reverb beside it. Counter
// `core_pct`: the share of one core the stage takes in real time (time per slice over the slice's
// 1.33 ms). The units are set as a user would run them: reverb plate at 30 %, the host's three bands
// with gains, limiter at its defaults and working on a loud signal.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "kernel/revmodel.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/effects/AVAudioUnitEQ.h"
#include "platform/avfoundation/effects/AVAudioUnitReverb.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"

namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kSlice = 64;

struct Source {
    std::vector<float> l, r;
    std::size_t at = 0;
    Source() : l(kRate), r(kRate) {
        for (std::size_t i = 0; i < l.size(); ++i) {
            l[i] = float(1.2 * std::sin(2 * M_PI * 220.0 * double(i) / kRate) * std::sin(M_PI * double(i) / kRate));
            r[i] = float(0.9 * std::sin(2 * M_PI * 331.0 * double(i) / kRate));
        }
    }
};

// Wall time per slice over the slice's duration, in percent.
void reportShare(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
    const double perSlice = std::chrono::duration<double>(elapsed).count() / double(state.iterations());
    state.counters["core_pct"] = 100.0 * perSlice / (double(kSlice) / kRate);
}

std::shared_ptr<au::AUAudioUnit> prepared(std::shared_ptr<au::AUAudioUnit> unit) {
    const auto format = au::AUAudioFormat::standard(kRate, 2);
    (void)unit->inputBusses()[0].setFormat(format);
    (void)unit->outputBusses()[0].setFormat(format);
    unit->setMaximumFramesToRender(kSlice);
    (void)unit->allocateRenderResources();
    return unit;
}

std::vector<std::shared_ptr<au::AUAudioUnit>> chain(bool reverb, bool eq, bool limiter) {
    std::vector<std::shared_ptr<au::AUAudioUnit>> units;
    if (reverb) {
        auto r = av::AVAudioUnitReverb::create();
        r->loadFactoryPreset(av::AVAudioUnitReverbPreset::Plate);
        r->setWetDryMix(30);
        units.push_back(prepared(r->AUAudioUnit()));
    }
    if (eq) {
        auto e = av::AVAudioUnitEQ::create(3);
        const float f[] = {40, 440, 12000}, g[] = {3, -2, 4};
        for (std::size_t b = 0; b < 3; ++b) {
            e->bands()[b].setFrequency(f[b]);
            e->bands()[b].setBandwidth(3);
            e->bands()[b].setGain(g[b]);
        }
        units.push_back(prepared(e->AUAudioUnit()));
    }
    if (limiter) units.push_back(prepared(av::AVAudioUnit::instantiateUnit(av::kPeakLimiterDescription).value()));
    return units;
}

void runChain(benchmark::State& state, bool reverb, bool eq, bool limiter) {
    auto units = chain(reverb, eq, limiter);
    Source source;
    std::vector<float> left(kSlice), right(kSlice);
    au::AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers[0].mData = left.data();
    list.mBuffers[1].mData = right.data();
    // The first stage pulls the source, the others find their input already in the buffers.
    const au::AURenderPullInputBlock pullSource = [&](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                                      au::AUAudioFrameCount n, au::NSInteger, au::AudioBufferList* d) {
        std::copy_n(source.l.data() + source.at, n, static_cast<float*>(d->mBuffers[0].mData));
        std::copy_n(source.r.data() + source.at, n, static_cast<float*>(d->mBuffers[1].mData));
        return au::noErr;
    };
    const au::AURenderPullInputBlock inPlace = [](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                                  au::AUAudioFrameCount, au::NSInteger, au::AudioBufferList*) { return au::noErr; };
    std::vector<const au::AURenderBlock*> blocks;
    for (auto& u : units) blocks.push_back(&u->renderBlock());
    au::AudioTimeStamp ts;
    ts.mFlags = au::kAudioTimeStampSampleTimeValid;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            au::AudioUnitRenderActionFlags flags = 0;
            (*blocks[i])(&flags, &ts, kSlice, 0, &list, i == 0 ? pullSource : inPlace);
        }
        benchmark::DoNotOptimize(left.data());
        ts.mSampleTime += kSlice;
        source.at = (source.at + kSlice) % (source.l.size() - kSlice);
    }
    reportShare(state, std::chrono::steady_clock::now() - begin);
}

void BM_HostChain(benchmark::State& state) { runChain(state, true, true, true); }
void BM_HostReverb(benchmark::State& state) { runChain(state, true, false, false); }
void BM_HostEqualiser(benchmark::State& state) { runChain(state, false, true, false); }
void BM_HostLimiter(benchmark::State& state) { runChain(state, false, false, true); }

// The instrument kernel's room reverb (the one its chain runs), same slices.
void BM_KernelRoomReverb(benchmark::State& state) {
    auto rev = std::make_unique<zq::revmodel1>();
    rev->setroomsize(0.98f);
    rev->setdamp(0.3f);
    rev->setwidth(1.0f);
    rev->setwet(0.5f / 3.0f);
    Source source;
    std::vector<float> left(kSlice), right(kSlice);
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::copy_n(source.l.data() + source.at, kSlice, left.data());
        std::copy_n(source.r.data() + source.at, kSlice, right.data());
        rev->processmix(left.data(), right.data(), left.data(), right.data(), kSlice, 1);
        benchmark::DoNotOptimize(left.data());
        source.at = (source.at + kSlice) % (source.l.size() - kSlice);
    }
    reportShare(state, std::chrono::steady_clock::now() - begin);
}

BENCHMARK(BM_HostChain);
BENCHMARK(BM_HostReverb);
BENCHMARK(BM_HostEqualiser);
BENCHMARK(BM_HostLimiter);
BENCHMARK(BM_KernelRoomReverb);

}  // namespace

BENCHMARK_MAIN();
