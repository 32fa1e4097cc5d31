// ZOV_Quintara_Vozer started as a person starts it: a window on a private X server, audio through a
// private JACK server, media controls on a private session bus. The desktop's tools drive it.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cairo.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <sndfile.h>

#include "platform/avfoundation/jack/JackListener.h"
#include "platform/coremidi/jack/JackTestClient.h"
#include "support/HostProgram.h"
#include "support/MidiDelivery.h"
#include "support/Patience.h"
#include "support/Programs.h"
#include "support/SmfBuilder.h"
#include "support/XwdImage.h"

namespace {

namespace fs = std::filesystem;
using namespace zq::test;

// Waits for a state; the deadline only bounds a hang (a loaded machine gets there late, never early).
template <typename P>
bool waitUntil(P done, double seconds = kHangSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What jack_lsp says of the JACK server `server` (with `args`), bounded: on a loaded machine one was seen
// deadlocked for hours in libjack's own close, holding the test up with it.
std::string jackLsp(const std::string& server, const std::vector<std::string>& args = {}) {
    std::vector<std::string> command = {"timeout", "30", "jack_lsp"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    runProgram(command, &out, {"JACK_DEFAULT_SERVER=" + server});
    return out;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(findProgram("busctl").empty()) << "busctl is missing";
        services_ = std::make_unique<HostProgramServices>(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS, jackPeriod());
        ASSERT_EQ(services_->missing(), "");
        xvfb_ = &services_->x();
        bus_ = &services_->bus();
        jack_ = &services_->jack();
        dir_ = services_->dir();
        pid_ = services_->start(firstStartArguments(), dir_ / "program.log", environmentChanges());
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(waitUntil([&] { return busNames().find(kBusName) != std::string::npos; }))
            << "the program did not publish its player; its output:\n" << output();
        ASSERT_TRUE(waitUntil([&] { return !windowId().empty(); })) << output();
    }

    void TearDown() override {
        HostProgramServices::stop(pid_);
        services_.reset();
    }
    virtual unsigned jackPeriod() const { return 256; }
    // What the first start's environment has otherwise than the services give.
    virtual std::vector<std::string> environmentChanges() const { return {}; }
    // The files the first start is given (made here, before it starts).
    virtual std::vector<std::string> firstStartArguments() { return {}; }

    pid_t start(const std::vector<std::string>& args, const fs::path& log) { return services_->start(args, log); }
    std::string output() const { return HostProgramServices::read(dir_ / "program.log"); }
    // The documents folder the program says it uses, made if missing; empty when it has not said.
    fs::path documentsFolder() const {
        const std::string said = "The app's documents path is: ";
        const std::string log = output();
        const auto at = log.find("ViewController:getDirectories(): " + said);
        if (at == std::string::npos) return {};
        const auto from = log.find(said, at) + said.size();
        const fs::path documents = log.substr(from, log.find('\n', from) - from);
        fs::create_directories(documents);
        return documents;
    }
    std::string busctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"busctl", "--address=" + bus_->address()});
        std::string out;
        runProgram(args, &out);
        return out;
    }
    std::string busNames() { return busctl({"list", "--no-pager"}); }
    std::string windowId() { return services_->windowId(); }
    std::string jackPorts() { return jackLsp(jack_->name()); }
    // The program's own JACK ports, full names.
    std::vector<std::string> programPorts() {
        std::vector<std::string> found;
        std::istringstream lines(jackPorts());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("ZOV Quintara Vozer:", 0) == 0) found.push_back(line);
        return found;
    }
    std::string jackConnections() { return jackLsp(jack_->name(), {"-c"}); }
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
    void switchOnTheFirstMidiSource() { switchOnInSettings({284}); }
    // Opens Settings, switches on the switches of the rows at these heights in the window (the first MIDI
    // source's row is at 284, the destinations' rows at 486 and 530) and closes Settings again.
    void switchOnInSettings(const std::vector<int>& rows) {
        click(181, 22);
        // The switch's white thumb at its "off" end, then its track in the accent colour once it is on.
        for (const int y : rows) {
            ASSERT_TRUE(waitUntil([&] { return brightness(720, y) > 600; })) << "no MIDI row at " << y << " in Settings";
            click(730, y);
            ASSERT_TRUE(waitUntil([&] {
                int r, g, b;
                screen().pixel(712, y, r, g, b);
                return r > 120 && b > 200 && g < 100;
            })) << "the switch at " << y << " did not turn on\n" << output();
        }
        click(727, 153);
        ASSERT_TRUE(undimmed()) << "Settings did not close";
    }

    // The documents folder the instrument says it uses (its view controller's), empty when it has not said.
    fs::path instrumentDocuments() const {
        const std::string said = "AudioUnitViewController::getDirectories(): The app's documents path is: ";
        const std::string log = output();
        const auto at = log.find(said);
        if (at == std::string::npos) return {};
        const auto from = at + said.size();
        return log.substr(from, log.find('\n', from) - from);
    }
    // The window as a PNG file, to look at.
    void keepScreen(const std::string& name) {
        const XwdImage image = screen();
        if (!image.valid()) return;
        const char* root = std::getenv("ZQ_TEST_BINARY_DIR");
        const fs::path folder = fs::path(root ? root : dir_.string()) / "program-screens";
        fs::create_directories(folder);
        writePng(image, (folder / (name + ".png")).string());
    }
    // Pixels of the box (window pixels) that differ clearly from the one at its right end: writing.
    int writtenIn(int x0, int y0, int x1, int y1) {
        const XwdImage image = screen();
        int r0, g0, b0;
        image.pixel(x1 - 1, (y0 + y1) / 2, r0, g0, b0);
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                int r, g, b;
                image.pixel(x, y, r, g, b);
                count += std::abs(r - r0) + std::abs(g - g0) + std::abs(b - b0) > 120;
            }
        return count;
    }
    // Opens the knob panel with a touch on the panel's keyboard; true once it covers the keys. Its ring
    // alone cannot tell: before the panel is drawn the white keys under the volume knob light the ring too.
    bool openKnobPanel() {
        click(400, 520);
        // Two spans of white keys the panel covers with its dark ground and no knob or label.
        auto covered = [&] {
            const XwdImage image = screen();
            for (const int x0 : {296, 696})
                for (int x = x0; x < x0 + 8; ++x) {
                    int r, g, b;
                    image.pixel(x, 565, r, g, b);
                    if (r + g + b > 200) return false;
                }
            return true;
        };
        return waitUntil([&] { return covered() && volumeArc() > 150; });
    }
    // The volume knob's lit arc: light grey pixels of its ring (the pointer's dot inside is left out; the
    // note animations are coloured).
    int volumeArc() {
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
    }

    // Picks the file at `row` of the picker that `x`, `y` opens (its rows begin at 226, 44 apart; row 0 is "..").
    void pick(int x, int y, int row) {
        click(x, y);
        ASSERT_TRUE(dimmedBelow(450)) << "no picker";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        click(352, 226 + 44 * row);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keepScreen("open-picker");
        click(721, 593);
    }

    // Waits until the ninety-nine-percent white key under the sheets is dimmed to below `below`
    // (a sheet's backdrop darkens it, two stacked backdrops darken it more) or back above 600.
    bool dimmedBelow(int below) { return waitUntil([&] { return brightness(168, 580) < below; }); }
    bool undimmed() { return waitUntil([&] { return brightness(168, 580) > 600; }); }
    bool closeWindow() { return services_->closeWindow(); }
    // Waits for the program to end by itself; its exit status, or -1 when it did not end.
    int waitForExit() {
        int status = 0;
        if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The termination's lines, in the order they must come, each once.
    void expectOneTermination() {
        const std::string log = output();
        auto count = [&](const std::string& s) {
            std::size_t n = 0;
            for (auto at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
            return n;
        };
        const std::string screenEnd = "viewConroller::onTerminate(): The app is about to terminate.";
        const std::string stopped = "AudioEngine::stopEngine() : The audio engine was stopped.";
        EXPECT_EQ(count(screenEnd), 1u) << log;
        // Once by the screen, once by the application's sequence.
        EXPECT_EQ(count(stopped), 2u) << log;
        EXPECT_LT(log.find(screenEnd), log.find(stopped)) << log;
        // Nothing of the program stays on the audio server.
        EXPECT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer") == std::string::npos; }))
            << jackPorts();
        EXPECT_EQ(busNames().find(kBusName), std::string::npos);
    }

    static constexpr const char* kBusName = "org.mpris.MediaPlayer2.ZOV_Quintara_Vozer";
    std::unique_ptr<HostProgramServices> services_;
    XvfbServer* xvfb_ = nullptr;
    DBusSession* bus_ = nullptr;
    JackServer* jack_ = nullptr;
    fs::path dir_;
    pid_t pid_ = -1;
};

TEST_F(ProgramTest, StartsWithItsWindowPlayerAndAudioPortsAndAnswersTheMediaControls) {
    const std::string path = "/org/mpris/MediaPlayer2", player = "org.mpris.MediaPlayer2.Player";
    EXPECT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer:") != std::string::npos; }))
        << jackPorts() << output();
    const std::string meta = busctl({"get-property", kBusName, path, player, "Metadata"});
    EXPECT_NE(meta.find("\"xesam:title\" s \"ZOV Quintara\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"xesam:artist\" as 1 \"Concert Vozer Piano\""), std::string::npos) << meta;
    // The desktop's panel shows the track paused until a media command, though the engine runs: seen after
    // two ticks of the entry's position that came after the engine started.
    const auto status = [&] { return busctl({"get-property", kBusName, path, player, "PlaybackStatus"}); };
    const auto position = [&] {
        const std::string said = busctl({"get-property", kBusName, path, player, "Position"});
        return said.rfind("x ", 0) == 0 ? std::atoll(said.c_str() + 2) : -1;
    };
    ASSERT_TRUE(waitUntil([&] { return output().find("AudioEngine::startEngine() : The audio system was started.") != std::string::npos; }))
        << output();
    const long long started = position();
    ASSERT_TRUE(waitUntil([&] { return position() >= started + 2'000'000; })) << position();
    EXPECT_EQ(status(), "s \"Paused\"\n") << "the entry says the program plays before any media command";
    busctl({"call", kBusName, path, player, "Play"});
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Playing\"\n"; })) << output();
    busctl({"call", kBusName, path, player, "Pause"});
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Paused\"\n"; }));
    busctl({"call", kBusName, path, player, "Play"});
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Playing\"\n"; })) << output();
}

TEST_F(ProgramTest, ALaterStartHandsEveryFileToTheRunningProgramAndEnds) {
    const fs::path gift = dir_ / "Gift.mid", second = dir_ / "Second Gift.kar";
    std::ofstream(gift) << "MThd";
    std::ofstream(second) << "MThd";
    auto run = [&](const std::vector<std::string>& args, const std::string& name) {
        const pid_t pid = start(args, dir_ / name);
        int status = 0;
        EXPECT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        return HostProgramServices::read(dir_ / name);
    };
    const std::string handed = run({gift.string(), second.string()}, "second.log");
    EXPECT_NE(handed.find("ZOV_Quintara_Vozer is already running: the files handed to it: 2 of 2 copied"),
              std::string::npos)
        << handed;
    // Without files, a later start says so and ends too; the running program keeps its socket.
    const std::string alone = run({}, "third.log");
    EXPECT_NE(alone.find("ZOV_Quintara_Vozer is already running (no files to hand over)"), std::string::npos) << alone;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "vozer.socket")));
    auto copied = [&](const std::string& name) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_ / "documents", ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->path().filename() == name) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return copied("Gift.mid") && copied("Second Gift.kar"); })) << output();
}

