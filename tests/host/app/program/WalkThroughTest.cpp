// A new user's first walk through ZOV_Quintara_Vozer: the window at its minimum size (as the program
// publishes it in WM_NORMAL_HINTS), every button of the toolbar and of the instrument's bar, every screen
// they open and the controls on it, and the panel's own buttons, each clicked once with the pointer (xdotool
// on a private Xvfb). A step fails when its screen does not open, when a control changes neither the
// window's pixels nor what the program did, or when a screen's writing runs over the window's edge. Every
// screen reached is kept as a PNG in <build>/walk-through/.

#include <gtest/gtest.h>

#include <cairo.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/coremidi/jack/JackTestClient.h"
#include "support/HostProgram.h"
#include "support/Patience.h"
#include "support/Programs.h"
#include "support/SmfBuilder.h"
#include "support/XwdImage.h"
#include "platform/webkit/PDFDocument.h"

namespace {

namespace fs = std::filesystem;
using namespace zq::test;

// How long a control may take to show its effect before the walk calls it dead: only a hang's bound,
// as every wait's.
constexpr double kReactionSeconds = kHangSeconds;
// The smallest window a user can make when the program publishes no minimum size of its own.
constexpr int kFallbackMinWidth = 720, kFallbackMinHeight = 560;

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 one past the last pixel
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
    int w() const { return x1 - x0; }
    int h() const { return y1 - y0; }
};

int grey(const XwdImage& image, int x, int y) {
    int r, g, b;
    image.pixel(x, y, r, g, b);
    return r + g + b;
}

// The toolkit's buttons are filled with the raised grey (0.22 white); the primary button with the accent.
bool raised(int r, int g, int b) { return std::abs(r - 56) <= 3 && std::abs(g - 56) <= 3 && std::abs(b - 56) <= 3; }
bool accent(int r, int g, int b) { return std::abs(r - 164) <= 6 && std::abs(g - 70) <= 6 && std::abs(b - 255) <= 6; }
// A switch's or slider's thumb is near white.
bool nearWhite(int r, int g, int b) { return r > 225 && g > 225 && b > 225; }

