/*
 * Runs the program's life cycle and its links to the desktop: opening URLs and the clipboard.
 * UIApplicationMain turns file arguments into URLs, calls launch, runs the installed event loop or
 * the main run loop, then calls terminate and drains the main queue. Launch and terminate call the
 * application delegate and the scene delegate in a fixed order, and the background calls report
 * only real changes. The opener, event loop and clipboard writer are process-wide hooks kept
 * outside the application object.
 */
#include "platform/uikit/UIApplication.h"

#include <mutex>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

extern char** environ;

namespace ui {

namespace {

// A function-local static is created on first use, so a hook can be installed before the
// application object exists.
std::function<bool(const std::string&)>& opener() {
    static std::function<bool(const std::string&)> f;
    return f;
}

std::function<int()>& eventLoop() {
    static std::function<int()> f;
    return f;
}

// Starts xdg-open with the URL as its one argument and reaps it in the background.
bool xdgOpen(const std::string& url) {
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    // posix_spawnp returns an error number directly, with zero for success. The child gets this
    // program's environment, and a true result means only that the process was started.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        fnd::Log::writeLine("UIApplication: could not start xdg-open");
        return false;
    }
    // Waiting for the child keeps it from staying behind as a zombie; the detached thread keeps
    // that wait from blocking the caller.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

}  // namespace

UIApplication& UIApplication::shared() {
    static UIApplication app;
    return app;
}

std::shared_ptr<UIWindow> UIApplication::keyWindow() const {
    return scene_ && scene_->delegate ? scene_->delegate->window : nullptr;
}

void UIApplication::setOpener(std::function<bool(const std::string&)> f) { opener() = std::move(f); }

namespace {
struct Clipboard {
    std::mutex mutex;
    std::string text;
    std::function<bool(const std::string&)> writer;
};
Clipboard& clipboard() {
    // Allocated once and never freed, so the mutex and text remain usable while other static
    // objects are destroyed at exit.
    static auto* c = new Clipboard();
    return *c;
}
}  // namespace

bool UIApplication::copyToClipboard(const std::string& text) {
    std::function<bool(const std::string&)> writer;
    {
        std::lock_guard<std::mutex> lock(clipboard().mutex);
        clipboard().text = text;
        // The writer is copied under the lock and called after its release. A writer that calls
        // clipboardText would otherwise lock the same non-recursive mutex twice.
        writer = clipboard().writer;
    }
    return writer ? writer(text) : true;
}

std::string UIApplication::clipboardText() {
    std::lock_guard<std::mutex> lock(clipboard().mutex);
    return clipboard().text;
}

void UIApplication::setClipboardWriter(std::function<bool(const std::string&)> writer) {
    std::lock_guard<std::mutex> lock(clipboard().mutex);
    clipboard().writer = std::move(writer);
}

bool UIApplication::open(const std::string& url, std::function<void(bool)> completion) {
    const std::size_t colon = url.find(':');
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = false;
    if (scheme != "file" && scheme != "http" && scheme != "https") {
        fnd::Log::writeLine(fmt::format("UIApplication: not opening \"{}\": only file, http and https", url));
    } else {
        ok = opener() ? opener()(url) : xdgOpen(url);
    }
    // The completion is queued even for a refused URL, so callers get their answer the same way in
    // both cases.
    if (completion) fnd::MainQueue::async([completion, ok] { completion(ok); });
    return ok;
}

void UIApplication::open(const fnd::URL& url, std::function<void(bool)> completion) {
    open(url.absoluteString(), std::move(completion));
}

bool UIApplication::launch(std::shared_ptr<UIApplicationDelegate> delegate,
                           std::shared_ptr<UIWindowSceneDelegate> sceneDelegate, const std::vector<fnd::URL>& urls) {
    delegate_ = std::move(delegate);
    terminated_ = false;
    // A delegate that refuses the launch stops it before any scene exists.
    if (delegate_ && !delegate_->didFinishLaunching(*this)) return false;
    scene_ = std::make_unique<UIScene>();
    scene_->configuration = delegate_ ? delegate_->configurationForConnecting(*this) : UISceneConfiguration{};
    // The session copies the configuration, so the configuration has to be set first.
    scene_->session = {"main", scene_->configuration};
    scene_->delegate = std::move(sceneDelegate);
    std::vector<UIOpenURLContext> contexts;
    for (const auto& u : urls) contexts.push_back({u});
    if (scene_->delegate) {
        scene_->delegate->willConnect(*scene_, contexts);
        // This comes after willConnect, so a window made by the delegate is kept, and before the
        // scene becomes active, so one exists by then.
        if (!scene_->delegate->window) scene_->delegate->window = std::make_shared<UIWindow>();
        scene_->delegate->sceneDidBecomeActive(*scene_);
    }
    if (delegate_) delegate_->didBecomeActive(*this);
    return true;
}

void UIApplication::openURLContexts(const std::vector<fnd::URL>& urls) {
    if (urls.empty() || !scene_ || !scene_->delegate) return;
    std::vector<UIOpenURLContext> contexts;
    for (const auto& u : urls) contexts.push_back({u});
    scene_->delegate->openURLContexts(*scene_, contexts);
}

void UIApplication::setEventLoop(std::function<int()> loop) { eventLoop() = std::move(loop); }

void UIApplication::terminate() {
    if (terminated_) return;
    // Set before the callbacks, so a delegate that calls terminate again returns at once.
    terminated_ = true;
    if (scene_ && scene_->delegate) {
        scene_->delegate->sceneWillResignActive(*scene_);
        scene_->delegate->sceneDidDisconnect(*scene_);
    }
    if (scene_ && delegate_) delegate_->didDiscardSceneSessions(*this, {scene_->session});
    if (delegate_) delegate_->willResignActive(*this);
    fnd::NotificationCenter::defaultCenter().post(UIApplicationWillTerminateNotification);
    if (delegate_) {
        delegate_->willTerminate(*this);
    }
    fnd::RunLoop::main().stop();
}

void UIApplication::enterBackground() {
    // Repeated reports and reports after termination are ignored; the delegate hears of a change
    // before the notification is posted.
    if (background_ || terminated_) return;
    background_ = true;
    if (scene_ && scene_->delegate) scene_->delegate->sceneDidEnterBackground(*scene_);
    fnd::NotificationCenter::defaultCenter().post(UIApplicationDidEnterBackgroundNotification);
}

void UIApplication::enterForeground() {
    if (!background_ || terminated_) return;
    background_ = false;
    if (scene_ && scene_->delegate) scene_->delegate->sceneWillEnterForeground(*scene_);
    fnd::NotificationCenter::defaultCenter().post(UIApplicationWillEnterForegroundNotification);
}

// Clears the object's own state only; the opener, event loop and clipboard hooks stay installed.
void UIApplication::reset() {
    background_ = false;
    scene_.reset();
    delegate_.reset();
    remoteControl_ = false;
    terminated_ = false;
}

int UIApplicationMain(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate,
                      std::shared_ptr<UIWindowSceneDelegate> sceneDelegate) {
    std::vector<fnd::URL> urls;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        // Directories, missing paths and options that name no file are skipped. The error_code
        // overloads report failure without throwing.
        if (argv[i] && std::filesystem::is_regular_file(argv[i], ec))
            urls.push_back(fnd::URL::fileURL(std::filesystem::absolute(argv[i], ec).string()));
    }
    fnd::MainQueue::setMainThread();
    auto& app = UIApplication::shared();
    if (!app.launch(std::move(delegate), std::move(sceneDelegate), urls)) return 1;
    int status = 0;
    if (eventLoop()) status = eventLoop()();
    else fnd::RunLoop::main().run();
    // Covers a loop that ended by itself; after an earlier terminate it does nothing. The drain
    // then runs work still queued, such as completions from open.
    app.terminate();
    fnd::MainQueue::drain();
    return status;
}

}  // namespace ui