// A later start with a text file, a missing file and a MIDI file: it says what the running program did with
// each, and its exit status tells that a file was refused; the window says it too, and copies only the
// MIDI file. Without a
// display, a start with a file renders it to "<name>.wav" as docs/rendering.md says, even while a window runs.
TEST_F(ProgramTest, ALaterStartSaysWhatBecameOfEachFileAndFailsOnARefusal) {
    const fs::path text = dir_ / "notes.txt", missing = dir_ / "missing.mid", good = dir_ / "good.mid";
    std::ofstream(text) << "a text";
    std::ofstream(good) << "MThd";
    const pid_t pid = start({text.string(), missing.string(), good.string()}, dir_ / "second.log");
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    const std::string said = HostProgramServices::read(dir_ / "second.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
    for (const std::string& line :
         std::vector<std::string>{"ZOV_Quintara_Vozer is already running: the files handed to it: 1 of 3 copied, "
                                  "2 refused",
          "  " + text.string() + ": refused: not a MIDI file (only .mid, .midi and .kar files are opened)",
          "  " + missing.string() + ": refused: no such file",
          "  " + good.string() + ": opened: copied into the documents folder, where the toolbar's Files lists it"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\nnot in:\n" << said;
    auto copied = [&](const std::string& name) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_ / "documents", ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->path().filename() == name) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return copied("good.mid"); })) << output();
    EXPECT_TRUE(waitUntil([&] {
        return output().find("Alert: FILES NOT COPIED : 2 of the 3 files were not copied into the documents folder:") !=
               std::string::npos;
    })) << output();
    EXPECT_FALSE(copied("notes.txt")) << output();

    // No display: the piece is rendered in the current folder, not handed to the window.
    const fs::path folder = dir_ / "here";
    fs::create_directories(folder);
    const Bytes smf = SmfBuilder().header(0, 1, 96).track({0x00, 0x90, 60, 0x64, 0x60, 0x80, 60, 0x00}).bytes();
    std::ofstream(folder / "piece.mid", std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
    std::vector<std::string> env;
    for (const auto& e : services_->environment())
        if (e.rfind("DISPLAY=", 0) != 0) env.push_back(e);
    env.push_back("DISPLAY=");
    const pid_t render = startProgram({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" piece.mid", ZQ_HOST_PROGRAM, folder.string()},
                                      env, (dir_ / "render.log").string());
    ASSERT_GT(render, 0);
    ASSERT_TRUE(waitUntil([&] { return waitpid(render, &status, WNOHANG) == render; }, 120)) << "the render did not end";
    const std::string rendered = HostProgramServices::read(dir_ / "render.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rendered;
    EXPECT_EQ(rendered.find("already running"), std::string::npos) << rendered;
    EXPECT_TRUE(fs::exists(folder / "piece.wav")) << rendered;
    EXPECT_FALSE(copied("piece.mid")) << output();
}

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
    ASSERT_TRUE(waitUntil([&] { return keyPixel() > 600; })) << "the panel did not appear: " << keyPixel() << "\n" << output();
    xvfb_->xdotool({"mousemove", "--window", window, "63", "22", "click", "1"});
    EXPECT_TRUE(waitUntil([&] { return keyPixel() < 200; })) << "the panel stayed";
    xvfb_->xdotool({"mousemove", "--window", window, "63", "22", "click", "1"});
    EXPECT_TRUE(waitUntil([&] { return keyPixel() > 600; })) << "the panel did not come back";
}

TEST_F(ProgramTest, AKeyboardSwitchedOnInSettingsPlaysTheInstrumentOutOfTheProgramsPorts) {
    JackTestClient keyboard(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard.ok());
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    // A second of the program's output heard before any note.
    const std::uint64_t connected = listener.cycles();
    ASSERT_TRUE(waitUntil([&] { return listener.cycles() > connected + 48000 / 256; }));
    const float before = listener.peak();
    const std::vector<std::string> ports = programPorts();
    switchOnTheFirstMidiSource();
    // A note until one sounds: one played before the source's connection reached the server's graph is lost.
    const bool heard = retryUntil([&] {
        const std::uint64_t cycle = keyboard.processCount();
        keyboard.send({0x90, 60, 110});
        waitUntil([&] { return keyboard.processCount() > cycle + 20; });
        keyboard.send({0x80, 60, 0});
        return waitUntil([&] { return listener.peak() > 0.02f; }, 0.5);
    });
    EXPECT_LT(before, 0.001f) << "the program made sound before any note";
    EXPECT_TRUE(heard) << "peak " << listener.peak() << "\n" << output();
    // The switch connected the keyboard to the program's MIDI input port, which keeps the name it was
    // made with; no port came for it. The manual names every port the program has.
    const std::string input = "ZOV Quintara Vozer:com.Velkaro.ZOV-Quintara-Vozer.MIDIInput";
    EXPECT_EQ(programPorts(), ports);
    const std::string links = jackLsp(jack_->name(), {"-c", keyboard.outName()});
    EXPECT_EQ(links, keyboard.outName() + "\n   " + input + "\n");
    const std::string manual = HostProgramServices::read(ZQ_MANUAL_SOURCE);
    for (const auto& port : ports)
        EXPECT_NE(manual.find("`" + port.substr(port.find(':') + 1) + "`"), std::string::npos)
            << "the manual does not name the port " << port;
}

// The program on a server of 64-frame periods, the live path's shortest.
class ProgramAt64Test : public ProgramTest {
protected:
    unsigned jackPeriod() const override { return 64; }
};

// A dense piece on channels 2-16 for `seconds`: a note every 2 ticks (about 96 a second at 96 ticks a
// quarter and 120 beats a minute), each held 20 ticks, about ten sounding at once.
Bytes densePiece(double seconds) {
    Bytes events;
    const int steps = int(seconds * 96);
    auto key = [](int k) { return std::uint8_t(36 + (k * 7) % 48); };
    std::uint8_t delta = 0;
    for (int k = 0; k < steps + 10; ++k, delta = 2) {
        if (k >= 10) {
            events = cat({events, {delta, std::uint8_t(0x81 + (k - 10) % 15), key(k - 10), 0x00}});
            delta = 0;
        }
        if (k < steps) events = cat({events, {delta, std::uint8_t(0x91 + k % 15), key(k), std::uint8_t(60 + k % 40)}});
    }
    return SmfBuilder().header(0, 1, 96).track(events).bytes();
}

int toolbarX(int n);

