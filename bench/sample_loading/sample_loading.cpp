// A one-note MIDI file rendered by a fresh process, as a user starts it: zq_render with the instrument's
// default model, beside the FluidSynth program playing the same recordings (MuseScore_General's grand
// piano) with its samples loaded on demand (synth.dynamic-sample-loading=1), in the same run, the two
// started in turn (ours, FluidSynth, ours, ...) so that both see the same machine. Seen from outside:
// from exec until the output file first holds audio data (polled every 0.5 ms), until the process has
// ended, and the process's peak resident memory (wait4). Counters: the medians of the runs,
// <program>_first_sample_ms, <program>_end_ms, <program>_peak_rss_MiB, ours_over_fluidsynth_end and
// load (the load average as the runs ended). ZQ_BENCH_RENDER_BEFORE=<another build's zq_render> adds its
// runs in turn with the others (before_*: a tree before a change, in the same run). The sample cache is made before the runs (a first start
// decodes the recordings once); ZQ_BENCH_COLD=1 drops it before each of our runs.
//
// BM_ManyNotes/<program>: what a MIDI file costs in memory while it is read and played. A generated
// file of 100,000 notes (10 note-ons per tick, each ended on the next tick: 10 s at 120 bpm, 0.6 MB)
// rendered by zq_render, by the host program's headless --render (its whole graph) and by FluidSynth
// (TimGM6mb). Counters: peak_rss_MiB, and bytes_per_note: the peak above the same program's peak on the
// one-note file, per note.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kBank = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2";
constexpr const char* kSmallBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kRuns = 5;

struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zq-bench-loading-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        // Nothing of the runs lands in the user's folders.
        ::setenv("ZQ_DOCUMENTS_ROOT", (dir / "documents").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        // One note, middle C, velocity 100, half a second at 120 bpm.
        const unsigned char smf[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                                     'M', 'T', 'r', 'k', 0, 0, 0, 13, 0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0,
                                     0x00, 0xFF, 0x2F, 0x00};
        std::ofstream((dir / "one-note.mid").string(), std::ios::binary).write(reinterpret_cast<const char*>(smf), sizeof smf);
        writeManyNotes(dir / "many-notes.mid");
    }
    static constexpr int kManyNotes = 100'000;
    static constexpr int kNotesPerTick = 10;
    // Format 0, 480 ticks a beat; running status throughout, note-offs as note-ons of velocity 0.
    static void writeManyNotes(const fs::path& path) {
        std::vector<unsigned char> body;
        std::vector<unsigned char> previous;
        for (int i = 0; i < kManyNotes; i += kNotesPerTick) {
            bool first = true;
            auto put = [&](unsigned char key, unsigned char velocity) {
                body.push_back(first && i > 0 ? 1 : 0);
                if (first) body.push_back(0x90);
                body.push_back(key);
                body.push_back(velocity);
                first = false;
            };
            std::vector<unsigned char> keys;
            for (int k = 0; k < kNotesPerTick; ++k) keys.push_back(static_cast<unsigned char>(36 + (i + k) % 60));
            for (unsigned char key : previous) put(key, 0);
            for (unsigned char key : keys) put(key, 100);
            previous = keys;
        }
        bool first = true;
        for (unsigned char key : previous) {
            body.insert(body.end(), {static_cast<unsigned char>(first ? 1 : 0), key, 0});
            first = false;
        }
        body.insert(body.end(), {0x83, 0x60, 0xFF, 0x2F, 0x00});
        const auto n = static_cast<std::uint32_t>(body.size());
        std::vector<unsigned char> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k',
                                           static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        file.insert(file.end(), body.begin(), body.end());
        std::ofstream(path.string(), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
const Scratch& scratch() {
    static Scratch s;
    return s;
}

struct Run {
    bool ok = false;
    double firstSampleMs = 0;
    double endMs = 0;
    double peakMiB = 0;
};

// Runs `argv` with its output silenced; polls `output` until it holds more than `header` bytes.
Run measure(const std::vector<std::string>& args, const fs::path& output, std::uintmax_t header) {
    std::error_code ec;
    fs::remove(output, ec);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    bool seen = false;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        if (!seen) {
            struct stat st {};
            if (::stat(output.c_str(), &st) == 0 && std::uintmax_t(st.st_size) > header) {
                run.firstSampleMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                seen = true;
            }
        }
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    run.endMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!seen) run.firstSampleMs = run.endMs;  // written in the last half millisecond
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double loadAverage() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

struct Medians {
    double firstSampleMs = 0, endMs = 0, peakMiB = 0;
};
std::map<std::string, Medians> medians;

Medians mediansOf(const std::vector<Run>& runs) {
    std::vector<double> first, end, peak;
    for (const Run& r : runs) {
        first.push_back(r.firstSampleMs);
        end.push_back(r.endMs);
        peak.push_back(r.peakMiB);
    }
    return {median(first), median(end), median(peak)};
}

void BM_OneNote(benchmark::State& state) {
    const fs::path oursOut = scratch().dir / "ours.wav", fluidOut = scratch().dir / "fluidsynth.wav";
    const std::vector<std::string> ours = {ZQ_RENDER, "-q", "-o", oursOut.string(), (scratch().dir / "one-note.mid").string()};
    const std::vector<std::string> fluid = {"/usr/bin/fluidsynth", "-n", "-i", "-q", "-o", "synth.dynamic-sample-loading=1",
                                            "-r", "48000", "-F", fluidOut.string(), kBank,
                                            (scratch().dir / "one-note.mid").string()};
    const bool withPeer = fs::exists(kBank) && fs::exists("/usr/bin/fluidsynth");
    // ZQ_BENCH_RENDER_BEFORE names another build's zq_render (a tree before a change), run in turn too.
    const char* beforeProgram = std::getenv("ZQ_BENCH_RENDER_BEFORE");
    std::vector<std::string> before = ours;
    if (beforeProgram && *beforeProgram) before[0] = beforeProgram;
    const bool withBefore = beforeProgram && *beforeProgram;
    measure(ours, oursOut, 0);  // makes the sample cache, as the first start does
    if (withBefore) measure(before, oursOut, 0);
    if (withPeer) measure(fluid, fluidOut, 0);  // the bank in the page cache for both
    const bool cold = std::getenv("ZQ_BENCH_COLD") != nullptr;
    std::vector<Run> oursRuns, fluidRuns, beforeRuns;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            if (cold) {
                std::error_code ec;
                fs::remove_all(scratch().dir / "cache", ec);
            }
            oursRuns.push_back(measure(ours, oursOut, 128));
            if (withPeer) fluidRuns.push_back(measure(fluid, fluidOut, 128));
            if (withBefore) beforeRuns.push_back(measure(before, oursOut, 128));
        }
    }
    for (const auto* runs : {&oursRuns, &fluidRuns, &beforeRuns})
        for (const Run& r : *runs)
            if (!r.ok) return state.SkipWithError(runs == &fluidRuns ? "fluidsynth did not finish" : "zq_render did not finish");
    // The medians of one program's runs, as counters named after it.
    const auto count = [&](const std::string& name, const std::string& prefix, const std::vector<Run>& runs) {
        const Medians m = mediansOf(runs);
        medians[name] = m;
        state.counters[prefix + "_first_sample_ms"] = m.firstSampleMs;
        state.counters[prefix + "_end_ms"] = m.endMs;
        state.counters[prefix + "_peak_rss_MiB"] = m.peakMiB;
        return m;
    };
    if (withBefore) count("zq_render (before)", "before", beforeRuns);
    const Medians o = count("zq_render", "zq_render", oursRuns);
    if (withPeer) {
        const Medians f = count("fluidsynth", "fluidsynth", fluidRuns);
        state.counters["ours_over_fluidsynth_end"] = o.endMs / f.endMs;
    } else {
        std::fprintf(stderr, "fluidsynth or MuseScore_General_Full.sf2 missing (fluidsynth, "
                             "musescore-general-soundfont-lossless): zq_render alone\n");
    }
    state.counters["load"] = loadAverage();
}

