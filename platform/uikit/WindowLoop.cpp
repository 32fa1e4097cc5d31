#include "platform/uikit/WindowLoop.h"

#include <SDL.h>
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#endif
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/coregraphics/CairoContext.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/FrameCompositor.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIApplication.h"

namespace ui {
namespace {

double steadyNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string envString(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}


}  // namespace

// For screens whose density the X server does not tell. The whole value must be the number: "2x" is
// no more a scale than "x2".
double desktopScale() {
    const char* const names[] = {"ZQ_UI_SCALE", "GDK_SCALE"};
    std::vector<std::string> refused;  // the variables passed over
    double scale = 1;
    const char* from = nullptr;
    for (const char* name : names) {
        const std::string v = envString(name);
        if (v.empty()) continue;
        char* end = nullptr;
        const double s = std::strtod(v.c_str(), &end);
        if (end != v.c_str() && *end == '\0' && std::isfinite(s) && s >= 1 && s <= 4) {
            scale = s;
            from = name;
            break;
        }
        refused.push_back(fmt::format("{}=\"{}\"", name, fnd::printable(v)));
    }
    for (const std::string& r : refused)
        fnd::Log::writeLine(fmt::format("window: warning: {} is not a scale from 1 to 4: the window uses scale {}{}", r,
                                        scale, from ? fmt::format(" ({})", from) : std::string()));
    return scale;
}

namespace {

// Runs the main queue and the timers that are due. Returns whether anything ran.
bool runMainQueue() { return fnd::RunLoop::main().runReady() > 0; }

// Seconds until the main queue has work: 0 when tasks wait, the next timer's distance, or `limit`.
double secondsUntilWork(double limit) {
    if (fnd::MainQueue::pending() > 0) return 0;
    const auto due = fnd::RunLoop::main().nextDueTime();
    if (!due) return limit;
    return std::clamp(*due - fnd::Clock::current()->now(), 0.0, limit);
}

// ---------------------------------------------------------------------------------------------
// Headless: no window; the loop runs the main queue, and a screenshot is drawn offscreen.

class HeadlessHost : public WindowHost {
public:
    HeadlessHost(std::shared_ptr<UIWindow> window, WindowOptions options)
        : window_(std::move(window)), options_(std::move(options)) {}

    WindowBackend backend() const override { return WindowBackend::headless; }
    double pixelScale() const override { return window_->screenScale(); }
    unsigned long nativeWindowId() const override { return 0; }
    std::uint64_t frameCount() const override { return frames_; }
    void stop() override { stopped_ = true; }

    bool step(double maxWait) override {
        if (stopped_) return false;
        if (!shot_ && options_.screenshotPath && !options_.screenshotPath->empty()) {
            shot_ = true;
            if (renderToPNG(*window_, *options_.screenshotPath, window_->screenScale()))
                fnd::Log::writeLine(fmt::format("screenshot: {}", *options_.screenshotPath));
            ++frames_;
            if (options_.exitAfterScreenshot) return false;
        }
        runMainQueue();
        const double wait = secondsUntilWork(maxWait);
        if (wait > 0) fnd::MainQueue::waitForTask(wait);
        runMainQueue();
        return !stopped_;
    }

private:
    std::shared_ptr<UIWindow> window_;
    WindowOptions options_;
    std::atomic<bool> stopped_{false};
    std::uint64_t frames_ = 0;
    bool shot_ = false;
};

// ---------------------------------------------------------------------------------------------
// SDL2: a real window; cairo draws the view tree into an image surface that becomes the window's
// texture.

class SdlHost;

// The window's link back to its host: a display or layout request, or a task posted to the main
// queue from another thread, wakes the loop. With a wake descriptor (an eventfd the loop waits on
// beside the X connection) a wake is one write; without one it is an SDL event.
class SdlPresenter : public WindowPresenter {
public:
    SdlPresenter(Uint32 wakeEvent, int wakeFd) : wakeEvent_(wakeEvent), wakeFd_(wakeFd) {}
    void show(UIWindow&) override {}
    // Requests made on the main thread are seen by the loop before it waits again.
    void setNeedsFrame(UIWindow&) override {
        if (!fnd::MainQueue::isMainThread()) wake();
    }
    void wake() {
        if (wakePending_.exchange(true)) return;
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wakeFd_, &one, sizeof one);
            return;
        }
        SDL_Event e{};
        e.type = wakeEvent_;
        SDL_PushEvent(&e);
    }
    void woken() { wakePending_ = false; }

private:
    Uint32 wakeEvent_;
    int wakeFd_;
    std::atomic<bool> wakePending_{false};
};

