// Render cost of the sampler engine per voice and frame, beside FluidSynth playing the same notes
// from a small SoundFont, and from the same recorded piano, at 64-frame slices and 48 kHz. Prints, from CPU time, the cost per voice
// and frame of both, ours as a share of one core, and the ratio after the runs.

#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/avfoundation/sampler/SamplerEngine.h"
#include "platform/foundation/PropertyList.h"

namespace {

constexpr double kRate = 48000;
constexpr int kSlice = 64;
const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

int keyFor(int i) { return 28 + i % 72; }
int channelFor(int i) { return (i / 72) % 2 == 0 ? (i / 144) * 2 : (i / 144) * 2 + 1; }

// A looped harmonic tone, 1 s at 44.1 kHz, rooted at 60.
struct Fixture {
    std::filesystem::path dir;
    fnd::PlistValue preset;
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-bench-sampler-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const int frames = 44100;
        std::vector<float> data(frames);
        for (int i = 0; i < frames; ++i) {
            double v = 0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 261.6256 * h * i / 44100.0) / (h * 4.0);
            data[std::size_t(i)] = float(v * 0.5);
        }
        const std::string path = (dir / "060.wav").string();
        av::writeSampleFile(path, data.data(), frames, 1, 44100);
        fnd::PlistDictionary zone;
        zone["waveform"] = 268435457;
        zone["root key"] = 60;
        zone["loop enabled"] = true;
        zone["loop start"] = 4410;
        zone["loop end"] = 44099;
        fnd::PlistDictionary layer;
        layer["Zones"] = fnd::PlistArray{fnd::PlistValue(zone)};
        fnd::PlistDictionary instrument;
        instrument["Layers"] = fnd::PlistArray{fnd::PlistValue(layer)};
        fnd::PlistDictionary refs;
        refs["Sample:268435457"] = path;
        fnd::PlistDictionary p;
        p["Instrument"] = instrument;
        p["file-references"] = refs;
        p["voice count"] = 256;
        preset = p;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The sample cache files of the run go to a folder of its own, removed at the end.
struct ScratchCache {
    std::filesystem::path dir;
    ScratchCache() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-bench-sampler-cache-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            dir = pattern;
            ::setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
        }
    }
    ~ScratchCache() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};
const ScratchCache kScratchCache;

Fixture& fixture() {
    static Fixture f;
    return f;
}

void renderOurs(av::SamplerEngine& engine, std::vector<float>& l, std::vector<float>& r, double& t) {
    au::AudioBufferList abl;
    abl.mNumberBuffers = 2;
    abl.mBuffers[0] = {1, kSlice * 4, l.data()};
    abl.mBuffers[1] = {1, kSlice * 4, r.data()};
    au::AudioTimeStamp ts;
    ts.mSampleTime = t;
    engine.render(ts, kSlice, nullptr, &abl);
    t += kSlice;
}