// A keyboard and two destinations on the server; in Settings the keyboard and both destinations are switched
// on by clicks in the window. 1,000 notes played live come out of the instrument to both destinations, in
// the order played and none lost; then the same while a dense piece plays from the Files screen (the
// instrument passes the piece's notes on too; they are on other channels). Where the loaded machine made
// the server miss cycles, the test says how many, and what they carried may be lost, come twice or come
// out of its place (a buffer read while rewritten), as many as those cycles explain.
TEST_F(ProgramAt64Test, NotesPlayedLiveReachBothDestinationsSwitchedOnInSettings) {
    JackTestClient keyboard(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    JackTestClient first(jack_->name(), "zq-first", /*withOutput=*/false, /*withInput=*/true);
    JackTestClient second(jack_->name(), "zq-second", /*withOutput=*/false, /*withInput=*/true);
    ASSERT_TRUE(keyboard.ok() && first.ok() && second.ok());
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    switchOnInSettings({284, 486, 530});

    // The keyboard's notes: on its channel (the piece's notes come out on theirs), strikes and releases
    // only (the piece's end sends All Notes Off on every channel).
    auto mine = [](const JackTestClient::Event& e) { return !e.bytes.empty() && (e.bytes[0] == 0x80 || e.bytes[0] == 0x90); };
    // The last of them to arrive after the first `from` events, as status and key; empty when none.
    auto lastOf = [&](JackTestClient& destination, std::size_t from = 0) {
        const auto events = destination.waitForEvents(0, 0);
        for (auto e = events.rbegin(); e != events.rend() - std::ptrdiff_t(std::min(from, events.size())); ++e)
            if (mine(*e)) return std::vector<std::uint8_t>{e->bytes[0], e->bytes.size() > 1 ? e->bytes[1] : std::uint8_t(0)};
        return std::vector<std::uint8_t>{};
    };
    // Notes until one has gone round to both (the connections reach the server's graph a little later; a
    // note sent before is lost), each on a key of its own; then until the last one's release has reached
    // both, so that none of these is still on its way when the thousand start.
    std::uint8_t key = 21;
    ASSERT_TRUE(retryUntil([&] {
        key = std::uint8_t(key == 108 ? 21 : key + 1);
        keyboard.send({0x90, key, 1});
        keyboard.send({0x80, key, 0}, 32);
        return waitUntil([&] { return !lastOf(first).empty() && !lastOf(second).empty(); }, 0.25);
    })) << "no note reached the destinations; the server's connections:\n" << jackConnections() << output();
    // A cycle the loaded server missed may have lost it: the release again until both have it (a repeated
    // release changes nothing).
    const std::vector<std::uint8_t> release = {0x80, key};
    EXPECT_TRUE(retryUntil([&] {
        if (waitUntil([&] { return lastOf(first) == release && lastOf(second) == release; }, 1)) return true;
        keyboard.send({0x80, key, 0});
        return false;
    })) << "the last note's release did not reach both destinations; the server missed " << keyboard.xruns()
        << " cycles\n" << output();

    auto playThousand = [&](const char* when) {
        SCOPED_TRACE(when);
        const bool failedBefore = HasFailure();
        const std::size_t before[2] = {first.waitForEvents(0, 0).size(), second.waitForEvents(0, 0).size()};
        const std::uint64_t xrunsBefore = keyboard.settledXruns();
        std::vector<std::vector<std::uint8_t>> played;  // status and key
        for (int k = 0; k < 1000; ++k) {
            const std::uint64_t cycle = keyboard.processCount();
            const auto key = std::uint8_t(21 + k % 88);
            keyboard.send({0x90, key, std::uint8_t(20 + k % 100)}, std::uint32_t(k % 32));
            keyboard.send({0x80, key, 0}, std::uint32_t(k % 32 + 24));
            played.push_back({0x90, key});
            played.push_back({0x80, key});
            while (keyboard.processCount() < cycle + 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Then the release of a key the thousand do not use, again until both have it last: each destination
        // gets its messages in order, so what was played before it has arrived or is lost by then (a lost
        // last release does not keep the test waiting).
        const std::vector<std::uint8_t> fence = {0x80, 20};
        EXPECT_TRUE(retryUntil([&] {
            keyboard.send({0x80, 20, 0});
            return waitUntil([&] { return lastOf(first, before[0]) == fence && lastOf(second, before[1]) == fence; }, 1);
        })) << "the release after the thousand did not reach both destinations\n" << output();
        const std::uint64_t xruns = keyboard.settledXruns() - xrunsBefore;
        for (int i = 0; i < 2; ++i) {
            JackTestClient& destination = i == 0 ? first : second;
            const auto events = destination.waitForEvents(0, 0);
            std::vector<std::vector<std::uint8_t>> arrived;  // status and key (the velocity is the instrument's own)
            for (std::size_t k = before[i]; k < events.size(); ++k) {
                if (!mine(events[k])) continue;
                std::vector<std::uint8_t> message = {events[k].bytes[0], events[k].bytes.size() > 1 ? events[k].bytes[1] : std::uint8_t(0)};
                if (message != fence) arrived.push_back(std::move(message));
            }
            const Delivery d = judgeDelivery(arrived, played);
            std::fprintf(stderr, "%s, destination %d: %s of %zu; the server missed %llu cycles meanwhile.\n", when, i,
                         d.describe().c_str(), played.size(), (unsigned long long)xruns);
            // A note every third cycle: a cycle carries two messages at most.
            EXPECT_EQ(unexplained(d, xruns, 2), "")
                << "destination " << i << "\n"
                << aroundFirstOutOfOrder(d, arrived, played,
                                         [](const std::vector<std::uint8_t>& m) { return fmt::format("{:02x}{:02x}", m[0], m[1]); });
        }
        // What the program said meanwhile: a message it could not send is in its log.
        if (HasFailure() && !failedBefore) std::fprintf(stderr, "%s\n", output().c_str());
    };
    playThousand("alone");

    // The dense piece from the Files screen (which lists the folder as it opens), long enough to last
    // through the notes.
    const fs::path documents = documentsFolder();
    ASSERT_FALSE(documents.empty()) << output();
    const Bytes piece = densePiece(20);
    std::ofstream(documents / "Dense.mid", std::ios::binary).write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
    const std::size_t pieceBefore = first.waitForEvents(0, 0).size();
    click(toolbarX(4), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "the files screen did not open";
    click(332, 230);
    // The piece plays: its notes come out of the instrument on their channels.
    ASSERT_TRUE(waitUntil([&] {
        const auto events = first.waitForEvents(0, 0);
        return std::any_of(events.begin() + std::ptrdiff_t(pieceBefore), events.end(),
                           [](const JackTestClient::Event& e) { return !e.bytes.empty() && (e.bytes[0] & 0x0F) != 0; });
    })) << "the piece did not start\n" << output();
    click(727, 154);
    playThousand("while the piece plays");
}

// The loudest sample of a note played from the keyboard, over the half second from its onset, once the
// program has gone quiet; -1 when no note sounded. A note sent before the source's connection has
// reached the server's graph is lost, so it is played again until one sounds.
float noteLevel(JackTestClient& keyboard, JackListener& listener) {
    if (!waitUntil([&] { return listener.latest() < 0.001f; })) return -1;
    const bool measured = retryUntil([&] {
        listener.measure(0.002f, 24000);
        keyboard.send({0x90, 60, 100});
        const bool sounded = waitUntil([&] { return listener.sounded(); }, 1);
        const bool done = sounded && waitUntil([&] { return listener.measured(); });
        keyboard.send({0x80, 60, 0});
        return done;
    });
    return measured ? listener.measuredPeak() : -1;
}

TEST_F(ProgramTest, DraggingThePanelsVolumeKnobTurnsItsArcAndThePlayedNoteDown) {
    JackTestClient keyboard(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard.ok());
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(waitUntil([&] { return brightness(168, 580) > 600; })) << "the panel did not appear\n" << output();
    switchOnTheFirstMidiSource();

    auto arc = [&] { return volumeArc(); };
    ASSERT_TRUE(openKnobPanel()) << "the knob panel did not open: " << arc();
    const int arcBefore = arc();
    const float loud = noteLevel(keyboard, listener);
    ASSERT_GT(loud, 0.01f) << "no note was heard\n" << output();

    // A one-finger drag down the knob turns it down.
    const std::string window = windowId();
    xvfb_->xdotool({"mousemove", "--window", window, "588", "550", "mousedown", "1",
                    "mousemove", "--window", window, "588", "570",
                    "mousemove", "--window", window, "588", "590", "mouseup", "1"});
    EXPECT_TRUE(waitUntil([&] { return arc() < arcBefore * 3 / 4; }))
        << "the arc did not shrink: " << arcBefore << " lit pixels before, " << arc() << " after";
    const float quiet = noteLevel(keyboard, listener);
    EXPECT_GT(quiet, 0) << "no note was heard after the drag";
    EXPECT_LT(quiet, loud * 0.5f) << "the note's level went from " << loud << " to " << quiet;
}

// The toolbar's x for its n-th button (Instrument, Settings, Help, Info, Files, Open), in the bar at y 22.
int toolbarX(int n) { return 63 + 118 * n; }
// The instrument bar's Open button (the second of the bar along the window's bottom).
constexpr int kBarOpenX = 146, kBarY = 733;

// The instrument's preset browser in the window, as a new user tries it: PRESETS, Save, a name typed, OK; then
// PRESETS and User list the preset just saved, Factory lists the factory folder's presets, and choosing one
// loads it (the volume knob turned down since comes back up). Then user presets are deleted with a swipe and
// with the Delete key, each after confirming; a cancelled confirmation keeps its preset.
TEST_F(ProgramTest, APresetSavedInTheWindowIsListedUnderUserAndAFactoryPresetLoads) {
    // Where things are in the window: the panel's PRESETS button, the browser's buttons and rows (the
    // browser, 640 x 480, sits in the middle of the window), the name prompt's OK button.
    struct {
        int presetsX = 608, presetsY = 320;
        int factoryX = 249, userX = 347, saveX = 487, buttonsY = 170;
        int rowsX0 = 250, rowsX1 = 600, firstRowY = 196, rowHeight = 48;
    } at;
    auto rowWriting = [&](int row) {
        const int y = at.firstRowY + row * at.rowHeight;
        return writtenIn(at.rowsX0, y + 4, at.rowsX1, y + at.rowHeight - 4);
    };
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    ASSERT_TRUE(waitUntil([&] { return !instrumentDocuments().empty(); })) << output();
    const fs::path documents = instrumentDocuments();
    // The instrument's bundle's own documents folder, below the root the program was given.
    EXPECT_EQ(documents.string().rfind((dir_ / "documents").string() + "/", 0), 0u) << documents;
    EXPECT_EQ(documents.filename(), "Documents");
    auto openBrowser = [&](const char* when) {
        const auto before = output().size();
        click(at.presetsX, at.presetsY);
        EXPECT_TRUE(waitUntil([&] { return output().find("\nshowPresets\n", before > 0 ? before - 1 : 0) != std::string::npos; }))
            << when << ": the browser did not open\n" << output();
        EXPECT_TRUE(dimmedBelow(450)) << when;
    };

    // Save, a name typed over the one offered, OK.
    openBrowser("save");
    keepScreen("browser-first");
    click(at.saveX, at.buttonsY);
    ASSERT_TRUE(waitUntil([&] { return output().find("File name") != std::string::npos || brightness(168, 580) < 450; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keepScreen("name-prompt");
    const std::string window = windowId();
    xvfb_->xdotool({"windowfocus", "--sync", window});
    xvfb_->xdotool({"key", "--delay", "20", "--repeat", "10", "BackSpace"});
    xvfb_->xdotool({"type", "--delay", "20", "Mine"});
    xvfb_->xdotool({"key", "Return"});
    const fs::path saved = documents / "Presets/User/Mine.aupreset";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(saved); })) << "no preset at " << saved << "\n" << output();
    ASSERT_TRUE(undimmed()) << "the prompt did not close";
    // Two factory presets: the saved one under other names.
    fs::create_directories(documents / "Presets/Factory");
    fs::copy_file(saved, documents / "Presets/Factory/Concert Hall.aupreset");
    fs::copy_file(saved, documents / "Presets/Factory/Studio.aupreset");

    // The volume turned down, as in the knob panel a touch on the keyboard opens.
    ASSERT_TRUE(openKnobPanel()) << "the knob panel did not open: " << volumeArc();
    const int full = volumeArc();
    xvfb_->xdotool({"mousemove", "--window", window, "588", "550", "mousedown", "1", "mousemove", "--window", window, "588",
                    "570", "mousemove", "--window", window, "588", "590", "mouseup", "1"});
    ASSERT_TRUE(waitUntil([&] { return volumeArc() < full * 3 / 4; })) << "the volume did not go down";

    openBrowser("lists");
    click(at.userX, at.buttonsY);
    EXPECT_TRUE(waitUntil([&] { return rowWriting(0) > 50 && rowWriting(1) < 5; }))
        << "User does not list one preset: " << rowWriting(0) << " and " << rowWriting(1) << " pixels written";
    keepScreen("browser-user");
    // Factory: a row for each file of the folder (the instrument keeps its default preset there too).
    int factoryFiles = 0;
    for (const auto& e : fs::directory_iterator(documents / "Presets/Factory")) factoryFiles += e.is_regular_file();
    ASSERT_GE(factoryFiles, 2);
    click(at.factoryX, at.buttonsY);
    auto factoryListed = [&] {
        for (int row = 0; row < factoryFiles; ++row)
            if (rowWriting(row) <= 50) return false;
        return rowWriting(factoryFiles) < 5;
    };
    EXPECT_TRUE(waitUntil(factoryListed)) << "Factory does not list its " << factoryFiles << " presets: row 0 has "
                                              << rowWriting(0) << " pixels written, row " << factoryFiles << " "
                                              << rowWriting(factoryFiles);
    keepScreen("browser-factory");
    // Choosing the first factory preset loads it and closes the browser.
    click(at.rowsX0 + 100, at.firstRowY + at.rowHeight / 2);
    EXPECT_TRUE(waitUntil([&] { return volumeArc() > full * 9 / 10; }))
        << "the chosen preset's volume did not come back: " << volumeArc() << " of " << full << "\n" << output();
    keepScreen("after-choice");

    // Deleting, as a new user finds it: a user preset's row dragged to the left shows its Delete button;
    // its click asks, and OK deletes the file and its row. Cancel keeps another. The arrows select a row,
    // the Delete key asks, Return confirms. The user rows, in byte order: Keep, Keyed, Mine.
    fs::copy_file(saved, documents / "Presets/User/Keep.aupreset");
    fs::copy_file(saved, documents / "Presets/User/Keyed.aupreset");
    auto rowsListed = [&](int rows) {
        return waitUntil([&] {
            for (int row = 0; row < rows; ++row)
                if (rowWriting(row) <= 50) return false;
            return rowWriting(rows) < 5;
        }, 10);
    };
    const int rowEnd = at.rowsX0 - 58 + 640;  // the browser's right edge
    auto rowY = [&](int row) { return at.firstRowY + row * at.rowHeight + at.rowHeight / 2; };
    auto deleteShown = [&](int row) {
        return waitUntil([&] {
            int r, g, b;
            screen().pixel(rowEnd - 44, rowY(row), r, g, b);
            return r > 200 && g < 110 && b < 110;
        }, 10);
    };
    auto swipe = [&](int row) {
        std::vector<std::string> args = {"mousemove", "--window", window, "700", std::to_string(rowY(row)), "mousedown", "1"};
        for (int x = 670; x >= 520; x -= 30)
            args.insert(args.end(), {"mousemove", "--window", window, std::to_string(x), std::to_string(rowY(row))});
        args.insert(args.end(), {"mouseup", "1"});
        xvfb_->xdotool(args);
    };
    // The confirmation's button at this x (OK left, Cancel right of the alert's middle): the middle of
    // its raised plate, found down a column left of its title; 0 while no alert shows.
    auto alertButtonY = [&](int x) {
        const XwdImage image = screen();
        for (int y = 360, run = 0; y < 560; ++y) {
            int r, g, b;
            image.pixel(x - 40, y, r, g, b);
            run = std::abs(r - 56) <= 4 && std::abs(g - 56) <= 4 && std::abs(b - 56) <= 4 ? run + 1 : 0;
            if (run == 20) return y - 10;
        }
        return 0;
    };
    const int okX = 512 - 69, cancelX = 512 + 69;
    auto askWithDelete = [&](int row) {
        swipe(row);
        EXPECT_TRUE(deleteShown(row)) << "dragging row " << row << " to the left showed no Delete button";
        keepScreen("browser-delete-shown");
        click(rowEnd - 44, rowY(row));
        int y = 0;
        EXPECT_TRUE(waitUntil([&] { return (y = alertButtonY(okX)) > 0; })) << "Delete asked nothing";
        keepScreen("browser-delete-asks");
        return y;
    };
    openBrowser("delete");
    click(at.userX, at.buttonsY);
    ASSERT_TRUE(rowsListed(3)) << "User does not list the three presets";
    click(okX, askWithDelete(2));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(saved); })) << "OK did not delete " << saved << "\n" << output();
    EXPECT_TRUE(rowsListed(2)) << "the deleted preset's row is still listed";
    click(cancelX, askWithDelete(0));
    EXPECT_TRUE(waitUntil([&] { return output().find("Delete action was canceled.") != std::string::npos; }));
    EXPECT_TRUE(fs::exists(documents / "Presets/User/Keep.aupreset"));
    EXPECT_TRUE(rowsListed(2));
    // The selected row shows the accent over the list's grey, beside its size.
    auto selected = [&](int row) {
        return waitUntil([&] {
            int r, g, b;
            screen().pixel(600, rowY(row), r, g, b);
            return b > r + 30 && b > g + 40;
        }, 10);
    };
    xvfb_->xdotool({"windowfocus", "--sync", window});
    xvfb_->xdotool({"key", "Down"});
    EXPECT_TRUE(selected(0)) << "Down did not select the first row";
    xvfb_->xdotool({"key", "Down"});
    EXPECT_TRUE(selected(1)) << "Down did not select the second row";
    xvfb_->xdotool({"key", "Delete"});
    EXPECT_TRUE(waitUntil([&] { return alertButtonY(okX) > 0; })) << "the Delete key asked nothing";
    xvfb_->xdotool({"key", "Return"});
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(documents / "Presets/User/Keyed.aupreset"); }))
        << "Return did not confirm the Delete key's question\n" << output();
    EXPECT_TRUE(rowsListed(1));
    EXPECT_TRUE(fs::exists(documents / "Presets/User/Keep.aupreset"));
    keepScreen("browser-after-deletes");
    EXPECT_EQ(output().find("Documents directory is nil"), std::string::npos) << output();
    EXPECT_EQ(output().find("ERROR: The component description"), std::string::npos) << output();
}

TEST_F(ProgramTest, InfoFilesAndOpenOpenTheirScreensAndTheirButtonsCloseThem) {
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    struct Case {
        const char* what;
        int button;
        const char* logged;  // the segue's name, when the screen comes by one
        int closeX, closeY;  // its Close (or Cancel) button
    };
    // The information screen fills the window; the files screen is a sheet of 560 x 520, the picker one of 560 x 480.
    for (const Case c : {Case{"Info", 3, "ShowInfo", 963, 22}, Case{"Files", 4, "ShowFiles", 727, 154},
                         Case{"Open", 5, nullptr, 603, 593}}) {
        click(toolbarX(c.button), 22);
        EXPECT_TRUE(dimmedBelow(450)) << c.what << " showed no screen: " << brightness(168, 580);
        if (c.logged) {
            EXPECT_TRUE(waitUntil([&] { return output().find(std::string("\n") + c.logged + "\n") != std::string::npos; }))
                << c.what << "\n" << output();
        }
        click(c.closeX, c.closeY);
        EXPECT_TRUE(undimmed()) << c.what << " did not close: " << brightness(168, 580) << "\n" << output();
    }
}

