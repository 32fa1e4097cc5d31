#pragma once
// Runs the outside programs tests drive (xdotool, busctl, ...): no shell, arguments as they are.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Patience.h"

extern char** environ;

namespace zq::test {

// Path of an executable on PATH, or empty.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

// This process's environment with `extra` ("NAME=value") added; an extra setting replaces the inherited
// one of the same name (getenv would take the first).
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e, name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The argv/envp form of `strings`: pointers into them, ended by a null pointer.
inline std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs a program with arguments (no shell) and waits for it; returns its exit status, or -1.
// Its standard output (and its standard error too, with `withErrors`) is captured into `output` when given.
inline int runProgram(const std::vector<std::string>& args, std::string* output = nullptr,
                      const std::vector<std::string>& extraEnv = {}, bool withErrors = false) {
    if (args.empty()) return -1;
    const std::string exe = args[0].find('/') == std::string::npos ? findProgram(args[0]) : args[0];
    if (exe.empty()) return -1;
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe(pipeFds) != 0) return -1;
    std::vector<std::string> argStore = args, envStore = environmentWith(extraEnv);
    const std::vector<char*> argv = nullTerminated(argStore), envp = nullTerminated(envStore);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        if (withErrors) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) close(pipeFds[1]);
    if (rc != 0) {
        if (output != nullptr) close(pipeFds[0]);
        return -1;
    }
    if (output != nullptr) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, std::size_t(n));
        close(pipeFds[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every thread's stack of a running process, as gdb prints them: what a program that stopped answering
// was waiting for. A minute at most; says why when there is no gdb or it could not attach.
inline std::string threadStacks(pid_t pid) {
    if (findProgram("gdb").empty()) return "(no thread stacks: gdb is not installed)";
    std::string out;
    const int status = runProgram({"timeout", "60", "gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex",
                                   "thread apply all bt"},
                                  &out, {}, true);
    return "thread stacks (gdb, status " + std::to_string(status) + "):\n" + out;
}

// Starts a service that reports readiness by writing one line to a descriptor named on its command
// line: "{fd}" inside an argument stands for that descriptor's number. Returns the pid (-1 when it could
// not start) and puts the line (empty when none came within `seconds`, or when it ended first) into `line`.
// Its standard output and error go to /dev/null: a service holding the test's own output open would keep
// the test runner waiting, until its timeout, for a test that died without stopping it.
inline pid_t startReportingService(std::vector<std::string> args, std::string& line, double seconds = kHangSeconds) {
    line.clear();
    int fds[2];
    if (args.empty() || pipe(fds) != 0) return -1;
    for (auto& a : args)
        if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
    const std::string exe = args[0].find('/') == std::string::npos ? findProgram(args[0]) : args[0];
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (exe.empty() || posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (pid > 0) {
        pollfd pfd{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll(&pfd, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) <= 0 || c == '\n') break;
            line.push_back(c);
        }
    }
    close(fds[0]);
    return pid;
}

// Starts a program (no shell) with this process's environment plus `extraEnv`, its standard output and
// error appended to `log`, and returns at once with its pid (-1 when it could not start).
inline pid_t startProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                          const std::string& log) {
    if (args.empty()) return -1;
    std::vector<std::string> argStore = args, envStore = environmentWith(extraEnv);
    const std::vector<char*> argv = nullTerminated(argStore), envp = nullTerminated(envStore);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argStore[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child process: SIGTERM, up to `seconds` to go, then SIGKILL; always reaped.
inline void stopChild(pid_t pid, double seconds = 2) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < int(seconds * 50) && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

}  // namespace zq::test
