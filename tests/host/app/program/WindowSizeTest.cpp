// The program's window on a screen of 1280 x 900, as a person meets it: where it opens at the desktop's
// scales, the smallest size it tells the window manager and what shows at that size, its sliders
// under a drag and the Settings sheet under the wheel.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/HostProgram.h"
#include "support/Patience.h"
#include "support/XwdImage.h"

namespace {

namespace fs = std::filesystem;
using namespace zq::test;

constexpr int kScreenWidth = 1280, kScreenHeight = 900;
// The smallest window the program's screen needs, in points.
constexpr int kMinimumWidth = 720, kMinimumHeight = 560;

template <typename P>
bool waitUntil(P done, double seconds = kHangSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What the X server knows of a window: where it lies on the screen, and the smallest size it asks for.
struct WindowFacts {
    bool found = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool hasMinimum = false;
    int minimumWidth = 0, minimumHeight = 0;
};

WindowFacts windowFacts(const std::string& display, const std::string& id) {
    WindowFacts f;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr || id.empty()) return f;
    const Window w = std::stoul(id);
    XWindowAttributes a{};
    Window child = 0;
    if (XGetWindowAttributes(d, w, &a) != 0 && XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child)) {
        f.found = true;
        f.width = a.width;
        f.height = a.height;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, w, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
            f.hasMinimum = true;
            f.minimumWidth = hints.min_width;
            f.minimumHeight = hints.min_height;
        }
    }
    XCloseDisplay(d);
    return f;
}

class ProgramWindowSizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        services_ = std::make_unique<HostProgramServices>(ZQ_HOST_PROGRAM, ZQ_STAGED_COMPONENTS, 256, kScreenWidth, kScreenHeight);
        ASSERT_EQ(services_->missing(), "");
    }
    void TearDown() override {
        HostProgramServices::stop(pid_);
        services_.reset();
    }

    // Starts the program at the desktop scale `scale` and waits for its window.
    void start(const std::string& scale) {
        HostProgramServices::stop(pid_);
        std::error_code ec;
        fs::remove(log(), ec);
        pid_ = services_->start({}, log(), {"ZQ_UI_SCALE=" + scale});
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(waitUntil([&] { return !windowId().empty() && windowFacts(display(), windowId()).found; })) << output();
    }
    fs::path log() const { return services_->dir() / "program.log"; }
    std::string output() const { return HostProgramServices::read(log()); }
    std::string windowId() const { return services_->windowId(); }
    const std::string& display() const { return services_->x().display(); }

    XwdImage screen() {
        const std::string dump = (services_->dir() / "screen.xwd").string();
        if (services_->x().run({"xwd", "-silent", "-id", windowId(), "-out", dump}) != 0) return {};
        return XwdImage::read(dump);
    }
    void click(int x, int y) {
        services_->x().xdotool({"mousemove", "--window", windowId(), std::to_string(x), std::to_string(y), "click", "1"});
    }
    void xdotool(const std::vector<std::string>& args) { services_->x().xdotool(args); }
    // Pixels of the box that differ clearly from the one at its right end's middle: writing, an icon.
    static int writtenIn(const XwdImage& image, int x0, int y0, int x1, int y1) {
        int r0, g0, b0;
        image.pixel(x1 - 1, (y0 + y1) / 2, r0, g0, b0);
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                int r, g, b;
                image.pixel(x, y, r, g, b);
                count += r >= 0 && std::abs(r - r0) + std::abs(g - g0) + std::abs(b - b0) > 120;
            }
        return count;
    }
    // The window as a PNG file in the build's "program-screens" folder, to look at.
    void keepScreen(const std::string& name) {
        const XwdImage image = screen();
        if (!image.valid()) return;
        const char* root = std::getenv("ZQ_TEST_BINARY_DIR");
        const fs::path folder = fs::path(root ? root : services_->dir().string()) / "program-screens";
        fs::create_directories(folder);
        writePng(image, (folder / (name + ".png")).string());
    }
    // The last line of the program's output that is a number alone (the volume it logs); -1 when none.
    double lastNumberLogged() const {
        const std::string log = output();
        double last = -1;
        std::size_t at = 0;
        while (at < log.size()) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            const std::string line = log.substr(at, end - at);
            char* stop = nullptr;
            const double v = std::strtod(line.c_str(), &stop);
            if (!line.empty() && stop == line.c_str() + line.size()) last = v;
            at = end + 1;
        }
        return last;
    }
    // A white key of the panel's keyboard at (168, 580) in a window of 1024 x 768 at scale 1: bright
    // while nothing is presented, dimmed under a sheet's backdrop.
    int keyBrightness() {
        int r, g, b;
        screen().pixel(168, 580, r, g, b);
        return r + g + b;
    }

    std::unique_ptr<HostProgramServices> services_;
    pid_t pid_ = -1;
};

