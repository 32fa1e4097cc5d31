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
    // The window as the X server shows it (an empty image when xwd fails).
    XwdImage screen() {
        const std::string dump = (dir_ / "screen.xwd").string();
        if (xvfb_->run({"xwd", "-silent", "-id", windowId(), "-out", dump}) != 0) return {};
        return XwdImage::read(dump);
    }
    int brightness(int x, int y) {
        int r, g, b;
        screen().pixel(x, y, r, g, b);
        return r + g + b;
    }
    void click(int x, int y) {
        xvfb_->xdotool({"mousemove", "--window", windowId(), std::to_string(x), std::to_string(y), "click", "1"});
    }
    // Opens Settings, switches on the first MIDI source and closes Settings again, as a person does.
    void switchOnTheFirstMidiSource() {
        click(181, 22);
        // The switch's white thumb at its "off" end, then its track in the accent colour once it is on.
        ASSERT_TRUE(waitUntil([&] { return brightness(720, 284) > 600; }, 20)) << "no MIDI source row in Settings";
        click(730, 284);
        ASSERT_TRUE(waitUntil([&] {
            int r, g, b;
            screen().pixel(712, 284, r, g, b);
            return r > 120 && b > 200 && g < 100;
        }, 10)) << "the source's switch did not turn on";
        click(727, 153);
        ASSERT_TRUE(waitUntil([&] { return brightness(168, 580) > 600; }, 10)) << "Settings did not close";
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

// Listens to the program's audio output ports: keeps the loudest sample heard, the loudest of the
// latest period, and measures the loudest sample of a note over a stretch of audio from its onset.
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
    float latest() const { return latest_.load(); }

    // Arms a measurement: once a period is louder than `onset`, the loudest sample of the `frames`
    // frames from there on.
    void measure(float onset, jack_nframes_t frames) {
        measured_.store(0);
        onset_ = onset;
        frames_ = frames;
        state_.store(kArmed);
    }
    bool sounded() const { return state_.load() >= kCounting; }
    bool measured() const { return state_.load() == kDone; }
    float measuredPeak() const { return measured_.load(); }

private:
    enum { kIdle, kArmed, kCounting, kDone };
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackListener*>(arg);
        const auto* samples = static_cast<const float*>(jack_port_get_buffer(self->in_, frames));
        float block = 0;
        for (jack_nframes_t i = 0; i < frames; ++i) block = std::max(block, std::fabs(samples[i]));
        self->latest_.store(block, std::memory_order_relaxed);
        self->peak_.store(std::max(self->peak_.load(std::memory_order_relaxed), block), std::memory_order_relaxed);
        int state = self->state_.load();
        if (state == kArmed && block > self->onset_) {
            self->remaining_ = std::int64_t(self->frames_);
            state = kCounting;
        }
        if (state == kCounting) {
            self->measured_.store(std::max(self->measured_.load(std::memory_order_relaxed), block));
            self->remaining_ -= frames;
            self->state_.store(self->remaining_ <= 0 ? kDone : kCounting);
        }
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::atomic<float> peak_{0}, latest_{0}, measured_{0};
    std::atomic<int> state_{kIdle};
    float onset_ = 0;
    jack_nframes_t frames_ = 0;
    std::int64_t remaining_ = 0;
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const float before = listener.peak();
    switchOnTheFirstMidiSource();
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

// The loudest sample of a note played from the keyboard, over the half second from its onset, once the
// program has gone quiet; -1 when no note sounded. A note sent before the source's connection has
// reached the server's graph is lost, so it is played again until one sounds.
float noteLevel(JackTestClient& keyboard, JackListener& listener) {
    if (!waitUntil([&] { return listener.latest() < 0.001f; }, 20)) return -1;
    for (int i = 0; i < 20; ++i) {
        listener.measure(0.002f, 24000);
        keyboard.send({0x90, 60, 100});
        const bool sounded = waitUntil([&] { return listener.sounded(); }, 1);
        const bool measured = sounded && waitUntil([&] { return listener.measured(); }, 20);
        keyboard.send({0x80, 60, 0});
        if (measured) return listener.measuredPeak();
    }
    return -1;
}

TEST_F(ProgramTest, DraggingThePanelsVolumeKnobTurnsItsArcAndThePlayedNoteDown) {
    JackTestClient keyboard(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard.ok());
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; }, 20)) << jackPorts();
    ASSERT_TRUE(waitUntil([&] { return brightness(168, 580) > 600; }, 20)) << "the panel did not appear\n" << output();
    switchOnTheFirstMidiSource();

    // The volume knob's lit arc: light grey pixels of its ring (the pointer's dot inside is left out; the
    // note animations are coloured).
    auto arc = [&] {
        const XwdImage image = screen();
        int lit = 0;
        for (int y = 505; y < 597; ++y)
            for (int x = 542; x < 634; ++x) {
                const double d = std::hypot(x - 588.0, y - 551.0);
                int r, g, b;
                image.pixel(x, y, r, g, b);
                lit += d > 24 && d < 46 && r > 170 && g > 170 && b > 170 && std::abs(r - b) < 30;
            }
        return lit;
    };
    // A touch on the panel's keyboard opens the knob panel.
    click(400, 520);
    ASSERT_TRUE(waitUntil([&] { return arc() > 150; }, 10)) << "the knob panel did not open: " << arc();
    const int arcBefore = arc();
    const float loud = noteLevel(keyboard, listener);
    ASSERT_GT(loud, 0.01f) << "no note was heard\n" << output();

    // A one-finger drag down the knob turns it down.
    const std::string window = windowId();
    xvfb_->xdotool({"mousemove", "--window", window, "588", "550", "mousedown", "1",
                    "mousemove", "--window", window, "588", "570",
                    "mousemove", "--window", window, "588", "590", "mouseup", "1"});
    EXPECT_TRUE(waitUntil([&] { return arc() < arcBefore * 3 / 4; }, 10))
        << "the arc did not shrink: " << arcBefore << " lit pixels before, " << arc() << " after";
    const float quiet = noteLevel(keyboard, listener);
    EXPECT_GT(quiet, 0) << "no note was heard after the drag";
    EXPECT_LT(quiet, loud * 0.5f) << "the note's level went from " << loud << " to " << quiet;
}

}  // namespace