// The bounding boxes of the connected areas of `fill` pixels in the region, at least `minW` x `minH` and at
// most `maxH` tall, from left to right and top to bottom. A button's label leaves holes, not gaps.
std::vector<Box> boxesOf(const XwdImage& image, Box region, bool (*fill)(int, int, int), int minW, int minH,
                         int maxH = 60) {
    region.x0 = std::max(0, region.x0), region.y0 = std::max(0, region.y0);
    region.x1 = std::min(image.width, region.x1), region.y1 = std::min(image.height, region.y1);
    const int w = region.w(), h = region.h();
    std::vector<Box> found;
    if (w <= 0 || h <= 0) return found;
    std::vector<char> seen(std::size_t(w) * std::size_t(h), 0);
    auto is = [&](int x, int y) {
        int r, g, b;
        image.pixel(x, y, r, g, b);
        return fill(r, g, b);
    };
    std::vector<std::pair<int, int>> stack;
    for (int y = region.y0; y < region.y1; ++y)
        for (int x = region.x0; x < region.x1; ++x) {
            const std::size_t at = std::size_t(y - region.y0) * std::size_t(w) + std::size_t(x - region.x0);
            if (seen[at] || !is(x, y)) continue;
            Box box{x, y, x + 1, y + 1};
            seen[at] = 1;
            stack.assign(1, {x, y});
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                box.x0 = std::min(box.x0, px), box.y0 = std::min(box.y0, py);
                box.x1 = std::max(box.x1, px + 1), box.y1 = std::max(box.y1, py + 1);
                const int next[4][2] = {{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
                for (const auto& n : next) {
                    if (n[0] < region.x0 || n[0] >= region.x1 || n[1] < region.y0 || n[1] >= region.y1) continue;
                    const std::size_t i = std::size_t(n[1] - region.y0) * std::size_t(w) + std::size_t(n[0] - region.x0);
                    if (seen[i] || !is(n[0], n[1])) continue;
                    seen[i] = 1;
                    stack.push_back({n[0], n[1]});
                }
            }
            if (box.w() >= minW && box.h() >= minH && box.h() <= maxH) found.push_back(box);
        }
    std::sort(found.begin(), found.end(), [](const Box& a, const Box& b) {
        return std::abs(a.cy() - b.cy()) > 8 ? a.cy() < b.cy() : a.x0 < b.x0;
    });
    return found;
}

// Pixels of the region that differ clearly between two pictures of the window.
int changedPixels(const XwdImage& a, const XwdImage& b, Box region) {
    if (a.width != b.width || a.height != b.height) return region.w() * region.h();
    return differingPixels(a, b, std::max(0, region.x0), std::max(0, region.y0), std::min(a.width, region.x1),
                           std::min(a.height, region.y1), 60);
}

// Writing cut by the window's edge: along each edge named, pixels that stand out from the edge's own ground
// (light writing on the dark screens, or the other way round), in runs as a letter's stroke makes them.
std::string cutAtTheEdges(const XwdImage& image, bool bottom) {
    struct Edge {
        const char* name;
        int x0, y0, dx, dy, n;
    };
    const int w = image.width, h = image.height;
    std::vector<Edge> edges = {{"left", 0, 0, 0, 1, h}, {"right", w - 1, 0, 0, 1, h}, {"top", 0, 0, 1, 0, w}};
    if (bottom) edges.push_back({"bottom", 0, h - 1, 1, 0, w});
    std::string found;
    for (const auto& e : edges) {
        std::vector<int> values;
        for (int i = 0; i < e.n; ++i) values.push_back(grey(image, e.x0 + i * e.dx, e.y0 + i * e.dy));
        std::vector<int> sorted = values;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const int ground = sorted[sorted.size() / 2];
        int strokes = 0, run = 0;
        for (const int v : values) {
            run = std::abs(v - ground) > 250 ? run + 1 : 0;
            strokes += run == 2;
        }
        if (strokes >= 3) found += fmt::format("{} edge: {} strokes of writing cut off; ", e.name, strokes);
    }
    // A button the edge cuts: its fill runs into the edge.
    for (auto fill : {raised, accent})
        for (const Box& b : boxesOf(image, {0, 0, w, h}, fill, 20, 14, 80))
            if (b.x0 == 0 || b.y0 == 0 || b.x1 == w || (bottom && b.y1 == h))
                found += fmt::format("a button at {},{} ({}x{}) cut by the window's edge; ", b.x0, b.y0, b.w(), b.h());
    return found;
}

// A piece of 160 chords, two seconds each: it still plays when the walk, slowed down on a loaded
// machine, comes to the steps that need its notes.
void writePiece(const fs::path& file) {
    Bytes events;
    for (int bar = 0; bar < 160; ++bar) {
        const std::uint8_t root = std::uint8_t(48 + (bar * 5) % 24);
        for (std::uint8_t k = 0; k < 3; ++k) events = cat({events, {0x00, 0x90, std::uint8_t(root + 4 * k), 0x50}});
        for (std::uint8_t k = 0; k < 3; ++k)
            events = cat({events, k == 0 ? Bytes{0x83, 0x00, 0x80, root, 0x00} : Bytes{0x00, 0x80, std::uint8_t(root + 4 * k), 0x00}});
    }
    const Bytes smf = SmfBuilder().header(0, 1, 96).track(events).bytes();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
}

// The picker's rows: its list begins 60 points below its top, 44 a row; its Cancel button sits at 316, 432
// and Open (110 x 34, lit only while a file is chosen) at 434, 432.
struct PickerRows {
    int x = 0, y = 0;
    explicit PickerRows(const Box& cancel) : x(cancel.x0 - 316), y(cancel.y0 - 432) {}
    int rowX() const { return x + 120; }
    int rowY(int row) const { return y + 60 + 22 + 44 * row; }
    Box open() const { return {x + 434, y + 432, x + 544, y + 466}; }
};

class WalkThrough : public ::testing::Test {
protected:
    void SetUp() override {
        services_ = std::make_unique<HostProgramServices>(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS);
        ASSERT_EQ(services_->missing(), "");
        dir_ = services_->dir();
        // The user's home holds a piece to open; a keyboard is on the audio server to switch on.
        home_ = dir_ / "home";
        fs::create_directories(home_);
        writePiece(home_ / "Walk.mid");
        keyboard_ = std::make_unique<JackTestClient>(services_->jack().name(), "zq-walk-keyboard", true, false);
        ASSERT_TRUE(keyboard_->ok());
        std::vector<std::string> env = services_->environment();
        env.push_back("HOME=" + home_.string());
        pid_ = startProgram({ZQ_HOST_PROGRAM}, env, (dir_ / "program.log").string());
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(waitFor([&] { return !(window_ = services_->windowId()).empty(); }, kLoadingSeconds)) << output();
        const char* root = std::getenv("ZQ_TEST_BINARY_DIR");
        pictures_ = fs::path(root ? root : dir_.string()) / "walk-through";
        fs::remove_all(pictures_);
        fs::create_directories(pictures_);
    }
    void TearDown() override {
        HostProgramServices::stop(pid_);
        keyboard_.reset();
        services_.reset();
    }

    template <typename P>
    static bool waitFor(P done, double seconds = kReactionSeconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    std::string output() const { return HostProgramServices::read(dir_ / "program.log"); }
    XwdImage screen() const {
        const std::string dump = (dir_ / "screen.xwd").string();
        if (services_->x().run({"xwd", "-silent", "-id", window_, "-out", dump}) != 0) return {};
        return XwdImage::read(dump);
    }
    // The window once it stands still (animations over): two looks a moment apart that nearly agree.
    XwdImage still() const {
        XwdImage last = screen();
        waitFor([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            XwdImage now = screen();
            const bool same = now.valid() && changedPixels(last, now, {0, 0, now.width, now.height}) < now.width * now.height / 400;
            last = std::move(now);
            return same;
        }, 5);
        return last;
    }
    void click(int x, int y) const {
        services_->x().xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
    }
    void drag(int x0, int y0, int x1, int y1) const {
        std::vector<std::string> args = {"mousemove", "--window", window_, std::to_string(x0), std::to_string(y0), "mousedown", "1"};
        for (int i = 1; i <= 6; ++i)
            for (const std::string& a : {std::string("mousemove"), std::string("--window"), window_,
                                         std::to_string(x0 + (x1 - x0) * i / 6), std::to_string(y0 + (y1 - y0) * i / 6)})
                args.push_back(a);
        args.insert(args.end(), {"mouseup", "1"});
        services_->x().xdotool(args);
    }
    // Waits until the region differs from `before` in at least `pixels` pixels; the picture then.
    bool changes(const XwdImage& before, Box region, int pixels, XwdImage* after = nullptr) const {
        XwdImage now;
        const bool changed = waitFor([&] {
            now = screen();
            return now.valid() && changedPixels(before, now, region) >= pixels;
        });
        if (after) *after = now;
        return changed;
    }
    // The window as a PNG file, numbered in the order of the walk.
    void keep(const std::string& name, const XwdImage& image) {
        if (!image.valid()) return;
        writePng(image, (pictures_ / fmt::format("{:02d}-{}.png", ++kept_, name)).string());
    }

    // The minimum size the program publishes for its window (WM_NORMAL_HINTS), else the fallback.
    std::pair<int, int> minimumSize(std::string* said) const {
        std::string hints;
        services_->x().run({"xprop", "-id", window_, "WM_NORMAL_HINTS"}, &hints);
        std::smatch m;
        if (std::regex_search(hints, m, std::regex("minimum size: (\\d+) by (\\d+)"))) {
            *said = "published by the program";
            return {std::stoi(m[1]), std::stoi(m[2])};
        }
        *said = "none published; the fallback";
        return {kFallbackMinWidth, kFallbackMinHeight};
    }

    // The panel's place in the window, from its keyboard's white keys: the panel is drawn at a scale, and its
    // controls are given below in the 1024 x 768 points of its own picture.
    struct Panel {
        double x = 0, y = 0, scale = 0;
        int px(double u) const { return int(x + u * scale); }
        int py(double v) const { return int(y + v * scale); }
        Box box(double u0, double v0, double u1, double v1) const { return {px(u0), py(v0), px(u1), py(v1)}; }
    };
    static Panel panelOf(const XwdImage& image) {
        int x0 = image.width, x1 = -1, yBottom = -1;
        for (int y = image.height / 2; y < image.height - 60; ++y)
            for (int x = 0; x < image.width; ++x)
                if (grey(image, x, y) > 600) x0 = std::min(x0, x), x1 = std::max(x1, x), yBottom = std::max(yBottom, y);
        Panel p;
        if (x1 - x0 < 200) return p;
        p.scale = (x1 - x0 + 1) / 1021.0;
        p.x = x0 - 1 * p.scale;
        p.y = yBottom - 638 * p.scale;
        return p;
    }

    // One step of the walk. `fault` is what went wrong, empty when the step worked.
    void step(const std::string& name, const std::function<std::string()>& run) {
        // After a failed step the window is in a state the walk did not expect: the steps after it would
        // each wait out their bound and fail in turn, saying nothing more.
        if (HasFailure()) {
            std::printf("walk: %s: not walked (a step before failed)\n", name.c_str());
            return;
        }
        const std::string fault = run();
        if (!fault.empty()) {
            // What the window showed and what the program said last, for the failure's reader.
            keep("failed", screen());
            const std::string said = output();
            std::size_t from = said.size();
            for (int lines = 0; from > 0 && lines <= 30; --from) lines += said[from - 1] == '\n';
            ADD_FAILURE() << name << ": " << fault << "\nthe program's last lines:\n" << said.substr(from);
        } else
            std::printf("walk: %s: ok\n", name.c_str());
        std::fflush(stdout);
    }
    // A screen that must have opened: kept as a picture; writing it shows beyond the window's edge is a fault
    // of its own, told at the end, so the walk goes on.
    std::string opened(const std::string& name, const XwdImage& before, bool scrolls = false) {
        XwdImage now;
        if (!changes(before, {0, 0, before.width, before.height}, before.width * before.height / 20, &now))
            return name + " did not open: the window did not change";
        now = still();
        keep(name, now);
        if (const std::string cut = cutAtTheEdges(now, !scrolls); !cut.empty()) cutOff_.push_back(name + ": " + cut);
        return {};
    }
    // The screen went back to what it was before (the main screen, or the screen under a closed one).
    std::string closedTo(const std::string& name, const XwdImage& under, Box region) {
        const bool back = waitFor([&] {
            const XwdImage now = screen();
            return now.valid() && changedPixels(under, now, region) < region.w() * region.h() / 50;
        });
        return back ? std::string() : name + " did not close: the screen under it did not come back";
    }
    // The picker's Cancel button (the lowest button of its size).
    static std::vector<Box> pickerCancel(const XwdImage& picker) {
        auto found = boxesOf(picker, {0, 0, picker.width, picker.height}, raised, 100, 30, 40);
        found.erase(std::remove_if(found.begin(), found.end(), [](const Box& b) { return b.w() > 120; }), found.end());
        return found;
    }
    // The toolkit's buttons on the top-most screen, in the region: the upper row of them (a switch's track,
    // narrower, is left out).
    std::vector<Box> buttons(Box region) const {
        auto found = boxesOf(still(), region, raised, 60, 24, 44);
        if (!found.empty()) {
            const int row = found.front().cy();
            found.erase(std::remove_if(found.begin(), found.end(), [&](const Box& b) { return std::abs(b.cy() - row) > 8; }), found.end());
        }
        return found;
    }

    std::unique_ptr<HostProgramServices> services_;
    std::unique_ptr<JackTestClient> keyboard_;
    fs::path dir_, home_, pictures_;
    std::string window_;
    pid_t pid_ = -1;
    int kept_ = 0;
    std::vector<std::string> cutOff_;  // screens whose writing the window's edge cuts
};

TEST_F(WalkThrough, EveryButtonAndScreenOnceAtTheMinimumWindowSize) {
    std::string said;
    const auto size = minimumSize(&said);
    const int W = size.first, H = size.second;
    std::printf("walk: the window's minimum size %dx%d (%s)\n", W, H, said.c_str());
    // The instrument loaded (its panel's keyboard drawn), then the window at the minimum size.
    ASSERT_TRUE(waitFor([&] { return panelOf(screen()).scale > 0; }, kLoadingSeconds)) << "the panel did not appear\n" << output();
    services_->x().xdotool({"windowsize", "--sync", window_, std::to_string(W), std::to_string(H)});
    ASSERT_TRUE(waitFor([&] {
        const XwdImage s = screen();
        return s.width == W && s.height == H && panelOf(s).scale > 0 && panelOf(s).px(1021) < W;
    })) << "the window did not take its minimum size " << W << "x" << H;
    const XwdImage main = still();
    keep("main-screen", main);
    const Box all{0, 0, W, H};
    const Panel panel = panelOf(main);
    const Box panelBox = panel.box(0, 0, 1024, 768);

    // ---- the host's toolbar and its screens
    std::vector<Box> toolbar;
    step("main screen", [&] {
        toolbar = boxesOf(main, {0, 0, W, 50}, raised, 30, 20);
        if (toolbar.size() != 6) return fmt::format("the toolbar shows {} whole buttons, not 6 (Instrument, Settings, Help, Info, Files, Open)", toolbar.size());
        return cutAtTheEdges(main, true);
    });
    ASSERT_EQ(toolbar.size(), 6u);
    const Box instrument = toolbar[0], settings = toolbar[1], help = toolbar[2], info = toolbar[3], files = toolbar[4],
              open = toolbar[5];

    step("the wheel over the panel leaves it in its place", [&] {
        services_->x().xdotool({"mousemove", "--window", window_, std::to_string(panel.px(512)), std::to_string(panel.py(600)),
                                "click", "--repeat", "10", "--delay", "20", "5"});
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const Panel now = panelOf(still());
        return std::abs(now.x - panel.x) < 2 && std::abs(now.y - panel.y) < 2
                   ? std::string()
                   : fmt::format("the panel moved from {:.0f},{:.0f} to {:.0f},{:.0f}", panel.x, panel.y, now.x, now.y);
    });

    step("Instrument hides and shows the instrument", [&] {
        click(instrument.cx(), instrument.cy());
        XwdImage hidden;
        if (!changes(main, panelBox, panelBox.w() * panelBox.h() / 20, &hidden)) return std::string("the panel stayed");
        keep("instrument-hidden", still());
        click(instrument.cx(), instrument.cy());
        return closedTo("the hidden instrument", main, panelBox);
    });

    step("Settings", [&] {
        const XwdImage before = still();
        click(settings.cx(), settings.cy());
        if (auto f = opened("settings", before); !f.empty()) return f;
        const auto top = buttons({0, 0, W, H / 3});
        if (top.size() < 3) return fmt::format("Settings shows {} buttons, not Inputs, Outputs and Close", top.size());
        const Box inputs = top[top.size() - 3], outputs = top[top.size() - 2], close = top.back();
        const XwdImage sheet = still();
        // Inputs and Outputs: a screen over the settings, and its Close.
        for (const auto& [what, button] : {std::pair{"inputs", inputs}, std::pair{"outputs", outputs}}) {
            click(button.cx(), button.cy());
            if (auto f = opened(what, sheet); !f.empty()) return std::string(what) + ": " + f;
            const auto own = buttons({0, 0, W, H / 2});
            if (own.empty()) return std::string(what) + " shows no Close button";
            click(own.back().cx(), own.back().cy());
            if (auto f = closedTo(what, sheet, all); !f.empty()) return f;
        }
        click(close.cx(), close.cy());
        return closedTo("Settings", main, all);
    });

    // The settings' own controls: the keyboard's switch, the volume slider tapped and dragged.
    auto openSettings = [&] {
        click(settings.cx(), settings.cy());
        changes(main, all, W * H / 20);
        return still();
    };
    auto closeSettings = [&] {
        const auto top = buttons({0, 0, W, H / 3});
        if (!top.empty()) click(top.back().cx(), top.back().cy());
        closedTo("Settings", main, all);
    };
    {
        const XwdImage sheet = openSettings();
        step("Settings: switching on the keyboard's row", [&] {
            // The switches' light thumbs at the right of the rows.
            const auto thumbs = boxesOf(sheet, {W * 3 / 4, H / 6, W, H}, nearWhite, 18, 18, 40);
            if (thumbs.empty()) return std::string("no switch in the MIDI sources list");
            const Box thumb = thumbs.front();
            click(thumb.cx(), thumb.cy());
            if (!changes(sheet, {thumb.x0 - 40, thumb.y0, thumb.x1 + 40, thumb.y1}, 80))
                return std::string("the switch did not move");
            keep("settings-switched-on", still());
            return std::string();
        });
        step("Settings: the volume slider tapped", [&] {
            const auto knobs = boxesOf(sheet, {0, 0, W * 3 / 4, H / 3}, nearWhite, 16, 16, 40);
            if (knobs.empty()) return std::string("no slider thumb");
            const Box thumb = knobs.front();
            const XwdImage before = still();
            click(thumb.cx() + 60, thumb.cy());
            if (!changes(before, {0, thumb.y0 - 10, W, thumb.y1 + 10}, 60)) return std::string("a tap beside the thumb moved nothing");
            return std::string();
        });
        step("Settings: the volume slider dragged 150 pixels", [&] {
            const XwdImage before = still();
            const auto knobs = boxesOf(before, {0, 0, W * 3 / 4, H / 3}, nearWhite, 16, 16, 40);
            if (knobs.empty()) return std::string("no slider thumb");
            const Box thumb = knobs.front();
            drag(thumb.cx(), thumb.cy(), thumb.cx() - 150, thumb.cy());
            // Waits for the thumb to get there: the drag's last moves may still be on their way.
            int by = 0;
            bool gone = false;
            waitFor([&] {
                const XwdImage after = screen();
                if (!after.valid()) return false;
                const auto moved = boxesOf(after, {0, thumb.y0 - 10, W * 3 / 4, thumb.y1 + 10}, nearWhite, 16, 16, 40);
                gone = moved.empty();
                by = gone ? 0 : thumb.cx() - moved.front().cx();
                return !gone && by >= 100;
            });
            if (gone) return std::string("the thumb is gone");
            return by >= 100 ? std::string() : fmt::format("the thumb followed a 150-pixel drag by {} pixels", by);
        });
        step("Settings: a MIDI source that appears while Settings is open is listed", [&] {
            const XwdImage before = still();
            JackTestClient late(services_->jack().name(), "zq-walk-late", true, false);
            const bool listed = changes(before, {0, H / 6, W, H}, 200);
            return listed ? std::string() : std::string("the new source did not show until Settings was opened again");
        });
        closeSettings();
    }

    step("Help shows the manual, scrolls and closes", [&] {
        const XwdImage before = still();
        click(help.cx(), help.cy());
        if (auto f = opened("help", before, /*scrolls=*/true); !f.empty()) return f;
        const XwdImage page = still();
        services_->x().xdotool({"mousemove", "--window", window_, std::to_string(W / 2), std::to_string(H / 2), "click", "--repeat", "5", "5"});
        if (!changes(page, all, W * H / 50)) return std::string("the wheel did not scroll the manual");
        keep("help-scrolled", still());
        // The keys: Home goes back to the top, Page Down on; End to the last page, where the indicator's
        // thumb reaches the bottom.
        auto key = [&](const char* name) { services_->x().xdotool({"key", "--window", window_, name}); };
        key("Home");
        if (!closedTo("the manual's top (Home)", page, all).empty()) return std::string("Home did not go back to the top");
        key("Next");
        if (!changes(page, all, W * H / 50)) return std::string("Page Down did not scroll the manual");
        // The thumb: the light run in the column just inside the right edge, below the title bar.
        auto thumb = [&](const XwdImage& s) {
            Box t{W - 8, H, W - 2, -1};
            for (int y = 60; y < H; ++y)
                if (grey(s, W - 4, y) > 200) t.y0 = std::min(t.y0, y), t.y1 = std::max(t.y1, y + 1);
            return t;
        };
        key("End");
        XwdImage end;
        if (!changes(page, all, W * H / 50, &end)) return std::string("End did not scroll the manual");
        end = still();
        keep("help-end", end);
        if (thumb(end).y1 < H - 40) return fmt::format("after End the indicator's thumb ends at {}, not at the bottom", thumb(end).y1);
        // From the top, dragging the thumb down a third of the way goes down through the manual.
        key("Home");
        if (!closedTo("the manual's top (Home)", page, all).empty()) return std::string("Home did not go back to the top before the drag");
        const Box top = thumb(still());
        if (top.y1 <= top.y0) return std::string("no indicator thumb at the right edge");
        drag(top.cx() + 1, top.cy(), top.cx() + 1, top.cy() + (H - 60) / 3);
        if (!changes(page, all, W * H / 50)) return std::string("dragging the indicator down did not scroll the manual");
        // The drag's moves may still be on their way when the page first changes: wait for the thumb itself.
        const bool followed = waitFor([&] {
            const XwdImage dragged = screen();
            return dragged.valid() && thumb(dragged).y0 >= top.y0 + (H - 60) / 4;
        });
        keep("help-indicator-dragged", still());
        if (!followed) return std::string("the indicator's thumb did not follow the drag down");
        const auto close = buttons({W / 2, 0, W, 60});
        if (close.empty()) return std::string("no Close button");
        click(close.back().cx(), close.back().cy());
        return closedTo("Help", main, all);
    });

    step("a link out of the manual is said over the page, with its address; Backspace leaves the page as it was", [&] {
        // Where "More about JACK" is: its page and place in the staged manual, laid out as the help screen
        // lays out pages (12 points apart and from the edges, as wide as the view, below the 48-point bar).
        const auto manual = wk::PDFDocument::open(
            (fs::path(ZQ_STAGED_COMPONENTS).parent_path() / "ZOV_Quintara_Vozer" / "Resources" / "manual.pdf").string());
        if (!manual) return "the staged manual cannot be read: " + manual.error().description;
        const auto& doc = **manual;
        const double bar = 48, gap = 12, viewH = H - bar, pageW = W - 2 * gap;
        double top = gap, linkX = -1, linkY = -1;
        for (int i = 0; i < doc.pageCount(); ++i) {
            const double k = pageW / doc.pageSize(i).width;
            for (const auto& link : doc.links(i))
                if (link.uri == "https://jackaudio.org/" && linkY < 0)
                    linkX = gap + link.rect.midX() * k, linkY = top + link.rect.midY() * k;
            top += doc.pageSize(i).height * k + gap;
        }
        if (linkY < 0) return std::string("the manual has no link to https://jackaudio.org/");
        const XwdImage before = still();
        click(help.cx(), help.cy());
        if (auto f = opened("help-for-the-link", before, /*scrolls=*/true); !f.empty()) return f;
        // Page Down scrolls by the view's height less 40 points, up to the end of the pages.
        const double stepY = viewH - 40, maxY = top - viewH;
        const int downs = int(std::floor(std::max(0.0, linkY - 20) / stepY));
        XwdImage page = still();
        for (int n = 0; n < downs; ++n) {
            services_->x().xdotool({"key", "--window", window_, "Next"});
            if (!changes(page, all, W * H / 50, &page)) return fmt::format("Page Down {} did not scroll the manual", n + 1);
            page = still();
        }
        const double offset = std::min(downs * stepY, std::max(0.0, maxY));
        keep("help-at-the-link", page);
        click(int(linkX), int(bar + linkY - offset));
        const Box banner{0, int(bar), W, int(bar) + 130};
        XwdImage noticed;
        if (!changes(page, banner, W * 20, &noticed)) return std::string("the link showed no notice over the manual");
        noticed = still();
        keep("help-link-notice", noticed);
        // The manual under the notice is the page the reader was on.
        if (const int moved = changedPixels(page, noticed, {0, banner.y1 + 4, W, H}); moved > W * H / 400)
            return fmt::format("the manual under the notice changed ({} pixels): the page was not kept", moved);
        if (!still().valid()) return std::string("no picture of the window");
        services_->x().xdotool({"key", "--window", window_, "BackSpace"});
        if (!closedTo("the notice (Backspace)", page, all).empty())
            return std::string("Backspace did not take the notice away back to the same page");
        keep("help-link-notice-gone", still());
        const auto close = buttons({W / 2, 0, W, 60});
        if (close.empty()) return std::string("no Close button");
        click(close.back().cx(), close.back().cy());
        return closedTo("Help after the link", main, all);
    });

    step("Info shows the news screen and closes", [&] {
        const XwdImage before = still();
        click(info.cx(), info.cy());
        if (auto f = opened("info", before); !f.empty()) return f;
        const auto close = buttons({W / 2, 0, W, 60});
        if (close.empty()) return std::string("no Close button");
        click(close.back().cx(), close.back().cy());
        return closedTo("Info", main, all);
    });

    step("Open copies a chosen MIDI file into the documents folder", [&] {
        const XwdImage before = still();
        click(open.cx(), open.cy());
        if (auto f = opened("open", before); !f.empty()) return f;
        // The picker starts in the home folder: its rows, "..", then Walk.mid. Choose it, then Open.
        const XwdImage picker = still();
        const auto cancel = pickerCancel(picker);
        if (cancel.empty()) return std::string("no Cancel button in the picker");
        // Open waits until a file is chosen: the second row of the list, below the ".." row.
        if (!boxesOf(picker, all, accent, 30, 20).empty()) return std::string("Open is lit with nothing chosen");
        const PickerRows rows(cancel.back());
        click(rows.rowX(), rows.rowY(1));
        if (!changes(picker, rows.open(), 200)) return std::string("choosing a file did not light Open");
        click(rows.open().cx(), rows.open().cy());
        bool copied = waitFor([&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir_ / "documents", ec); !ec && it != fs::end(it); it.increment(ec))
                if (it->path().filename() == "Walk.mid") return true;
            return false;
        });
        if (!copied) return std::string("Walk.mid was not copied into the documents folder");
        // The program tells what it did in an alert; its button closes it.
        const XwdImage told = still();
        keep("open-copied", told);
        for (const auto& button : boxesOf(told, all, accent, 30, 20)) click(button.cx(), button.cy());
        for (const auto& button : boxesOf(told, {0, 60, W, H - 70}, raised, 30, 20)) click(button.cx(), button.cy());
        return closedTo("the copy's alert", main, all);
    });

    step("Files plays a file, stops it and closes", [&] {
        const XwdImage before = still();
        click(files.cx(), files.cy());
        if (auto f = opened("files", before); !f.empty()) return f;
        const XwdImage list = still();
        const auto top = buttons({0, 0, W, H / 3});
        if (top.size() < 2) return std::string("Files shows no Stop and Close");
        const Box stop = top[top.size() - 2], close = top.back();
        const auto rows = boxesOf(list, {0, top.back().y1 + 40, W, H}, [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; }, 1, 6, 20);
        if (rows.empty()) return std::string("Files lists no file");
        click(rows.front().cx(), rows.front().cy());
        // The line under the title says what plays.
        const Box status{0, top.back().y1, W, top.back().y1 + 36};
        if (!changes(list, status, 30)) return std::string("tapping the file changed nothing");
        const XwdImage playing = still();
        keep("files-playing", playing);
        click(stop.cx(), stop.cy());
        if (!changes(playing, status, 30)) return std::string("Stop changed nothing");
        click(close.cx(), close.cy());
        return closedTo("Files", main, {0, 0, W, panelBox.y0});
    });

    // ---- the instrument's panel
    const Box ring = panel.box(148 - 25, 173 - 25, 148 + 25, 173 + 25);
    step("the panel's player plays a piece and pauses it", [&] {
        const XwdImage before = still();
        click(ring.cx(), ring.cy());
        XwdImage playing;
        if (!changes(before, ring, 20, &playing)) return std::string("the player's button did not change");
        keep("panel-playing", still());
        click(ring.cx(), ring.cy());
        return changes(playing, ring, 20) ? std::string() : std::string("a second tap did not pause the player");
    });

    step("the title opens the knobs, a knob turns, the velocity panel opens, the knobs close", [&] {
        const XwdImage before = still();
        click(panel.px(564), panel.py(188));
        const Box knobs = panel.box(100, 350, 924, 700);
        if (!changes(before, knobs, knobs.w() * knobs.h() / 8)) return std::string("the knob panel did not open");
        const XwdImage open = still();
        keep("panel-knobs", open);
        if (const std::string cut = cutAtTheEdges(open, true); !cut.empty()) cutOff_.push_back("the knob panel: " + cut);
        drag(panel.px(615), panel.py(581), panel.px(615), panel.py(640));
        const Box volume = panel.box(555, 520, 675, 640);
        if (!changes(open, volume, 20)) return std::string("dragging the volume knob down did not turn it");
        const XwdImage turned = still();
        click(panel.px(174), panel.py(618));
        if (!changes(turned, panelBox, panelBox.w() * panelBox.h() / 20)) return std::string("the velocity button did not open its panel");
        const XwdImage velocity = still();
        keep("panel-velocity", velocity);
        click(panel.px(174), panel.py(618));
        if (!changes(velocity, panelBox, panelBox.w() * panelBox.h() / 20)) return std::string("the velocity button did not close its panel");
        click(panel.px(896), panel.py(394));
        return closedTo("the knob panel", before, knobs);
    });

    step("MODELS opens the models, a model is chosen, the models close", [&] {
        const XwdImage before = still();
        click(panel.px(768), panel.py(267));
        if (auto f = opened("panel-models", before); !f.empty()) return f;
        const XwdImage models = still();
        click(panel.px(424), panel.py(228));
        if (!changes(models, panel.box(160, 200, 870, 260), 20)) return std::string("choosing MODEL 2 marked nothing");
        keep("panel-model-2", still());
        click(panel.px(510), panel.py(149));
        return closedTo("the models", before, panelBox);
    });

    step("PRESETS opens the browser: User, Factory, Import, Close, Save's prompt", [&] {
        const XwdImage before = still();
        click(panel.px(643), panel.py(267));
        if (auto f = opened("presets", before); !f.empty()) return f;
        const auto top = buttons({0, 0, W, H / 4});
        if (top.size() < 5) return fmt::format("the browser shows {} buttons, not Factory, User, Save, Import and Close", top.size());
        const Box factory = top[0], user = top[1], save = top[2], import = top[3], close = top.back();
        const XwdImage factoryList = still();
        click(user.cx(), user.cy());
        if (!changes(factoryList, {0, user.y1, W, H}, 200)) return std::string("User changed nothing");
        keep("presets-user", still());
        const XwdImage userList = still();
        click(factory.cx(), factory.cy());
        if (!changes(userList, {0, user.y1, W, H}, 200)) return std::string("Factory changed nothing");
        const XwdImage browser = still();
        // Import hands the request to the instrument, which imports nothing: the browser closes.
        click(import.cx(), import.cy());
        if (auto f = closedTo("the browser after Import", before, panelBox); !f.empty()) return f;
        click(panel.px(643), panel.py(267));
        if (!changes(before, all, W * H / 20)) return std::string("PRESETS did not open the browser again");
        still();
        click(close.cx(), close.cy());
        if (auto f = closedTo("the preset browser", before, panelBox); !f.empty()) return f;
        // Save's name prompt takes the browser's place; its Cancel (the right one) leaves the panel.
        click(panel.px(643), panel.py(267));
        if (!changes(before, all, W * H / 20)) return std::string("PRESETS did not open the browser a third time");
        click(save.cx(), save.cy());
        if (!changes(browser, all, W * H / 20)) return std::string("Save showed no prompt");
        const XwdImage prompt = still();
        keep("presets-save", prompt);
        const auto promptButtons = boxesOf(prompt, {0, H / 6, W, H}, raised, 60, 24, 44);
        if (promptButtons.size() < 2) return std::string("Save's prompt shows no OK and Cancel");
        click(promptButtons.back().cx(), promptButtons.back().cy());
        return closedTo("Save's prompt", before, panelBox);
    });

    // From the panel: PRESETS, Save, and "Walk Preset" typed over the offered name. Empty when it worked.
    const auto typeInSavePrompt = [&](const XwdImage& before) -> std::string {
        click(panel.px(643), panel.py(267));
        if (!changes(before, all, W * H / 20)) return "PRESETS did not open the browser";
        const auto top = buttons({0, 0, W, H / 4});
        if (top.size() < 5) return "the browser shows no Save";
        const XwdImage browser = still();
        click(top[2].cx(), top[2].cy());
        if (!changes(browser, all, W * H / 20)) return "Save showed no prompt";
        still();
        services_->x().xdotool({"key", "--window", window_, "ctrl+a"});
        services_->x().xdotool({"type", "--delay", "20", "--window", window_, "Walk Preset"});
        return {};
    };

    step("Save names a preset typed over the offered name (Ctrl+A) and Return saves it", [&] {
        const XwdImage before = still();
        if (std::string fault = typeInSavePrompt(before); !fault.empty()) return fault;
        keep("presets-save-named", still());
        services_->x().xdotool({"key", "--window", window_, "Return"});
        std::string found;
        waitFor([&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.find("Preset") != std::string::npos && it->path().extension() == ".aupreset") found = name;
            }
            return !found.empty();
        });
        if (found != "Walk Preset.aupreset") return fmt::format("the preset saved is \"{}\", not \"Walk Preset.aupreset\"", found);
        return closedTo("Save's prompt after Return", before, {panelBox.x0, panelBox.y0 + 120, panelBox.x1, panelBox.y1});
    });

    step("Save under a taken name: FILE EXISTS, and after OK the prompt holds the name typed, to change", [&] {
        const XwdImage before = still();
        if (std::string fault = typeInSavePrompt(before); !fault.empty()) return fault;
        const XwdImage typed = still();
        keep("presets-save-taken-typed", typed);
        services_->x().xdotool({"key", "--window", window_, "Return"});
        XwdImage taken;
        if (!changes(typed, all, W * H / 50, &taken)) return std::string("Return on a taken name showed nothing");
        taken = still();
        keep("presets-file-exists", taken);
        services_->x().xdotool({"key", "--window", window_, "Return"});
        // The prompt again, as it was when Return was pressed: the name typed is in its field. Only the
        // middle of the window is compared: the browser's info banner above it goes on its own time.
        const Box middle{W / 4, H / 3, 3 * W / 4, 2 * H / 3};
        const bool back = waitFor([&] {
            const XwdImage now = screen();
            return now.valid() && changedPixels(typed, now, middle) < W * H / 400;
        });
        const XwdImage again = still();
        keep("presets-save-taken-again", again);
        if (!back) return fmt::format("after FILE EXISTS the prompt did not come back with the name typed ({} pixels differ)",
                                      changedPixels(typed, again, middle));
        // The name is changed, not typed anew: End, then " 2".
        services_->x().xdotool({"key", "--window", window_, "End"});
        services_->x().xdotool({"type", "--delay", "20", "--window", window_, " 2"});
        services_->x().xdotool({"key", "--window", window_, "Return"});
        bool saved = waitFor([&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it); it.increment(ec))
                if (it->path().filename() == "Walk Preset 2.aupreset") return true;
            return false;
        });
        if (!saved) return std::string("the changed name \"Walk Preset 2\" was not saved");
        return closedTo("Save's prompt after the changed name", before, {panelBox.x0, panelBox.y0 + 120, panelBox.x1, panelBox.y1});
    });

    // ---- the instrument's bar along the bottom
    const XwdImage barScreen = still();
    const auto bar = boxesOf(barScreen, {60, H - 70, W, H}, raised, 30, 36);
    // Light and Size may show beside Notes when a slow machine took an earlier tap for a long press.
    step("the instrument's bar shows Stop, Open, Edit and Notes whole", [&] {
        return bar.size() >= 4 ? std::string() : fmt::format("the bar shows {} whole buttons, not 4", bar.size());
    });
    if (bar.size() < 4) return;  // said by the step, or by the step that failed before it
    if (bar.size() > 4) std::printf("walk: the bar also shows %zu of Light and Size\n", bar.size() - 4);
    const Box stop = bar[0], openPiece = bar[1], edit = bar[2], notes = bar.back();
    const Box play{stop.x0 - 56, stop.y0, stop.x0 - 12, stop.y1};
    const Box slider{edit.x1 + 24, stop.y0, bar[3].x0 - 24, stop.y1};

    step("the bar's Open plays a chosen MIDI file", [&] {
        const XwdImage before = still();
        click(openPiece.cx(), openPiece.cy());
        if (auto f = opened("bar-open", before); !f.empty()) return f;
        const XwdImage picker = still();
        const auto cancel = pickerCancel(picker);
        if (cancel.empty()) return std::string("no Cancel button in the picker");
        const PickerRows rows(cancel.back());
        click(rows.rowX(), rows.rowY(1));
        changes(picker, rows.open(), 200);
        click(rows.open().cx(), rows.open().cy());
        // The instrument takes a copy in a temporary folder of the pick's own; the folder goes once it has.
        const std::string handed = "AudioUnitViewController::documentPicker() : documentPicker: [file://";
        if (!waitFor([&] { return output().find(handed) != std::string::npos; }))
            return std::string("the picker did not hand Walk.mid to the instrument");
        const std::string log = output();
        const auto from = log.find(handed) + handed.size();
        const fs::path copy = log.substr(from, log.find(']', from) - from);
        if (copy.filename() != "Walk.mid") return "the instrument got " + copy.string();
        if (!waitFor([&] { return !fs::exists(copy.parent_path()); }))
            return "the temporary folder of the picked copy stays: " + copy.parent_path().string();
        return changes(before, play, 20) ? std::string() : std::string("the play button does not show that a piece plays");
    });

    step("the bar's slider jumps within the piece", [&] {
        // A tap on the track a little ahead of the thumb: the piece goes on from there, the thumb with it.
        auto thumbX = [&] {
            const auto found = boxesOf(screen(), slider, nearWhite, 14, 14, 40);
            return found.empty() ? -1 : found.front().cx();
        };
        // The picker may still be fading away over the bar on a slow machine: wait for the thumb to show.
        int from = -1;
        if (!waitFor([&] { return (from = thumbX()) >= 0; })) {
            keep("bar-no-thumb", screen());
            return std::string("no thumb on the slider (the picture is kept)");
        }
        click(from + 60, slider.cy());
        if (!waitFor([&] { return thumbX() > from + 40; })) return fmt::format("the thumb stayed at {}", thumbX());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        keep("bar-slider", still());
        const int now = thumbX();
        return now > from + 40 ? std::string() : fmt::format("the thumb went back from {} to {}: the piece did not jump", from + 60, now);
    });

    // While the piece plays, its notes' outlines grow over the title; hidden, the room above stays dark.
    const Box room = panel.box(300, 30, 1000, 330);
    auto purpleIn = [&](const XwdImage& s) {
        int n = 0;
        for (int y = room.y0; y < room.y1; y += 2)
            for (int x = room.x0; x < room.x1; x += 2) {
                int r, g, b;
                s.pixel(x, y, r, g, b);
                n += b > 150 && r > 80 && g < 100;
            }
        return n;
    };
    const int title = purpleIn(main);
    int most = 0;  // the most violet seen over the title's own, for the messages
    auto purple = [&] {
        const int n = purpleIn(screen()) - title;
        most = std::max(most, n);
        return n;
    };
    step("Notes hides and shows the notes' animations", [&] {
        if (!waitFor([&] { return purple() > 100; }))
            return fmt::format("no note animations while the piece plays (at most {} violet points)", most);
        const XwdImage on = screen();
        click(notes.cx(), notes.cy());
        if (!waitFor([&] { return purple() < 20; })) return std::string("Notes did not hide the animations");
        const XwdImage off = still();
        keep("notes-hidden", off);
        // The button itself shows whether the notes are shown.
        if (changedPixels(on, off, notes) < notes.w() * notes.h() / 20) return std::string("Notes looks the same on and off");
        click(notes.cx(), notes.cy());
        return waitFor([&] { return purple() > 100; }) ? std::string() : std::string("Notes did not show them again");
    });

    step("the notes' animations stay behind the open models panel", [&] {
        if (!waitFor([&] { return purple() > 100; })) return std::string("no note animations before MODELS");
        click(panel.px(768), panel.py(267));
        const Box inside = panel.box(120, 300, 900, 640);  // the panel's descriptions, below its buttons
        XwdImage a;
        if (!changes(main, inside, inside.w() * inside.h() / 10, &a)) return std::string("MODELS did not open");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        a = screen();
        // Over a still panel, the notes would change it from one look to the next.
        int moving = 0;
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            moving = std::max(moving, changedPixels(a, screen(), inside));
        }
        keep("models-while-playing", a);
        click(panel.px(510), panel.py(149));
        closedTo("the models", main, inside);
        return moving < 30 ? std::string() : fmt::format("{} points of the models panel changed while notes played", moving);
    });

    step("the bar's play button pauses and plays on", [&] {
        const XwdImage playing = still();
        click(play.cx(), play.cy());
        XwdImage paused;
        if (!changes(playing, play, 20, &paused)) return std::string("the play button did not change");
        click(play.cx(), play.cy());
        return changes(paused, play, 20) ? std::string() : std::string("a second tap did not play on");
    });

    const XwdImage beforeStop = still();
    step("Stop ends the piece: its notes' animations end", [&] {
        if (!waitFor([&] { return purple() > 100; })) return std::string("no piece played before Stop");
        click(stop.cx(), stop.cy());
        return waitFor([&] { return purple() < 20; }) ? std::string() : std::string("notes still come after Stop");
    });
    step("after Stop the bar's play button shows that nothing plays", [&] {
        return changes(beforeStop, play, 20) ? std::string() : std::string("the play button still shows a piece playing");
    });
    step("after Stop the panel's player shows that nothing plays", [&] {
        return waitFor([&] { return changedPixels(main, screen(), ring) < 20; })
                   ? std::string()
                   : std::string("the panel's ring keeps its pause icon");
    });

    step("Edit opens the sampler editor: a row opens, Cancel, then Close", [&] {
        const XwdImage before = still();
        click(edit.cx(), edit.cy());
        if (auto f = opened("edit", before, /*scrolls=*/true); !f.empty()) return f;
        const XwdImage editor = still();
        const auto top = buttons({0, 0, W, 70});
        if (top.size() < 4) return fmt::format("the editor shows {} buttons, not Update, Cancel, Edit and Close", top.size());
        // The first row of the tree, under the value field: it opens.
        click(W / 3, top.front().y1 + 70);
        if (!changes(editor, {0, top.front().y1 + 50, W, H}, 200)) return std::string("tapping a row of the tree changed nothing");
        keep("edit-row", still());
        click(top[1].cx(), top[1].cy());
        if (auto f = closedTo("the editor (Cancel)", before, all); !f.empty()) return f;
        click(edit.cx(), edit.cy());
        if (!changes(before, all, W * H / 20)) return std::string("Edit did not open the editor again");
        const auto again = buttons({0, 0, W, 70});
        if (again.empty()) return std::string("no Close");
        click(again.back().cx(), again.back().cy());
        return closedTo("the editor (Close)", before, all);
    });

    // How long it takes is said, not judged: a busy machine makes any ending slow. What closing may wait
    // for is judged where the server has gone (the JACK player tests).
    step("closing the window ends the program", [&] {
        const auto asked = std::chrono::steady_clock::now();
        if (!services_->closeWindow()) return std::string("the window could not be asked to close");
        int status = 0;
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kHangSeconds))
            return std::string("the program did not end");
        pid_ = -1;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::printf("walk: closing the window took %.2f s\n", seconds);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("the program ended with {}", status);
        return std::string();
    });

    for (const auto& cut : cutOff_) ADD_FAILURE() << "at " << W << "x" << H << ", " << cut;
    EXPECT_EQ(output().find("Segmentation"), std::string::npos) << output();
    std::printf("walk: %d pictures in %s\n", kept_, pictures_.c_str());
}

}  // namespace