// At the desktop scales 1 and 2 the window opens within the screen and tells the window manager its
// smallest size, which fits the screen; the scale it uses is the largest quarter step at which it does
// (2 does not: 720 x 560 points would need 1440 x 1120 pixels). Made that small, the toolbar's six
// buttons and the instrument's bottom bar show whole.
TEST_F(ProgramWindowSizeTest, TheWindowOpensWithinTheScreenAtEveryScaleAndShowsWholeAtItsMinimum) {
    struct Case {
        const char* scale;
        double used;
    };
    for (const Case c : {Case{"1", 1.0}, Case{"2", 1.5}}) {
        SCOPED_TRACE(std::string("ZQ_UI_SCALE=") + c.scale);
        start(c.scale);
        const std::string id = windowId();
        const WindowFacts f = windowFacts(display(), id);
        const double s = c.used;
        auto px = [s](double points) { return int(std::lround(points * s)); };
        // Its first frame drawn (the toolbar's first button written), to look at; a window off the screen
        // may never show it.
        waitUntil([&] { return writtenIn(screen(), px(8), px(6), px(118), px(38)) > 20; }, 10);
        keepScreen(std::string("window-at-scale-") + c.scale);
        EXPECT_GE(f.x, 0);
        EXPECT_GE(f.y, 0);
        EXPECT_LE(f.x + f.width, kScreenWidth);
        EXPECT_LE(f.y + f.height, kScreenHeight);
        ASSERT_TRUE(f.hasMinimum) << "WM_NORMAL_HINTS carries no minimum size";
        EXPECT_EQ(f.minimumWidth, int(std::ceil(kMinimumWidth * c.used)));
        EXPECT_EQ(f.minimumHeight, int(std::ceil(kMinimumHeight * c.used)));
        EXPECT_GE(f.width, f.minimumWidth);
        EXPECT_GE(f.height, f.minimumHeight);
        if (c.used != 1) {
            EXPECT_NE(output().find("it uses scale 1.5"), std::string::npos) << output();
        }

        // Made as small as it allows.
        xdotool({"windowsize", id, std::to_string(f.minimumWidth), std::to_string(f.minimumHeight)});
        // The instrument's bottom bar: Play (an icon), Stop, Open, Edit from the left, Notes at the right end,
        // 44-point buttons 12 points above the window's bottom; the progress slider between them.
        const double barTop = kMinimumHeight - 12 - 44, barBottom = kMinimumHeight - 12;
        auto barButton = [&](const XwdImage& image, double left) {
            return writtenIn(image, px(left), px(barTop), px(left + 44), px(barBottom));
        };
        ASSERT_TRUE(waitUntil([&] {
            const XwdImage image = screen();
            return image.width == f.minimumWidth && image.height == f.minimumHeight && barButton(image, kMinimumWidth - 56) > 20;
        })) << "the window was not drawn at its minimum size";
        keepScreen(std::string("minimum-at-scale-") + c.scale);
        const XwdImage image = screen();
        // The toolbar: six buttons of 110 points, 118 apart from 8 points in, their titles written, and the
        // toolbar's own colour after the last one.
        for (int n = 0; n < 6; ++n)
            EXPECT_GT(writtenIn(image, px(8 + 118 * n), px(6), px(8 + 118 * n + 110), px(38)), 20) << "toolbar button " << n;
        EXPECT_LE(px(8 + 118 * 5 + 110), image.width) << "the last toolbar button reaches past the window";
        EXPECT_EQ(writtenIn(image, px(8 + 118 * 5 + 110) + 1, px(2), image.width, px(42)), 0) << "something past the last toolbar button";
        for (const double left : {12.0, 68.0, 124.0, 180.0, kMinimumWidth - 56.0})
            EXPECT_GT(barButton(image, left), 20) << "the bottom bar's button at " << left << " points";
        // The progress slider's track runs between them, 200 points at least.
        int track = 0;
        for (int x = px(236); x < px(kMinimumWidth - 68); ++x) {
            int r, g, b;
            image.pixel(x, px(barTop + 22), r, g, b);
            track += r > 40;
        }
        EXPECT_GT(track, px(200)) << "the progress slider's track";
    }
}

// A slider's thumb: the mean position of the light grey pixels (the thumb, lighter than the track and
// not purple) along a line across the slider; -1 when there are too few.
int thumbAlong(const XwdImage& image, int x0, int y0, int x1, int y1) {
    const bool across = y0 == y1;  // a horizontal line: an x; else a y
    int sum = 0, n = 0;
    for (int x = x0, y = y0; across ? x < x1 : y < y1; across ? ++x : ++y) {
        int r, g, b;
        image.pixel(x, y, r, g, b);
        if (r > 120 && std::abs(r - b) < 20 && std::abs(r - g) < 20) sum += across ? x : y, ++n;
    }
    return n > 10 ? sum / n : -1;
}

