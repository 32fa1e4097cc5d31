// The window under a private Xvfb, driven by real pointer and key events from xdotool.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIDocumentPickerViewController.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIWindow.h"
#include "platform/uikit/WindowLoop.h"
#include "support/Patience.h"
#include "support/XvfbServer.h"
#include "support/XwdImage.h"

// Opens a UIWindow on a throwaway X server, sends it input from a child process, and compares what
// the views, controls and screen end up with. The base fixture sets the environment first, then
// builds the view tree, then creates the host that shows it. Nothing moves unless the test steps
// that host, so waits go through pump or pumpUntil, and the xdotool helper keeps stepping while
// its child runs. A second fixture puts real controls over the same window. The two backend tests
// stand apart and build their own window, once without a display and once per backend.
extern char** environ;

namespace {

using namespace ui;
using zq::test::XvfbServer;

// Records every touch it gets, as "began x y" lines in its own coordinates.
class TouchRecorder : public UIView {
public:
    using UIView::UIView;
    std::vector<std::string> log;
    // One entry per touch that begins, in order of arrival, so a double click leaves 1 and then 2
    // here.
    std::vector<int> tapCounts;
    void draw(const CGRect&) override {
        auto* c = UIGraphicsGetCurrentContext();
        c->setFillColor(UIColor(0.1, 0.6, 0.2, 1));
        c->fill(bounds());
    }
    void touchesBegan(const TouchSet& t, const UIEvent*) override { record("began", t); tapCounts.push_back(t.front()->tapCount()); }
    void touchesMoved(const TouchSet& t, const UIEvent*) override { record("moved", t); }
    void touchesEnded(const TouchSet& t, const UIEvent*) override { record("ended", t); }
    void touchesCancelled(const TouchSet& t, const UIEvent*) override { record("cancelled", t); }
    // Counts the lines that start with `phase`: rfind with position 0 can match at the very start
    // of a line and nowhere else.
    int count(const std::string& phase) const {
        int n = 0;
        for (const auto& l : log) n += l.rfind(phase, 0) == 0;
        return n;
    }

private:
    // Takes the first touch of the set and rounds its place to whole points, so tests can compare
    // lines as exact text such as "began 20 30".
    void record(const char* phase, const TouchSet& t) {
        const CGPoint p = t.front()->location(this);
        log.push_back(fmt::format("{} {:.0f} {:.0f}", phase, p.x, p.y));
    }
};

// Takes typed text and keys, as a focused text field would.
class KeyRecorder : public UIView {
public:
    using UIView::UIView;
    // Inserted text is joined here, while keys such as Return go to `keys`. A test can therefore
    // check the two streams apart, but not how they were interleaved.
    std::string text;
    std::vector<UIKey> keys;
    bool canBecomeFirstResponder() const override { return true; }
    bool insertText(const std::string& t) override {
        text += t;
        return true;
    }
    bool keyPressed(UIKey key) override {
        keys.push_back(key);
        return true;
    }
    void draw(const CGRect&) override {
        auto* c = UIGraphicsGetCurrentContext();
        c->setFillColor(UIColor(0.2, 0.3, 0.8, 1));
        c->fill(bounds());
    }
};

// Counts its draws; asks for display as often as a test wants.
class DrawCounter : public UIView {
public:
    using UIView::UIView;
    // Grows by one per call of draw, whatever the number of setNeedsDisplay calls before it. Tests
    // compare it with an earlier reading, since setting up the window draws too.
    int draws = 0;
    void draw(const CGRect&) override {
        ++draws;
        auto* c = UIGraphicsGetCurrentContext();
        c->setFillColor(UIColor(0.9, 0.8, 0.1, 1));
        c->fill(bounds());
    }
};

// Fixture with a 400 x 300 window: a touch recorder on the left half, a key recorder at the top
// right and a draw counter at the bottom right. The recorder starts at 0, 0, so its own
// coordinates equal the window's.
class WindowTest : public ::testing::Test {
protected:
    // An ASSERT here ends SetUp alone. GoogleTest then skips the test body but still calls
    // TearDown, which must cope with members that were never filled.
    void SetUp() override {
        ASSERT_FALSE(XvfbServer::xvfbPath().empty()) << "Xvfb is not installed (package xvfb)";
        ASSERT_FALSE(zq::test::findProgram("xdotool").empty()) << "xdotool is not installed";
        xvfb_ = std::make_unique<XvfbServer>();
        ASSERT_TRUE(xvfb_->ready()) << "Xvfb did not start";
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        // Settings inherited from the calling shell are removed before the host is created, so
        // that they cannot change the backend, scale or screenshot behaviour under test.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("ZQ_UI_BACKEND");
        unsetenv("ZQ_UI_SCREENSHOT");
        unsetenv("ZQ_UI_SCALE");
        unsetenv("GDK_SCALE");

        window_ = std::make_shared<UIWindow>(CGRect{0, 0, 400, 300});
        window_->setBackgroundColor(UIColor(0, 0, 0, 1));
        touches_ = std::make_shared<TouchRecorder>(CGRect{0, 0, 200, 300});
        keys_ = std::make_shared<KeyRecorder>(CGRect{200, 0, 200, 150});
        counter_ = std::make_shared<DrawCounter>(CGRect{200, 150, 200, 150});
        window_->addSubview(touches_);
        window_->addSubview(keys_);
        window_->addSubview(counter_);
        // The key recorder has the focus from the start, so typed text reaches it without a click.
        keys_->becomeFirstResponder();

        // Done before the host opens its window, so the extra keys are already in the keymap that
        // the window first sees.
        ASSERT_TRUE(keysInTheKeymap({XK_ssharp, XK_eacute}));

        WindowOptions options;
        options.title = "zq window test";
        host_ = WindowHost::create(window_, options);
        ASSERT_TRUE(host_);
        ASSERT_EQ(host_->backend(), WindowBackend::sdl);
        pumpUntil([&] { return host_->frameCount() >= 1; });
        // Kept as decimal text because it goes straight into the argument lists of xdotool and
        // xwd.
        id_ = std::to_string(host_->nativeWindowId());
        // X never gives a window the id 0, so "0" means that there is no native window to send
        // events to.
        ASSERT_NE(id_, "0");
        pump(0.2);
    }