// Files opened every way a user opens them, each answered in the window in words (the screens are kept in
// <build>/program-screens as open-*.png): a first start given a text file, a damaged MIDI file and a good
// one; a later start handing over a text file, a file already there and a missing one; the toolbar's Open
// picking a file twice; the instrument bar's Open picking a damaged MIDI file.
class OpeningFilesTest : public ProgramTest {
protected:
    fs::path home() const { return services_->dir() / "home"; }
    fs::path given() const { return services_->dir() / "given"; }
    std::vector<std::string> environmentChanges() const override { return {"HOME=" + home().string()}; }
    std::vector<std::string> firstStartArguments() override {
        // The pickers start in the home folder: one damaged MIDI file and one good one there.
        for (const auto& folder : {home(), given()}) {
            fs::create_directories(folder);
            std::string noise;
            std::uint32_t x = 2463534242u;
            for (int i = 0; i < 100; ++i) noise.push_back(char((x ^= x << 13, x ^= x >> 17, x ^= x << 5) & 0xff));
            std::ofstream(folder / "Damaged.mid", std::ios::binary) << noise;
            const Bytes smf = SmfBuilder().header(0, 1, 96).track({0x00, 0x90, 60, 0x50, 0x60, 0x80, 60, 0x00}).bytes();
            std::ofstream(folder / "Walk.mid", std::ios::binary)
                .write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
        }
        std::ofstream(given() / "notes.txt") << "a text";
        return {(given() / "notes.txt").string(), (given() / "Damaged.mid").string(), (given() / "Walk.mid").string()};
    }
    bool inDocuments(const std::string& name) const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_ / "documents", ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->path().filename() == name && it->path().string().find("ZOV_Quintara_Extension") == std::string::npos)
                return true;
        return false;
    }
    // An alert whose log line begins so, shown in the window with its words; kept as a picture, then closed
    // with its OK (the Return key).
    std::string answered(const std::string& logged, const std::string& picture) {
        if (!waitUntil([&] { return output().find("Alert: " + logged) != std::string::npos; }))
            return "no alert \"" + logged + "\"";
        if (!waitUntil([&] { return brightness(168, 580) < 450 && writtenIn(300, 300, 725, 420) > 300; }))
            return "the alert \"" + logged + "\" shows no words in the window";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keepScreen(picture);
        xvfb_->xdotool({"key", "--window", windowId(), "Return"});
        return undimmed() ? std::string() : "the alert \"" + logged + "\" did not close";
    }
};

TEST_F(OpeningFilesTest, EveryOpenAndHandoverIsAnsweredInTheWindow) {
    ASSERT_TRUE(waitUntil([&] { return output().find("getDirectories(): The app's documents path is") != std::string::npos; }))
        << output();
    // The first start: its terminal says what became of each file, as a later start's does; the window too.
    for (const std::string& line :
         {std::string("ZOV_Quintara_Vozer: the files given: 1 of 3 copied, 2 refused"),
          "  " + (given() / "notes.txt").string() + ": refused: not a MIDI file (only .mid, .midi and .kar files are opened)",
          "  " + (given() / "Damaged.mid").string() + ": refused: not a MIDI file: its content is neither",
          "  " + (given() / "Walk.mid").string() + ": opened: copied into the documents folder, where the toolbar's Files lists it"})
        EXPECT_NE(output().find(line), std::string::npos) << line << "\nnot in:\n" << output();
    EXPECT_EQ(answered("FILES NOT COPIED : 2 of the 3 files were not copied into the documents folder:", "open-1-first-start"), "");
    EXPECT_NE(output().find("'Damaged.mid': not a MIDI file: its content is neither"), std::string::npos) << output();
    EXPECT_TRUE(inDocuments("Walk.mid"));
    EXPECT_FALSE(inDocuments("Damaged.mid")) << "a damaged MIDI file was copied";
    EXPECT_FALSE(inDocuments("notes.txt"));

    // A later start: a text file, the file now there and a missing one. Its terminal and the window say the same.
    const pid_t later = start({(given() / "notes.txt").string(), (given() / "Walk.mid").string(),
                               (given() / "missing.mid").string()},
                              dir_ / "later.log");
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(later, &status, WNOHANG) == later; }));
    const std::string said = HostProgramServices::read(dir_ / "later.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
    for (const std::string& line :
         {std::string("ZOV_Quintara_Vozer is already running: the files handed to it: 0 of 3 copied, 1 already there, "
                      "2 refused"),
          "  " + (given() / "Walk.mid").string() +
              ": not copied: a file of that name is already in the documents folder, and that one is kept",
          "  " + (given() / "missing.mid").string() + ": refused: no such file"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\nnot in:\n" << said;
    EXPECT_EQ(said.find("Walk.mid: opened"), std::string::npos) << said;
    EXPECT_EQ(answered("FILES NOT COPIED : 3 of the 3 files were not copied into the documents folder:", "open-2-later-start"), "");
    EXPECT_NE(output().find("'Walk.mid': a file of that name is already in the documents folder, and that one is kept."),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("'missing.mid': no such file."), std::string::npos) << output();
    // The log's line for the kept file (the terminal leaves it out: it is the rule, and the window says it).
    EXPECT_NE(output().find("ViewController::onOpenIn(): ERROR: File already exists inside the apps document folder."),
              std::string::npos)
        << output();

    // The toolbar's Open, twice with the same file: copied, then kept.
    fs::remove(documentsFolder() / "Walk.mid");
    pick(toolbarX(5), 22, 2);
    EXPECT_EQ(answered("SUPPORTED FILE : The file was copied", "open-3-toolbar-copied"), "");
    pick(toolbarX(5), 22, 2);
    EXPECT_EQ(answered("FILE ALREADY THERE : A file named 'Walk.mid' is already in the documents folder", "open-4-toolbar-kept"), "");
    EXPECT_NE(output().find("ERROR: The File 'Walk.mid' already existed."), std::string::npos) << output();

    // The instrument bar's Open (the second button of the bar) with a damaged MIDI file: said in words.
    pick(kBarOpenX, kBarY, 1);
    EXPECT_EQ(answered("FILE NOT OPENED : The file 'Damaged.mid' could not be read: no header chunk.", "open-5-bar-damaged"), "");
    EXPECT_NE(output().find("The MIDI file '"), std::string::npos) << output();
    EXPECT_EQ(output().find("MIDI sequence: error: "), std::string::npos) << output();
    EXPECT_EQ(output().find("MIDISequence::Fehler: "), std::string::npos) << output();
    // A good one plays, and the banner names it.
    pick(kBarOpenX, kBarY, 2);
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = output();
        const auto at = log.rfind("will be loaded and parsed: ");
        return at != std::string::npos && log.substr(at, log.find('\n', at) - at).find("/Walk.mid") != std::string::npos;
    })) << output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keepScreen("open-6-bar-playing");
}