// The command line of a program rendering `file` to `out`.
std::vector<std::string> manyNotesArgs(const std::string& program, const fs::path& file, const fs::path& out) {
    if (program == "zq_render") return {ZQ_RENDER, "-q", "-o", out.string(), file.string()};
    if (program == "host") return {ZQ_HOST, "--render", out.string(), file.string()};
    return {"/usr/bin/fluidsynth", "-n", "-i", "-q", "-r", "48000", "-F", out.string(), kSmallBank, file.string()};
}

void BM_ManyNotes(benchmark::State& state, const std::string& program) {
    if (program == "fluidsynth" && (!fs::exists(kSmallBank) || !fs::exists("/usr/bin/fluidsynth"))) {
        state.SkipWithError("fluidsynth or TimGM6mb.sf2 missing (fluidsynth, timgm6mb-soundfont)");
        return;
    }
    // The host renders without a window.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    const fs::path out = scratch().dir / (program + "-many.wav");
    Run one, many;
    for (auto _ : state) {
        measure(manyNotesArgs(program, scratch().dir / "one-note.mid", out), out, 0);  // makes the sample cache
        one = measure(manyNotesArgs(program, scratch().dir / "one-note.mid", out), out, 0);
        many = measure(manyNotesArgs(program, scratch().dir / "many-notes.mid", out), out, 0);
    }
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    if (!one.ok || !many.ok) {
        state.SkipWithError((program + " did not finish").c_str());
        return;
    }
    state.counters["peak_rss_MiB"] = many.peakMiB;
    state.counters["bytes_per_note"] = (many.peakMiB - one.peakMiB) * 1024.0 * 1024.0 / Scratch::kManyNotes;
}

BENCHMARK(BM_OneNote)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyNotes, zq_render, std::string("zq_render"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyNotes, host, std::string("host"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyNotes, fluidsynth, std::string("fluidsynth"))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const auto ours = medians.find("zq_render"), fluid = medians.find("fluidsynth");
    if (ours != medians.end() && fluid != medians.end()) {
        std::printf("\none note, medians of %d runs in turn %20s %12s %14s\n", kRuns, "first sample (ms)", "end (ms)",
                    "peak RSS (MiB)");
        for (const auto& [name, m] : medians)
            std::printf("%-35s %20.0f %12.0f %14.1f\n", name.c_str(), m.firstSampleMs, m.endMs, m.peakMiB);
        std::printf("ours / fluidsynth: to the end %.2f, memory %.2f; machine load %.1f\n",
                    ours->second.endMs / fluid->second.endMs, ours->second.peakMiB / fluid->second.peakMiB, loadAverage());
    }
    benchmark::Shutdown();
    return 0;
}