    // The host goes first, while the X server it talks to still runs; the server goes last. After
    // a SetUp that stopped early some of these pointers are null, and reset does nothing on them.
    void TearDown() override {
        host_.reset();
        window_.reset();
        xvfb_.reset();
        unsetenv("DISPLAY");
    }

    // Puts keys that the tests type and the server's keyboard lacks on keycodes of their own. Else xdotool
    // binds such a key for the moment it sends it and takes it back after: a window that reads the key
    // later, as a loaded machine's does, would find it gone.
    bool keysInTheKeymap(const std::vector<KeySym>& symbols) const {
        // A connection of its own, apart from the window's, opened for this change and closed
        // again below.
        Display* display = XOpenDisplay(xvfb_->display().c_str());
        if (display == nullptr) return false;
        int low = 0, high = 0, perCode = 0;
        XDisplayKeycodes(display, &low, &high);
        // The result is one flat array with perCode entries for each keycode. The row for `code`
        // starts at (code - low) * perCode: with low 8 and perCode 7, keycode 10 starts at index
        // 14.
        KeySym* map = XGetKeyboardMapping(display, KeyCode(low), high - low + 1, &perCode);
        std::size_t next = 0;
        // Goes from the highest keycode down and takes a code only if all its entries are
        // NoSymbol, so no existing key is lost. The local map is not updated after a change, which
        // does no harm because no code is visited twice.
        for (int code = high; code >= low && next < symbols.size(); --code) {
            bool unused = true;
            for (int i = 0; i < perCode; ++i) unused = unused && map[(code - low) * perCode + i] == NoSymbol;
            if (!unused) continue;
            // The same symbol for the plain and the shifted level, so the key gives it whether or
            // not Shift is held.
            KeySym both[2] = {symbols[next], symbols[next]};
            XChangeKeyboardMapping(display, code, 2, both, 1);
            ++next;
        }
        XFree(map);
        // Waits until the server has handled the changes. Without it the function could return
        // while they were still on their way.
        XSync(display, False);
        XCloseDisplay(display);
        // False if the free keycodes ran out: two symbols and one free code leave `next` at 1. An
        // empty list gives true.
        return next == symbols.size();
    }

    // Runs the loop for `seconds` of real time.
    void pump(double seconds) {
        // The steady clock does not jump when the system time is set, so the span stays right.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) host_->step(0.01);
    }
    // Runs the loop until `done`; the deadline only bounds a hang.
    template <typename P>
    bool pumpUntil(P done, double seconds = zq::test::kHangSeconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The condition is tested before the clock, so one that already holds returns true without
        // a step. On a timeout the result is false; callers that ignore it rely on the checks
        // after it, which then print the value that was reached.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            host_->step(0.01);
        }
        return true;
    }

    // Runs xdotool while the loop keeps running (xdotool waits for nothing of ours), then lets the
    // events arrive.
    void xdotool(std::vector<std::string> args) {
        // The program's own name must come first, as argv[0]. The vector is a copy, so the
        // caller's arguments stay as they were.
        args.insert(args.begin(), "xdotool");
        const std::string exe = zq::test::findProgram("xdotool");
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, so `args` must not change between here
        // and the spawn. posix_spawn needs the null at the end to find where the list stops.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, hence the full path found above. Passing environ hands
        // on the DISPLAY that SetUp put there, so the child acts on the private server.
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
        // With WNOHANG waitpid gives 0 while the child runs, and the window is stepped in between.
        // A blocking wait would freeze the window as long as xdotool is at work, and input sent
        // with pauses would be handled in one lump.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            host_->step(0.005);
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                // After the kill this wait blocks, so that the dead child is reaped and leaves no
                // zombie. FAIL then returns from this helper, not from the test that called it.
                waitpid(pid, &status, 0);
                FAIL() << "xdotool did not finish";
            }
        }
        pump(0.15);
    }

    // Members are destroyed in reverse order, so the host would still go before the window and the
    // server even without TearDown.
    std::unique_ptr<XvfbServer> xvfb_;
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<TouchRecorder> touches_;
    std::shared_ptr<KeyRecorder> keys_;
    std::shared_ptr<DrawCounter> counter_;
    std::unique_ptr<WindowHost> host_;
    std::string id_;
};