TEST_F(ProgramTest, SettingsReachTheInputsAndOutputsScreens) {
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    click(toolbarX(1), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "Settings did not open";
    // The inputs and outputs screens (540 x 400) sit over the settings, on a second backdrop.
    for (int x : {527, 627}) {
        click(x, 154);
        EXPECT_TRUE(dimmedBelow(250)) << "no screen over the settings from x " << x << ": " << brightness(168, 580);
        click(717, 214);
        EXPECT_TRUE(waitUntil([&] { const int b = brightness(168, 580); return b > 250 && b < 450; }))
            << "the screen from x " << x << " did not close";
    }
    click(727, 154);
    EXPECT_TRUE(undimmed()) << "Settings did not close";
}

// Settings follows the system while it is open: a JACK client's ports appear in its lists and go again
// without reopening it, and a source switched on under Inputs shows on in Settings on return.
TEST_F(ProgramTest, SettingsListsFollowTheMidiServiceWhileOpen) {
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    click(toolbarX(1), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "Settings did not open";
    // A row's switch: its white thumb at the "off" end; switched on: its track in the accent colour.
    auto row = [&](int x, int y) { return brightness(x, y) > 600; };
    auto on = [&](int x, int y) {
        int r, g, b;
        screen().pixel(x, y, r, g, b);
        return r > 120 && b > 200 && g < 100;
    };
    // The first source's row at 284, the first destination's at 486.
    ASSERT_TRUE(waitUntil([&] { return !row(720, 284) && !row(720, 486); })) << "MIDI rows before any client";
    keepScreen("settings-before-client");
    auto client = std::make_unique<JackTestClient>(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/true);
    ASSERT_TRUE(client->ok());
    EXPECT_TRUE(waitUntil([&] { return row(720, 284) && row(720, 486); }))
        << "the client's ports did not appear in the open Settings\n" << output();
    keepScreen("settings-client-came");
    client.reset();
    EXPECT_TRUE(waitUntil([&] { return !row(720, 284) && !row(720, 486); }))
        << "the client's ports stayed in the open Settings after it went\n" << output();
    keepScreen("settings-client-went");

    client = std::make_unique<JackTestClient>(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(waitUntil([&] { return row(720, 284); })) << "no source row";
    // The inputs screen (the sheet at 242, 184; its table at 20, 60 in it): the first row's switch on.
    click(527, 154);
    ASSERT_TRUE(dimmedBelow(250)) << "the inputs screen did not open";
    ASSERT_TRUE(waitUntil([&] { return row(710, 266); })) << "no source row under Inputs";
    click(720, 266);
    ASSERT_TRUE(waitUntil([&] { return on(702, 266); })) << "the switch under Inputs did not turn on";
    keepScreen("inputs-switched-on");
    click(717, 214);
    ASSERT_TRUE(waitUntil([&] { const int b = brightness(168, 580); return b > 250 && b < 450; }))
        << "the inputs screen did not close";
    EXPECT_TRUE(waitUntil([&] { return on(712, 284); })) << "the source switched on under Inputs shows off in Settings";
    keepScreen("settings-after-inputs");
}

// A keyboard unplugged and plugged in again (its JACK client goes and comes back under its name) while
// Settings is open: its row comes back switched on, it is connected to the program's input again, and its
// notes sound.
TEST_F(ProgramTest, AKeyboardPluggedInAgainComesBackSwitchedOnAndPlays) {
    auto keyboard = std::make_unique<JackTestClient>(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard->ok());
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    switchOnTheFirstMidiSource();
    ASSERT_GT(noteLevel(*keyboard, listener), 0.01f) << "the keyboard did not sound before it went\n" << output();

    auto row = [&](int x, int y) { return brightness(x, y) > 600; };
    auto on = [&](int x, int y) {
        int r, g, b;
        screen().pixel(x, y, r, g, b);
        return r > 120 && b > 200 && g < 100;
    };
    click(toolbarX(1), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "Settings did not open";
    ASSERT_TRUE(waitUntil([&] { return on(712, 284); })) << "the keyboard's switch is not on in Settings";
    keyboard.reset();
    ASSERT_TRUE(waitUntil([&] { return !row(720, 284) && !on(712, 284); })) << "the keyboard's row stayed after it went";
    keepScreen("settings-keyboard-unplugged");
    keyboard = std::make_unique<JackTestClient>(jack_->name(), "zq-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard->ok());
    EXPECT_TRUE(waitUntil([&] { return on(712, 284); })) << "the keyboard came back switched off\n" << output();
    keepScreen("settings-keyboard-plugged-in-again");
    click(727, 153);
    ASSERT_TRUE(undimmed()) << "Settings did not close";

    EXPECT_GT(noteLevel(*keyboard, listener), 0.01f) << "the keyboard plugged in again did not sound\n" << output();
    const std::string links = jackLsp(jack_->name(), {"-c", keyboard->outName()});
    EXPECT_EQ(links, keyboard->outName() + "\n   ZOV Quintara Vozer:com.Velkaro.ZOV-Quintara-Vozer.MIDIInput\n");
}

// Started with no JACK server: the window says so once, plainly, with what to do.
class ProgramWithoutJackTest : public ProgramTest {
protected:
    std::vector<std::string> environmentChanges() const override {
        return {fmt::format("JACK_DEFAULT_SERVER=zq-no-server-{}", getpid())};
    }
};

TEST_F(ProgramWithoutJackTest, TheWindowSaysThereIsNoSound) {
    const std::string said = "Alert: NO SOUND : No JACK audio server is running";
    ASSERT_TRUE(waitUntil([&] { return output().find(said) != std::string::npos; })) << output();
    EXPECT_NE(output().find("no JACK server is running"), std::string::npos) << output();
    EXPECT_TRUE(waitUntil([&] { return writtenIn(380, 340, 645, 395) > 300; })) << "no alert in the window";
    keepScreen("no-jack-at-start");
    click(512, 430);
    EXPECT_TRUE(undimmed()) << "the alert did not close: " << brightness(168, 580);
    keepScreen("no-jack-at-start-after");
    // Settings opens and closes as before; the notice does not come again.
    click(toolbarX(1), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "Settings did not open";
    click(727, 154);
    EXPECT_TRUE(undimmed()) << "Settings did not close";
    const std::string log = output();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// A JACK server that takes the connection and never answers (its process stopped, as Ctrl-Z stops it)
// does not hold up the start: the program waits for it a bounded time, says in one line what the server
// did, and goes on as without a server: the window opens and says there is no sound.
TEST(ProgramStoppedJackTest, AServerThatNeverAnswersDoesNotHoldUpTheStart) {
    HostProgramServices services(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS);
    ASSERT_EQ(services.missing(), "");
    services.jack().pause();
    const fs::path log = services.dir() / "program.log";
    const pid_t pid = services.start({}, log);
    ASSERT_GT(pid, 0);
    auto output = [&] { return HostProgramServices::read(log); };
    EXPECT_TRUE(waitUntil([&] { return !services.windowId().empty(); })) << "no window\n" << output();
    EXPECT_TRUE(waitUntil([&] { return output().find("Alert: NO SOUND") != std::string::npos; })) << output();
    const std::string said = output();
    const std::string line = fmt::format("jack: the JACK server \"{}\" took the request for a client and gave no "
                                         "answer in 5 s (is it stopped?): playing into the null driver (no sound)\n",
                                         services.jack().name());
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_EQ(said.find("no JACK server is running"), std::string::npos) << said;
    services.jack().resume();
    HostProgramServices::stop(pid);
}

// In the sanitizer build, whether the leak check at the program's end found only blocks allocated by
// libraries already unloaded (the window system's, which SDL loads and unloads itself).
bool onlyUnloadedLibrariesLeaked(const std::string& log) {
    if (log.find("ERROR: LeakSanitizer") == std::string::npos) return false;
    std::size_t blocks = 0;
    for (auto at = log.find("leak of "); at != std::string::npos; at = log.find("leak of ", at + 1), ++blocks) {
        const auto frame = log.find("#1 ", at);
        const auto end = log.find('\n', frame);
        if (frame == std::string::npos || log.substr(frame, end - frame).find("(<unknown module>)") == std::string::npos)
            return false;
    }
    return blocks > 0;
}

TEST_F(ProgramTest, ClosingTheWindowEndsTheProgramWithItsTerminationOnce) {
    ASSERT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer:") != std::string::npos; })) << jackPorts() << output();
    ASSERT_TRUE(closeWindow());
    const int status = waitForExit();
    EXPECT_TRUE(status == 0 || (status == 1 && onlyUnloadedLibrariesLeaked(output()))) << status << "\n" << output();
    expectOneTermination();
}

// A hangup too (the terminal the program was started from is closed).
TEST_F(ProgramTest, SigtermSigintAndSighupEndTheProgramWithItsTerminationOnce) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        if (pid_ < 0) {
            // A new start for the second signal, with a log of its own.
            std::filesystem::remove(dir_ / "program.log");
            pid_ = start({}, dir_ / "program.log");
            ASSERT_GT(pid_, 0);
            ASSERT_TRUE(waitUntil([&] { return !windowId().empty(); })) << output();
        }
        ASSERT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer:") != std::string::npos; })) << jackPorts() << output();
        ASSERT_TRUE(waitUntil([&] { return busNames().find(kBusName) != std::string::npos; })) << output();
        kill(pid_, signal);
        EXPECT_EQ(waitForExit(), 0) << output();
        expectOneTermination();
    }
}

TEST_F(ProgramTest, HidingTheWindowAndShowingItAgainReachTheMainScreen) {
    const std::string window = windowId();
    xvfb_->xdotool({"windowunmap", "--sync", window});
    EXPECT_TRUE(waitUntil([&] { return output().find("viewConroller::onBackground(): The app has gone to background.") != std::string::npos; }))
        << output();
    xvfb_->xdotool({"windowmap", "--sync", window});
    EXPECT_TRUE(waitUntil([&] { return output().find("viewConroller::onForeground(): The app will come to foreground.") != std::string::npos; }))
        << output();
}

// Without a window the program renders a piece and draws the main screen into a PNG. The picture shows
// the screen once the piece is over: the notes' animations, which run half a second past them on a
// screen, have ended (the render outpaces the screen's ticks).
TEST(ProgramRenderTest, TheMainScreensPictureAfterAPieceHasNoNoteAnimationsLeft) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("zq-program-render-{}", getpid());
    fs::create_directories(dir);
    // A chord of twelve notes at the end of a short piece, as a piece's last chord.
    Bytes events;
    for (std::uint8_t k = 0; k < 12; ++k) events = cat({events, {0x00, 0x90, std::uint8_t(48 + 3 * k), 0x60}});
    events = cat({events, {0x60, 0x80, 48, 0x00}});
    const fs::path piece = dir / "chord.mid", png = dir / "main.png";
    {
        const Bytes smf = SmfBuilder().header(0, 1, 96).track(events).bytes();
        std::ofstream(piece, std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
    }
    // In the sanitizer build the program's leak check leaves out fontconfig's caches, as the tests' own does.
    std::ofstream(dir / "leaks.supp") << "leak:libfontconfig.so\n";
    const pid_t pid = startProgram({ZQ_HOST_PROGRAM, "--render", (dir / "out.wav").string(), "--screenshot", png.string(),
                                    "--piece", piece.string()},
                                   {std::string("ZQ_COMPONENT_PATH=") + ZQ_STAGED_COMPONENTS,
                                    "ZQ_DOCUMENTS_ROOT=" + (dir / "documents").string(),
                                    "LSAN_OPTIONS=suppressions=" + (dir / "leaks.supp").string()},
                                   (dir / "render.log").string());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120)) << "the render did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << HostProgramServices::read(dir / "render.log");
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << HostProgramServices::read(dir / "render.log");
    // The dark room above the title, where the notes' squares grow: purple pixels there are animations.
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    int purple = 0, total = 0;
    for (int y = 130; y < 230; ++y)
        for (int x = 300; x < 700; ++x, ++total) {
            std::uint32_t argb;
            std::memcpy(&argb, data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4);
            purple += ((argb & 0xFF) > 128) && (((argb >> 16) & 0xFF) > 64);
        }
    // The screen itself is drawn: the panel's keyboard (a white key, the black key beside it) and the title's
    // white letters where the window shows them.
    auto rgb = [&](int x, int y) {
        std::uint32_t argb;
        std::memcpy(&argb, data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4);
        return std::array<int, 3>{int((argb >> 16) & 0xFF), int((argb >> 8) & 0xFF), int(argb & 0xFF)};
    };
    const auto whiteKey = rgb(168, 580), blackKey = rgb(150, 500);
    EXPECT_GT(whiteKey[0] + whiteKey[1] + whiteKey[2], 600) << "no white key at 168, 580";
    EXPECT_LT(blackKey[0] + blackKey[1] + blackKey[2], 150) << "no black key at 150, 500";
    int letters = 0;
    for (int y = 240; y < 286; ++y)
        for (int x = 512; x < 700; ++x) {
            const auto p = rgb(x, y);
            letters += p[0] > 200 && p[1] > 200 && p[2] > 200;
        }
    EXPECT_GT(letters, 1000) << "the title's white letters are missing: " << letters << " white pixels";
    cairo_surface_destroy(image);
    EXPECT_LT(purple, total / 100) << purple << " of " << total << " pixels above the title are a note's purple";
    fs::remove_all(dir);
}

// Where the player's controls are in the window: the panel's play ring, the bottom bar's Stop button,
// the line under the toolbar that tells a sound held by the media keys, and the bar's position slider
// (its track from left to right, at the height of its middle).
constexpr int kRingX = 245, kRingY = 252, kStopX = 90, kStopY = 733, kNoticeY = 59;
// The bar's play button, left of its Stop.
constexpr int kPlayX = 34;
constexpr int kSliderLeft = 259, kSliderRight = 833, kSliderY = 734;
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kMprisPlayer = "org.mpris.MediaPlayer2.Player";

class PlayerControlsTest : public ProgramTest {
protected:
    // What the ring's middle shows, by its accent-coloured pixels: the play triangle leaves the top right
    // corner of its box dark, the square of a playing piece fills it; both fill the box's left part.
    static bool accent(int r, int g, int b) { return r > 110 && b > 190 && g < 110; }
    int accentIn(const XwdImage& image, int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                int r, g, b;
                image.pixel(x, y, r, g, b);
                n += accent(r, g, b);
            }
        return n;
    }
    struct Glyph {
        int left = 0, corner = 0;
    };
    Glyph glyph() {
        const XwdImage image = screen();
        return {accentIn(image, kRingX - 7, kRingY - 6, kRingX - 2, kRingY + 6), accentIn(image, kRingX + 6, kRingY - 12, kRingX + 11, kRingY - 7)};
    }
    bool ringShowsPlay() { const Glyph g = glyph(); return g.left > 50 && g.corner < 4; }
    bool ringShowsPlaying() { const Glyph g = glyph(); return g.left > 50 && g.corner > 25; }
    // The glyph's pixels as a map, for a failure's message.
    std::string describeRing() {
        const XwdImage image = screen();
        const Glyph g = glyph();
        std::string map = fmt::format("ring: left {} corner {}\n", g.left, g.corner);
        for (int y = kRingY - 16; y <= kRingY + 16; ++y) {
            for (int x = kRingX - 18; x <= kRingX + 20; ++x) {
                int r, gr, b;
                image.pixel(x, y, r, gr, b);
                map += accent(r, gr, b) ? '#' : '.';
            }
            map += '\n';
        }
        return map;
    }
    // How far the words of the files screen's status line reach from its left end, in pixels (the sheet at
    // 232, 124; the line at 20, 54 in it, 520 wide): "Playing <name>" is shorter than "<name> is not playing.".
    int filesLineReach() {
        const XwdImage image = screen();
        int r0, g0, b0;
        image.pixel(770, 189, r0, g0, b0);
        int reach = 0;
        for (int y = 179; y < 200; ++y)
            for (int x = 252; x < 770; ++x) {
                int r, g, b;
                image.pixel(x, y, r, g, b);
                if (std::abs(r - r0) + std::abs(g - g0) + std::abs(b - b0) > 90) reach = std::max(reach, x - 252);
            }
        return reach;
    }
    // The notice line's colour at its left end (no text there).
    bool noticeShown() {
        int r, g, b;
        screen().pixel(6, kNoticeY, r, g, b);
        return r > 100 && b > 170 && g < 80;
    }
    std::string status() { return busctl({"get-property", kBusName, kMprisPath, kMprisPlayer, "PlaybackStatus"}); }
    void mediaKey(const char* method) { busctl({"call", kBusName, kMprisPath, kMprisPlayer, method}); }
    // The program's output sounds, or has stayed quiet for half a second (tails of the last notes die away
    // first). A paused or stopped engine leaves the server's graph and loses its connections: the
    // listener connects again, as the program does to the system's playback ports.
    bool sounds(JackListener& l) {
        return waitUntil([&] {
            l.listenTo("ZOV Quintara Vozer");
            return l.latest() > 0.005f;
        });
    }
    bool quiet(JackListener& l) {
        int still = 0;
        return waitUntil([&] {
            still = l.latest() < 0.0003f ? still + 1 : 0;
            return still >= 10;
        });
    }
    // How far the position slider's lit part reaches from its left end, in pixels (0 at the start).
    int sliderLit() {
        const XwdImage image = screen();
        int right = kSliderLeft;
        for (int x = kSliderLeft; x <= kSliderRight; ++x) {
            int r, g, b;
            image.pixel(x, kSliderY, r, g, b);
            if (accent(r, g, b)) right = x;
        }
        return right - kSliderLeft;
    }
    // Moves the position slider to three quarters of the piece, as a click on its track does.
    void seekToThreeQuarters() {
        click(kSliderLeft + (kSliderRight - kSliderLeft) * 3 / 4, kSliderY);
        EXPECT_TRUE(waitUntil([&] { return sliderLit() > 300; })) << "the slider did not move: " << sliderLit();
    }
    // How a sound ended that `l` kept since `captureEnding`: the loudest sample from 100 to 60 ms before
    // the end, and of the last 3 ms. A fade (or the notes' release) leaves the last far quieter; a step
    // to zero leaves them alike.
    void expectNoStepToZero(const JackListener& l, const char* key) {
        const std::vector<float> samples = l.ending();
        const std::size_t ms = l.sampleRate() / 1000;
        ASSERT_GT(samples.size(), 100 * ms) << "no sound before the media " << key;
        float before = 0, last = 0;
        for (std::size_t i = samples.size() - 100 * ms; i < samples.size() - 60 * ms; ++i) before = std::max(before, std::fabs(samples[i]));
        for (std::size_t i = samples.size() - 3 * ms; i < samples.size(); ++i) last = std::max(last, std::fabs(samples[i]));
        auto dB = [](float v) { return 20 * std::log10(std::max(v, 1e-9f)); };
        std::printf("the media %s ends the sound: %.1f dB from 100 to 60 ms before its end, %.1f dB in its last 3 ms\n",
                    key, dB(before), dB(last));
        EXPECT_GT(before, 0.0005f) << "nothing was heard just before the media " << key;
        EXPECT_LT(last, 0.25f * before) << "the media " << key << " cut the sound with a step to zero";
    }
};

// The JACK server stopped while a piece plays: the window says that there is no sound and what to do,
// once, over whatever is open; the terminal says it too. The player then shows what is heard: nothing
// plays. Closing the window then ends the program without waiting for anything of the server.
TEST_F(PlayerControlsTest, TheWindowSaysWhenTheJackServerGoesAway) {
    ASSERT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer:") != std::string::npos; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    click(kRingX, kRingY);
    ASSERT_TRUE(waitUntil([&] { return ringShowsPlaying(); })) << describeRing();
    seekToThreeQuarters();
    click(toolbarX(1), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "Settings did not open";
    keepScreen("before-server-stops");
    const std::string said = "Alert: NO SOUND : The JACK audio server has stopped";
    EXPECT_EQ(output().find("Alert: NO SOUND"), std::string::npos) << output();
    jack_->stop();
    EXPECT_TRUE(waitUntil([&] { return output().find(said) != std::string::npos; })) << output();
    EXPECT_NE(output().find("WARNING: the JACK server has gone away"), std::string::npos);
    // Over Settings: a second backdrop.
    EXPECT_TRUE(dimmedBelow(250)) << "no alert over Settings: " << brightness(168, 580);
    EXPECT_GT(writtenIn(380, 340, 645, 395), 300) << "no words in the alert";
    keepScreen("server-stopped");
    // Its OK closes it; Settings is still there, and the alert does not come back.
    click(512, 430);
    EXPECT_TRUE(waitUntil([&] { const int b = brightness(168, 580); return b > 250 && b < 450; }))
        << "the alert did not close: " << brightness(168, 580);
    click(727, 154);
    EXPECT_TRUE(undimmed()) << "Settings did not close";
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << "the player shows a piece playing that nobody hears\n"
                                                             << describeRing();
    EXPECT_TRUE(waitUntil([&] { return status() != "s \"Playing\"\n"; })) << status();
    EXPECT_TRUE(waitUntil([&] { return sliderLit() < 20; })) << "the slider stays where the piece was: " << sliderLit();
    keepScreen("server-stopped-after");
    const std::string log = output();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;

    // Play pressed while there is no server: the window says again why nothing plays, and the ring, the
    // slider and the media status show nothing playing.
    click(kRingX, kRingY);
    EXPECT_TRUE(waitUntil([&] { const std::string l = output(); return l.find(said) != l.rfind(said); }))
        << "pressing play without a server said nothing\n" << output();
    EXPECT_TRUE(dimmedBelow(450)) << "no alert when play was pressed without a server";
    keepScreen("server-stopped-play-pressed");
    click(512, 430);
    EXPECT_TRUE(undimmed()) << "the alert did not close";
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << "play pressed without a server shows a piece playing\n"
                                                             << describeRing();
    EXPECT_LT(sliderLit(), 20);
    EXPECT_NE(status(), "s \"Playing\"\n");
    keepScreen("server-stopped-play-pressed-after");

    // Closing waits for nothing of a server that has gone: the program says of every wait for its cycles
    // that ran out (how long closing took only depends on how busy the machine is, and is just said).
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitForExit(), 0) << output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("closing the window after the JACK server stopped took %.2f s\n", seconds);
    EXPECT_EQ(output().find("the JACK server ran no cycle"), std::string::npos)
        << "closing waited for cycles of the server that had gone\n" << output();
}

// The bottom bar's Stop silences the piece the ring started, and the ring shows play again; one tap on it
// plays. A piece's end is followed by another piece, with the ring showing it plays.
TEST_F(PlayerControlsTest, AfterStopTheRingShowsPlayAndOneTapPlays) {
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    ASSERT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    keepScreen("player-1-start");
    click(kRingX, kRingY);
    EXPECT_TRUE(sounds(listener)) << "the ring's tap played nothing\n" << output();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlaying(); })) << describeRing();
    keepScreen("player-2-playing");
    seekToThreeQuarters();

    click(kStopX, kStopY);
    EXPECT_TRUE(quiet(listener)) << "Stop did not silence the piece: " << listener.latest();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << "the ring still shows pause after Stop: " << describeRing();
    EXPECT_TRUE(waitUntil([&] { return sliderLit() < 20; })) << "the slider stays where the piece was: " << sliderLit();
    keepScreen("player-3-after-stop");

    click(kRingX, kRingY);
    EXPECT_TRUE(sounds(listener)) << "one tap on the ring after Stop played nothing\n" << output();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlaying(); })) << describeRing();
    keepScreen("player-4-one-tap");
}