// A software OpenGL (Mesa's llvmpipe, softpipe, swrast): costs more than drawing without OpenGL.
bool isSoftwareOpenGL(SDL_Renderer* renderer, std::string& name) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr) return false;
    if (std::strncmp(info.name, "opengl", 6) != 0) return false;
    using GetString = const unsigned char* (*)(unsigned int);
    auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (getString == nullptr) return false;
    constexpr unsigned int kGLRenderer = 0x1F01;
    const unsigned char* text = getString(kGLRenderer);
    name = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software"})
        if (lower.find(soft) != std::string::npos) return true;
    return false;
}

// SDL's video with the window's hints; each success is ended by one SDL_QuitSubSystem(SDL_INIT_VIDEO).
bool startVideo() {
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");  // touches arrive as touches, not as a mouse
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // The window's own pixels (X11: shared memory put by the X server), never a texture drawn by
    // a renderer SDL would pick for it (OpenGL, which without a GPU runs in software and makes
    // SDL create the window a second time).
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

class SdlHost : public WindowHost {
public:
    SdlHost(std::shared_ptr<UIWindow> window, WindowOptions options)
        : window_(std::move(window)), options_(std::move(options)) {}

    ~SdlHost() override {
        fnd::MainQueue::setWakeHandler(nullptr);
        UIApplication::setClipboardWriter(nullptr);
        if (window_ && window_->presenter() == presenter_.get()) window_->setPresenter(nullptr);
        releasePixels();
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (sdlWindow_) SDL_DestroyWindow(sdlWindow_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        if (videoStarted_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    bool open() {
        videoStarted_ = startVideo();
        if (!videoStarted_) {
            fnd::Log::writeLine(fmt::format("no display: {} (the window cannot open)", SDL_GetError()));
            return false;
        }
        wakeEvent_ = SDL_RegisterEvents(1);
        userScale_ = desktopScale();
        const char* driver = SDL_GetCurrentVideoDriver();
        const bool x11 = driver != nullptr && std::strcmp(driver, "x11") == 0;
        // Within the first screen's free area, at a scale at which the content's minimum fits there.
        SDL_Rect free{};
        if (SDL_GetDisplayUsableBounds(0, &free) != 0 || free.w <= 0 || free.h <= 0) SDL_GetDisplayBounds(0, &free);
        const CGRect area{double(free.x), double(free.y), double(std::max(0, free.w)), double(std::max(0, free.h))};
        const WindowPlacement place = placeWindow(window_->bounds().size, window_->minimumSize, userScale_, area);
        if (place.scale != userScale_)
            fnd::Log::writeLine(fmt::format("the screen ({}x{}) is too small for the window at scale {}: it uses scale {}",
                                            free.w, free.h, userScale_, place.scale));
        userScale_ = place.scale;
        // Created once, at its size and with its title, and shown once the window manager can know its
        // smallest size. Elsewhere than on X11 it may have to draw through a renderer: made for OpenGL
        // from the start, so that a renderer does not replace it.
        Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
        if (options_.resizable) flags |= SDL_WINDOW_RESIZABLE;
        if (!x11) flags |= SDL_WINDOW_OPENGL;
        const bool known = area.size.width > 0 && area.size.height > 0;
        sdlWindow_ = SDL_CreateWindow(options_.title.c_str(), known ? place.x : int(SDL_WINDOWPOS_UNDEFINED),
                                      known ? place.y : int(SDL_WINDOWPOS_UNDEFINED), place.width, place.height, flags);
        if (sdlWindow_ == nullptr) {
            fnd::Log::writeLine(fmt::format("no display: {} (the window cannot open)", SDL_GetError()));
            return false;
        }
        if (place.minimumWidth > 0 && place.minimumHeight > 0)
            SDL_SetWindowMinimumSize(sdlWindow_, place.minimumWidth, place.minimumHeight);
        SDL_ShowWindow(sdlWindow_);
        if (!x11 || SDL_GetWindowSurface(sdlWindow_) == nullptr) {
            if (!openRenderer()) return false;
        }
        SDL_DisplayMode mode{};
        if (SDL_GetWindowDisplayMode(sdlWindow_, &mode) == 0 && mode.refresh_rate > 0)
            frameInterval_ = 1.0 / mode.refresh_rate;
        openConnectionWait();
        presenter_ = std::make_shared<SdlPresenter>(wakeEvent_, wakeFd_);
        window_->setPresenter(presenter_);
        std::weak_ptr<SdlPresenter> weak = presenter_;
        fnd::MainQueue::setWakeHandler([weak] {
            if (auto p = weak.lock()) p->wake();
        });
        SDL_StartTextInput();
        // Text copied in the window goes to the display's clipboard (the window's loop serves it).
        UIApplication::setClipboardWriter([](const std::string& text) { return SDL_SetClipboardText(text.c_str()) == 0; });
        updateGeometry();
        window_->makeKeyAndVisible();
        window_->requestFrame();
        return true;
    }

    WindowBackend backend() const override { return WindowBackend::sdl; }
    double pixelScale() const override { return pixelScale_; }
    std::uint64_t frameCount() const override { return frames_; }
    void stop() override {
        stopped_ = true;
        if (presenter_) presenter_->wake();
    }

    unsigned long nativeWindowId() const override {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(sdlWindow_, &info)) return 0;
#if defined(SDL_VIDEO_DRIVER_X11)
        if (info.subsystem == SDL_SYSWM_X11) return static_cast<unsigned long>(info.info.x11.window);
#endif
        return 0;
    }

    bool step(double maxWait) override {
        if (stopped_ || closed_) return false;
        // Input already waiting is handled before the timers that came due meanwhile: a frame can take
        // longer than a press's long-press wait, and a click released in time must stay a click.
        takeInput(0);
        runMainQueue();
        endIdleGestures();

        // Wait for the next event, the next due timer or the next frame, whichever comes first.
        double wait = secondsUntilWork(maxWait);
        if (window_->needsFrame()) wait = std::min(wait, std::max(0.0, lastFrame_ + frameInterval_ - steadyNow()));
        if (pinchActive_) wait = std::min(wait, kGestureIdle);
        takeInput(wait);
        runMainQueue();
        // One frame at most per display refresh: requests made meanwhile join the next frame, and a
        // loop that fell behind draws the latest state once instead of catching up.
        if (window_->needsFrame() && steadyNow() >= lastFrame_ + frameInterval_ - 0.001) drawFrame();
        if (presentAll_ && frames_ > 0) presentAgain();
        return !(stopped_ || closed_);
    }

private:
    // Waits up to `wait` seconds for input and handles all that has come.
    void takeInput(double wait) {
        if (xConnection_ >= 0) {
            if (waitOnConnection(wait)) pumpEvents();
            return;
        }
        SDL_Event event;
        bool got = wait <= 0 ? SDL_PollEvent(&event) != 0
                             : SDL_WaitEventTimeout(&event, std::max(1, int(std::ceil(wait * 1000)))) != 0;
        while (got) {
            handle(event);
            got = SDL_PollEvent(&event) != 0;
        }
    }

    static constexpr double kGestureIdle = 0.25;  // wheel gestures end after this long without input
    // SDL's own periodic work (the screen saver, signals turned into events) runs at least this often.
    static constexpr double kPumpInterval = 1.0;
    // After input, events are pumped on every pass for this long (input methods answer a key press
    // after it, over their own connection).
    static constexpr double kInputFollowUp = 0.25;

    CGPoint toPoints(double x, double y) const { return {x / userScale_, y / userScale_}; }
    double now() const { return fnd::Clock::current()->now(); }

    // Drawing through a renderer where the window has no pixels of its own (Wayland): an OpenGL one
    // only when it is not a software OpenGL, else SDL's software renderer.
    bool openRenderer() {
        renderer_ = SDL_CreateRenderer(sdlWindow_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        std::string glName;
        if (renderer_ != nullptr && isSoftwareOpenGL(renderer_, glName)) {
            SDL_Renderer* software = nullptr;
            SDL_DestroyRenderer(renderer_);
            software = SDL_CreateRenderer(sdlWindow_, -1, SDL_RENDERER_SOFTWARE);
            if (software != nullptr) {
                renderer_ = software;
            } else {
                renderer_ = SDL_CreateRenderer(sdlWindow_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
                fnd::Log::writeLine(fmt::format("the window draws through a software OpenGL ({}): nothing else is there", glName));
            }
        }
        if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(sdlWindow_, -1, SDL_RENDERER_SOFTWARE);
        if (renderer_ == nullptr) {
            fnd::Log::writeLine(fmt::format("the window cannot draw: {}", SDL_GetError()));
            return false;
        }
        return true;
    }

    // On X11 the loop waits on the X connection's descriptor and an eventfd for wakes, and asks SDL
    // for events only when the connection has something: a pass with nothing new costs one poll.
    void openConnectionWait() {
#if defined(SDL_VIDEO_DRIVER_X11)
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(sdlWindow_, &info) || info.subsystem != SDL_SYSWM_X11 || info.info.x11.display == nullptr)
            return;
        const int fd = ConnectionNumber(info.info.x11.display);
        const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0 || wake < 0) {
            if (wake >= 0) ::close(wake);
            return;
        }
        xDisplay_ = info.info.x11.display;
        xConnection_ = fd;
        wakeFd_ = wake;
#endif
    }

    // Sleeps until the X connection or the wake descriptor is readable, or `seconds` pass. True when
    // SDL should be asked for events.
    bool waitOnConnection(double seconds) {
        const double t = steadyNow();
        if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) || t < lastInput_ + kInputFollowUp ||
            t >= lastPump_ + kPumpInterval)
            return true;
#if defined(SDL_VIDEO_DRIVER_X11)
        // Events already read from the connection (while the last frame was put) do not make it readable.
        if (XEventsQueued(static_cast<Display*>(xDisplay_), QueuedAlready) > 0) return true;
#endif
        const double limit = std::min(std::max(0.0, seconds), lastPump_ + kPumpInterval - t);
        timespec timeout{};
        timeout.tv_sec = time_t(limit);
        timeout.tv_nsec = long((limit - double(timeout.tv_sec)) * 1e9);
        pollfd fds[2] = {{xConnection_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ppoll(fds, 2, &timeout, nullptr);
        if (n < 0) return true;  // a signal: SDL turns some into events
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
            presenter_->woken();
        }
        return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 || steadyNow() >= lastPump_ + kPumpInterval;
    }

    void pumpEvents() {
        const double t = steadyNow();
        lastPump_ = t;
        SDL_PumpEvents();
        SDL_Event event;
        bool any = false;
        while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
            handle(event);
            any = any || event.type != wakeEvent_;
        }
        if (any) lastInput_ = t;
    }

    void releasePixels() {
        compositor_.setTarget(nullptr, pixelScale_);
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = nullptr;
        if (staging_) SDL_FreeSurface(staging_);
        staging_ = nullptr;
        if (texture_) SDL_DestroyTexture(texture_);
        texture_ = nullptr;
        windowSurface_ = nullptr;
    }

    void updateGeometry() {
        int w = 0, h = 0, pw = 0, ph = 0;
        SDL_GetWindowSize(sdlWindow_, &w, &h);
        if (w <= 0 || h <= 0) return;
        releasePixels();
        if (renderer_ == nullptr) {
            // The window's pixels: cairo draws into them where their layout is cairo's (32-bit
            // native-endian ARGB or xRGB), else into its own surface copied over rectangle by rectangle.
            windowSurface_ = SDL_GetWindowSurface(sdlWindow_);
            if (windowSurface_ == nullptr) {
                fnd::Log::writeLine(fmt::format("the window cannot draw: {}", SDL_GetError()));
                return;
            }
            pw = windowSurface_->w;
            ph = windowSurface_->h;
            const Uint32 format = windowSurface_->format->format;
            if ((format == SDL_PIXELFORMAT_ARGB8888 || format == SDL_PIXELFORMAT_RGB888) &&
                windowSurface_->pitch == cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, pw)) {
                surface_ = cairo_image_surface_create_for_data(static_cast<unsigned char*>(windowSurface_->pixels),
                                                               CAIRO_FORMAT_ARGB32, pw, ph, windowSurface_->pitch);
            } else {
                surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
                staging_ = SDL_CreateRGBSurfaceWithFormatFrom(cairo_image_surface_get_data(surface_), pw, ph, 32,
                                                              cairo_image_surface_get_stride(surface_),
                                                              SDL_PIXELFORMAT_ARGB8888);
                if (staging_) SDL_SetSurfaceBlendMode(staging_, SDL_BLENDMODE_NONE);
            }
        } else {
            SDL_GetRendererOutputSize(renderer_, &pw, &ph);
            if (pw <= 0 || ph <= 0) return;
            texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, pw, ph);
            surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
        }
        // Window coordinates are points times the desktop's scale; drawable pixels may be more.
        pixelScale_ = userScale_ * double(pw) / double(w);
        pixelWidth_ = pw;
        pixelHeight_ = ph;
        compositor_.setTarget(surface_, pixelScale_);
        window_->setScreenScale(pixelScale_);
        window_->resize({w / userScale_, h / userScale_});
        window_->requestFrame();
    }

    void drawFrame() {
        if (!surface_ || (renderer_ == nullptr && windowSurface_ == nullptr) || (renderer_ != nullptr && !texture_)) {
            window_->frameDrawn();
            return;
        }
        const std::vector<PixelRect> damage = compositor_.drawFrame(*window_);
        lastFrame_ = steadyNow();
        if (damage.empty()) return;
        cairo_surface_flush(surface_);
        rects_.clear();
        for (const auto& r : damage) rects_.push_back({r.x, r.y, r.width, r.height});
        if (renderer_ == nullptr) {
            if (staging_)
                for (auto& r : rects_) {
                    SDL_Rect to = r;
                    SDL_BlitSurface(staging_, &r, windowSurface_, &to);
                }
            SDL_UpdateWindowSurfaceRects(sdlWindow_, rects_.data(), int(rects_.size()));
        } else {
            const auto* data = cairo_image_surface_get_data(surface_);
            const int stride = cairo_image_surface_get_stride(surface_);
            for (const auto& r : rects_)
                SDL_UpdateTexture(texture_, &r, data + std::size_t(r.y) * std::size_t(stride) + std::size_t(r.x) * 4, stride);
            SDL_RenderClear(renderer_);
            SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
            SDL_RenderPresent(renderer_);
        }
        ++frames_;
        if (!shot_ && options_.screenshotPath && !options_.screenshotPath->empty()) {
            shot_ = true;
            if (cairo_surface_write_to_png(surface_, options_.screenshotPath->c_str()) == CAIRO_STATUS_SUCCESS)
                fnd::Log::writeLine(fmt::format("screenshot: {}", *options_.screenshotPath));
            else
                fnd::Log::writeLine(fmt::format("screenshot: cannot write \"{}\"", *options_.screenshotPath));
            if (options_.exitAfterScreenshot) closed_ = true;
        }
    }

    // The window was exposed: its kept pixels are put again, nothing is drawn.
    void presentAgain() {
        presentAll_ = false;
        if (renderer_ == nullptr) {
            if (windowSurface_) SDL_UpdateWindowSurface(sdlWindow_);
        } else if (texture_) {
            SDL_RenderClear(renderer_);
            SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
            SDL_RenderPresent(renderer_);
        }
    }

    static UIKey keyFor(const SDL_Keysym& sym) {
        const bool shift = (sym.mod & KMOD_SHIFT) != 0, ctrl = (sym.mod & KMOD_CTRL) != 0;
        switch (sym.sym) {
            case SDLK_RETURN:
            case SDLK_KP_ENTER: return UIKey::returnKey;
            case SDLK_ESCAPE: return UIKey::escape;
            case SDLK_TAB: return shift ? UIKey::backTab : UIKey::tab;
            case SDLK_BACKSPACE: return ctrl ? UIKey::deleteWordBackward : UIKey::backspace;
            case SDLK_DELETE: return ctrl ? UIKey::deleteWordForward : UIKey::deleteForward;
            case SDLK_LEFT: return shift ? UIKey::selectLeft : UIKey::left;
            case SDLK_RIGHT: return shift ? UIKey::selectRight : UIKey::right;
            case SDLK_UP: return UIKey::up;
            case SDLK_DOWN: return UIKey::down;
            case SDLK_HOME: return shift ? UIKey::selectToHome : UIKey::home;
            case SDLK_END: return shift ? UIKey::selectToEnd : UIKey::end;
            case SDLK_PAGEUP: return UIKey::pageUp;
            case SDLK_PAGEDOWN: return UIKey::pageDown;
            case SDLK_a: return ctrl ? UIKey::selectAll : UIKey::none;
            default: return UIKey::none;
        }
    }

    void endIdleGestures() {
        const double t = steadyNow();
        if (pinchActive_ && t - lastWheel_ >= kGestureIdle) {
            window_->sendPinch(pinchAt_, pinchScale_, 2, now());
            pinchActive_ = false;
        }
    }

    void handle(const SDL_Event& e) {
        if (e.type == wakeEvent_) {
            presenter_->woken();
            return;
        }
        switch (e.type) {
            case SDL_QUIT: closed_ = true; break;
            case SDL_WINDOWEVENT:
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_CLOSE: closed_ = true; break;
                    // Out of sight and back: the application's background and foreground.
                    case SDL_WINDOWEVENT_HIDDEN:
                    case SDL_WINDOWEVENT_MINIMIZED: UIApplication::shared().enterBackground(); break;
                    case SDL_WINDOWEVENT_SHOWN:
                    case SDL_WINDOWEVENT_RESTORED: UIApplication::shared().enterForeground(); break;
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                    case SDL_WINDOWEVENT_DISPLAY_CHANGED: updateGeometry(); break;
                    case SDL_WINDOWEVENT_EXPOSED: presentAll_ = true; break;
                    case SDL_WINDOWEVENT_FOCUS_LOST:
                        // A touch whose pointer went away cannot end normally.
                        if (mouseDown_) {
                            mouseDown_ = false;
                            SDL_CaptureMouse(SDL_FALSE);
                        }
                        window_->cancelAllTouches(now());
                        break;
                    default: break;
                }
                break;
            case SDL_MOUSEBUTTONDOWN:
                if (e.button.which == SDL_TOUCH_MOUSEID) break;
                if (e.button.button == SDL_BUTTON_LEFT) {
                    mouseDown_ = true;
                    SDL_CaptureMouse(SDL_TRUE);
                    window_->sendTouchBegan(kMouseTouch, toPoints(e.button.x, e.button.y), now(),
                                            std::max<int>(1, e.button.clicks));
                } else if (e.button.button == SDL_BUTTON_RIGHT || e.button.button == SDL_BUTTON_MIDDLE) {
                    panButton_ = e.button.button;
                    panStart_ = toPoints(e.button.x, e.button.y);
                    window_->sendPan(panStart_, {0, 0}, 0, now());
                }
                break;
            case SDL_MOUSEMOTION:
                if (e.motion.which == SDL_TOUCH_MOUSEID) break;
                if (mouseDown_) {
                    window_->sendTouchMoved(kMouseTouch, toPoints(e.motion.x, e.motion.y), now());
                } else if (panButton_ != 0) {
                    const CGPoint p = toPoints(e.motion.x, e.motion.y);
                    window_->sendPan(panStart_, {p.x - panStart_.x, p.y - panStart_.y}, 1, now());
                }
                break;
            case SDL_MOUSEBUTTONUP:
                if (e.button.which == SDL_TOUCH_MOUSEID) break;
                if (e.button.button == SDL_BUTTON_LEFT && mouseDown_) {
                    mouseDown_ = false;
                    SDL_CaptureMouse(SDL_FALSE);
                    window_->sendTouchEnded(kMouseTouch, toPoints(e.button.x, e.button.y), now());
                } else if (e.button.button == panButton_) {
                    const CGPoint p = toPoints(e.button.x, e.button.y);
                    window_->sendPan(panStart_, {p.x - panStart_.x, p.y - panStart_.y}, 2, now());
                    panButton_ = 0;
                }
                break;
            case SDL_MOUSEWHEEL: handleWheel(e.wheel); break;
            case SDL_FINGERDOWN:
            case SDL_FINGERMOTION:
            case SDL_FINGERUP: handleFinger(e.tfinger); break;
            case SDL_MULTIGESTURE:
                if (e.mgesture.numFingers == 2) {
                    const CGPoint at{e.mgesture.x * window_->bounds().size.width,
                                     e.mgesture.y * window_->bounds().size.height};
                    if (!pinchActive_) {
                        pinchActive_ = true;
                        pinchScale_ = 1;
                        pinchAt_ = at;
                        window_->sendPinch(at, 1, 0, now());
                    }
                    pinchScale_ *= 1 + e.mgesture.dDist * 4;
                    lastWheel_ = steadyNow();
                    window_->sendPinch(pinchAt_, pinchScale_, 1, now());
                }
                break;
            case SDL_TEXTINPUT: window_->sendText(e.text.text); break;
            case SDL_KEYDOWN: {
                // An editing key (Ctrl+A in a text field) first; else Ctrl and a letter or digit is a
                // shortcut, when a responder offers one for it.
                const SDL_Keycode sym = e.key.keysym.sym;
                const UIKey key = keyFor(e.key.keysym);
                if (key != UIKey::none && window_->sendKey(key)) break;
                if ((e.key.keysym.mod & KMOD_CTRL) && ((sym >= SDLK_a && sym <= SDLK_z) || (sym >= SDLK_0 && sym <= SDLK_9)))
                    window_->sendKeyCommand(std::string(1, char(sym)));
                break;
            }
            default: break;
        }
    }

    void handleWheel(const SDL_MouseWheelEvent& w) {
        int mx = 0, my = 0;
        SDL_GetMouseState(&mx, &my);
        const CGPoint at = toPoints(mx, my);
        const double dy = w.direction == SDL_MOUSEWHEEL_FLIPPED ? -w.preciseY : w.preciseY;
        const double dx = w.direction == SDL_MOUSEWHEEL_FLIPPED ? -w.preciseX : w.preciseX;
        lastWheel_ = steadyNow();
        if (SDL_GetModState() & KMOD_CTRL) {
            // Ctrl + wheel (and a touchpad pinch, which arrives so) zooms.
            if (!pinchActive_) {
                pinchActive_ = true;
                pinchScale_ = 1;
                pinchAt_ = at;
                window_->sendPinch(at, 1, 0, now());
            }
            pinchScale_ *= std::pow(1.1, dy);
            window_->sendPinch(pinchAt_, pinchScale_, 1, now());
        } else {
            // The wheel (and a two-finger touchpad drag, which arrives as wheel steps) scrolls the scroll
            // view under the pointer, a usual distance per step; over anything else it moves nothing.
            window_->sendScroll(at, dx * kWheelStep, -dy * kWheelStep);
        }
    }

    void handleFinger(const SDL_TouchFingerEvent& f) {
        const int id = kFingerTouchBase + int(f.fingerId & 0xffff);
        const CGPoint at{f.x * window_->bounds().size.width, f.y * window_->bounds().size.height};
        if (f.type == SDL_FINGERDOWN)
            window_->sendTouchBegan(id, at, now());
        else if (f.type == SDL_FINGERMOTION)
            window_->sendTouchMoved(id, at, now());
        else
            window_->sendTouchEnded(id, at, now());
    }

    static constexpr int kMouseTouch = 0;
    // Points a wheel step scrolls: three lines of text.
    static constexpr double kWheelStep = 54;
    static constexpr int kFingerTouchBase = 100;

    std::shared_ptr<UIWindow> window_;
    WindowOptions options_;
    bool videoStarted_ = false;  // SDL's video is started for this window (and ended with it)
    std::shared_ptr<SdlPresenter> presenter_;
    SDL_Window* sdlWindow_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;          // only where the window has no pixels of its own
    SDL_Texture* texture_ = nullptr;
    SDL_Surface* windowSurface_ = nullptr;      // the window's pixels (owned by SDL)
    SDL_Surface* staging_ = nullptr;            // cairo's pixels seen by SDL, when they are not the window's
    cairo_surface_t* surface_ = nullptr;        // what cairo draws into
    FrameCompositor compositor_;
    std::vector<SDL_Rect> rects_;
    void* xDisplay_ = nullptr;                  // the X connection (Display*), when on X11
    int xConnection_ = -1;                      // its descriptor
    int wakeFd_ = -1;                           // eventfd the loop waits on beside it
    double lastPump_ = -1e9, lastInput_ = -1e9;
    bool presentAll_ = false;
    Uint32 wakeEvent_ = 0;
    double userScale_ = 1;
    double pixelScale_ = 1;
    int pixelWidth_ = 0, pixelHeight_ = 0;
    double frameInterval_ = 1.0 / 60;
    double lastFrame_ = -1e9;
    std::uint64_t frames_ = 0;
    bool shot_ = false;
    std::atomic<bool> stopped_{false};
    bool closed_ = false;
    bool mouseDown_ = false;
    Uint8 panButton_ = 0;
    CGPoint panStart_;
    bool pinchActive_ = false;
    double pinchScale_ = 1;
    CGPoint pinchAt_;
    double lastWheel_ = 0;
};

}  // namespace