TEST_F(WindowTest, DragBecomesBeganMovedEndedAtThePointerPoints) {
    xdotool({"mousemove", "--window", id_, "20", "30", "mousedown", "1", "mousemove", "--window", id_, "60", "80",
             "mousemove", "--window", id_, "100", "120", "mouseup", "1"});
    // xdotool ending does not mean that the window has read the last event, so the test waits for
    // the line that closes the drag.
    pumpUntil([&] { return !touches_->log.empty() && touches_->log.back().rfind("ended", 0) == 0; });
    ASSERT_GE(touches_->log.size(), 3u) << ::testing::PrintToString(touches_->log);
    EXPECT_EQ(touches_->log.front(), "began 20 30");
    EXPECT_EQ(touches_->log.back(), "ended 100 120");
    // At least two, one for each pointer move made with the button down. The exact number is left
    // open, while the first and last points must match exactly.
    EXPECT_GE(touches_->count("moved"), 2);
    EXPECT_EQ(touches_->count("cancelled"), 0);
}

TEST_F(WindowTest, DoubleClickIsATouchWithTapCountTwo) {
    // No delay between the clicks, so a slow machine cannot stretch the pause until they count as
    // two single clicks.
    xdotool({"mousemove", "--window", id_, "50", "50", "click", "--repeat", "2", "--delay", "0", "1"});
    pumpUntil([&] { return touches_->tapCounts.size() >= 2; });
    ASSERT_EQ(touches_->tapCounts.size(), 2u);
    EXPECT_EQ(touches_->tapCounts[0], 1);
    EXPECT_EQ(touches_->tapCounts[1], 2);
}

TEST_F(WindowTest, TypedTextIncludingNonAsciiAndKeysReachTheFirstResponder) {
    xdotool({"mousemove", "--window", id_, "300", "50", "type", "--delay", "100", "--window", id_, "ab ßé"});
    xdotool({"key", "--window", id_, "BackSpace", "Return", "Escape", "Tab", "Left"});
    // The keys are sent after the text, so once five of them are in, the text has arrived as well.
    pumpUntil([&] { return keys_->keys.size() >= 5; });
    EXPECT_EQ(keys_->text, "ab ßé");
    const std::vector<UIKey> expected = {UIKey::backspace, UIKey::returnKey, UIKey::escape, UIKey::tab, UIKey::left};
    EXPECT_EQ(keys_->keys, expected);
}

TEST_F(WindowTest, ResizingLaysOutAndDrawsAtTheNewSize) {
    const auto before = host_->frameCount();
    xdotool({"windowsize", id_, "600", "500"});
    // Waits for the width alone; the height is checked straight after, so both must change in the
    // same step.
    ASSERT_TRUE(pumpUntil([&] { return window_->bounds().size.width == 600; }));
    EXPECT_EQ(window_->bounds().size.height, 500);
    EXPECT_TRUE(pumpUntil([&] { return host_->frameCount() > before; }));
}

TEST_F(WindowTest, ManyDisplayRequestsBetweenTwoFramesDrawOnce) {
    // Lets frames that are still pending run out first, so that the readings below start from a
    // window at rest.
    pump(0.1);
    const int before = counter_->draws;
    const auto othersBefore = touches_->drawCount();
    const auto frames = host_->frameCount();
    // The host is not stepped inside this loop, so all 1000 requests fall between two frames.
    for (int i = 0; i < 1000; ++i) counter_->setNeedsDisplay();
    ASSERT_TRUE(pumpUntil([&] { return host_->frameCount() > frames; }));
    pump(0.2);  // room for frames that should not come
    EXPECT_EQ(counter_->draws - before, 1);
    EXPECT_EQ(touches_->drawCount(), othersBefore);  // a view that asked for nothing is not drawn again
}