// A piece chosen on the files screen plays out of the program's ports. The screen says what plays whenever
// it is open: closed and opened again, it says that the piece plays, its row marked. A media Pause holds
// it, and the screen says it is paused; the notice's promise holds: Play goes on with it where it was (the
// files screen says again that it plays), and so does a tap on the play ring after another Pause (rather
// than a piece of the ring's own).
TEST_F(PlayerControlsTest, APieceChosenOnTheFilesScreenPlaysAndGoesOnAfterAMediaPause) {
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    // A piece of eight long notes (three seconds each) in the program's documents folder.
    Bytes events;
    for (std::uint8_t k = 0; k < 8; ++k) events = cat({events, {0x00, 0x90, std::uint8_t(60 + 2 * k), 0x64}, {0x84, 0x40, 0x80, std::uint8_t(60 + 2 * k), 0x00}});
    const Bytes smf = SmfBuilder().header(0, 1, 96).track(events).bytes();
    const fs::path documents = documentsFolder();
    ASSERT_FALSE(documents.empty()) << output();
    std::ofstream(documents / "Chords.mid", std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
    // Half a second of the program's output heard before the piece.
    const std::uint64_t heard = listener.cycles();
    ASSERT_TRUE(waitUntil([&] { return listener.cycles() > heard + 24000 / 256; }));
    EXPECT_LT(listener.peak(), 0.001f) << "the program made sound before the piece";
    click(toolbarX(4), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "the files screen did not open";
    auto count = [&](const std::string& line) {
        const std::string log = output();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    // "The documents folder's MIDI files: tap one to play it."
    int listed = 0;
    ASSERT_TRUE(waitUntil([&] { return (listed = filesLineReach()) > 40; })) << listed;
    EXPECT_EQ(count("Files screen: The documents folder's MIDI files: tap one to play it."), 1u) << output();
    // The first row of the table (the sheet at 232, 124; the table at 20, 84 in it), unmarked.
    const XwdImage unmarked = screen();
    click(332, 230);
    EXPECT_TRUE(waitUntil([&] { return listener.peak() > 0.02f; })) << "peak " << listener.peak() << "\n" << output();
    // "Playing Chords.mid", well shorter than the line before it, which a slow frame may still show while
    // the piece sounds.
    int playing = 0;
    EXPECT_TRUE(waitUntil([&] {
        playing = filesLineReach();
        return playing > 40 && playing < listed - 30;
    })) << playing << " after " << listed;
    const std::string playingLine = "Files screen: Playing Chords.mid";
    EXPECT_EQ(count(playingLine), 1u) << output();
    // The row's pixels that differ from the unmarked row's (the row from 252, 208 to 752, 252).
    auto rowMarked = [&] { return differingPixels(unmarked, screen(), 254, 210, 750, 250, 90); };
    EXPECT_TRUE(waitUntil([&] { return rowMarked() > 100; })) << "the playing piece's row is not marked: " << rowMarked();
    // Closed and opened again while the piece plays: the same line, the same row marked.
    click(727, 154);
    EXPECT_TRUE(undimmed());
    click(toolbarX(4), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "the files screen did not open again";
    EXPECT_TRUE(waitUntil([&] { return count(playingLine) == 2; }))
        << "opened again, the files screen does not say what plays\n" << output();
    EXPECT_TRUE(waitUntil([&] { return std::abs(filesLineReach() - playing) <= 2 && rowMarked() > 100; }))
        << "opened again: the line reaches " << filesLineReach() << ", not " << playing << "; the row differs in "
        << rowMarked() << " pixels";
    keepScreen("files-0-opened-again");
    const std::string notice = "Notice: Sound paused by the media keys: press Play there, or tap the play ring, to go on.";
    const std::string goesOn = "ViewController: the piece of the files screen goes on at ";
    mediaKey("Pause");
    EXPECT_TRUE(quiet(listener)) << listener.latest();
    EXPECT_TRUE(waitUntil([&] { return count(notice) == 1; })) << output();
    // Paused, not stopped: the screen says so, and the row stays marked.
    EXPECT_TRUE(waitUntil([&] { return count("Files screen: Chords.mid is paused: Play goes on with it.") == 1; })) << output();
    EXPECT_TRUE(waitUntil([&] { return filesLineReach() > playing + 30; })) << filesLineReach() << " after " << playing;
    EXPECT_GT(rowMarked(), 100);
    keepScreen("files-1-media-paused");
    mediaKey("Play");
    EXPECT_TRUE(sounds(listener)) << "Play after a media Pause leaves the piece of the files screen silent\n" << output();
    EXPECT_EQ(count(goesOn), 1u) << output();
    ASSERT_TRUE(waitUntil([&] { return std::abs(filesLineReach() - playing) <= 2; }))
        << "the files screen does not say that its piece plays again: " << filesLineReach() << ", not " << playing;
    EXPECT_EQ(count(playingLine), 3u) << output();
    keepScreen("files-1-media-play");
    click(727, 154);
    EXPECT_TRUE(undimmed());

    mediaKey("Pause");
    EXPECT_TRUE(quiet(listener)) << listener.latest();
    EXPECT_TRUE(waitUntil([&] { return noticeShown() && count(notice) == 2; })) << output();
    keepScreen("files-2-media-paused-again");
    click(kRingX, kRingY);
    EXPECT_TRUE(sounds(listener)) << "a tap on the ring after a media Pause leaves the piece silent\n" << output();
    EXPECT_TRUE(waitUntil([&] { return count(goesOn) == 2 && !noticeShown(); })) << output();
    // The ring's own piece was not started: its player shows nothing playing.
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    keepScreen("files-3-ring-goes-on");
}

// The media keys: Play/Pause goes by the engine itself (the status shows paused until a media command),
// so the first Play/Pause pauses what plays; the pause shows in the window (the ring, the notice line) and Play/Pause goes on. After a Pause a tap on
// the ring goes on with the same piece, as the notice line says, and every connection to the program's
// ports stays: a recorder connected once hears it again, and no port came or went. A Stop says in its
// alert that the program must be started again, and the notice line promises nothing else; a later Play
// runs the engine again (a keyboard plays, the status and the window show it), and so does one tap on
// the ring after another Stop.
TEST_F(PlayerControlsTest, TheMediaKeysPauseWhatPlaysAndTheWindowShowsIt) {
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << output();
    click(kRingX, kRingY);
    ASSERT_TRUE(sounds(listener)) << output();
    EXPECT_FALSE(noticeShown());
    keepScreen("media-1-playing");

    mediaKey("PlayPause");
    EXPECT_TRUE(quiet(listener)) << "the first Play/Pause did not pause: " << listener.latest() << "\n" << output();
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Paused\"\n"; })) << status();
    EXPECT_TRUE(waitUntil([&] { return noticeShown(); })) << "no sign of the pause in the window";
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    keepScreen("media-2-paused");

    mediaKey("PlayPause");
    EXPECT_TRUE(sounds(listener)) << "Play/Pause did not go on\n" << output();
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Playing\"\n"; })) << status();
    EXPECT_TRUE(waitUntil([&] { return !noticeShown() && ringShowsPlaying(); })) << describeRing();
    keepScreen("media-3-going-on");

    // A recorder connected once to the program's outputs, as a person does with jack_connect.
    JackListener recorder(jack_->name(), "zq-recorder");
    ASSERT_TRUE(waitUntil([&] { return recorder.listenTo("ZOV Quintara Vozer") == 2; })) << jackPorts();
    ASSERT_TRUE(waitUntil([&] { return recorder.latest() > 0.005f; })) << "the recorder hears nothing";
    const std::string ports = jackPorts();
    const std::string loaded = "The following MIDI file will be loaded and parsed: ";
    auto lastPiece = [&] {
        const std::string log = output();
        const auto at = log.rfind(loaded);
        return at == std::string::npos ? std::string() : log.substr(at + loaded.size(), log.find('\n', at) - at - loaded.size());
    };
    const std::string piece = lastPiece();
    // The pause fades the sound out: the recorder keeps what it heard until 50 ms of digital silence.
    recorder.captureEnding(recorder.sampleRate() / 20);
    ASSERT_TRUE(waitUntil([&] { return recorder.keptFrames() > recorder.sampleRate() / 4; }));
    mediaKey("Pause");
    EXPECT_TRUE(quiet(recorder)) << recorder.latest();
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); })) << "the pause left no silence";
    expectNoStepToZero(recorder, "Pause");
    EXPECT_TRUE(waitUntil([&] { return noticeShown() && ringShowsPlay(); })) << describeRing();
    click(kRingX, kRingY);
    EXPECT_TRUE(waitUntil([&] { return recorder.latest() > 0.005f; }))
        << "after a Pause and a tap on the ring the recorder connected before hears nothing\n" << jackConnections();
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Playing\"\n"; })) << status();
    EXPECT_TRUE(waitUntil([&] { return !noticeShown() && ringShowsPlaying(); })) << describeRing();
    EXPECT_EQ(jackPorts(), ports) << "ports came or went with the pause";
    EXPECT_EQ(lastPiece(), piece) << "the ring's tap did not go on with the paused piece";
    keepScreen("media-4-ring-goes-on");

    // A keyboard on the program's MIDI input, for after the Stop.
    JackTestClient keyboard(jack_->name(), "zq-media-keyboard", /*withOutput=*/true, /*withInput=*/false);
    ASSERT_TRUE(keyboard.ok());
    const std::string input = "ZOV Quintara Vozer:com.Velkaro.ZOV-Quintara-Vozer.MIDIInput";
    ASSERT_EQ(jack_connect(keyboard.jack(), keyboard.outName().c_str(), input.c_str()), 0) << jackPorts();

    // The stop fades the sound out too, and the slider goes back to the start with the piece.
    seekToThreeQuarters();
    EXPECT_TRUE(waitUntil([&] { return recorder.latest() > 0.005f; })) << "the recorder hears nothing";
    recorder.captureEnding(recorder.sampleRate() / 20);
    ASSERT_TRUE(waitUntil([&] { return recorder.keptFrames() > recorder.sampleRate() / 4; }));
    mediaKey("Stop");
    EXPECT_TRUE(quiet(listener)) << listener.latest();
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); })) << "the stop left no silence";
    expectNoStepToZero(recorder, "Stop");
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Stopped\"\n"; })) << status();
    EXPECT_TRUE(dimmedBelow(450)) << "no alert for the stop";
    keepScreen("media-5-stopped");
    // The alert's OK: Return confirms it. The line under the toolbar says what each press does now: Play
    // brings the sound back (not the piece: it was stopped), the ring plays a piece.
    xvfb_->xdotool({"key", "--window", windowId(), "Return"});
    ASSERT_TRUE(undimmed()) << "the alert did not close";
    EXPECT_TRUE(noticeShown());
    EXPECT_NE(output().find("Notice: Sound stopped by the media keys: Play there for sound, the play ring for a new piece."),
              std::string::npos)
        << output();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    EXPECT_TRUE(waitUntil([&] { return sliderLit() < 20; })) << "the slider stays where the piece was: " << sliderLit();
    keepScreen("media-6-stopped-alert-closed");
    // A later Play: the engine runs again, the window says so, the keyboard plays.
    mediaKey("Play");
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Playing\"\n"; })) << status();
    EXPECT_TRUE(waitUntil([&] { return !noticeShown(); })) << "the notice line stays after Play";
    EXPECT_TRUE(quiet(recorder));
    EXPECT_TRUE(retryUntil([&] {
        keyboard.send({0x90, 60, 110});
        const bool heard = waitUntil([&] { return recorder.latest() > 0.005f; }, 1);
        keyboard.send({0x80, 60, 0});
        return heard;
    })) << "the keyboard plays nothing after Stop and Play\n" << output();
    keepScreen("media-7-play-after-stop");

    mediaKey("Stop");
    EXPECT_TRUE(dimmedBelow(450)) << "no alert for the second stop";
    xvfb_->xdotool({"key", "--window", windowId(), "Return"});
    ASSERT_TRUE(undimmed()) << "the alert did not close";
    click(kRingX, kRingY);
    EXPECT_TRUE(sounds(listener)) << "one tap on the ring after the media keys' Stop played nothing\n" << output();
    EXPECT_TRUE(waitUntil([&] { return status() == "s \"Playing\"\n"; })) << status();
    EXPECT_TRUE(waitUntil([&] { return !noticeShown() && ringShowsPlaying(); })) << describeRing();
    keepScreen("media-8-one-tap");
}

