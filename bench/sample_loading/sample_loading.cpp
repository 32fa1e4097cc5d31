// A one-note MIDI file rendered by a fresh process, as a user starts it: zq_render with the instrument's
// default model, beside the FluidSynth program playing the same recordings (MuseScore_General's grand
// piano) with its samples loaded on demand (synth.dynamic-sample-loading=1), in the same run. Seen from
// outside: from exec until the output file first holds audio data (polled every 0.5 ms), and the
// process's peak resident memory (wait4). Counters: first_sample_ms, peak_rss_MiB (best of the runs),
// and ours_over_fluidsynth for the time. The sample cache is made before the runs (a first start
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
constexpr int kRuns = 3;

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
    if (!seen) {  // written in the last half millisecond
        run.firstSampleMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

std::map<std::string, Run> best;

void report(benchmark::State& state, const std::string& name, const std::vector<Run>& runs) {
    Run b;
    for (const Run& r : runs) {
        if (!r.ok) {
            state.SkipWithError((name + " did not finish").c_str());
            return;
        }
        if (b.firstSampleMs == 0 || r.firstSampleMs < b.firstSampleMs) b.firstSampleMs = r.firstSampleMs;
        if (b.peakMiB == 0 || r.peakMiB < b.peakMiB) b.peakMiB = r.peakMiB;
    }
    b.ok = true;
    best[name] = b;
    state.counters["first_sample_ms"] = b.firstSampleMs;
    state.counters["peak_rss_MiB"] = b.peakMiB;
}

void BM_ZqRender(benchmark::State& state) {
    const fs::path out = scratch().dir / "ours.wav";
    const std::vector<std::string> args = {ZQ_RENDER, "-q", "-o", out.string(), (scratch().dir / "one-note.mid").string()};
    measure(args, out, 0);  // makes the sample cache, as the first start does
    const bool cold = std::getenv("ZQ_BENCH_COLD") != nullptr;
    std::vector<Run> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            if (cold) {
                std::error_code ec;
                fs::remove_all(scratch().dir / "cache", ec);
            }
            runs.push_back(measure(args, out, 128));
        }
    }
    report(state, "zq_render", runs);
}

void BM_FluidSynthOnDemand(benchmark::State& state) {
    if (!fs::exists(kBank) || !fs::exists("/usr/bin/fluidsynth")) {
        state.SkipWithError("fluidsynth or MuseScore_General_Full.sf2 missing (fluidsynth, musescore-general-soundfont-lossless)");
        return;
    }
    const fs::path out = scratch().dir / "fluidsynth.wav";
    const std::vector<std::string> args = {"/usr/bin/fluidsynth", "-n", "-i", "-q", "-o", "synth.dynamic-sample-loading=1",
                                           "-r", "48000", "-F", out.string(), kBank,
                                           (scratch().dir / "one-note.mid").string()};
    std::vector<Run> runs;
    for (auto _ : state)
        for (int i = 0; i < kRuns; ++i) runs.push_back(measure(args, out, 128));
    report(state, "fluidsynth", runs);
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

BENCHMARK(BM_ZqRender)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FluidSynthOnDemand)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyNotes, zq_render, std::string("zq_render"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyNotes, host, std::string("host"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyNotes, fluidsynth, std::string("fluidsynth"))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const auto ours = best.find("zq_render"), fluid = best.find("fluidsynth");
    if (ours != best.end() && fluid != best.end()) {
        double load[3] = {};
        if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = 0;
            std::fclose(f);
        }
        std::printf("\n%-12s %18s %14s\n", "one note", "first sample (ms)", "peak RSS (MiB)");
        std::printf("%-12s %18.0f %14.1f\n", "zq_render", ours->second.firstSampleMs, ours->second.peakMiB);
        std::printf("%-12s %18.0f %14.1f\n", "fluidsynth", fluid->second.firstSampleMs, fluid->second.peakMiB);
        std::printf("ours / fluidsynth: time %.2f, memory %.2f; machine load %.1f\n",
                    ours->second.firstSampleMs / fluid->second.firstSampleMs, ours->second.peakMiB / fluid->second.peakMiB,
                    load[0]);
    }
    benchmark::Shutdown();
    return 0;
}
