#pragma once
// Starts `jackd -d dummy` on a private server name for a test and stops it again. The server runs
// with real-time scheduling so that a busy machine does not make it miss cycles.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/avfoundation/drivers/JackDriver.h"
#include "support/Patience.h"
#include "support/Programs.h"
#include "platform/foundation/Log.h"

extern char** environ;

namespace zq::test {

class JackServer {
public:
    // Path of jackd, or empty when it is not installed.
    static std::string jackdPath() { return findProgram("jackd"); }

    // Starts the server; `ready()` tells whether it accepts clients.
    JackServer(double rate, unsigned period)
        : name_(fmt::format("zq-test-{}-{}", getpid(), counter()++)) {
        const std::string jackd = jackdPath();
        if (jackd.empty()) return;
        logPath_ = (std::filesystem::temp_directory_path() / (name_ + ".log")).string();
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        const std::vector<std::string> args = {jackd, "-R", "-P", "70", "-n", name_, "-d", "dummy",
                                               "-r", fmt::format("{}", rate), "-p", fmt::format("{}", period)};
        // JACK allows eight servers on a machine at once ("Too many servers already active"). When the
        // table is full, the entries of servers that were killed outright are freed, and jackd is
        // started again until a slot frees: tests side by side hold the others, each for as long as it
        // runs, so the wait is bounded only against a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(5 * kHangSeconds);
        do {
            std::ofstream(logPath_, std::ios::trunc);  // this attempt's lines alone
            pid_ = spawn(args, logPath_);
            if (pid_ <= 0) return;
            ready_ = waitUntilReady(pid_, name_, kHangSeconds);
            if (ready_ || pid_ > 0 || log().find("Too many servers") == std::string::npos) return;
            reclaimStaleServers(jackd);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        } while (std::chrono::steady_clock::now() < deadline);
    }

    // Names of the servers of this project ("zq-...") in JACK's server table whose process is gone. A
    // server that was killed outright keeps its entry, and JACK frees an entry only when a server of
    // that same name starts: once the table is full of dead entries no server can start.
    static std::vector<std::string> staleServerNames() {
        std::ifstream in("/dev/shm/jack-shm-registry", std::ios::binary);
        std::vector<char> head(4096);
        in.read(head.data(), std::streamsize(head.size()));
        head.resize(std::size_t(std::max<std::streamsize>(0, in.gcount())));
        // The table's header: "KCAJ", then protocol, type, size, header length and entry length (32 bits
        // each), then eight entries of a process id and a name "jack-<uid>:<server>:".
        constexpr std::size_t kServers = 8, kFirst = 24;
        if (head.size() < kFirst || std::memcmp(head.data(), "KCAJ", 4) != 0) return {};
        std::uint32_t headerLength = 0;
        std::memcpy(&headerLength, head.data() + 16, 4);
        if (headerLength < kFirst + kServers * 8 || headerLength > head.size() || (headerLength - kFirst) % kServers != 0)
            return {};
        const std::size_t stride = (headerLength - kFirst) / kServers;
        std::vector<std::string> stale;
        for (std::size_t i = 0; i < kServers; ++i) {
            const char* entry = head.data() + kFirst + i * stride;
            std::int32_t pid = 0;
            std::memcpy(&pid, entry, 4);
            const std::string name(entry + 4, strnlen(entry + 4, stride - 4));
            const auto first = name.find(':'), last = name.rfind(':');
            if (pid <= 0 || first == std::string::npos || last <= first) continue;
            const std::string server = name.substr(first + 1, last - first - 1);
            if (server.rfind("zq-", 0) == 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(server);
        }
        return stale;
    }

    // Frees the stale entries: a server started under each name takes the dead entry over and gives it
    // back when it stops.
    static void reclaimStaleServers(const std::string& jackd) {
        for (const auto& server : staleServerNames()) {
            pid_t pid = spawn({jackd, "-n", server, "-d", "dummy"}, "/dev/null");
            if (pid > 0) waitUntilReady(pid, server, kHangSeconds);
            stopChild(pid);
        }
    }

    ~JackServer() {
        resume();
        // Time to end cleanly: a server killed outright keeps its entry in JACK's table of eight.
        stopChild(pid_, kHangSeconds);
        unsetenv("JACK_DEFAULT_SERVER");
        if (!logPath_.empty()) std::filesystem::remove(logPath_);
    }

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ready() const { return ready_; }
    // Stops the server now (as its user stopping it would), before this object goes.
    void stop() {
        stopChild(pid_, kHangSeconds);
        pid_ = -1;
        ready_ = false;
    }
    // Stops the server's process as Ctrl-Z does (SIGSTOP): it still takes connections, and answers none.
    void pause() {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    // Lets a paused server go on (SIGCONT).
    void resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    const std::string& name() const { return name_; }
    // What jackd printed so far (for failure messages).
    std::string log() const {
        std::ifstream in(logPath_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    static pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
        return startProgram(args, {}, logPath);
    }

    // Waits until the server `name` started as `pid` accepts a client. When jackd gives up it is reaped
    // and `pid` becomes -1.
    static bool waitUntilReady(pid_t& pid, const std::string& name, double seconds) {
        fnd::LogCapture quiet;  // the probe's "no server" lines while jackd starts
        av::AudioDriverOptions options;
        options.serverName = name;
        options.clientName = "zq-probe";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;  // jackd gave up
                return false;
            }
            av::JackDriver probe(options);
            if (probe.open()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace zq::test