// The session bus going away while a piece plays (a desktop that restarts its bus, a logout that ends the
// bus first): the program goes on without the now-playing entry and says so once; the sound goes on, the
// window answers, and a normal quit ends it with status 0.
TEST_F(PlayerControlsTest, WhenTheSessionBusGoesTheSoundAndTheWindowGoOn) {
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << output();
    click(kRingX, kRingY);
    ASSERT_TRUE(sounds(listener)) << output();
    ASSERT_TRUE(waitUntil([&] { return ringShowsPlaying(); })) << describeRing();

    bus_->stop();
    const std::string said = "WARNING: the session bus has gone away";
    ASSERT_TRUE(waitUntil([&] { return output().find(said) != std::string::npos; })) << output();
    // The piece goes on: sound for a second and more after the line, from a program that still runs.
    const auto lineSeen = std::chrono::steady_clock::now();
    EXPECT_TRUE(sounds(listener)) << "the sound stopped with the bus\n" << output();
    EXPECT_TRUE(waitUntil([&] {
        listener.listenTo("ZOV Quintara Vozer");
        return std::chrono::steady_clock::now() - lineSeen > std::chrono::seconds(1) && listener.latest() > 0.005f;
    })) << output();
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the program ended with the bus: " << status << "\n" << output();
    // The window answers: the bar's Stop silences the piece and the ring shows play; one tap plays again.
    click(kStopX, kStopY);
    EXPECT_TRUE(quiet(listener)) << "Stop did nothing after the bus went: " << listener.latest();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    click(kRingX, kRingY);
    EXPECT_TRUE(sounds(listener)) << "the ring played nothing after the bus went\n" << output();
    keepScreen("session-bus-gone");
    const std::string log = output();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_NE(log.find("the media keys and the desktop's now-playing entry are off"), std::string::npos) << log;

    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitForExit(), 0) << output();
}

// A piece of the files screen on channel 16 (the collection's pieces are on other channels): a short note
// every eighth of a second for `seconds`.
Bytes markedPiece(int seconds) {
    Bytes events;
    for (int k = 0; k < seconds * 8; ++k)
        events = cat({events, {std::uint8_t(k == 0 ? 0 : 6), 0x9F, std::uint8_t(60 + k % 12), 0x64}, {0x06, 0x8F, std::uint8_t(60 + k % 12), 0x00}});
    return SmfBuilder().header(0, 1, 96).track(events).bytes();
}

// One piece sounds at a time, and the instrument's controls show it and act on it whichever player plays
// it. A piece of the files screen (its notes on channel 16, heard at a MIDI destination): the ring and the
// bar show it playing and the slider moves with it; the bar's Stop silences it. Played again, the ring
// pauses it (no note of it comes any more) and the bar's play goes on with it; then the ring's own piece
// (after a pause, a tap on the ring plays a piece of its own) ends it: none of its notes comes after the
// ring's first. The files screen says that the instrument plays, and a piece chosen there ends the ring's;
// its Stop ends it, and nothing plays.
TEST_F(PlayerControlsTest, OnePieceSoundsAtATimeAndTheControlsActOnIt) {
    JackListener listener(jack_->name());
    JackTestClient destination(jack_->name(), "zq-destination", /*withOutput=*/false, /*withInput=*/true);
    ASSERT_TRUE(destination.ok());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    const fs::path documents = documentsFolder();
    ASSERT_FALSE(documents.empty()) << output();
    const Bytes piece = markedPiece(40);
    std::ofstream(documents / "Marked.mid", std::ios::binary).write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
    switchOnInSettings({486});

    // The note-ons that came to the destination from `from` on: of the files screen's piece, and of others.
    struct Notes {
        std::size_t marked = 0, other = 0;
        std::size_t markedAfterFirstOther = 0, otherAfterFirstMarked = 0;
    };
    auto notes = [&](std::size_t from) {
        const auto events = destination.waitForEvents(0, 0);
        Notes n;
        for (std::size_t k = from; k < events.size(); ++k) {
            const auto& b = events[k].bytes;
            if (b.size() < 3 || (b[0] & 0xF0) != 0x90 || b[2] == 0) continue;
            if ((b[0] & 0x0F) == 15) {
                ++n.marked;
                if (n.other > 0) ++n.markedAfterFirstOther;
            } else {
                ++n.other;
                if (n.marked > 0) ++n.otherAfterFirstMarked;
            }
        }
        return n;
    };
    auto received = [&] { return destination.waitForEvents(0, 0).size(); };
    // No further note of the files screen's piece while the server plays half a second (four would come).
    auto markedStays = [&](std::size_t from) {
        const std::size_t before = notes(from).marked;
        const std::uint64_t cycles = listener.cycles();
        EXPECT_TRUE(waitUntil([&] { return listener.cycles() > cycles + 24000 / 256; }));
        return notes(from).marked == before;
    };
    auto playFromFiles = [&] {
        click(toolbarX(4), 22);
        ASSERT_TRUE(dimmedBelow(450)) << "the files screen did not open";
        click(332, 230);
        click(727, 154);
        ASSERT_TRUE(undimmed()) << "the files screen did not close";
    };

    std::size_t from = received();
    playFromFiles();
    EXPECT_TRUE(waitUntil([&] { return notes(from).marked > 2; })) << "the files screen's piece did not reach the destination\n"
                                                                     << output();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlaying(); })) << "the ring does not show the files screen's piece\n" << describeRing();
    EXPECT_TRUE(waitUntil([&] { return sliderLit() > 10; })) << "the slider stays while the files screen's piece plays: " << sliderLit();
    keepScreen("one-piece-1-files-piece-shown");
    click(kStopX, kStopY);
    EXPECT_TRUE(quiet(listener)) << "the bar's Stop left the files screen's piece sounding: " << listener.latest();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    EXPECT_TRUE(markedStays(from)) << "the destination still gets the files screen's piece after Stop";

    from = received();
    playFromFiles();
    EXPECT_TRUE(waitUntil([&] { return notes(from).marked > 2 && ringShowsPlaying(); })) << describeRing() << output();
    click(kRingX, kRingY);
    EXPECT_TRUE(quiet(listener)) << "the ring did not pause the files screen's piece: " << listener.latest();
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    EXPECT_TRUE(markedStays(from)) << "the files screen's piece goes on after the ring paused it";
    EXPECT_EQ(notes(from).other, 0u) << "the ring started a piece of its own on top";
    const int pausedAt = sliderLit();
    keepScreen("one-piece-2-paused-by-the-ring");
    from = received();
    click(kPlayX, kStopY);
    EXPECT_TRUE(waitUntil([&] { return notes(from).marked > 2 && ringShowsPlaying(); }))
        << "the bar's play did not go on with the files screen's piece\n" << describeRing() << output();
    EXPECT_NE(output().find("ViewController: the piece of the files screen goes on at "), std::string::npos) << output();
    EXPECT_GE(sliderLit(), pausedAt - 2) << "the piece went on from its beginning";
    EXPECT_EQ(notes(from).other, 0u);

    // The ring's own piece, after a pause: the files screen's ends.
    click(kRingX, kRingY);
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
    from = received();
    click(kRingX, kRingY);
    EXPECT_TRUE(waitUntil([&] { return notes(from).other > 20; })) << "the ring's piece did not reach the destination\n" << output();
    EXPECT_EQ(notes(from).markedAfterFirstOther, 0u) << "the files screen's piece sounds with the ring's";
    EXPECT_EQ(notes(from).marked, 0u);

    // The files screen says that the instrument plays; a piece chosen there ends the ring's.
    click(toolbarX(4), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "the files screen did not open";
    EXPECT_TRUE(waitUntil([&] { return output().find("Files screen: The instrument plays ") != std::string::npos; })) << output();
    from = received();
    click(332, 230);
    EXPECT_TRUE(waitUntil([&] { return notes(from).marked > 20; })) << output();
    EXPECT_EQ(notes(from).otherAfterFirstMarked, 0u) << "the ring's piece sounds with the files screen's";
    keepScreen("one-piece-3-files-after-ring");
    click(627, 154);  // the screen's Stop
    EXPECT_TRUE(quiet(listener)) << "the files screen's Stop left a piece sounding: " << listener.latest();
    click(727, 154);
    ASSERT_TRUE(undimmed());
    EXPECT_TRUE(waitUntil([&] { return ringShowsPlay(); })) << describeRing();
}

