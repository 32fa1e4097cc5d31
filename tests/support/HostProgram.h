#pragma once
// The host program as a person starts it, on private services that live as long as this object: an X
// server (Xvfb), a session bus (dbus-daemon) and a JACK server (jackd -d dummy), with the program's
// documents, instance socket and components in a folder of its own.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/avfoundation/jack/JackServer.h"
#include "support/DBusSession.h"
#include "support/Programs.h"
#include "support/XvfbServer.h"

namespace zq::test {

class HostProgramServices {
public:
    // `program`: the host program's path; `components`: the folder of the component manifests;
    // `screenWidth` x `screenHeight`: the X server's screen.
    HostProgramServices(std::string program, std::string components, unsigned jackPeriod = 256, int screenWidth = 1280,
                        int screenHeight = 1024)
        : program_(std::move(program)),
          dir_(std::filesystem::temp_directory_path() / fmt::format("zq-program-{}-{}", getpid(), counter()++)) {
        std::filesystem::create_directories(dir_);
        xvfb_ = std::make_unique<XvfbServer>(screenWidth, screenHeight);
        if (!xvfb_->ready()) {
            missing_ = XvfbServer::xvfbPath().empty() ? "Xvfb is not installed" : "Xvfb did not start";
            return;
        }
        bus_ = std::make_unique<DBusSession>();
        if (!bus_->ready()) {
            missing_ = findProgram("dbus-daemon").empty() ? "dbus-daemon is not installed" : "dbus-daemon did not start";
            return;
        }
        jack_ = std::make_unique<JackServer>(48000, jackPeriod);
        if (!jack_->ready()) {
            missing_ = JackServer::jackdPath().empty() ? "jackd is not installed" : "jackd did not start:\n" + jack_->log();
            return;
        }
        env_ = {"DISPLAY=" + xvfb_->display(),
                "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                "JACK_DEFAULT_SERVER=" + jack_->name(),
                "JACK_NO_AUDIO_RESERVATION=1",
                "ZQ_COMPONENT_PATH=" + components,
                "ZQ_DOCUMENTS_ROOT=" + (dir_ / "documents").string(),
                "ZQ_INSTANCE_SOCKET=" + (dir_ / "vozer.socket").string(),
                "ZQ_AUDIO_DRIVER=jack",
                // Every log line in the program's output too, where a failing test shows it.
                "ZQ_VERBOSE=1",
                "XDG_STATE_HOME=" + (dir_ / "state").string(),
                // In the sanitizer build the program's leak check at its end leaves out fontconfig's
                // caches, as the tests' own does.
                "LSAN_OPTIONS=suppressions=" + (dir_ / "leaks.supp").string()};
        std::ofstream(dir_ / "leaks.supp") << "leak:libfontconfig.so\n";
    }
    ~HostProgramServices() {
        jack_.reset();
        bus_.reset();
        xvfb_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HostProgramServices(const HostProgramServices&) = delete;
    HostProgramServices& operator=(const HostProgramServices&) = delete;

    // Empty when every service runs; else what is missing, in words.
    const std::string& missing() const { return missing_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::vector<std::string>& environment() const { return env_; }
    XvfbServer& x() const { return *xvfb_; }
    DBusSession& bus() const { return *bus_; }
    JackServer& jack() const { return *jack_; }

    // Starts the program with `args`, its output appended to `log`; returns its pid (-1 when it could not).
    // `changes`: environment entries ("NAME=value") that replace the services' own. `openFiles`: a limit on
    // open files set as a user's shell sets it (`ulimit -n`, soft and hard), 0 for none.
    pid_t start(const std::vector<std::string>& args, const std::filesystem::path& log,
                const std::vector<std::string>& changes = {}, unsigned openFiles = 0) const {
        std::vector<std::string> all = {program_};
        if (openFiles > 0) all = {"/bin/sh", "-c", fmt::format("ulimit -n {} && exec \"$@\"", openFiles), "sh", program_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> env;
        for (const auto& e : env_) {
            bool replaced = false;
            for (const auto& c : changes) replaced = replaced || c.substr(0, c.find('=') + 1) == e.substr(0, e.find('=') + 1);
            if (!replaced) env.push_back(e);
        }
        env.insert(env.end(), changes.begin(), changes.end());
        return startProgram(all, env, log.string());
    }
    // Ends a program started here: it gets ten seconds to close its window and its clients.
    static void stop(pid_t pid) { stopChild(pid, 10); }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The window's X id (empty while it has none).
    std::string windowId() const {
        std::string out;
        xvfb_->xdotool({"search", "--name", "ZOV Quintara Vozer"}, &out);
        return out.substr(0, out.find('\n'));
    }
    // Asks the window to close as a window manager does (WM_DELETE_WINDOW); false when it could not.
    bool closeWindow() const {
        const std::string id = windowId();
        if (id.empty()) return false;
        Display* display = XOpenDisplay(xvfb_->display().c_str());
        if (display == nullptr) return false;
        const Window window = std::stoul(id);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
        XFlush(display);
        XCloseDisplay(display);
        return sent;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::string program_;
    std::filesystem::path dir_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<DBusSession> bus_;
    std::unique_ptr<JackServer> jack_;
    std::vector<std::string> env_;
    std::string missing_;
};

}  // namespace zq::test