// Outlines that grow and fade over the window, as the note animations draw them: an overlay.
class Outlines : public UIView {
public:
    using UIView::UIView;
    int frame = 0;
    void draw(const CGRect&) override {
        auto* c = UIGraphicsGetCurrentContext();
        for (int i = 0; i < 5; ++i) {
            // Runs from 0 to 29/30 and then starts again. For frame 1 and i = 2 it is (3 + 14) %
            // 30 / 30.0, about 0.57, giving a scale of about 6.7 and an alpha of about 0.43. The
            // remainder is whole-number arithmetic; dividing by 30.0 keeps the fraction.
            const double age = (frame * 3 + i * 7) % 30 / 30.0;
            // Saved and restored for each outline, as the translation, scale and alpha would
            // otherwise pile up from one to the next.
            c->saveGState();
            c->translateBy(40 + i * 80, 60 + (i * 53) % 200);
            c->scaleBy(1 + 10 * age, 1 + 10 * age);
            c->setAlpha(1 - age);
            c->setStrokeColor(UIColor(0.64, 0.27, 1, 0.75));
            auto path = UIBezierPath::roundedRect(CGRect{-4, -4, 8, 8}, 2);
            path.lineWidth = 0.5;
            c->strokePath(path, path.strokeStyle());
            c->restoreGState();
        }
    }
};

