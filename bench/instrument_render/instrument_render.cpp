// The instrument rendering a dense piece (16 channels, about 20,000 notes in three minutes) at 64-frame
// slices through the plug-in, as zq_render does, against FluidSynth rendering the same MIDI file with
// the TimGM6mb sound font, both to WAV files, in the same run. Counters: each side's time, their
// ratio, the instrument's worst slice as a share of the slice's real-time budget, and its sample
// memory: the largest resident sample data during the render against one copy of the distinct
// samples of the piano model it plays (the two samplers share one copy).
// ZQ_BENCH_PIECE_SECONDS shortens the piece (default 180).

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <set>
#include <string>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "tools/render/Renderer.h"

namespace {

constexpr double kRate = 48000;
constexpr int kSlice = 64;
constexpr int kRuns = 3;  // renders of each side per iteration; times are their best
constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

double pieceSeconds() {
    const char* s = std::getenv("ZQ_BENCH_PIECE_SECONDS");
    const double v = s ? std::atof(s) : 180.0;
    return v > 1 ? v : 180.0;
}

// This run's own temporary folder, removed when the program ends. The instrument's documents and the
// user's data and cache folders point into it, so a run writes nothing into the user's home.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-bench-instrument-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        setenv("ZQ_DOCUMENTS_ROOT", (dir / "documents").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
const Scratch kScratch;

std::filesystem::path scratch() { return kScratch.dir; }

// 16 tracks on 16 channels, notes of 0.2-1.5 beats at 120 bpm, about 111 notes per second.
std::string densePiece(double seconds) {
    const auto path = (scratch() / "dense.mid").string();
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    std::mt19937 random(1234);
    const int notes = static_cast<int>(seconds * 20000.0 / 180.0);
    const double beats = seconds * 2.0;
    std::vector<au::MusicTrack> tracks(16);
    for (auto& t : tracks) au::MusicSequenceNewTrack(sequence, &t);
    for (int i = 0; i < notes; ++i) {
        const int channel = i % 16;
        au::MIDINoteMessage note{};
        note.channel = static_cast<std::uint8_t>(channel);
        note.note = static_cast<std::uint8_t>(28 + random() % 72);
        note.velocity = static_cast<std::uint8_t>(40 + random() % 80);
        note.duration = 0.2f + static_cast<float>(random() % 130) / 100.0f;
        const double at = beats * (double(i) + double(random() % 100) / 100.0) / notes;
        au::MusicTrackNewMIDINoteEvent(tracks[std::size_t(channel)], at, &note);
    }
    au::MusicSequenceFileCreate(sequence, fnd::URL::fileURL(path), au::kMusicSequenceFile_MIDIType,
                                au::kMusicSequenceFileFlags_EraseFile, 0);
    return path;
}

// Bytes of one float copy of every distinct sample the model preset names.
double modelSampleBytes(const std::string& resources, const std::string& model) {
    auto preset = fnd::PropertyList::readFile(resources + "/Presets/" + model + ".aupreset");
    const fnd::PlistValue* refs = preset ? preset->find("file-references") : nullptr;
    if (!refs || !refs->dictionary()) return 0;
    std::set<std::string> files;
    for (const auto& [key, value] : *refs->dictionary()) {
        if (!value.string()) continue;
        std::string path = *value.string();
        const std::string marker = "/*SOUNDS*/";
        if (path.rfind(marker, 0) == 0) path = resources + "/Sounds/" + path.substr(marker.size());
        files.insert(path);
    }
    double bytes = 0;
    for (const auto& f : files)
        if (auto data = av::readSampleFile(f)) bytes += double(std::size_t((*data)->frameCount) * (*data)->bytesPerFrame());
    return bytes;
}

double fluidSynthRender(const std::string& midi, const std::string& wav, double tailSeconds) {
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_settings_setint(settings, "synth.polyphony", 256);
    fluid_settings_setint(settings, "audio.period-size", kSlice);
    fluid_settings_setstr(settings, "audio.file.name", wav.c_str());
    fluid_settings_setstr(settings, "audio.file.type", "wav");
    fluid_settings_setstr(settings, "player.timing-source", "sample");
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, kSoundFont, 1);
    fluid_player_t* player = new_fluid_player(synth);
    fluid_player_add(player, midi.c_str());
    fluid_file_renderer_t* renderer = new_fluid_file_renderer(synth);
    const auto start = std::chrono::steady_clock::now();
    fluid_player_play(player);
    while (fluid_player_get_status(player) == FLUID_PLAYER_PLAYING)
        if (fluid_file_renderer_process_block(renderer) != FLUID_OK) break;
    for (long tail = 0; tail < long(tailSeconds * kRate); tail += kSlice) fluid_file_renderer_process_block(renderer);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    delete_fluid_file_renderer(renderer);
    delete_fluid_player(player);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return took;
}