// A controller on channel 12 written just before a note on channel 1 at one tick (the instrument takes
// controllers from every channel): the note sounds alike whichever player plays the file, the instrument's
// own (the bar's Open), the files screen's and zq_render, its first 50 ms within 1 dB; each player hands
// the controller over first, as the file has it (handed over after the note, it sounded 15 dB louder).
class PlayersOrderTest : public PlayerControlsTest {
protected:
    fs::path home() const { return services_->dir() / "home"; }
    std::vector<std::string> environmentChanges() const override { return {"HOME=" + home().string()}; }
    std::vector<std::string> firstStartArguments() override {
        fs::create_directories(home());
        // A beat of the note, quieted by the expression controller written before it.
        const Bytes smf = SmfBuilder().header(0, 1, 96).track({0x00, 0xBB, 11, 24, 0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}).bytes();
        std::ofstream(home() / "Order.mid", std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
        return {};
    }
    // The loudest sample of the 50 ms from the onset of what `start` plays, once the program is quiet.
    float firstFiftyMilliseconds(JackListener& listener, const std::function<void()>& start) {
        // Both of the program's outputs, added as zq_render's two channels are: the program registers them
        // one after the other, and a listener that found only the first would hear half of the level.
        if (!quiet(listener) || !waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") == 2; })) return -1;
        listener.measure(0.002f, listener.sampleRate() / 20);
        start();
        return waitUntil([&] { return listener.measured(); }) ? listener.measuredPeak() : -1;
    }
};

TEST_F(PlayersOrderTest, AControllerBeforeANoteSoundsAlikeFromEveryPlayer) {
    JackListener listener(jack_->name());
    ASSERT_TRUE(waitUntil([&] { return listener.listenTo("ZOV Quintara Vozer") > 0; })) << jackPorts() << output();
    ASSERT_TRUE(undimmed()) << "the panel did not appear\n" << output();
    const fs::path documents = documentsFolder();
    ASSERT_FALSE(documents.empty()) << output();
    fs::copy_file(home() / "Order.mid", documents / "Order.mid");
    auto dB = [](float v) { return 20 * std::log10(std::max(v, 1e-9f)); };

    // The instrument's own player: the bar's Open, the file chosen (the picker's second row).
    const float instrument = firstFiftyMilliseconds(listener, [&] { pick(kBarOpenX, kBarY, 1); });
    ASSERT_GT(instrument, 0) << "the bar's Open played nothing\n" << output();
    click(kStopX, kStopY);  // the piece after it (the instrument follows a piece with another)

    // The files screen's.
    click(toolbarX(4), 22);
    ASSERT_TRUE(dimmedBelow(450)) << "the files screen did not open";
    const float files = firstFiftyMilliseconds(listener, [&] { click(332, 230); });
    ASSERT_GT(files, 0) << "the files screen played nothing\n" << output();
    click(727, 154);

    // zq_render's, both channels added as the listener hears them.
    std::string said;
    ASSERT_EQ(runProgram({ZQ_STAGED_RENDER, "-q", "-o", (dir_ / "order.wav").string(), (home() / "Order.mid").string()}, &said,
                         services_->environment(), true),
              0)
        << said;
    SF_INFO info{};
    SNDFILE* wav = sf_open((dir_ / "order.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    std::vector<float> samples(std::size_t(info.frames * info.channels));
    sf_readf_float(wav, samples.data(), info.frames);
    sf_close(wav);
    float rendered = -1;
    for (sf_count_t frame = 0, onset = -1; frame < info.frames; ++frame) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += samples[std::size_t(frame * info.channels + c)];
        if (onset < 0 && std::fabs(sum) > 0.002f) onset = frame;
        if (onset >= 0 && frame - onset < info.samplerate / 20) rendered = std::max(rendered, std::fabs(sum));
    }
    ASSERT_GT(rendered, 0) << said;
    std::printf("the note's first 50 ms: %.1f dB from the instrument's player, %.1f dB from the files screen, %.1f dB from zq_render\n",
                dB(instrument), dB(files), dB(rendered));
    EXPECT_NEAR(dB(instrument), dB(rendered), 1.0) << "the instrument's player";
    EXPECT_NEAR(dB(files), dB(rendered), 1.0) << "the files screen";
}

}  // namespace

namespace {

// The window a window manager or a tool takes at start is the program's window until it ends: made
// once, at its size and with its title, never replaced.
TEST(ProgramWindowTest, OneWindowFromStartToEnd) {
    HostProgramServices services(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS);
    ASSERT_EQ(services.missing(), "");
    const pid_t pid = services.start({}, services.dir() / "program.log");
    ASSERT_GT(pid, 0);
    std::string found;
    ASSERT_EQ(services.x().run({"timeout", "60", "xdotool", "search", "--sync", "--name", "ZOV Quintara Vozer"}, &found), 0)
        << HostProgramServices::read(services.dir() / "program.log");
    ASSERT_EQ(std::count(found.begin(), found.end(), '\n'), 1) << found;
    const std::string id = found.substr(0, found.find('\n'));
    // Through the program's start (its instrument loading, its first frames), then a while after it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int looks = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string now, name;
        services.x().xdotool({"search", "--name", "ZOV Quintara Vozer"}, &now);
        ASSERT_EQ(now, id + "\n") << "after " << looks << " looks";
        ASSERT_EQ(services.x().xdotool({"getwindowname", id}, &name), 0);
        EXPECT_EQ(name, "ZOV Quintara Vozer\n");
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string geometry;
    ASSERT_EQ(services.x().xdotool({"getwindowgeometry", id}, &geometry), 0);
    EXPECT_NE(geometry.find("Geometry: 1024x768"), std::string::npos) << geometry;
    HostProgramServices::stop(pid);
    std::string after;
    services.x().xdotool({"search", "--name", "ZOV Quintara Vozer"}, &after);
    EXPECT_EQ(after, "");
}

}  // namespace

namespace {

// The live program under a low limit on open files (a shell's `ulimit -n`), with a display, a session bus
// and a JACK server: at every limit it either plays (with the media keys when they fit, else saying they
// are off) or ends at once with status 1 and a line that names the limit. It never aborts in a library
// that ran out of descriptors, and never says that no JACK server runs while one does.
TEST(ProgramOpenFileLimitTest, AtEveryLimitTheProgramPlaysOrEndsSayingWhy) {
    HostProgramServices services(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS);
    ASSERT_EQ(services.missing(), "");
    const std::string busName = "org.mpris.MediaPlayer2.ZOV_Quintara_Vozer";
    auto busNames = [&] {
        std::string out;
        runProgram({"busctl", "--address=" + services.bus().address(), "list", "--no-pager"}, &out);
        return out;
    };
    auto jackPorts = [&] { return jackLsp(services.jack().name()); };
    enum Outcome { ends, playsWithoutMediaKeys, plays };
    struct Case {
        unsigned limit;  // 0: the least the program says it needs to start with JACK (from the first refusal)
        const char* driver;
        Outcome outcome;
    } cases[] = {
        {16, "jack", ends}, {24, "jack", ends}, {32, "jack", ends}, {16, "null", ends},
        {0, "jack", playsWithoutMediaKeys}, {256, "jack", plays},
    };
    unsigned least = 0;
    int run = 0;
    for (const Case& c : cases) {
        const unsigned limit = c.limit > 0 ? c.limit : least;
        SCOPED_TRACE(fmt::format("ulimit -n {} with the {} driver", limit, c.driver));
        ASSERT_GT(limit, 0u) << "no refusal said what the program needs";
        const fs::path log = services.dir() / fmt::format("program-{}.log", run++);
        pid_t pid = services.start({}, log, {fmt::format("ZQ_AUDIO_DRIVER={}", c.driver)}, limit);
        ASSERT_GT(pid, 0);
        auto output = [&] { return HostProgramServices::read(log); };
        int status = 0;
        bool reaped = false;
        auto ended = [&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); };
        // A case that fails does not leave the program running.
        const std::unique_ptr<pid_t, std::function<void(pid_t*)>> stopper(&pid, [&](pid_t* p) {
            if (!ended()) HostProgramServices::stop(*p);
        });
        if (c.outcome == ends) {
            ASSERT_TRUE(waitUntil(ended)) << "the program did not end\n" << output();
            const std::string said = output();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                << "status " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << "\n" << said;
            EXPECT_NE(said.find(fmt::format("only {} files may be open at once (ulimit -n)", limit)), std::string::npos) << said;
            EXPECT_EQ(said.find("no JACK server"), std::string::npos) << said;
            EXPECT_EQ(said.find("incorrectly set up"), std::string::npos) << said;
            // "the window with JACK needs 41": the least limit it starts with.
            const std::string needs = "the window with JACK needs ";
            if (const auto at = said.find(needs); at != std::string::npos && least == 0)
                least = unsigned(std::stoul(said.substr(at + needs.size())));
            std::printf("ulimit -n %u, %s driver: %s", limit, c.driver, said.substr(said.find('\n') + 1).c_str());
            continue;
        }
        // It plays: a note from a keyboard on its MIDI input is heard on its outputs.
        ASSERT_TRUE(waitUntil([&] { return jackPorts().find("ZOV Quintara Vozer:") != std::string::npos || ended(); }))
            << jackPorts() << output() << threadStacks(pid);
        ASSERT_FALSE(ended()) << "status " << status << "\n" << output();
        JackListener listener(services.jack().name());
        JackTestClient keyboard(services.jack().name(), "zq-limit-keyboard", /*withOutput=*/true, /*withInput=*/false);
        ASSERT_TRUE(listener.ok() && keyboard.ok());
        const std::string input = "ZOV Quintara Vozer:com.Velkaro.ZOV-Quintara-Vozer.MIDIInput";
        ASSERT_TRUE(waitUntil([&] { return jack_connect(keyboard.jack(), keyboard.outName().c_str(), input.c_str()) == 0; }))
            << jackPorts();
        EXPECT_TRUE(retryUntil([&] {
            listener.listenTo("ZOV Quintara Vozer");
            keyboard.send({0x90, 60, 110});
            const bool heard = waitUntil([&] { return listener.latest() > 0.005f; }, 1);
            keyboard.send({0x80, 60, 0});
            return heard;
        })) << "nothing heard\n" << output();
        const std::string off = "the media keys and the desktop's now-playing entry would need";
        if (c.outcome == plays) {
            EXPECT_TRUE(waitUntil([&] { return busNames().find(busName) != std::string::npos; })) << output();
            EXPECT_EQ(output().find(off), std::string::npos) << output();
        } else {
            EXPECT_EQ(busNames().find(busName), std::string::npos) << output();
            const std::string said = output();
            EXPECT_NE(said.find(fmt::format("only {} files may be open at once (ulimit -n), and {}", limit, off)),
                      std::string::npos)
                << said;
        }
        ASSERT_TRUE(services.closeWindow());
        ASSERT_TRUE(waitUntil(ended)) << output();
        const std::string said = output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << said;
        // What it needs fits the limit: nothing failed to open.
        EXPECT_EQ(said.find("Too many open files"), std::string::npos) << said;
        EXPECT_EQ(said.find("no JACK server"), std::string::npos) << said;
        std::printf("ulimit -n %u, %s driver: played, %s\n", limit, c.driver,
                    c.outcome == plays ? "with the media keys" : "without the media keys");
    }
}

}  // namespace