// Every pixel of the window on the X server against the tree drawn headless in one pass, after
// frames that redrew only the outlines over the views beneath them.
TEST_F(WindowTest, ScreenPixelsMatchTheHeadlessRendering) {
    auto outlines = std::make_shared<Outlines>(window_->bounds());
    outlines->isOverlay = true;
    outlines->isUserInteractionEnabled = false;
    window_->addSubview(outlines);
    pump(0.1);
    // Read after the overlay's first frames, so that a draw caused by adding it is not counted
    // against the loop below.
    const int touchDraws = int(touches_->drawCount());
    for (int i = 1; i <= 12; ++i) {
        outlines->frame = i;
        outlines->setNeedsDisplay();
        const auto frames = host_->frameCount();
        // Waits for a new frame after each change. Without it several changes could merge into one
        // frame and fewer partial redraws would be tested.
        ASSERT_TRUE(pumpUntil([&] { return host_->frameCount() > frames; }));
    }
    EXPECT_EQ(int(touches_->drawCount()), touchDraws);  // the views beneath were not drawn again
    pump(0.1);
    // The process id keeps test runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zq-window-{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string dump = (dir / "screen.xwd").string();
    ASSERT_EQ(xvfb_->run({"xwd", "-silent", "-id", id_, "-out", dump}), 0);
    const auto screen = zq::test::XwdImage::read(dump);
    ASSERT_TRUE(screen.valid());
    ASSERT_EQ(screen.width, 400);
    ASSERT_EQ(screen.height, 300);
    auto headless = renderToContext(*window_, 1);
    // Counts pixels, not channels: a pixel with three wrong channels adds 1. The comparison has no
    // tolerance, so both renderings must round every colour alike.
    int differing = 0;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            int r, g, b;
            screen.pixel(x, y, r, g, b);
            // The window's pixels are opaque: their premultiplied channels are what the screen shows.
            const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(
                cairo_image_surface_get_data(headless->surface()) + y * cairo_image_surface_get_stride(headless->surface()))[x];
            // Red, green and blue sit in bits 16-23, 8-15 and 0-7. A word of 0xFF1A9933 gives
            // 0x1A, 0x99 and 0x33; the top byte is left out.
            differing += r != int((p >> 16) & 0xff) || g != int((p >> 8) & 0xff) || b != int(p & 0xff);
        }
    EXPECT_EQ(differing, 0);
    // With this variable set, both pictures are written to the folder it names. The EXPECT above
    // does not stop the test, so they are also there when the pixels differ, which is when they
    // help most.
    if (const char* keep = std::getenv("ZQ_WINDOW_TEST_SCREENS")) {
        headless->writePNG(std::string(keep) + "/headless.png");
        cairo_surface_t* shown = cairo_image_surface_create(CAIRO_FORMAT_RGB24, screen.width, screen.height);
        for (int y = 0; y < screen.height; ++y)
            for (int x = 0; x < screen.width; ++x) {
                int r, g, b;
                screen.pixel(x, y, r, g, b);
                // The stride counts bytes, so it is added to the byte pointer before the cast; x
                // then counts whole 32-bit pixels.
                reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(shown) + y * cairo_image_surface_get_stride(shown))[x] =
                    std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
            }
        // Cairo must be told that the pixels were written behind its back, or it may go on using
        // what it had cached.
        cairo_surface_mark_dirty(shown);
        cairo_surface_write_to_png(shown, (std::string(keep) + "/screen.png").c_str());
        cairo_surface_destroy(shown);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST_F(WindowTest, AnIdleWindowDrawsNothingAndUsesAlmostNoProcessorTime) {
    pump(0.2);
    const auto frames = host_->frameCount();
    // ZQ_IDLE_SECONDS sets the length of each of the two measured spans, for a longer look than
    // the default 2 seconds.
    const double seconds = std::getenv("ZQ_IDLE_SECONDS") ? std::atof(std::getenv("ZQ_IDLE_SECONDS")) : 2.0;
    rusage before{}, after{};
    // RUSAGE_SELF covers all threads of this process but not the X server, which is a process of
    // its own.
    getrusage(RUSAGE_SELF, &before);
    host_->step(seconds);  // one wait: nothing is due, so the loop sleeps in the window system
    pump(0.0);
    // The second span waits in steps of up to a second, where the first asked for the whole time
    // in one step.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) host_->step(1.0);
    getrusage(RUSAGE_SELF, &after);
    // User and system time together, in seconds; the microsecond parts are added after scaling.
    auto cpu = [](const rusage& r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // Divided by both spans: 0.02 s of processor time over 4 s is 0.005, printed as 0.500 %. The
    // figure is reported, while the check below is on the frame count.
    const double share = (cpu(after) - cpu(before)) / (2 * seconds);
    std::printf("idle window: %.3f %% of a core over %.1f s\n", 100 * share, 2 * seconds);
    EXPECT_EQ(host_->frameCount(), frames);
}

TEST(WindowBackendTest, NoDisplayIsSaidInOneLineAndRunsHeadless) {
    const char* display = std::getenv("DISPLAY");
    // Copied before the unsetenv, because the pointer from getenv need not stay valid once the
    // environment changes.
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("ZQ_UI_BACKEND");
    // Must exist before the host is created, as the line it looks for is logged during that call.
    fnd::LogCapture log;
    auto window = std::make_shared<UIWindow>(CGRect{0, 0, 64, 48});
    auto host = WindowHost::create(window, {});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->backend(), WindowBackend::headless);
    ASSERT_EQ(log.lines().size() >= 1, true);
    EXPECT_EQ(log.lines().front().rfind("no display: ", 0), 0u) << log.text();
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(WindowBackendTest, ScreenshotIsWrittenAfterTheFirstFrameOnEitherBackend) {
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ready());
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zq-shot-{}", getpid());
    std::filesystem::create_directories(dir);
    // DISPLAY is set for both rounds, so the headless round is headless because the option asks
    // for it and not for want of a display.
    for (const auto backend : {WindowBackend::sdl, WindowBackend::headless}) {
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        const std::string path = (dir / (backend == WindowBackend::sdl ? "sdl.png" : "headless.png")).string();
        setenv("ZQ_UI_SCREENSHOT", path.c_str(), 1);
        auto window = std::make_shared<UIWindow>(CGRect{0, 0, 120, 80});
        auto green = std::make_shared<TouchRecorder>(CGRect{0, 0, 60, 80});
        window->addSubview(green);
        WindowOptions options;
        options.backend = backend;
        // Makes the loop end by itself; runWindowLoop would otherwise have nothing here to stop
        // it.
        options.exitAfterScreenshot = true;
        fnd::LogCapture log;
        EXPECT_EQ(runWindowLoop(window, options), 0);
        EXPECT_TRUE(log.contains("screenshot: " + path)) << log.text();
        cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
        ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS) << path;
        // The middle of the 60 x 80 recorder, which fills itself with a green of 0.6. The small
        // tolerance allows for rounding to 8 bits.
        const auto p = cg::CairoContext::pixelOf(png, 30, 40);
        EXPECT_NEAR(p.g, 0.6, 0.01);
        cairo_surface_destroy(png);
        // Removed in each round, so that windows made by later tests do not write a picture too.
        unsetenv("ZQ_UI_SCREENSHOT");
    }
    unsetenv("DISPLAY");
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A screen of real controls: a button, a text field, and a view with tap, double-tap and long-press
// recognisers; alerts are presented over it.
class ControlsWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone; without this
        // check the code below would use a null window or host.
        if (HasFatalFailure()) return;
        root_ = std::make_shared<UIViewController>();
        // The root view fills the window from 0, 0, so the frames below can be read as window
        // points when choosing where to click.
        root_->view()->setFrame(window_->bounds());
        window_->setRootViewController(root_);
        button_ = UIButton::button(UIButton::ButtonType::system, "Press");
        button_->setFrame({20, 20, 120, 40});
        button_->addTarget(this, [this](UIControl&, const UIEvent*) { ++presses_; }, UIControl::touchUpInside);
        field_ = std::make_shared<UITextField>(CGRect{20, 80, 200, 32});
        field_->setPlaceholder("Name");
        pad_ = std::make_shared<UIView>(CGRect{20, 140, 200, 140});
        pad_->setBackgroundColor(UIColor(0.3, 0.3, 0.3, 1));
        auto doubleTap = std::make_shared<UITapGestureRecognizer>([this](UIGestureRecognizer& g) {
            // The handler can run for other states as well, so only the end of a double tap is
            // counted.
            if (g.state() == UIGestureRecognizer::State::ended) ++doubleTaps_;
        });
        doubleTap->numberOfTapsRequired = 2;
        auto hold = std::make_shared<UILongPressGestureRecognizer>([this](UIGestureRecognizer& g) {
            // Counts the start alone, so the later states of the same hold, such as its release,
            // do not add to it.
            if (g.state() == UIGestureRecognizer::State::began) ++holds_;
        });
        pad_->addGestureRecognizer(doubleTap);
        pad_->addGestureRecognizer(hold);
        // The pad moves under a two-finger pan (a right-button drag), as the instrument's panel does.
        auto pan = std::make_shared<UIPanGestureRecognizer>([this](UIGestureRecognizer&) { ++pans_; });
        pad_->addGestureRecognizer(pan);
        // A page to scroll: 2000 points of stripes in a 260-point view.
        scroll_ = std::make_shared<UIScrollView>(CGRect{250, 20, 140, 260});
        scroll_->setContentSize({140, 2000});
        // Stripes begin at 0, 100 and so on up to 1900. With 2000 points of content in a view 260
        // high, the offset can reach 1740.
        for (int i = 0; i < 20; ++i) {
            auto stripe = std::make_shared<UIView>(CGRect{0, 100.0 * i, 140, 50});
            stripe->setBackgroundColor(UIColor(0.2, 0.2, 0.6, 1));
            scroll_->addSubview(stripe);
        }
        for (auto v : std::vector<std::shared_ptr<UIView>>{button_, field_, pad_, scroll_}) root_->view()->addSubview(v);
        pump(0.2);
    }

    std::shared_ptr<UIViewController> root_;
    std::shared_ptr<UIButton> button_;
    std::shared_ptr<UITextField> field_;
    std::shared_ptr<UIView> pad_;
    std::shared_ptr<UIScrollView> scroll_;
    int presses_ = 0, doubleTaps_ = 0, holds_ = 0, pans_ = 0;
};

