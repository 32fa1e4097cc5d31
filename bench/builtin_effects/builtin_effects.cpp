// Cost of each built-in effect per frame at 48 kHz stereo in 64-frame slices, rendered through its
// render block as a host does; time-pitch (a fifth up) beside Rubber Band's real-time stretcher
// driven directly with the same options and slices.
#include <benchmark/benchmark.h>

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/effects/BuiltInEffects.h"

namespace {

// Each effect benchmark is stamped out by the EFFECT macro, which passes a component description
// and at most one parameter to renderEffect. That function builds the unit, sets its format and
// slice limit, allocates its render resources and then pulls a sine through it once per iteration.
// The Rubber Band benchmark has no unit around it and runs the feed and retrieve loop by hand.
// Both draw their input from Source and end in report, so their counters are worked out alike.
constexpr std::uint32_t kSlice = 64;
constexpr double kRate = 48000;

void report(benchmark::State& state) {
    const double frames = double(state.iterations()) * kSlice;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["ns/frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // 750,000 iterations of 64 frames are 48 million frames, or 1000 s of audio; done in 2 s of
    // measured time that reads 500.
    state.counters["x_realtime"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}

// One second of a 441 Hz sine at half scale. The table holds exactly 441 cycles, so wrapping from
// the last sample to the first leaves no click.
struct Source {
    std::vector<float> signal;
    std::size_t at = 0;
    Source() : signal(48000) {
        for (std::size_t i = 0; i < signal.size(); ++i)
            signal[i] = 0.5f * float(std::sin(2 * M_PI * 441.0 * double(i) / kRate));
    }
    // The position carries over between calls, so the sine runs on unbroken however the requests
    // are sized.
    void fill(float* out, std::uint32_t frames) {
        for (std::uint32_t i = 0; i < frames; ++i, at = (at + 1) % signal.size()) out[i] = signal[at];
    }
};

void renderEffect(benchmark::State& state, au::AudioComponentDescription description, au::AUParameterAddress address,
                  float value) {
    av::registerBuiltInEffects();
    auto unit = av::AVAudioUnit::instantiateUnit(description).value();
    // Address 0 is a real parameter for some effects, so the "leave the defaults" marker is the
    // largest address instead. The looked-up parameter is used directly, so an address passed here
    // must exist in the unit's tree.
    if (address != au::AUParameterAddress(-1)) unit->parameterTree()->parameterWithAddress(address)->setValue(value);
    const auto format = au::AUAudioFormat::standard(kRate, 2);
    (void)unit->inputBusses()[0].setFormat(format);
    (void)unit->outputBusses()[0].setFormat(format);
    // Has to cover the 64 frames asked for in each render call, and is set before the resources
    // are allocated.
    unit->setMaximumFramesToRender(kSlice);
    if (!unit->allocateRenderResources()) {
        state.SkipWithError("render resources");
        return;
    }
    Source source;
    std::vector<float> left(kSlice), right(kSlice);
    au::AURenderPullInputBlock pull = [&source](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                                au::AUAudioFrameCount frames, au::NSInteger, au::AudioBufferList* data) {
        source.fill(static_cast<float*>(data->mBuffers[0].mData), frames);
        // The second channel is a copy of the first, so one call to fill advances the source once
        // per pull, not once per channel.
        std::copy_n(static_cast<float*>(data->mBuffers[0].mData), frames, static_cast<float*>(data->mBuffers[1].mData));
        return au::noErr;
    };
    const au::AURenderBlock& render = unit->renderBlock();
    au::AudioTimeStamp ts;
    ts.mFlags = au::kAudioTimeStampSampleTimeValid;
    for (auto _ : state) {
        // Rebuilt for each slice, so pointers and byte sizes start fresh whatever the last render
        // left in the list.
        au::AudioBufferList list;
        list.mNumberBuffers = 2;
        list.mBuffers[0].mData = left.data();
        list.mBuffers[1].mData = right.data();
        list.mBuffers[0].mDataByteSize = list.mBuffers[1].mDataByteSize = kSlice * sizeof(float);
        render(nullptr, &ts, kSlice, 0, &list, pull);
        ts.mSampleTime += kSlice;
        benchmark::DoNotOptimize(left.data());
    }
    report(state);
    unit->deallocateRenderResources();
}

constexpr auto kNone = au::AUParameterAddress(-1);

// The description is prefixed with av:: here, so the rows below give its bare name; with kNone the
// value is ignored.
#define EFFECT(name, description, address, value)                                                   \
    void BM_##name(benchmark::State& state) { renderEffect(state, av::description, address, value); } \
    BENCHMARK(BM_##name);

EFFECT(Reverb, kReverbDescription, 0, 50.0f)
EFFECT(NBandEQ, kNBandEQDescription, 4000, 6.0f)
EFFECT(PeakLimiter, kPeakLimiterDescription, kNone, 0)
EFFECT(Delay, kDelayDescription, kNone, 0)
EFFECT(SampleDelay, kSampleDelayDescription, 0, 100.0f)
EFFECT(Reverb2, kReverb2Description, kNone, 0)
EFFECT(DynamicsProcessor, kDynamicsProcessorDescription, kNone, 0)
EFFECT(Distortion, kDistortionDescription, 13, 50.0f)
EFFECT(BandPass, kBandPassDescription, kNone, 0)
EFFECT(LowPass, kLowPassDescription, kNone, 0)
EFFECT(HighPass, kHighPassDescription, kNone, 0)
EFFECT(LowShelf, kLowShelfDescription, 1, 6.0f)
EFFECT(HighShelf, kHighShelfDescription, 1, 6.0f)
EFFECT(ParametricEQ, kParametricEQDescription, 2, 6.0f)
EFFECT(TimePitchIdentity, kNewTimePitchDescription, kNone, 0)
EFFECT(TimePitchFifthUp, kNewTimePitchDescription, 1, 700.0f)

// The same stretch with Rubber Band alone: same options, same 64-frame slices and feeding rule.
void BM_RubberBandDirectFifthUp(benchmark::State& state) {
    using RubberBand::RubberBandStretcher;
    RubberBandStretcher s(std::size_t(kRate), 2,
                          RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner, 1.0, 1.0);
    s.setMaxProcessSize(kSlice);
    // 700 cents is 2^(7/12), a ratio of about 1.498.
    s.setPitchScale(std::pow(2.0, 700.0 / 1200.0));
    Source source;
    std::vector<float> inL(kSlice), inR(kSlice), outL(kSlice), outR(kSlice);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        // Feeds until a full slice is ready. The limit of 64 pulls, at most 4096 frames, ends the
        // loop even if the stretcher yields nothing yet.
        for (int pulls = 0; s.available() < int(kSlice) && pulls < 64; ++pulls) {
            const std::size_t required = s.getSamplesRequired();
            // A request for 20 frames feeds 20 and one for 500 feeds 64; zero required still feeds
            // a whole slice so that the loop makes progress.
            const auto want = std::uint32_t(required == 0 ? kSlice : std::min<std::size_t>(required, kSlice));
            source.fill(inL.data(), want);
            std::copy_n(inL.data(), want, inR.data());
            s.process(in, want, false);
        }
        // A short slice is retrieved as it is, and the clamp keeps a negative count from becoming
        // a huge size_t.
        const auto ready = std::size_t(std::clamp(s.available(), 0, int(kSlice)));
        if (ready > 0) s.retrieve(out, ready);
        benchmark::DoNotOptimize(outL.data());
    }
    report(state);
}
BENCHMARK(BM_RubberBandDirectFifthUp);

}  // namespace

BENCHMARK_MAIN();
