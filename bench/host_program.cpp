// The host program ZOV_Quintara_Vozer as a person runs it: started on a private X server (Xvfb), session
// bus (dbus-daemon) and JACK server (jackd -d dummy, 48 kHz, 64-frame periods), with a keyboard (a JACK
// MIDI client) and a recorder (a JACK audio client) beside it. Nothing inside the program is timed: every
// figure is seen from outside, on its JACK ports and in /proc.
//
// BM_StartToFirstSound: from exec until a note is heard on the program's output ports; the note is
//   sent as soon as the program's MIDI input port appears, and again every 100 ms until one sounds.
//   Counters: start_to_sound_ms (mean of the runs; goal under 1500), best_start_to_sound_ms,
//   midi_input_ms (exec until the MIDI input appeared), notes_sent (1 when the first note sounded).
// The other benchmarks share one running program whose window is open and whose instrument has played:
// BM_ResidentMemory: VmRSS and VmHWM of the program (MB) once it holds still (settle_s after the first note
//   was heard), and where the resident memory is (smaps): JACK's
//   shared segments, the libraries, other files, anonymous memory (heap, samples, reverbs, window).
// BM_ResidentMemoryAllKeys: the same once every key has been played at a soft and a loud velocity, twice
//   each (every recording of the model and its alternates asked for), and the memory holds still again.
// BM_ResidentMemoryFluidSynth: the same of FluidSynth on the same JACK server, playing the same
//   recordings (MuseScore_General_Full.sf2, samples on demand) after one note.
// BM_IdleProcessor/<period>: the program's processor time over three seconds with the window open and
//   nothing playing, as a share of one core (idle_core_pct, goal under 1), that of its window's thread
//   alone (window_thread_core_pct; the rest is its JACK client's threads and the audio graph, woken every
//   period), and the X server's (xvfb_core_pct: what the program's drawing costs it). The argument is
//   the JACK server's period in frames (a server and a program of its own for each); the measurement
//   starts once the program's output is digital silence, its reverbs' tails gone
//   (rest_wait_s: how long after the played note's end that took).
// BM_IdleProcessorFluidSynth/<period>: the peer on the same JACK server in the same run: `fluidsynth -a jack
//   -m jack -i` (with its command server, which keeps it running) and Debian's TimGM6mb SoundFont, played one note through its MIDI port and measured the
//   same way once its output is below -120 dBFS (its reverb's tail need not reach zero; idle_core_pct).
// BM_NoteToSound: notes from the keyboard at varying frames of a period; the onset is found in the
//   program's output. Counters: frames from the frame a note was sent at to its first sample over
//   0.01 (median_frames, max_frames), and in which period after the one it was sent in it sounded
//   (median_periods, max_periods; 0 is the same period; goal: median_frames within one period);
//   lost_notes, notes sent but not heard within 3 s.
//
// ZQ_BENCH_HOST_STAGE=<another build's stage folder> runs that build's program instead (a tree before a
// change).
//
// Each benchmark says what is missing and the program exits with status 1 when a service cannot start,
// the program dies, or a wait runs out; no wait is longer than 30 seconds.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/SixteenChannelNotes.h"
#include "platform/avfoundation/jack/JackListener.h"
#include "platform/coremidi/jack/JackTestClient.h"
#include "support/HostProgram.h"
#include "support/Programs.h"