// Both sliders a person meets in the 1024 x 768 window follow a drag of their thumb at every step, the
// button held: the Settings sheet's volume slider (in a scroll view; the sheet, 560 x 520, in the middle
// of the window, the slider at its point (120, 60), 340 x 31), and the panel's brightness slider, which
// stands upright along the panel's right edge (out after a long press and "Light"; its view recognises
// holds, taps and pans), held on its thumb as long as a hold takes before it moves; it leaves the panel's
// picture as it was, and goes away when let go.
TEST_F(ProgramWindowSizeTest, TheSlidersFollowADragOfTheirThumbAtEveryStep) {
    start("1");
    ASSERT_TRUE(waitUntil([&] { return keyBrightness() > 600; })) << "the panel did not appear\n" << output();
    const std::string id = windowId();
    click(181, 22);
    ASSERT_TRUE(waitUntil([&] { return keyBrightness() < 450; })) << "Settings did not open";
    const int sliderLeft = 232 + 120, sliderRight = sliderLeft + 340, sliderY = 124 + 60 + 15;
    auto volumeThumb = [&] { return thumbAlong(screen(), sliderLeft, sliderY, sliderRight, sliderY); };
    ASSERT_TRUE(waitUntil([&] { return volumeThumb() > 0; })) << "no slider thumb at y " << sliderY;
    keepScreen("volume-before-drag");
    const int from = volumeThumb();
    xdotool({"mousemove", "--window", id, std::to_string(from), std::to_string(sliderY), "mousedown", "1"});
    // 150 pixels to the right in steps of 30; the thumb is under the pointer after each.
    const int to = std::min(from + 150, sliderRight - 12);
    for (int x = from + 30; x <= to; x += 30) {
        xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(sliderY)});
        EXPECT_TRUE(waitUntil([&] { return std::abs(volumeThumb() - x) <= 2; })) << "the thumb is at " << volumeThumb() << ", the pointer at " << x;
        if (x == from + 90) keepScreen("volume-during-drag");
    }
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(waitUntil([&] { return std::abs(volumeThumb() - to) <= 2; })) << "after the release the thumb is at " << volumeThumb();
    keepScreen("volume-after-drag");
    // The volume follows: twice the slider's value at the thumb, read back from the mixer and logged.
    const double volume = 2 * double(to - (sliderLeft + 11)) / double(340 - 22);
    EXPECT_TRUE(waitUntil([&] { return std::abs(lastNumberLogged() - volume) < 0.02; }))
        << "the volume logged last is " << lastNumberLogged() << ", not " << volume;
    click(727, 154);
    ASSERT_TRUE(waitUntil([&] { return keyBrightness() > 600; })) << "Settings did not close";

    // The brightness slider: x 968..1001, y 56..700 in the window; its track from 689 (0) up to 67 (1).
    const int column = 978;  // through the thumb's left part, beside the track
    auto brightnessThumb = [&] { return thumbAlong(screen(), column, 56, column, 700); };
    xdotool({"mousemove", "--window", id, "300", "300", "mousedown", "1", "sleep", "0.9", "mouseup", "1"});
    click(878, 734);
    ASSERT_TRUE(waitUntil([&] { return brightnessThumb() > 0; })) << "the brightness slider did not come out";
    const int bottom = brightnessThumb();
    keepScreen("brightness-before-drag");
    const XwdImage beforeDrag = screen();
    xdotool({"mousemove", "--window", id, "984", std::to_string(bottom), "mousedown", "1", "sleep", "0.8"});
    for (int y = bottom - 60; y >= bottom - 300; y -= 60) {
        xdotool({"mousemove", "--window", id, "984", std::to_string(y)});
        EXPECT_TRUE(waitUntil([&] { return std::abs(brightnessThumb() - y) <= 2; }))
            << "the thumb is at " << brightnessThumb() << ", the pointer at " << y;
    }
    keepScreen("brightness-during-drag");
    // The slider changes nothing of what is seen (the manual says so): the window left of it is as it was.
    EXPECT_EQ(differingPixels(beforeDrag, screen(), 0, 0, 960, 768, 30), 0) << "the brightness slider changed the window's picture";
    xdotool({"mouseup", "1"});
    // Released, it goes away again.
    EXPECT_TRUE(waitUntil([&] { return brightnessThumb() < 0; })) << "the brightness slider stayed out";
}