WindowPlacement placeWindow(CGSize size, CGSize minimum, double scale, const CGRect& area) {
    WindowPlacement p;
    p.scale = scale;
    const bool known = area.size.width > 0 && area.size.height > 0;
    const bool hasMinimum = minimum.width > 0 && minimum.height > 0;
    if (known && hasMinimum) {
        const double fits = std::min(area.size.width / minimum.width, area.size.height / minimum.height);
        if (scale > fits) p.scale = std::max(1.0, std::floor(fits * 4) / 4);
    }
    if (hasMinimum) {
        p.minimumWidth = int(std::ceil(minimum.width * p.scale));
        p.minimumHeight = int(std::ceil(minimum.height * p.scale));
    }
    p.width = std::max(p.minimumWidth, int(std::lround(size.width * p.scale)));
    p.height = std::max(p.minimumHeight, int(std::lround(size.height * p.scale)));
    if (known) {
        p.width = std::max(p.minimumWidth, std::min(p.width, int(area.size.width)));
        p.height = std::max(p.minimumHeight, std::min(p.height, int(area.size.height)));
        p.x = int(area.origin.x) + std::max(0, (int(area.size.width) - p.width) / 2);
        p.y = int(area.origin.y) + std::max(0, (int(area.size.height) - p.height) / 2);
    }
    return p;
}

