#pragma once
// Starts a private D-Bus session bus (`dbus-daemon --session`) for a test and stops it again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/Programs.h"

extern char** environ;

namespace zq::test {

class DBusSession {
public:
    DBusSession() {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--print-address=" + std::to_string(fds[1])};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (pid_ > 0) {
            pollfd pfd{fds[0], POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                if (poll(&pfd, 1, 100) <= 0) continue;
                char c;
                if (read(fds[0], &c, 1) <= 0 || c == '\n') break;
                address_.push_back(c);
            }
        }
        close(fds[0]);
    }

    ~DBusSession() {
        stopChild(pid_);
    }

    DBusSession(const DBusSession&) = delete;
    DBusSession& operator=(const DBusSession&) = delete;

    bool ready() const { return !address_.empty(); }
    // The bus address, for DBUS_SESSION_BUS_ADDRESS or `busctl --address=`.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace zq::test