TEST_F(ControlsWindowTest, AClickOnTheButtonRunsItsAction) {
    // The centre of the button, which spans 20 to 140 across and 20 to 60 down.
    xdotool({"mousemove", "--window", id_, "80", "40", "click", "1"});
    EXPECT_TRUE(pumpUntil([&] { return presses_ == 1; })) << presses_;
    xdotool({"mousemove", "--window", id_, "300", "40", "click", "1"});  // outside: nothing
    // No wait is needed for something that should not happen: the xdotool helper has already run
    // the loop a little after the click.
    EXPECT_EQ(presses_, 1);
}

TEST_F(ControlsWindowTest, TextFieldTakesTypedTextAfterAClick) {
    xdotool({"mousemove", "--window", id_, "100", "96", "click", "1"});
    xdotool({"type", "--delay", "100", "--window", id_, "Straße é"});
    // Takes away the "é", which is two bytes in UTF-8, so the deletion must go by characters and
    // not by bytes.
    xdotool({"key", "--window", id_, "BackSpace"});
    pumpUntil([&] { return field_->text() == "Straße "; });
    EXPECT_EQ(field_->text(), "Straße ");
    // The usual editing keys: select all and type over it, delete a word, select with Shift.
    xdotool({"key", "--window", id_, "ctrl+a"});
    xdotool({"type", "--delay", "60", "--window", id_, "Bright Piano"});
    pumpUntil([&] { return field_->text() == "Bright Piano"; });
    EXPECT_EQ(field_->text(), "Bright Piano");
    xdotool({"key", "--window", id_, "ctrl+BackSpace"});
    pumpUntil([&] { return field_->text() == "Bright "; });
    EXPECT_EQ(field_->text(), "Bright ");
    // From "Bright " the two shifted steps select "Br" and Delete leaves "ight ". End puts the
    // caret at 5, and Shift with Home selects back to 0, giving the range 0 to 5.
    xdotool({"key", "--delay", "60", "--window", id_, "Home", "shift+Right", "shift+Right", "Delete", "End", "shift+Home"});
    pumpUntil([&] { return field_->selectedRange().second == 5; });
    EXPECT_EQ(field_->text(), "ight ");
    EXPECT_EQ(field_->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 5}));
}

TEST_F(ControlsWindowTest, TheWheelScrollsThePageUnderItAndMovesNothingElse) {
    // Four steps down over the page: a usual distance each.
    xdotool({"mousemove", "--window", id_, "320", "150", "click", "--repeat", "4", "--delay", "30", "5"});
    ASSERT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y >= 4 * 40; })) << scroll_->contentOffset().y;
    pump(0.1);
    // The average distance of one step, used below to judge the way back. With 50 points a step,
    // four down give 200 and two up must bring it to 100.
    const double step = scroll_->contentOffset().y / 4;
    EXPECT_GE(step, 40);
    EXPECT_LE(step, 70);
    xdotool({"click", "--repeat", "2", "--delay", "30", "4"});
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y <= 2 * step + 0.5; })) << scroll_->contentOffset().y;
    // Over a view that does not scroll, the wheel moves nothing, and starts no pan.
    xdotool({"mousemove", "--window", id_, "120", "200", "click", "--repeat", "10", "--delay", "20", "5"});
    pump(0.3);
    EXPECT_EQ(pans_, 0);
    EXPECT_EQ(pad_->frame(), (CGRect{20, 140, 200, 140}));
}

