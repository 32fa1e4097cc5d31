// ZOV_Quintara_Vozer started as a person starts it: a window on a private X server, audio through a
// private JACK server, media controls on a private session bus. The desktop's tools drive it.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "platform/avfoundation/jack/JackServer.h"
#include "platform/coremidi/jack/JackTestClient.h"
#include "support/DBusSession.h"
#include "support/Programs.h"
#include "support/XvfbServer.h"
#include "support/XwdImage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zq::test;

template <typename P>
bool waitUntil(P done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(findProgram("busctl").empty()) << "busctl is missing";
        dir_ = fs::temp_directory_path() / fmt::format("zq-program-{}", getpid());
        fs::create_directories(dir_);
        xvfb_ = std::make_unique<XvfbServer>();
        ASSERT_TRUE(xvfb_->ready()) << "Xvfb did not start";
        bus_ = std::make_unique<DBusSession>();
        ASSERT_TRUE(bus_->ready()) << "dbus-daemon did not start";
        jack_ = std::make_unique<JackServer>(48000, 256);
        ASSERT_TRUE(jack_->ready()) << "jackd did not start";
        env_ = {"DISPLAY=" + xvfb_->display(),
                "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                "JACK_DEFAULT_SERVER=" + jack_->name(),
                "JACK_NO_AUDIO_RESERVATION=1",
                std::string("ZQ_COMPONENT_PATH=") + ZQ_STAGED_COMPONENTS,
                "ZQ_DOCUMENTS_ROOT=" + (dir_ / "documents").string(),
                "ZQ_INSTANCE_SOCKET=" + (dir_ / "vozer.socket").string(),
                "ZQ_AUDIO_DRIVER=jack"};
        pid_ = start({}, dir_ / "program.log");
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(waitUntil([&] { return busNames().find(kBusName) != std::string::npos; }, 30))
            << "the program did not publish its player; its output:\n" << output();
        ASSERT_TRUE(waitUntil([&] { return !windowId().empty(); }, 20)) << output();
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        jack_.reset();
        bus_.reset();
        xvfb_.reset();
        fs::remove_all(dir_);
    }

    pid_t start(const std::vector<std::string>& args, const fs::path& log) {
        std::vector<std::string> all = {ZQ_HOST_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = environmentWith(env_);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::string output() const {
        std::ifstream in(dir_ / "program.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string busctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"busctl", "--address=" + bus_->address()});
        std::string out;
        runProgram(args, &out);
        return out;
    }
    std::string busNames() { return busctl({"list", "--no-pager"}); }
    std::string windowId() {
        std::string out;
        xvfb_->xdotool({"search", "--name", "ZOV Quintara Vozer"}, &out);
        return out.substr(0, out.find('\n'));
    }
    std::string jackPorts() {
        std::string out;
        runProgram({"jack_lsp"}, &out, {"JACK_DEFAULT_SERVER=" + jack_->name()});
        return out;
    }

    static constexpr const char* kBusName = "org.mpris.MediaPlayer2.ZOV_Quintara_Vozer";
    fs::path dir_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<DBusSession> bus_;
    std::unique_ptr<JackServer> jack_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

TEST_F(ProgramTest, StartsWithItsWindowPlayerAndAudioPortsAndAnswersTheMediaControls) {
    const std::string path = "/org/mpris/MediaPlayer2", player = "org.mpris.MediaPlayer2.Player";
    EXPECT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer:") != std::string::npos; }, 20))
        << jackPorts() << output();
    const std::string meta = busctl({"get-property", kBusName, path, player, "Metadata"});
    EXPECT_NE(meta.find("\"xesam:title\" s \"ZOV Quintara\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"xesam:artist\" as 1 \"Concert Vozer Piano\""), std::string::npos) << meta;
    busctl({"call", kBusName, path, player, "Pause"});
    EXPECT_TRUE(waitUntil([&] { return busctl({"get-property", kBusName, path, player, "PlaybackStatus"}) == "s \"Paused\"\n"; }, 5));
    busctl({"call", kBusName, path, player, "Play"});
    EXPECT_TRUE(waitUntil([&] { return busctl({"get-property", kBusName, path, player, "PlaybackStatus"}) == "s \"Playing\"\n"; }, 5))
        << output();
}

TEST_F(ProgramTest, ASecondStartWithAMidiFileHandsItToTheRunningProgram) {
    const fs::path piece = dir_ / "Gift.mid";
    std::ofstream(piece) << "MThd";
    const pid_t second = start({piece.string()}, dir_ / "second.log");
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(waitUntil([&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_ / "documents", ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->path().filename() == "Gift.mid") return true;
        return false;
    }, 10)) << output() << "\nsecond start:\n" << [&] {
        std::ifstream in(dir_ / "second.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
}

// Listens to the program's audio output ports and keeps the loudest sample heard.
class JackListener {
public:
    explicit JackListener(const std::string& server) {
        client_ = jack_client_open("zq-listener", static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr,
                                   server.c_str());
        if (client_ == nullptr) return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackListener::process, this);
        jack_activate(client_);
    }
    ~JackListener() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    // Connects every audio output port of `client` to the listener.
    int listenTo(const std::string& client) {
        int n = 0;
        const char** ports = jack_get_ports(client_, (client + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p)
            n += jack_connect(client_, *p, jack_port_name(in_)) == 0;
        if (ports != nullptr) jack_free(ports);
        return n;
    }
    float peak() const { return peak_.load(); }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackListener*>(arg);
        const auto* samples = static_cast<const float*>(jack_port_get_buffer(self->in_, frames));
        float peak = self->peak_.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
        self->peak_.store(peak, std::memory_order_relaxed);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::atomic<float> peak_{0};
};

TEST_F(ProgramTest, TheToolbarHidesAndShowsTheInstrumentsPanel) {
    const std::string window = windowId();
    const std::string dump = (dir_ / "screen.xwd").string();
    // A white key of the panel's keyboard, well inside the instrument's container.
    auto keyPixel = [&] {
        if (xvfb_->run({"xwd", "-silent", "-id", window, "-out", dump}) != 0) return -1;
        const auto image = XwdImage::read(dump);
        int r, g, b;
        image.pixel(168, 580, r, g, b);
        return r + g + b;
    };
    ASSERT_TRUE(waitUntil([&] { return keyPixel() > 600; }, 20)) << "the panel did not appear: " << keyPixel() << "\n" << output();
    xvfb_->xdotool({"mousemove", "--window", window, "63", "22", "click", "1"});
    EXPECT_TRUE(waitUntil([&] { return keyPixel() < 200; }, 5)) << "the panel stayed";
    xvfb_->xdotool({"mousemove", "--window", window, "63", "22", "click", "1"});
    EXPECT_TRUE(waitUntil([&] { return keyPixel() > 600; }, 5)) << "the panel did not come back";
}

TEST_F(ProgramTest, AKeyboardSwitchedOnInSettingsPlaysTheInstrumentOutOfTheProgramsPorts) {
    JackTestClient keyboard(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard.ok());
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; }, 20)) << jackPorts();
    const std::string window = windowId();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const float before = listener.peak();
    // Settings, then the switch of the first MIDI source (the keyboard is the only one).
    xvfb_->xdotool({"mousemove", "--window", window, "181", "22", "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    xvfb_->xdotool({"mousemove", "--window", window, "730", "284", "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool heard = false;
    for (int i = 0; i < 30 && !heard; ++i) {
        keyboard.send({0x90, 60, 110});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        keyboard.send({0x80, 60, 0});
        heard = waitUntil([&] { return listener.peak() > 0.02f; }, 0.2);
    }
    EXPECT_LT(before, 0.001f) << "the program made sound before any note";
    EXPECT_TRUE(heard) << "peak " << listener.peak() << "\n" << output();
}

}  // namespace
