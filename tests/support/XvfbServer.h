#pragma once
// Starts a private `Xvfb` on a free display for a test and stops it again, and runs the X tools
// (`xdotool`, `xwd`) against it. Xvfb picks the display itself (-displayfd), so tests running side
// by side never share one.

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
#include <thread>
#include <vector>

#include "support/Programs.h"

extern char** environ;

namespace zq::test {

class XvfbServer {
public:
    static std::string xvfbPath() { return findProgram("Xvfb"); }

    // Starts Xvfb with one screen of the given size; `ready()` tells whether it runs.
    explicit XvfbServer(int width = 1280, int height = 1024) {
        const std::string xvfb = xvfbPath();
        if (xvfb.empty()) return;
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        pid_ = startReportingService({xvfb, "-displayfd", "{fd}", "-screen", "0",
                                      std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                      "-noreset"},
                                     number);
        if (!number.empty()) display_ = ":" + number;
    }

    ~XvfbServer() {
        stopChild(pid_);
    }

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ready() const { return !display_.empty(); }
    // The server's process (for what it costs: it draws what the programs on it show).
    pid_t pid() const { return pid_; }
    // The display name, as in ":99".
    const std::string& display() const { return display_; }

    // Runs an X client program against this display (DISPLAY set for it alone).
    int run(std::vector<std::string> args, std::string* output = nullptr) const {
        return runProgram(args, output, {"DISPLAY=" + display_});
    }
    // xdotool with the given arguments.
    int xdotool(const std::vector<std::string>& args, std::string* output = nullptr) const {
        std::vector<std::string> all = {"xdotool"};
        all.insert(all.end(), args.begin(), args.end());
        return run(all, output);
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace zq::test
