#pragma once
// The application object, its delegate and the window scene's delegate, and the program's entry
// point. The event loop is the presenter's (a window system's loop that pumps the main run loop);
// without one, the main run loop runs until `terminate`.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/uikit/UIWindow.h"

namespace ui {

class UIApplication;
class UIScene;

// Posted on the default notification center (main thread): the program's window was hidden or
// minimised, shown again after that, and the program is about to end (before the delegate's
// `willTerminate`).
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

struct UISceneConfiguration {
    std::string name;
    std::string role = "UIWindowSceneSessionRoleApplication";
};

// The record of the program's one scene; it ends with the program.
struct UISceneSession {
    std::string persistentIdentifier;
    UISceneConfiguration configuration;
};

struct UIOpenURLContext {
    fnd::URL url;
};

class UIApplicationDelegate {
public:
    virtual ~UIApplicationDelegate() = default;
    virtual bool didFinishLaunching(UIApplication&) { return true; }
    virtual void willTerminate(UIApplication&) {}
    virtual bool open(UIApplication&, const fnd::URL&) { return false; }
    virtual UISceneConfiguration configurationForConnecting(UIApplication&) { return {"Default Configuration"}; }
    // The sessions of scenes that ended for good: the window's session, when the program terminates.
    virtual void didDiscardSceneSessions(UIApplication&, const std::vector<UISceneSession>& /*sessions*/) {}
    virtual void didBecomeActive(UIApplication&) {}
    virtual void willResignActive(UIApplication&) {}
};

class UIWindowSceneDelegate {
public:
    virtual ~UIWindowSceneDelegate() = default;
    // The scene's window; the delegate sets it up in `willConnect` (or the application makes one).
    std::shared_ptr<UIWindow> window;
    virtual void willConnect(UIScene&, const std::vector<UIOpenURLContext>& /*urlContexts*/) {}
    virtual void openURLContexts(UIScene&, const std::vector<UIOpenURLContext>&) {}
    virtual void sceneDidDisconnect(UIScene&) {}
    virtual void sceneDidBecomeActive(UIScene&) {}
    virtual void sceneWillResignActive(UIScene&) {}
    // The window comes back into sight (shown, restored) and went out of sight (hidden, minimised).
    virtual void sceneWillEnterForeground(UIScene&) {}
    virtual void sceneDidEnterBackground(UIScene&) {}
};

class UIScene {
public:
    UISceneConfiguration configuration;
    UISceneSession session;
    std::shared_ptr<UIWindowSceneDelegate> delegate;
};

class UIApplication {
public:
    static UIApplication& shared();

    UIApplicationDelegate* delegate() const { return delegate_.get(); }
    UIScene* scene() const { return scene_.get(); }
    std::shared_ptr<UIWindow> keyWindow() const;

    // Opens a URL outside the program with xdg-open (file, http and https only; the URL is one
    // argument, no shell). The completion gets whether it was handed over.
    void open(const fnd::URL& url, std::function<void(bool)> completion = {});
    bool open(const std::string& url, std::function<void(bool)> completion = {});
    // The opener (tests replace xdg-open); it gets the URL text and returns whether it started.
    static void setOpener(std::function<bool(const std::string&)> opener);
    // The clipboard: text copied for pasting into another program. The window presenter hands it to
    // the display's clipboard (its writer); without a window it is only kept here. True when copied.
    static bool copyToClipboard(const std::string& text);
    static std::string clipboardText();
    static void setClipboardWriter(std::function<bool(const std::string&)> writer);

    void beginReceivingRemoteControlEvents() { remoteControl_ = true; }
    void endReceivingRemoteControlEvents() { remoteControl_ = false; }
    bool isReceivingRemoteControlEvents() const { return remoteControl_; }

    // Launch: the delegate's launch call, then the scene with its delegate and window. `urls` are
    // files given on the command line (they reach the scene as URL contexts).
    bool launch(std::shared_ptr<UIApplicationDelegate> delegate, std::shared_ptr<UIWindowSceneDelegate> sceneDelegate,
                const std::vector<fnd::URL>& urls = {});
    // Files opened while running ("Open with", a second start).
    void openURLContexts(const std::vector<fnd::URL>& urls);
    // The event loop to run after launch (the window presenter installs its own).
    static void setEventLoop(std::function<int()> loop);
    // Ends the event loop: the scene resigns, disconnects and its session is discarded, then the
    // terminate notification is posted and the delegate's `willTerminate` runs, once.
    void terminate();
    // The window went out of sight (hidden, minimised) or came back: on a change only (main thread),
    // tells the scene's delegate and posts the background or foreground notification.
    void enterBackground();
    void enterForeground();
    bool isInBackground() const { return background_; }
    // Forgets delegate, scene and window (tests).
    void reset();

private:
    friend int UIApplicationMain(int, char**, std::shared_ptr<UIApplicationDelegate>,
                                 std::shared_ptr<UIWindowSceneDelegate>);
    std::shared_ptr<UIApplicationDelegate> delegate_;
    std::unique_ptr<UIScene> scene_;
    bool remoteControl_ = false;
    bool terminated_ = false;
    bool background_ = false;
};

// Launches and runs the program; returns its exit status. Command-line arguments that name existing
// files are opened as URL contexts.
int UIApplicationMain(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate,
                      std::shared_ptr<UIWindowSceneDelegate> sceneDelegate);

}  // namespace ui