TEST_F(ControlsWindowTest, TheKeysAndTheIndicatorScrollThePage) {
    window_->setFirstResponder(nullptr);  // nothing focused: the keys go to the screen
    // A page is the view's height less 40 points, so 220, and an arrow key moves 40. The offsets
    // checked below are 220, 300, 1740, then 1480 after a page and a line up, and 0.
    const double page = 260 - 40;
    xdotool({"key", "--window", id_, "Next"});
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y == page; })) << scroll_->contentOffset().y;
    xdotool({"key", "--delay", "60", "--window", id_, "Down", "Down"});
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y == page + 80; })) << scroll_->contentOffset().y;
    xdotool({"key", "--window", id_, "End"});
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y == 2000 - 260; })) << scroll_->contentOffset().y;
    xdotool({"key", "--delay", "60", "--window", id_, "Prior", "Up"});
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y == 2000 - 260 - page - 40; })) << scroll_->contentOffset().y;
    xdotool({"key", "--window", id_, "Home"});
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y == 0; })) << scroll_->contentOffset().y;
    // The indicator's thumb, at the right edge of the page's top, dragged down half its track: half way
    // down the content.
    const CGRect thumb = scroll_->convert(scroll_->indicatorRect(), nullptr);
    const int x = int(thumb.midX()), y0 = int(thumb.midY());
    // The thumb can travel the view's height less its own, and half of that is added. For a thumb
    // 34 points high this is 113, which should bring the page to 870 of its 1740 points.
    const int y1 = y0 + int((260 - thumb.height()) / 2);
    xdotool({"mousemove", "--window", id_, std::to_string(x), std::to_string(y0), "mousedown", "1", "mousemove", "--window", id_,
             std::to_string(x), std::to_string((y0 + y1) / 2), "mousemove", "--window", id_, std::to_string(x), std::to_string(y1),
             "mouseup", "1"});
    // The stop halfway through the drag is near 435, so passing 700 shows that the last move has
    // arrived.
    EXPECT_TRUE(pumpUntil([&] { return scroll_->contentOffset().y > 700; })) << scroll_->contentOffset().y;
    // One pixel of thumb travel is worth nearly 8 points of content, so 15 allows for about two
    // pixels lost to whole-number pointer positions.
    EXPECT_NEAR(scroll_->contentOffset().y, (2000 - 260) / 2.0, 15);
}

TEST_F(ControlsWindowTest, DoubleClickIsADoubleTapAndHoldingIsALongPress) {
    // The two clicks without a pause between them: a loaded machine can only bring them closer together.
    xdotool({"mousemove", "--window", id_, "100", "200", "click", "--repeat", "2", "--delay", "0", "1"});
    EXPECT_TRUE(pumpUntil([&] { return doubleTaps_ == 1; })) << doubleTaps_;
    // The button is let go once the hold was recognised, not after a time of the test's own.
    xdotool({"mousemove", "--window", id_, "100", "220", "mousedown", "1"});
    EXPECT_TRUE(pumpUntil([&] { return holds_ == 1; })) << holds_;
    xdotool({"mouseup", "1"});
    // The release is over by now and must not have counted as a second hold.
    EXPECT_EQ(holds_, 1);
}

TEST_F(ControlsWindowTest, AlertAnswersReturnAndEscape) {
    std::string answered, typed;
    auto alert = UIAlertController::create("Save preset", "Name of the new preset");
    alert->addTextField([](UITextField& f) { f.setPlaceholder("Preset name"); });
    alert->addAction(UIAlertAction::create("Cancel", UIAlertAction::Style::cancel, [&](UIAlertAction&) { answered = "cancel"; }));
    // Captures a plain pointer: the alert holds this action, so a shared pointer to the alert
    // inside it would keep both alive for good.
    alert->addAction(UIAlertAction::create("Save", UIAlertAction::Style::defaultStyle, [&, a = alert.get()](UIAlertAction&) {
        answered = "save";
        typed = a->textFields().front()->text();
    }));
    root_->present(alert, true);
    pump(0.3);
    // Typed without a click, so the alert must have given its text field the focus when it
    // appeared.
    xdotool({"type", "--delay", "100", "--window", id_, "Grand é"});
    xdotool({"key", "--window", id_, "Return"});
    pumpUntil([&] { return !answered.empty(); });
    EXPECT_EQ(answered, "save");
    EXPECT_EQ(typed, "Grand é");
    EXPECT_FALSE(root_->presentedViewController());

    auto second = UIAlertController::create("Delete", "Delete the preset?");
    second->addAction(UIAlertAction::create("Cancel", UIAlertAction::Style::cancel, [&](UIAlertAction&) { answered = "cancel"; }));
    second->addAction(UIAlertAction::create("Delete", UIAlertAction::Style::destructive, [&](UIAlertAction&) { answered = "delete"; }));
    root_->present(second, true);
    pump(0.3);
    // Still "save" from the first alert; left in place, it would end the wait below at once.
    answered.clear();
    xdotool({"key", "--window", id_, "Escape"});
    pumpUntil([&] { return !answered.empty(); });
    EXPECT_EQ(answered, "cancel");
    EXPECT_FALSE(root_->presentedViewController());

    // A sheet leaves on Escape as its Close button does.
    auto sheet = std::make_shared<UIViewController>();
    sheet->modalPresentationStyle = UIViewController::ModalPresentationStyle::formSheet;
    sheet->preferredContentSize = {200, 120};
    auto close = UIButton::button(UIButton::ButtonType::system, "Close");
    close->setFrame({10, 10, 100, 34});
    // Also a plain pointer, since the sheet owns the button and the button holds this closure.
    close->addTarget(this, [&, s = sheet.get()](UIControl&, const UIEvent*) {
        answered = "closed";
        s->dismiss(true);
    }, UIControl::touchUpInside);
    sheet->view()->addSubview(close);
    root_->present(sheet, true);
    pump(0.3);
    answered.clear();
    xdotool({"key", "--window", id_, "Escape"});
    pumpUntil([&] { return !root_->presentedViewController(); });
    // This word is set in the button's action and nowhere else, so it shows that Escape went
    // through the button and did not just take the sheet away.
    EXPECT_EQ(answered, "closed");
    EXPECT_FALSE(root_->presentedViewController());
}

