#pragma once
// The program's window and its event loop. A program builds its view tree in a `UIWindow`, then
// hands it to `runWindowLoop`, which shows it with the backend chosen at start and runs the main
// queue and its timers on the calling (main) thread until the window is closed or `stop` is called.
//
// Backends: "sdl" (a real window on X11 or Wayland, drawn with cairo) and "headless" (no window;
// the loop only runs the main queue). `ZQ_UI_BACKEND` chooses; by default SDL when a display is
// set, else headless with one line saying so. `ZQ_UI_SCREENSHOT=path.png` writes the window's pixels
// after the first full frame.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/UIWindow.h"

namespace ui {

enum class WindowBackend { headless, sdl };

struct WindowOptions {
    std::string title = "ZOV Quintara";
    // Empty: from ZQ_UI_BACKEND, else SDL when DISPLAY or WAYLAND_DISPLAY is set.
    std::optional<WindowBackend> backend;
    // Empty: from ZQ_UI_SCREENSHOT.
    std::optional<std::string> screenshotPath;
    // Quit the loop right after the screenshot was written (programs that only draw once).
    bool exitAfterScreenshot = false;
    bool resizable = true;
};

// Where a window opens: its pixel density, its position and size and its smallest size, in screen
// pixels.
struct WindowPlacement {
    double scale = 1;
    int x = 0, y = 0, width = 0, height = 0;
    int minimumWidth = 0, minimumHeight = 0;
};

// Places a window of `size` points, whose content needs at least `minimum` points (zero: no minimum),
// on a screen area (the part free of panels; zero width: unknown) at the desktop's `scale`. The window
// lies within the area: it is made smaller where it would not fit, and when even its minimum would not
// fit at that scale the scale is lowered (in quarter steps, to 1 at the least) until it does. Centred.
WindowPlacement placeWindow(CGSize size, CGSize minimum, double scale, const CGRect& area);

// Pixels per point the desktop asks for: ZQ_UI_SCALE, else GDK_SCALE, each a number from 1 to 4 (1
// when neither is set). A value that is not such a number (0, "2x", nan, 100) is passed over with one
// warning line on the log saying what is taken instead.
double desktopScale();

// The backend the options and environment choose. With SDL asked for but no display, says
// "no display: ..." once on the log and answers headless.
WindowBackend chooseWindowBackend(const WindowOptions& options);

// One window shown by a backend, with the loop that drives it.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Creates the host for `window` (shown at once). Null when the backend cannot start (logged).
    static std::unique_ptr<WindowHost> create(const std::shared_ptr<UIWindow>& window, const WindowOptions& options);

    virtual WindowBackend backend() const = 0;
    // Runs one pass: waits for an event or the next due timer (at most `maxWait` seconds), handles
    // what came, runs the main queue and due timers, and draws a frame when one is wanted and the
    // display is ready for it. False once the window was closed or `stop` was called.
    virtual bool step(double maxWait) = 0;
    // Runs until the window is closed or `stop` is called.
    void run();
    // Ends `run` (any thread).
    virtual void stop() = 0;
    // Number of frames drawn so far.
    virtual std::uint64_t frameCount() const = 0;
    // The window's pixel density (drawable pixels per point).
    virtual double pixelScale() const = 0;
    // The native window id (an X11 window), 0 when there is none.
    virtual unsigned long nativeWindowId() const = 0;
};

// The window system (SDL's video) brought up ahead of the first window, before the program starts the
// threads that open files (the instrument's loading, JACK, the media keys), so that what it opens then (the display's connection, and the session bus and input method it
// reaches through D-Bus, where libdbus ends the process when it cannot read the machine's id) takes its
// descriptors before anything else can. Windows created while it lives use it; it ends with the object.
class WindowSystem {
public:
    WindowSystem();
    ~WindowSystem();
    WindowSystem(const WindowSystem&) = delete;
    WindowSystem& operator=(const WindowSystem&) = delete;
    // False when the display could not be reached (the first window says why when it tries again).
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

// The application entry: shows `window`, runs the loop until it closes, returns the exit status.
int runWindowLoop(const std::shared_ptr<UIWindow>& window, const WindowOptions& options = {});

}  // namespace ui