// The Settings sheet under the wheel. In the 1024 x 768 window its rows fit it: nothing moves, and
// Inputs, Outputs and Close answer where they were. In a window lower than the sheet (a screen without a
// window manager keeps no minimum) it scrolls its rows as far as the last one and no further, under a
// heading that stays where it was.
TEST_F(ProgramWindowSizeTest, TheSettingsSheetScrollsOnlyItsRowsAndOnlyToTheirEnd) {
    start("1");
    ASSERT_TRUE(waitUntil([&] { return keyBrightness() > 600; })) << "the panel did not appear\n" << output();
    const std::string id = windowId();
    click(181, 22);
    ASSERT_TRUE(waitUntil([&] { return keyBrightness() < 450; })) << "Settings did not open";
    // The sheet's pixels that differ between two looks.
    auto sheetChanges = [](const XwdImage& a, const XwdImage& b) { return differingPixels(a, b, 232, 124, 232 + 560, 124 + 520, 60); };
    // The sheet once it has drawn all it shows (its lists come from the MIDI service): two looks that
    // agree, however long that takes.
    XwdImage still = screen();
    ASSERT_TRUE(waitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        XwdImage now = screen();
        const bool same = now.valid() && still.valid() && sheetChanges(still, now) == 0;
        still = std::move(now);
        return same;
    })) << "the Settings sheet never stood still";
    keepScreen("settings-before-wheel");
    // The wheel over the volume's row and over the sheet's lower part: nothing of the sheet moves.
    for (const int y : {200, 560}) xdotool({"mousemove", "--window", id, "270", std::to_string(y), "click", "--repeat", "8", "5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a move that should not come
    keepScreen("settings-after-wheel");
    const int moved = sheetChanges(still, screen());
    EXPECT_LT(moved, 50) << "the wheel moved the sheet's picture";
    // Inputs and Outputs open their screens over the sheet (a second backdrop), their Close closes them.
    for (const int x : {527, 627}) {
        click(x, 154);
        EXPECT_TRUE(waitUntil([&] { return keyBrightness() < 250; })) << "no screen from x " << x;
        click(717, 214);
        EXPECT_TRUE(waitUntil([&] { const int b = keyBrightness(); return b > 250 && b < 450; })) << "the screen from x " << x << " stayed";
    }
    click(727, 154);
    ASSERT_TRUE(waitUntil([&] { return keyBrightness() > 600; })) << "Settings did not close";

    // 1024 x 440: the sheet is as high as the window, its rows show 384 of their 464 points.
    xdotool({"windowsize", id, "1024", "440"});
    ASSERT_TRUE(waitUntil([&] { return screen().height == 440; }));
    click(181, 22);
    const int top = 0, bottom = 440;  // the sheet's edges in the window
    // The heading's Close button written at the sheet's top right.
    auto closeWritten = [&](const XwdImage& image) { return writtenIn(image, 232 + 450, top + 14, 232 + 540, top + 46); };
    const bool opened = waitUntil([&] { return closeWritten(screen()) > 20; });
    keepScreen("short-settings-before-wheel");
    ASSERT_TRUE(opened) << "Settings did not open: " << closeWritten(screen());
    const XwdImage before = screen();
    // Over the sources table, which has nothing to scroll itself: the sheet scrolls.
    xdotool({"mousemove", "--window", id, "270", "200", "click", "--repeat", "20", "5"});
    // Scrolled to the end: the destinations table (lighter than the sheet) ends 20 points above the sheet's
    // bottom; below it only the sheet's background.
    auto tableRows = [&](const XwdImage& image, int y0, int y1) {
        int lighter = 0;
        for (int y = y0; y < y1; ++y) {
            int r, g, b, r0, g0, b0;
            image.pixel(232 + 280, y, r, g, b);
            image.pixel(232 + 5, y, r0, g0, b0);
            lighter += r > r0 + 4;
        }
        return lighter;
    };
    // The wheel's steps taken, however late: the rows at their end (a sheet that scrolls past it never
    // gets there).
    EXPECT_TRUE(waitUntil([&] { return tableRows(screen(), bottom - 20 - 100, bottom - 20) > 90; }))
        << "the destinations table did not reach the sheet's bottom";
    keepScreen("short-settings-after-wheel");
    const XwdImage after = screen();
    // The heading did not move.
    EXPECT_EQ(differingPixels(before, after, 232, top, 232 + 560, top + 56, 60), 0);
    EXPECT_GT(closeWritten(after), 20);
    EXPECT_LE(tableRows(after, bottom - 18, bottom), 2) << "something past the destinations table";
    EXPECT_GT(tableRows(before, bottom - 18, bottom), 10) << "nothing was left to scroll to at the start";
    // Close still closes.
    click(232 + 495, top + 30);
    EXPECT_TRUE(waitUntil([&] { return closeWritten(screen()) < 5; })) << "Settings did not close";
}

}  // namespace