// A picker over a folder with a folder in it: the row clicked to open the folder marks nothing in it, and
// Open waits until a file there is clicked.
TEST_F(ControlsWindowTest, ThePickersChosenRowBelongsToItsFolder) {
    // The picker is 560 x 480 and would not fit into the fixture's 400 x 300 window.
    xdotool({"windowsize", id_, "600", "520"});
    ASSERT_TRUE(pumpUntil([&] { return window_->bounds().size.height == 520; }));
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zq-picker-{}", getpid());
    std::filesystem::create_directories(dir / "Songs/More");
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the picker lists them.
    for (const char* name : {"Songs/a.mid", "Songs/More/b.mid", "Songs/More/c.mid"}) std::ofstream(dir / name) << "MThd";
    struct Log : UIDocumentPickerDelegate {
        std::vector<std::string> picked;
        void documentPickerDidPickDocumentsAt(UIDocumentPickerViewController&, const std::vector<fnd::URL>& urls) override {
            for (const auto& u : urls) picked.push_back(u.lastPathComponent());
        }
    } log;
    auto picker = std::make_shared<UIDocumentPickerViewController>(std::vector<UTType>{UTType::midi()}, false);
    picker->delegate = &log;
    picker->directoryURL = fnd::URL::fileURL((dir / "Songs").string(), true);
    root_->present(picker, false);
    pump(0.3);
    // The picker (560 x 480) in the middle: its list 60 points below its top, 44 a row; Open at 434, 432.
    const CGPoint origin = picker->view()->convert(CGPoint{0, 0}, nullptr);
    // Takes points in the picker and adds its origin in the window, since xdotool is given window
    // coordinates.
    auto clickAt = [&](double x, double y) {
        xdotool({"mousemove", "--window", id_, std::to_string(int(origin.x + x)), std::to_string(int(origin.y + y)), "click", "1"});
    };
    // Aims at the middle of row i: 60 to the top of the list, 22 for half a row, 44 for each row
    // above. Row 2 is at 170 in the picker, or 190 in the window if the picker's top is at 20.
    auto row = [&](int i) { clickAt(120, 60 + 22 + 44 * i); };
    // Relies on the table being the picker's third subview. If that order changes, the cast gives
    // null or another table, and the index must be changed with it.
    auto* table = dynamic_cast<UITableView*>(picker->view()->subviews()[2].get());
    ASSERT_TRUE(table);
    row(2);  // a.mid: chosen
    EXPECT_TRUE(pumpUntil([&] { return picker->selection().has_value(); }));
    // Row 1 is the folder here but b.mid inside it, so a mark carried over by row number would
    // show up as a chosen file.
    row(1);  // More/
    EXPECT_TRUE(pumpUntil([&] { return picker->currentFolder().lastPathComponent() == "More"; }));
    pump(0.2);
    EXPECT_FALSE(table->indexPathForSelectedRow().has_value());
    EXPECT_FALSE(picker->selection().has_value());
    clickAt(434 + 55, 432 + 17);  // Open, with nothing chosen: nothing happens
    pump(0.3);
    EXPECT_EQ(root_->presentedViewController(), picker);
    EXPECT_TRUE(log.picked.empty());
    row(2);  // c.mid
    // Open does nothing without a selection, so the click on it must wait until the row has been
    // taken.
    EXPECT_TRUE(pumpUntil([&] { return picker->selection().has_value(); }));
    clickAt(434 + 55, 432 + 17);
    EXPECT_TRUE(pumpUntil([&] { return !log.picked.empty(); }));
    // Compares the whole list, so a second report or an extra file would fail as well.
    EXPECT_EQ(log.picked, (std::vector<std::string>{"c.mid"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