void BM_InstrumentAgainstFluidSynth(benchmark::State& state) {
    fnd::Log::setSink([](std::string_view) {});  // the instrument's log lines are not part of the run
    const std::string midi = densePiece(pieceSeconds());
    zq::render::RenderOptions options;
    options.midiPath = midi;
    options.outputPath = (scratch() / "instrument.wav").string();
    options.framesPerSlice = kSlice;
    options.tailSeconds = 2.0;
    options.keepSliceTimes = true;
    double instrument = 0, fluid = 0, worst = 0, worstRepeatable = 0;
    std::size_t resident = 0;
    // Sampled from the waiting thread while the render runs.
    const auto watchMemory = [&resident](std::uint64_t, std::uint64_t) {
        resident = std::max(resident, av::SampleCache::shared().residentBytes());
    };
    for (auto _ : state) {
        // The render is deterministic: slice k does the same work in every run. A slice that was slow
        // because the machine ran something else is slow in one run only, so each slice is taken at its
        // best of three runs; what stays slow is the instrument's own cost.
        std::vector<float> best;
        for (int run = 0; run < kRuns; ++run) {
            auto summary = zq::render::renderMidiFile(options, watchMemory);
            if (!summary) {
                state.SkipWithError(summary.error().description.c_str());
                return;
            }
            if (run == 0) {
                instrument = summary->renderSeconds;
                best = summary->sliceSeconds;
            } else {
                instrument = std::min(instrument, summary->renderSeconds);
                for (std::size_t k = 0; k < std::min(best.size(), summary->sliceSeconds.size()); ++k)
                    best[k] = std::min(best[k], summary->sliceSeconds[k]);
            }
            worst = std::max(worst, summary->worstSliceSeconds);
        }
        for (const float t : best) worstRepeatable = std::max(worstRepeatable, double(t));
        // FluidSynth gets the same best of three as the instrument's whole-render time.
        for (int run = 0; run < kRuns; ++run) {
            const double took = fluidSynthRender(midi, (scratch() / "fluidsynth.wav").string(), options.tailSeconds);
            fluid = run == 0 ? took : std::min(fluid, took);
        }
        state.SetIterationTime(instrument);
    }
    state.counters["instrument_s"] = instrument;
    state.counters["fluidsynth_s"] = fluid;
    state.counters["fluidsynth_over_instrument"] = instrument > 0 ? fluid / instrument : 0;
    // The worst slice at its best of three runs, and the worst wall time any slice took in any run,
    // which also holds whatever time the machine gave to other work.
    state.counters["worst_slice_budget_pct"] = 100.0 * worstRepeatable / (kSlice / kRate);
    state.counters["worst_slice_any_run_budget_pct"] = 100.0 * worst / (kSlice / kRate);
    // The fresh instrument plays its default model (Model Select 30).
    const double oneCopy = modelSampleBytes(ZQ_STAGED_RESOURCES, "Base Model 30 (RR)");
    state.counters["sample_MiB"] = double(resident) / (1024.0 * 1024.0);
    state.counters["sample_copies"] = oneCopy > 0 ? double(resident) / oneCopy : 0;
    fnd::Log::setSink({});
}
BENCHMARK(BM_InstrumentAgainstFluidSynth)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