WindowBackend chooseWindowBackend(const WindowOptions& options) {
    WindowBackend wanted = WindowBackend::sdl;
    if (options.backend) {
        wanted = *options.backend;
    } else {
        const std::string env = envString("ZQ_UI_BACKEND");
        if (env == "headless") wanted = WindowBackend::headless;
    }
    if (wanted == WindowBackend::sdl && envString("DISPLAY").empty() && envString("WAYLAND_DISPLAY").empty()) {
        fnd::Log::writeLine("no display: neither DISPLAY nor WAYLAND_DISPLAY is set; running without a window");
        return WindowBackend::headless;
    }
    return wanted;
}

WindowSystem::WindowSystem() : ready_(startVideo()) {}

WindowSystem::~WindowSystem() {
    if (ready_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

std::unique_ptr<WindowHost> WindowHost::create(const std::shared_ptr<UIWindow>& window,
                                               const WindowOptions& options) {
    if (!window) return nullptr;
    WindowOptions resolved = options;
    if (!resolved.screenshotPath) {
        const std::string shot = envString("ZQ_UI_SCREENSHOT");
        if (!shot.empty()) resolved.screenshotPath = shot;
    }
    if (chooseWindowBackend(resolved) == WindowBackend::sdl) {
        auto host = std::make_unique<SdlHost>(window, resolved);
        if (host->open()) return host;
        host.reset();
        fnd::Log::writeLine("no display: running without a window");
    }
    window->makeKeyAndVisible();
    return std::make_unique<HeadlessHost>(window, resolved);
}

void WindowHost::run() {
    fnd::MainQueue::setMainThread();
    while (step(1.0)) {
    }
}

int runWindowLoop(const std::shared_ptr<UIWindow>& window, const WindowOptions& options) {
    auto host = WindowHost::create(window, options);
    if (!host) return 1;
    host->run();
    return 0;
}

}  // namespace ui