void BM_Sampler(benchmark::State& state) {
    const int voices = int(state.range(0));
    av::SamplerEngine engine;
    engine.allocateRenderResources(kRate, kSlice);
    if (!engine.loadInstrument(fixture().preset).ok()) {
        state.SkipWithError("fixture preset did not load");
        return;
    }
    std::vector<float> l(kSlice), r(kSlice);
    double t = 0;
    for (int i = 0; i < voices; ++i) engine.sendMIDIEvent(std::uint8_t(0x90 | channelFor(i)), std::uint8_t(keyFor(i)), 100);
    for (int i = 0; i < 100; ++i) renderOurs(engine, l, r, t);  // past the attack
    for (auto _ : state) {
        renderOurs(engine, l, r, t);
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["voices"] = engine.activeVoiceCount();
}

// FluidSynth playing `voices` held notes of `program` from `bank` at one slice per iteration, without
// reverb or chorus, on one core; `onDemand` loads the bank's samples as the notes ask for them.
void runFluidSynth(benchmark::State& state, const char* bank, int program, bool onDemand) {
    const int voices = int(state.range(0));
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.polyphony", std::max(16, voices * 2));
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    if (onDemand) fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, bank, 1);
    for (int ch = 0; ch < 16; ++ch) fluid_synth_program_change(synth, ch, program);
    for (int i = 0; i < voices; ++i) fluid_synth_noteon(synth, channelFor(i), keyFor(i), 100);
    std::vector<float> l(kSlice), r(kSlice);
    for (int i = 0; i < 100; ++i) fluid_synth_write_float(synth, kSlice, l.data(), 0, 1, r.data(), 0, 1);
    for (auto _ : state) {
        fluid_synth_write_float(synth, kSlice, l.data(), 0, 1, r.data(), 0, 1);
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["voices"] = fluid_synth_get_active_voice_count(synth);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

void BM_FluidSynth(benchmark::State& state) {
    if (!std::filesystem::exists(kSoundFont)) {
        state.SkipWithError("TimGM6mb.sf2 not installed (timgm6mb-soundfont)");
        return;
    }
    runFluidSynth(state, kSoundFont, 19, false);  // church organ: sustains
}

// The same with recorded 16-bit stereo samples: the instrument's default model (the Splendid Grand, as
// the bundle stages it) against FluidSynth playing the same recordings from MuseScore_General's grand
// piano, its samples loaded on demand.
constexpr const char* kRecordedBank = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2";
// Recorded piano notes fade: FluidSynth ends a voice once its envelope has decayed, so a run that lasts
// as long as the machine makes it would measure silence on one side. Every run plays the same stretch
// of the notes instead: 4000 slices (5.3 s) after the attack.
constexpr int kRecordedSlices = 4000;

void BM_SamplerRecorded(benchmark::State& state) {
    const int voices = int(state.range(0));
    av::SamplerEngine engine;
    engine.allocateRenderResources(kRate, kSlice);
    const std::string resources = ZQ_STAGED_RESOURCES;
    if (!engine.loadInstrumentFile(resources + "/Presets/Base Model 30 (RR).aupreset", resources + "/Sounds").ok()) {
        state.SkipWithError("the staged default model did not load");
        return;
    }
    std::vector<float> l(kSlice), r(kSlice);
    double t = 0;
    for (int i = 0; i < voices; ++i) engine.sendMIDIEvent(std::uint8_t(0x90 | channelFor(i)), std::uint8_t(keyFor(i)), 100);
    for (int i = 0; i < 100; ++i) renderOurs(engine, l, r, t);
    for (auto _ : state) {
        renderOurs(engine, l, r, t);
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["voices"] = engine.activeVoiceCount();
}

void BM_FluidSynthRecorded(benchmark::State& state) {
    if (!std::filesystem::exists(kRecordedBank)) {
        state.SkipWithError("MuseScore_General_Full.sf2 not installed (musescore-general-soundfont-lossless)");
        return;
    }
    runFluidSynth(state, kRecordedBank, 0, true);
}

// A model changed while another plays, as the panel does in the host program (samples loaded as
// needed): the default model and model 20 (other recordings) in turn, each from the load call until its
// first note is heard, the previous model's samples let go before. Counters per model: load_ms (the call),
// first_note_ms (the call and the first slice with sound), best of the runs after the first, which also
// makes the cache files. ZQ_SAMPLE_CACHE=off gives the same with samples read whole.
void BM_ModelChange(benchmark::State& state) {
    const std::string resources = ZQ_STAGED_RESOURCES;
    av::SampleCache& cache = av::SampleCache::shared();
    cache.setLoading(av::SampleCache::Loading::asNeeded);
    av::SamplerEngine engine;
    engine.allocateRenderResources(kRate, kSlice);
    const std::string models[] = {"Base Model 30 (RR)", "Base Model 20 (RR)"};
    std::vector<float> l(kSlice), r(kSlice);
    double t = 0, bestLoad[2] = {1e9, 1e9}, bestNote[2] = {1e9, 1e9};
    int run = 0;
    for (auto _ : state) {
        for (int m = 0; m < 2; ++m, ++run) {
            const auto start = std::chrono::steady_clock::now();
            if (!engine.loadInstrumentFile(resources + "/Presets/" + models[m] + ".aupreset", resources + "/Sounds").ok()) {
                state.SkipWithError("a staged model did not load");
                return;
            }
            const double loaded = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            engine.sendMIDIEvent(0x90, 60, 100);
            bool heard = false;
            for (int k = 0; k < 200 && !heard; ++k) {
                renderOurs(engine, l, r, t);
                for (float v : l) heard = heard || v != 0.0f;
            }
            const double note = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            engine.sendMIDIEvent(0x80, 60, 0);
            // Until the note has faded: the engine lets go of the model before, and of its samples.
            for (int k = 0; k < 3000 && engine.activeVoiceCount() > 0; ++k) renderOurs(engine, l, r, t);
            for (int k = 0; k < 10; ++k) renderOurs(engine, l, r, t);
            engine.collectGarbage();
            if (run >= 2) {
                bestLoad[m] = std::min(bestLoad[m], loaded);
                bestNote[m] = std::min(bestNote[m], note);
            }
        }
        cache.waitUntilLoaded(30);
    }
    cache.setLoading(av::SampleCache::Loading::whole);
    state.counters["default_load_ms"] = bestLoad[0];
    state.counters["default_first_note_ms"] = bestNote[0];
    state.counters["yamaha_load_ms"] = bestLoad[1];
    state.counters["yamaha_first_note_ms"] = bestNote[1];
}
BENCHMARK(BM_ModelChange)->Iterations(3)->Unit(benchmark::kMillisecond);

// Played live (samples loaded as needed), the rest of a recording is read once a voice asks for it: the
// time from the ask (`want()`, as a voice's note does) until the whole recording is in memory, each of the
// default model's recordings in turn, alone. Cold: the cache file's pages dropped from the page cache
// before the load (only the head is read then); warm: read from the page cache. Counters: median and
// worst in milliseconds; the head plays 200 ms while the rest comes.
void BM_AskToRest(benchmark::State& state) {
    const std::string resources = ZQ_STAGED_RESOURCES;
    auto preset = fnd::PropertyList::readFile(resources + "/Presets/Base Model 30 (RR).aupreset");
    const fnd::PlistValue* refs = preset ? preset->find("file-references") : nullptr;
    if (!refs || !refs->dictionary()) {
        state.SkipWithError("the staged default model's preset did not read");
        return;
    }
    std::vector<std::string> files;
    for (const auto& [id, path] : *refs->dictionary())
        files.push_back(resources + "/Sounds/" + path.string()->substr(std::string("/*SOUNDS*/").size()));
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    av::SampleCache& cache = av::SampleCache::shared();
    for (const auto& f : files) cache.load(f);  // the cache files
    const auto askAll = [&](bool cold, std::vector<double>& ms) {
        if (cold)
            for (const auto& f : files) {
                const int fd = ::open(av::sampleCacheFile(f).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                ::fdatasync(fd);  // written pages leave the page cache only once on disk
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        cache.setLoading(av::SampleCache::Loading::asNeeded);
        std::vector<std::shared_ptr<const av::SampleData>> held;
        for (const auto& f : files)
            if (auto s = cache.load(f); s.ok()) held.push_back(*s);
        cache.setLoading(av::SampleCache::Loading::whole);
        for (const auto& s : held) {
            const auto start = std::chrono::steady_clock::now();
            s->want();
            while (s->readyFrames() < s->frameCount && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
                std::this_thread::yield();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    };
    std::vector<double> cold, warm;
    for (auto _ : state) {
        askAll(true, cold);
        askAll(false, warm);
    }
    for (auto* v : {&cold, &warm}) std::sort(v->begin(), v->end());
    if (cold.empty() || warm.empty()) return state.SkipWithError("no recording loaded");
    state.counters["cold_median_ms"] = cold[cold.size() / 2];
    state.counters["cold_worst_ms"] = cold.back();
    state.counters["warm_median_ms"] = warm[warm.size() / 2];
    state.counters["warm_worst_ms"] = warm.back();
    state.counters["recordings"] = double(files.size());
}
BENCHMARK(BM_AskToRest)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Sampler)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_FluidSynth)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_SamplerRecorded)->Arg(16)->Arg(64)->Iterations(kRecordedSlices);
BENCHMARK(BM_FluidSynthRecorded)->Arg(16)->Arg(64)->Iterations(kRecordedSlices);

// Keeps each run's time per slice and voice count for the closing comparison.
class ComparingReporter : public benchmark::ConsoleReporter {
public:
    struct Result {
        double nsPerSlice = 0;
        double voices = 0;
    };
    std::map<std::string, Result> results;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Result res;
            // CPU time of the rendering thread: what a slice costs one core, also on a busy machine.
            res.nsPerSlice = run.GetAdjustedCPUTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3
                                                          : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                                    : 1.0);
            auto it = run.counters.find("voices");
            res.voices = it != run.counters.end() ? double(it->second) : 0;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/iterations:"));
            results[name] = res;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double sliceNs = kSlice / kRate * 1e9;
    for (const char* kind : {"", "Recorded"}) {
    fmt::print("\n{:>7} {:>14} {:>10} {:>16} {:>10} {:>18} {}\n", "voices", "ours ns/v-frame", "ours CPU",
               "fluid ns/v-frame", "fluid v", "ours/fluid ratio", *kind ? "(recorded 16-bit stereo)" : "(1 s mono tone)");
    for (int n : {16, 64, 256}) {
        const auto ours = reporter.results.find(fmt::format("BM_Sampler{}/{}", kind, n));
        const auto fluid = reporter.results.find(fmt::format("BM_FluidSynth{}/{}", kind, n));
        if (ours == reporter.results.end()) continue;
        const double o = ours->second.nsPerSlice / (kSlice * std::max(1.0, ours->second.voices));
        double f = 0;
        if (fluid != reporter.results.end()) f = fluid->second.nsPerSlice / (kSlice * std::max(1.0, fluid->second.voices));
        fmt::print("{:>7} {:>14.3f} {:>9.2f}% {:>16.3f} {:>10.0f} {:>18}\n", n, o,
                   100.0 * ours->second.nsPerSlice / sliceNs, f,
                   fluid != reporter.results.end() ? fluid->second.voices : 0.0,
                   f > 0 ? fmt::format("{:.2f}", o / f) : std::string("n/a"));
    }
    }
    // Two samplers with the same preset share the sample data.
    {
        av::SamplerEngine one, two;
        one.loadInstrument(fixture().preset);
        two.loadInstrument(fixture().preset);
        fmt::print("samples resident with two samplers loaded: {} ({} bytes)\n",
                   av::SampleCache::shared().residentCount(), av::SampleCache::shared().residentBytes());
    }
    benchmark::Shutdown();
    return 0;
}
