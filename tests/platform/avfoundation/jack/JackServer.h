#pragma once
// Starts `jackd -d dummy` on a private server name for a test and stops it again. The server runs
// with real-time scheduling so that a busy machine does not make it miss cycles.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/avfoundation/drivers/JackDriver.h"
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
        std::vector<std::string> args = {jackd, "-R", "-P", "70", "-n", name_, "-d", "dummy",
                                         "-r", fmt::format("{}", rate), "-p", fmt::format("{}", period)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawn(&pid_, jackd.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) waitUntilReady();
    }

    ~JackServer() {
        stopChild(pid_);
        unsetenv("JACK_DEFAULT_SERVER");
        if (!logPath_.empty()) std::filesystem::remove(logPath_);
    }

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ready() const { return ready_; }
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

    void waitUntilReady() {
        fnd::LogCapture quiet;  // the probe's "no server" lines while jackd starts
        av::AudioDriverOptions options;
        options.serverName = name_;
        options.clientName = "zq-probe";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // jackd gave up
                return;
            }
            av::JackDriver probe(options);
            if (probe.open()) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace zq::test