namespace {

using namespace zq::test;
using Clock = std::chrono::steady_clock;

constexpr unsigned kPeriod = 64;
constexpr const char* kAudioClient = "ZOV Quintara Vozer";
// The program's MIDI input (a pattern): "com.Velkaro.ZOV-Quintara-Vozer.MIDIInput" on the audio client while
// the engine runs, else on the MIDI service's own ("com.Velkaro.ZOV-Quintara-Vozer.MIDIClient").
constexpr const char* kMIDIInput = ":com\\.Velkaro\\.ZOV-Quintara-Vozer\\.MIDIInput$";

bool failed = false;

void fail(benchmark::State& state, const std::string& why) {
    std::fprintf(stderr, "zq_bench_host_program: %s\n", why.c_str());
    failed = true;
    state.SkipWithError(why.c_str());
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The services of one JACK period, started on first use and kept until another period is asked for
// (the JACK client library of this process talks to one server at a time).
std::map<unsigned, std::unique_ptr<HostProgramServices>>& allServices() {
    static std::map<unsigned, std::unique_ptr<HostProgramServices>> all;
    return all;
}
HostProgramServices& services(unsigned period = kPeriod) {
    auto& s = allServices()[period];
    // ZQ_BENCH_HOST_STAGE names another build's stage folder (a tree before a change) to run instead.
    const char* stage = std::getenv("ZQ_BENCH_HOST_STAGE");
    if (!s && stage && *stage)
        s = std::make_unique<HostProgramServices>(std::string(stage) + "/bin/ZOV_Quintara_Vozer",
                                                  std::string(stage) + "/lib/zov-quintara/components", period);
    if (!s) s = std::make_unique<HostProgramServices>(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS, period);
    return *s;
}

// Full name of the first port of the given kind whose name contains `pattern`, or empty.
std::string findPort(jack_client_t* client, const char* pattern, const char* type, unsigned long flags) {
    const char** ports = jack_get_ports(client, pattern, type, flags);
    std::string name = ports != nullptr && ports[0] != nullptr ? ports[0] : "";
    if (ports != nullptr) jack_free(ports);
    return name;
}

// A line of /proc/<pid>/status ("VmRSS:") in megabytes.
double statusMB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
    return 0;
}

// Processor time of one thread so far, in seconds (the scheduler's own nanoseconds).
double threadSeconds(pid_t pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat");
    double ns = 0;
    return in >> ns ? ns * 1e-9 : 0;
}

// Processor time of each thread of a process so far, in seconds, by thread id.
using ThreadClocks = std::map<std::string, double>;
ThreadClocks processorTimes(pid_t pid) {
    ThreadClocks clocks;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return clocks;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') clocks[e->d_name] = threadSeconds(pid, e->d_name);
    closedir(dir);
    return clocks;
}

// Processor time a process used since `before`: each thread's own growth, a thread started since counted
// whole. A thread that ended in between is left out (its last moments are lost), so unlike a difference
// of two sums the figure can never go below zero.
double processorSecondsSince(pid_t pid, const ThreadClocks& before) {
    double used = 0;
    for (const auto& [tid, seconds] : processorTimes(pid)) {
        const auto was = before.find(tid);
        used += std::max(0.0, seconds - (was != before.end() ? was->second : 0.0));
    }
    return used;
}

// A program started on the shared services, with a keyboard connected to its MIDI input and a recorder
// to its outputs once they appear. Stopped when it goes.
class Session {
public:
    explicit Session(const std::string& tag, unsigned period = kPeriod)
        : period_(period),
          keyboard_(services(period).jack().name(), "zq-bench-keyboard-" + tag, true, false),
          listener_(services(period).jack().name(), ("zq-bench-recorder-" + tag).c_str()),
          log_(services(period).dir() / ("program-" + tag + ".log")) {}
    ~Session() { HostProgramServices::stop(pid_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool clientsOk() const { return keyboard_.ok() && listener_.ok(); }
    pid_t pid() const { return pid_; }
    JackTestClient& keyboard() { return keyboard_; }
    JackListener& listener() { return listener_; }

    // Starts the program and plays notes until one is heard: empty, or what went wrong.
    std::string startAndPlay() {
        listener_.measure(0.001f, 1);
        started_ = Clock::now();
        pid_ = services(period_).start({}, log_);
        if (pid_ <= 0) return "the program could not be started";
        Clock::time_point lastNote{};
        bool connected = false, listening = false;
        while (!listener_.sounded()) {
            if (secondsSince(started_) > 30)
                return std::string(connected ? "no note was heard within 30 s" : "the program's MIDI input did not appear within 30 s") +
                       "; the program's output ends:\n" + tail();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "the program ended; its output ends:\n" + tail();
            }
            if (!listening) listening = listener_.listenTo(kAudioClient) > 0;
            if (!connected) {
                const std::string input = findPort(keyboard_.jack(), kMIDIInput, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
                if (!input.empty()) {
                    midiInput_ = Clock::now();
                    const int r = jack_connect(keyboard_.jack(), keyboard_.outName().c_str(), input.c_str());
                    connected = r == 0 || r == EEXIST;
                }
            }
            if (connected && Clock::now() - lastNote > std::chrono::milliseconds(100)) {
                if (notesSent_ > 0) keyboard_.send({0x80, 60, 0});
                keyboard_.send({0x90, 60, 100});
                ++notesSent_;
                lastNote = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        keyboard_.send({0x80, 60, 0});
        return {};
    }
    double startToSound() const { return std::chrono::duration<double>(listener_.onsetTime() - started_).count(); }
    double startToMIDIInput() const { return std::chrono::duration<double>(midiInput_ - started_).count(); }
    int notesSent() const { return notesSent_; }
    bool alive() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Waits (at most `seconds`) until the output is quieter than `level`.
    bool waitForQuiet(float level, double seconds) {
        const auto start = Clock::now();
        while (listener_.latest() >= level) {
            if (secondsSince(start) > seconds || !alive()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string tail() const {
        const std::string all = HostProgramServices::read(log_);
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

private:
    unsigned period_;
    JackTestClient keyboard_;
    JackListener listener_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    Clock::time_point started_{}, midiInput_{};
    int notesSent_ = 0;
};

bool servicesReady(benchmark::State& state, unsigned period = kPeriod) {
    if (!services(period).missing().empty()) {
        fail(state, services(period).missing());
        return false;
    }
    return true;
}

void BM_StartToFirstSound(benchmark::State& state) {
    if (!servicesReady(state)) return;
    double total = 0, best = 1e9, midi = 0, notes = 0;
    int runs = 0;
    for (auto _ : state) {
        Session session(std::to_string(runs));
        if (!session.clientsOk()) return fail(state, "the keyboard or recorder could not join the JACK server");
        if (const std::string error = session.startAndPlay(); !error.empty()) return fail(state, error);
        const double seconds = session.startToSound();
        state.SetIterationTime(seconds);
        total += seconds;
        best = std::min(best, seconds);
        midi += session.startToMIDIInput();
        notes += session.notesSent();
        ++runs;
    }
    if (runs == 0) return;
    state.counters["start_to_sound_ms"] = 1000 * total / runs;
    state.counters["best_start_to_sound_ms"] = 1000 * best;
    state.counters["midi_input_ms"] = 1000 * midi / runs;
    state.counters["notes_sent"] = notes / runs;
}
BENCHMARK(BM_StartToFirstSound)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program the remaining benchmarks look at, one for each JACK period: started once, its first note
// heard. (The services start first, so that they outlive the programs.)
Session* running(benchmark::State& state, unsigned period = kPeriod) {
    allServices();  // constructed first, so destroyed after the programs at exit
    static std::map<unsigned, std::unique_ptr<Session>> sessions;
    static std::map<unsigned, std::string> errors;
    // Another period's program and services go first, the program before its services.
    for (auto& [other, session] : sessions)
        if (other != period) session.reset();
    for (auto& [other, s] : allServices())
        if (other != period) s.reset();
    if (!servicesReady(state, period)) return nullptr;
    auto& session = sessions[period];
    auto& error = errors[period];
    if (!session && error.empty()) {
        session = std::make_unique<Session>("shared-" + std::to_string(period), period);
        error = session->clientsOk() ? session->startAndPlay() : "the keyboard or recorder could not join the JACK server";
    }
    if (error.empty() && !session->alive()) error = "the program ended; its output ends:\n" + session->tail();
    if (!error.empty()) {
        fail(state, error);
        return nullptr;
    }
    return session.get();
}

// Where a process's resident memory is, from /proc/<pid>/smaps (MB): JACK's shared segments, the
// libraries' files (code and data), other files, and anonymous memory (heap, stacks, samples, pictures).
struct ResidentParts {
    double jack = 0, libraries = 0, files = 0, anonymous = 0;
};
ResidentParts residentParts(pid_t pid) {
    ResidentParts parts;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string name;
    for (std::string line; std::getline(in, line);) {
        // A mapping's first line starts with its address range ("7f..-7f.. r-xp ..."), its file last.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
            line.rfind("Rss:", 0) != 0) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            name.clear();
            std::getline(fields >> std::ws, name);
            continue;
        }
        if (line.rfind("Rss:", 0) != 0) continue;
        const double mb = std::atof(line.c_str() + 4) / 1024.0;
        if (name.find("jack") != std::string::npos && name.rfind("/dev/shm", 0) == 0) parts.jack += mb;
        else if (name.find(".so") != std::string::npos) parts.libraries += mb;
        else if (!name.empty() && name[0] == '/') parts.files += mb;
        else parts.anonymous += mb;
    }
    return parts;
}

// Waits (at most 30 s) until the resident memory holds still (within 0.5 MB over a second): the
// recordings the first note asked for are in memory then.
double settledResidentSeconds(pid_t pid) {
    const auto start = Clock::now();
    double last = statusMB(pid, "VmRSS:");
    while (secondsSince(start) < 30) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = statusMB(pid, "VmRSS:");
        if (std::fabs(now - last) < 0.5) break;
        last = now;
    }
    return secondsSince(start);
}

void residentCounters(benchmark::State& state, pid_t pid) {
    state.counters["settle_s"] = settledResidentSeconds(pid);
    const ResidentParts parts = residentParts(pid);
    state.counters["rss_mb"] = statusMB(pid, "VmRSS:");
    state.counters["hwm_mb"] = statusMB(pid, "VmHWM:");
    state.counters["jack_shm_mb"] = parts.jack;
    state.counters["libraries_mb"] = parts.libraries;
    state.counters["other_files_mb"] = parts.files;
    state.counters["anonymous_mb"] = parts.anonymous;
}

void BM_ResidentMemory(benchmark::State& state) {
    Session* session = running(state);
    if (session == nullptr) return;
    for (auto _ : state) residentCounters(state, session->pid());
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);

void BM_ResidentMemoryAllKeys(benchmark::State& state) {
    Session* session = running(state);
    if (session == nullptr) return;
    for (auto _ : state) {
        for (const int velocity : {50, 115})
            for (int round = 0; round < 2; ++round)
                for (int key = 21; key <= 108; ++key) {
                    session->keyboard().send({0x90, std::uint8_t(key), std::uint8_t(velocity)});
                    std::this_thread::sleep_for(std::chrono::milliseconds(8));
                    session->keyboard().send({0x80, std::uint8_t(key), 0});
                }
        residentCounters(state, session->pid());
    }
}

void BM_IdleProcessor(benchmark::State& state) {
    const auto period = unsigned(state.range(0));
    Session* session = running(state, period);
    if (session == nullptr) return;
    const auto restStart = Clock::now();
    if (!session->waitForQuiet(std::numeric_limits<float>::min(), 30))
        return fail(state, "the program's output did not become digital silence within 30 s");
    const double restWait = secondsSince(restStart);
    const pid_t xvfb = services(period).x().pid();
    const std::string mainThread = std::to_string(session->pid());
    double program = 0, window = 0, server = 0, wall = 0;
    for (auto _ : state) {
        const ThreadClocks p0 = processorTimes(session->pid()), x0 = processorTimes(xvfb);
        const double w0 = threadSeconds(session->pid(), mainThread);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        wall = secondsSince(t0);
        program = processorSecondsSince(session->pid(), p0);
        window = threadSeconds(session->pid(), mainThread) - w0;
        server = processorSecondsSince(xvfb, x0);
    }
    state.counters["idle_core_pct"] = 100 * program / wall;
    state.counters["window_thread_core_pct"] = 100 * window / wall;
    state.counters["xvfb_core_pct"] = 100 * server / wall;
    state.counters["rest_wait_s"] = restWait;
}
// FluidSynth as a person starts it, on the program's JACK server: audio and MIDI on JACK, no shell.
class FluidSynthPeer {
public:
    static constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    // The same recordings as the program's default model, their samples read as notes ask for them.
    static constexpr const char* kRecordedSoundFont = "/usr/share/sounds/sf2/MuseScore_General_Full.sf2";
    explicit FluidSynthPeer(unsigned period, const char* soundFont = kSoundFont, bool onDemand = false)
        : keyboard_(services(period).jack().name(), "zq-bench-peer-keyboard", true, false),
          listener_(services(period).jack().name(), "zq-bench-peer-recorder"),
          log_(services(period).dir() / "fluidsynth.log") {
        const std::string program = findProgram("fluidsynth");
        if (program.empty() || access(soundFont, R_OK) != 0) {
            error_ = "fluidsynth or " + std::string(soundFont) +
                     " is missing (Debian: fluidsynth, timgm6mb-soundfont, musescore-general-soundfont-lossless)";
            return;
        }
        // Without a shell it would end at once: its command server (on a port of its own) keeps it running.
        const std::string port = std::to_string(20000 + getpid() % 20000);
        std::vector<std::string> args = {program, "-a", "jack", "-m", "jack", "-i", "-s", "-o", "shell.port=" + port, "-o",
                                         "audio.jack.id=zq-bench-fluidsynth", "-o", "midi.jack.id=zq-bench-fluidsynth",
                                         "-r", "48000"};
        if (onDemand) args.insert(args.end(), {"-o", "synth.dynamic-sample-loading=1"});
        args.emplace_back(soundFont);
        pid_ = startProgram(args, services(period).environment(), log_.string());
        if (pid_ <= 0) error_ = "fluidsynth could not be started";
    }
    ~FluidSynthPeer() { stopChild(pid_, 5); }
    FluidSynthPeer(const FluidSynthPeer&) = delete;
    FluidSynthPeer& operator=(const FluidSynthPeer&) = delete;
    pid_t pid() const { return pid_; }

    // Plays a note until one is heard, then waits for digital silence: empty, or what went wrong.
    std::string playAndRest() {
        if (!error_.empty()) return error_;
        if (!keyboard_.ok() || !listener_.ok()) return "the peer's keyboard or recorder could not join the JACK server";
        const auto start = Clock::now();
        bool connected = false;
        listener_.measure(0.001f, 1);
        while (!listener_.sounded()) {
            if (secondsSince(start) > 30) return "fluidsynth made no sound within 30 s:\n" + HostProgramServices::read(log_);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "fluidsynth ended:\n" + HostProgramServices::read(log_);
            }
            listener_.listenTo("zq-bench-fluidsynth");
            if (!connected) {
                const std::string input =
                    findPort(keyboard_.jack(), "zq-bench-fluidsynth", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
                if (!input.empty()) {
                    const int r = jack_connect(keyboard_.jack(), keyboard_.outName().c_str(), input.c_str());
                    connected = r == 0 || r == EEXIST;
                }
            }
            if (connected) {
                keyboard_.send({0x90, 60, 100});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                keyboard_.send({0x80, 60, 0});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        keyboard_.send({0x80, 60, 0});
        // Its reverb's tail sinks below -120 dBFS but may never reach zero: quiet enough is that, or 15 s.
        const auto rest = Clock::now();
        while (listener_.latest() >= 1e-6f && secondsSince(rest) < 15)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {};
    }

private:
    JackTestClient keyboard_;
    JackListener listener_;
    std::filesystem::path log_;
    std::string error_;
    pid_t pid_ = -1;
};

void BM_IdleProcessorFluidSynth(benchmark::State& state) {
    const auto period = unsigned(state.range(0));
    if (running(state, period) == nullptr) return;  // the same server as the program's row
    FluidSynthPeer peer(period);
    if (const std::string error = peer.playAndRest(); !error.empty()) return fail(state, error);
    double used = 0, wall = 0;
    for (auto _ : state) {
        const ThreadClocks p0 = processorTimes(peer.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        wall = secondsSince(t0);
        used = processorSecondsSince(peer.pid(), p0);
    }
    state.counters["idle_core_pct"] = 100 * used / wall;
}

// The peer's resident memory, counted as the program's: FluidSynth on the same JACK server with the
// recordings of the program's default model (MuseScore_General's grand), samples loaded on demand, one
// note played.
void BM_ResidentMemoryFluidSynth(benchmark::State& state) {
    if (running(state) == nullptr) return;  // the same server as the program's row
    FluidSynthPeer peer(kPeriod, FluidSynthPeer::kRecordedSoundFont, true);
    if (const std::string error = peer.playAndRest(); !error.empty()) return fail(state, error);
    for (auto _ : state) residentCounters(state, peer.pid());
}
BENCHMARK(BM_ResidentMemoryFluidSynth)->Iterations(1);

// Each period's program row, then FluidSynth's on the same server.
BENCHMARK(BM_IdleProcessor)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleProcessorFluidSynth)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleProcessor)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleProcessor)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleProcessorFluidSynth)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NoteToSound(benchmark::State& state) {
    Session* session = running(state);
    if (session == nullptr) return;
    JackTestClient& keyboard = session->keyboard();
    JackListener& listener = session->listener();
    std::vector<double> frames, periods;
    int lost = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < 8; ++i) {
            if (!session->waitForQuiet(0.001f, 20)) return fail(state, "the program's output did not go quiet");
            const std::uint32_t offset = (i * 23) % kPeriod;
            const std::uint8_t key = std::uint8_t(60 + i % 5);
            const std::uint64_t before = keyboard.lastSendCycle();
            listener.measure(0.01f, 1);
            keyboard.send({0x90, key, 100}, offset);
            // The note goes out in the keyboard's next cycle; on an overloaded machine the server may run
            // none for a while.
            const auto queued = Clock::now();
            while (keyboard.lastSendCycle() == before && secondsSince(queued) < 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::uint64_t cycle = keyboard.lastSendCycle();
            if (cycle == before) return fail(state, "the JACK server ran no cycle of the keyboard for 10 s");
            const auto sent = Clock::now();
            while (!listener.sounded() && secondsSince(sent) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            keyboard.send({0x80, key, 0});
            if (!listener.sounded()) {
                ++lost;  // sent, but not heard within 3 s
                continue;
            }
            const std::uint64_t at = cycle + offset, onset = listener.onsetFrame();
            frames.push_back(double(std::int64_t(onset - at)));
            periods.push_back(double(std::int64_t(onset / kPeriod) - std::int64_t(at / kPeriod)));
        }
    }
    state.counters["lost_notes"] = lost;
    if (frames.empty()) return fail(state, "no note was heard");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["median_frames"] = median(frames);
    state.counters["max_frames"] = *std::max_element(frames.begin(), frames.end());
    state.counters["median_periods"] = median(periods);
    state.counters["max_periods"] = *std::max_element(periods.begin(), periods.end());
}
BENCHMARK(BM_NoteToSound)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The dense piece played live, beside FluidSynth ---------------------------------------------

// 16 channels, notes of 0.2-1.5 beats at 120 beats a minute, about 111 notes a second (the notes of
// zq_bench_instrument_render and zq_bench_host_graph).
struct PieceEvent {
    std::uint64_t frame;
    std::uint8_t bytes[3];
};
std::vector<PieceEvent> densePiece(double seconds) {
    std::vector<PieceEvent> piece;
    zq::bench::forEachDenseNote(seconds, 48000, [&](double on, double off, std::uint8_t channel, std::uint8_t key,
                                                    std::uint8_t velocity) {
        piece.push_back({std::uint64_t(on), {std::uint8_t(0x90 | channel), key, velocity}});
        piece.push_back({std::uint64_t(off), {std::uint8_t(0x80 | channel), key, 0}});
    });
    std::stable_sort(piece.begin(), piece.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
    return piece;
}

// A JACK client that plays a piece from its MIDI output, each message at its frame, from the first
// cycle after `play` on. Its process callback only reads the prepared events.
class PiecePlayer {
public:
    PiecePlayer(const std::string& server, std::vector<PieceEvent> piece) : piece_(std::move(piece)) {
        client_ = jack_client_open("zq-bench-piece", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                   nullptr, server.c_str());
        if (client_ == nullptr) return;
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &PiecePlayer::process, this);
        jack_activate(client_);
    }
    ~PiecePlayer() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    PiecePlayer(const PiecePlayer&) = delete;
    PiecePlayer& operator=(const PiecePlayer&) = delete;

    bool ok() const { return client_ != nullptr && out_ != nullptr; }
    bool connectTo(const std::string& input) const {
        const int r = jack_connect(client_, jack_port_name(out_), input.c_str());
        return r == 0 || r == EEXIST;
    }
    jack_client_t* jack() const { return client_; }
    void play() { playing_.store(true); }
    bool finished() const { return next_.load() >= piece_.size(); }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto& self = *static_cast<PiecePlayer*>(arg);
        void* out = jack_port_get_buffer(self.out_, frames);
        jack_midi_clear_buffer(out);
        if (!self.playing_.load()) return 0;
        if (self.start_ < 0) self.start_ = std::int64_t(jack_last_frame_time(self.client_));
        const std::uint64_t from = std::uint64_t(std::int64_t(jack_last_frame_time(self.client_)) - self.start_);
        std::size_t next = self.next_.load();
        // A period's port buffer holds a few dozen messages: what does not fit goes out in the next period,
        // so no note-off is lost (a lost one would leave a note sounding on both synthesizers).
        for (; next < self.piece_.size() && self.piece_[next].frame < from + frames; ++next) {
            const auto& e = self.piece_[next];
            const auto offset = jack_nframes_t(e.frame > from ? e.frame - from : 0);
            if (jack_midi_event_write(out, offset, e.bytes, 3) != 0) break;
        }
        self.next_.store(next);
        return 0;
    }

    std::vector<PieceEvent> piece_;
    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    std::atomic<bool> playing_{false};
    std::atomic<std::size_t> next_{0};
    std::int64_t start_ = -1;
};

// FluidSynth on the same JACK server, with Debian's TimGM6mb SoundFont: audio out through JACK (its
// outputs connected to the server's playback ports), MIDI in through a JACK port. Its shell reads
// from a pipe this object holds, so it runs until it is told to quit.
class LivePieceFluidSynth {
public:
    static constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    static constexpr const char* kMIDIName = "zq-bench-fluidsynth-midi";

    LivePieceFluidSynth(const HostProgramServices& services, const std::filesystem::path& log) {
        const std::string exe = findProgram("fluidsynth");
        if (exe.empty()) {
            missing_ = "fluidsynth is not installed";
            return;
        }
        if (access(kSoundFont, R_OK) != 0) {
            missing_ = std::string(kSoundFont) + " is not installed (timgm6mb-soundfont)";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            missing_ = "no pipe for fluidsynth's shell";
            return;
        }
        std::vector<std::string> args = {exe, "-a", "jack", "-m", "jack", "-j", "-r", "48000",
                                         "-o", "audio.jack.id=zq-bench-fluidsynth", "-o",
                                         std::string("midi.jack.id=") + kMIDIName, kSoundFont};
        std::vector<std::string> env = environmentWith({"JACK_DEFAULT_SERVER=" + services.jack().name(),
                                                        "JACK_NO_AUDIO_RESERVATION=1"});
        const auto argv = nullTerminated(args), envp = nullTerminated(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        shell_ = fds[1];
        if (pid_ <= 0) missing_ = "fluidsynth could not be started";
    }
    ~LivePieceFluidSynth() {
        if (shell_ >= 0) {
            (void)!write(shell_, "quit\n", 5);
            close(shell_);
        }
        if (pid_ > 0) HostProgramServices::stop(pid_);
    }
    LivePieceFluidSynth(const LivePieceFluidSynth&) = delete;
    LivePieceFluidSynth& operator=(const LivePieceFluidSynth&) = delete;

    const std::string& missing() const { return missing_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int shell_ = -1;
    std::string missing_;
};

// Processor time of each thread of a process so far, with its name and whether it runs real-time.
struct ThreadTime {
    std::string name;
    bool realtime = false;
    double seconds = 0;
};
std::map<std::string, ThreadTime> threadTimes(pid_t pid) {
    std::map<std::string, ThreadTime> all;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return all;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        ThreadTime t;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::getline(comm, t.name);
        // Scheduling policy: field 41 of stat, after the name in parentheses (which may hold spaces).
        std::ifstream statFile(tasks + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        if (const auto close = stat.rfind(')'); close != std::string::npos) {
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 41 && fields >> field; ++i)
                if (i == 41) t.realtime = field == "1" || field == "2";
        }
        t.seconds = threadSeconds(pid, e->d_name);
        all[e->d_name] = t;
    }
    closedir(dir);
    return all;
}

// The program's threads by part, as shares of a core over `wall` seconds: the window's (main) thread,
// the audio thread (the real-time JACK thread that worked most), MIDI (the other real-time JACK
// threads and the MIDI service's named threads), the renderer (an OpenGL driver's threads, when SDL
// draws through one) and the rest.
struct ThreadShares {
    double total = 0, window = 0, audio = 0, midi = 0, renderer = 0, other = 0;
};
ThreadShares shares(pid_t pid, const std::map<std::string, ThreadTime>& before,
                    const std::map<std::string, ThreadTime>& after, double wall, const std::string& audioThread) {
    ThreadShares s;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const double used = 100 * (t.seconds - (was != before.end() ? was->second.seconds : 0)) / wall;
        s.total += used;
        if (tid == std::to_string(pid)) s.window += used;
        else if (tid == audioThread) s.audio += used;
        else if (t.realtime || t.name.rfind("midi-", 0) == 0) s.midi += used;
        else if (t.name.rfind("llvmpipe", 0) == 0 || t.name.rfind("gallium", 0) == 0 || t.name.rfind("gl", 0) == 0) s.renderer += used;
        else s.other += used;
    }
    return s;
}
// The real-time thread that used most processor time between two readings.
std::string busiestRealtimeThread(const std::map<std::string, ThreadTime>& before,
                                  const std::map<std::string, ThreadTime>& after) {
    std::string best;
    double most = -1;
    for (const auto& [tid, t] : after) {
        if (!t.realtime) continue;
        const auto was = before.find(tid);
        const double used = t.seconds - (was != before.end() ? was->second.seconds : 0);
        if (used > most) {
            most = used;
            best = tid;
        }
    }
    return best;
}

double pieceSeconds() {
    const char* v = std::getenv("ZQ_BENCH_PIECE_SECONDS");
    const double s = v != nullptr ? std::atof(v) : 0;
    return s > 0 ? std::min(s, 180.0) : 10.0;
}

// BM_LivePiece: the dense piece played live from a JACK client into the program (its window open) and
// into FluidSynth at once, at 64-frame periods; then both at rest. Shares of a core, program and
// FluidSynth, and the program's threads by part.
void BM_LivePiece(benchmark::State& state) {
    Session* session = running(state);
    if (session == nullptr) return;
    auto& s = services();
    LivePieceFluidSynth fluid(s, s.dir() / "fluidsynth.log");
    if (!fluid.missing().empty()) return fail(state, fluid.missing());
    PiecePlayer player(s.jack().name(), densePiece(pieceSeconds()));
    if (!player.ok()) return fail(state, "the piece's player could not join the JACK server");
    // Both inputs, each connected once it is there: FluidSynth's appears after its start, and on a busy
    // machine the program's may still be on its way. The bound only keeps a missing one from hanging.
    const std::string fluidPattern = std::string(LivePieceFluidSynth::kMIDIName) + ":";
    auto connected = [&](const char* pattern) {
        const std::string input = findPort(player.jack(), pattern, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        return !input.empty() && player.connectTo(input);
    };
    bool toProgram = false, toFluid = false;
    const auto waitStart = Clock::now();
    for (;;) {
        if (!toProgram) toProgram = connected(kMIDIInput);
        if (!toFluid) toFluid = connected(fluidPattern.c_str());
        if (toProgram && toFluid) break;
        if (secondsSince(waitStart) > 20)
            return fail(state, std::string("the piece's player could not be connected within 20 s to ") +
                                   (!toProgram && !toFluid ? "either synthesizer"
                                    : !toProgram           ? "the program's MIDI input"
                                                           : "FluidSynth's MIDI input"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // FluidSynth settles after start

    ThreadShares rest, live;
    double restFluid = 0, liveFluid = 0, restX = 0, liveX = 0;
    const pid_t xvfb = s.x().pid();
    for (auto _ : state) {
        if (!session->waitForQuiet(std::numeric_limits<float>::min(), 30))
            return fail(state, "the program's output did not become digital silence within 30 s");
        auto before = threadTimes(session->pid());
        ThreadClocks f0 = processorTimes(fluid.pid()), x0 = processorTimes(xvfb);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double wall = secondsSince(t0);
        auto after = threadTimes(session->pid());
        restFluid = 100 * processorSecondsSince(fluid.pid(), f0) / wall;
        restX = 100 * processorSecondsSince(xvfb, x0) / wall;
        const auto restBefore = before, restAfter = after;

        before = threadTimes(session->pid());
        f0 = processorTimes(fluid.pid());
        x0 = processorTimes(xvfb);
        t0 = Clock::now();
        player.play();
        while (!player.finished()) {
            if (secondsSince(t0) > pieceSeconds() + 30) return fail(state, "the piece did not finish playing");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        wall = secondsSince(t0);
        after = threadTimes(session->pid());
        liveFluid = 100 * processorSecondsSince(fluid.pid(), f0) / wall;
        liveX = 100 * processorSecondsSince(xvfb, x0) / wall;
        const std::string audio = busiestRealtimeThread(before, after);
        live = shares(session->pid(), before, after, wall, audio);
        rest = shares(session->pid(), restBefore, restAfter, 3, audio);
        if (!session->alive()) return fail(state, "the program ended while the piece played:\n" + session->tail());
    }
    state.counters["live_program_core_pct"] = live.total;
    state.counters["live_fluidsynth_core_pct"] = liveFluid;
    state.counters["live_program_over_fluidsynth"] = liveFluid > 0 ? live.total / liveFluid : 0;
    state.counters["live_window_thread_core_pct"] = live.window;
    state.counters["live_audio_thread_core_pct"] = live.audio;
    state.counters["live_midi_threads_core_pct"] = live.midi;
    state.counters["live_renderer_threads_core_pct"] = live.renderer;
    state.counters["live_other_threads_core_pct"] = live.other;
    state.counters["live_xvfb_core_pct"] = liveX;
    state.counters["rest_program_core_pct"] = rest.total;
    state.counters["rest_fluidsynth_core_pct"] = restFluid;
    state.counters["rest_window_thread_core_pct"] = rest.window;
    state.counters["rest_audio_thread_core_pct"] = rest.audio;
    state.counters["rest_midi_threads_core_pct"] = rest.midi;
    state.counters["rest_renderer_threads_core_pct"] = rest.renderer;
    state.counters["rest_other_threads_core_pct"] = rest.other;
    state.counters["rest_xvfb_core_pct"] = restX;
}
BENCHMARK(BM_LivePiece)->Iterations(1)->Unit(benchmark::kMillisecond);
// Registered last: the tails of its 352 notes would hold up the rest-waits of the benchmarks sharing the program.
BENCHMARK(BM_ResidentMemoryAllKeys)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
