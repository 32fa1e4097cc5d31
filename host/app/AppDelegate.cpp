/*
 * Ties the host's lifecycle to MIDI, the audio session and the media controls, and turns requests
 * to open files into notifications. Launch starts MIDI first and then sets up the session step by
 * step; termination closes MIDI, stops the engine and only then releases the session. The scene
 * delegate builds the window and its main screen, whose load must come before any open request,
 * because a notification reaches only observers already registered. Open requests of every form
 * end in postOpenInNotification.
 */
#include "host/app/AppDelegate.h"

#include <fmt/format.h>

#include "host/app/ViewController.h"
#include "host/midi/MIDIConnection.h"
#include "platform/avfoundation/AVAudioSession.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mediaplayer/MediaPlayer.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {
constexpr const char* kPlayerName = "ZOV_Quintara_Vozer";
constexpr const char* kPlayerIdentity = "ZOV Quintara Vozer";

// The last component of the URL's absolute string: the file name as the URL spells it.
std::string lastComponentOfAbsoluteString(const fnd::URL& url) {
    std::string s = url.absoluteString();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}
}  // namespace

void postOpenInNotification(const fnd::URL& url, const std::string& caller) {
    safeprint("Note: openURL() : " + caller);
    safeprint(lastComponentOfAbsoluteString(url));
    fnd::NotificationCenter::defaultCenter().post(kOpenInNotification, nullptr, {{"url", url}});
    safeprint("A notification was created and forwarded to the ViewController.");
}

// Returns true on every path, so a session error is logged and the program still starts, with the
// steps after the failed one left out.
bool AppDelegate::didFinishLaunching(ui::UIApplication& application) {
    MIDIConnection::shared()._initialize();
    auto& session = av::AVAudioSession::sharedInstance();
    auto fail = [](const fnd::Error& e) { safeprint("Error: " + e.description); };
    if (auto r = session.setCategory(av::AVAudioSessionCategoryPlayback); !r) {
        fail(r.error());
        return true;
    }
    // A preference, not a guarantee: the hardware may run at another rate. It is asked for before
    // activation, so that it can count when the session starts.
    if (auto r = session.setPreferredSampleRate(48000); !r) {
        fail(r.error());
        return true;
    }
    if (auto r = session.setActive(true); !r) {
        fail(r.error());
        return true;
    }
    application.beginReceivingRemoteControlEvents();
    mp::beginReceivingRemoteControlEvents(kPlayerName, kPlayerIdentity);
    return true;
}

void AppDelegate::willTerminate(ui::UIApplication& application) {
    MIDIConnection::shared().close();
    if (auto screen = ViewController::shared(); screen && screen->audioEngine) screen->audioEngine->stopEngine();
    // Comes after the engine has stopped, because an audio session reports an error when it is
    // deactivated while audio is still running.
    if (auto r = av::AVAudioSession::sharedInstance().setActive(false); !r) {
        safeprint("Error: " + r.error().description);
        return;
    }
    application.endReceivingRemoteControlEvents();
    mp::endReceivingRemoteControlEvents();
}

bool AppDelegate::open(ui::UIApplication&, const fnd::URL& url) {
    postOpenInNotification(url, "application(open, options) was called.");
    return true;
}

bool AppDelegate::handleOpen(ui::UIApplication&, const fnd::URL& url) {
    postOpenInNotification(url, "application(handleOpen) was called.");
    return true;
}

bool AppDelegate::open(ui::UIApplication&, const fnd::URL& url, const std::string&, const void*) {
    postOpenInNotification(url, "application(open, sourceApplication, annotation) was called.");
    return true;
}

ui::UISceneConfiguration AppDelegate::configurationForConnecting(ui::UIApplication&) {
    return {"Default Configuration"};
}

void SceneDelegate::willConnect(ui::UIScene&, const std::vector<ui::UIOpenURLContext>& urlContexts) {
    window = std::make_shared<ui::UIWindow>(ui::CGRect{0, 0, 1024, 768});
    window->minimumSize = ViewController::minimumWindowSize();
    auto screen = std::make_shared<ViewController>();
    window->setRootViewController(screen);
    // The main screen observes "OpenInNotification" from its load on: load it now, before any file
    // handed to the program (arguments, a second start) can be opened.
    screen->loadViewIfNeeded();
    // Every file the program was started with is opened, each as one request of its own.
    for (const auto& c : urlContexts)
        fnd::MainQueue::async([url = c.url] { ui::UIApplication::shared().openURLContexts({url}); });
}

// Logs all contexts but posts only the first one's URL, so several files need one call each. That
// is how willConnect queues them on the main queue, after the screen has loaded.
void SceneDelegate::openURLContexts(ui::UIScene&, const std::vector<ui::UIOpenURLContext>& contexts) {
    std::string description = "{(";
    for (std::size_t i = 0; i < contexts.size(); ++i)
        description += (i ? ", " : "") + fmt::format("<UIOpenURLContext: URL: {}>", contexts[i].url.absoluteString());
    description += ")}";
    safeprint(description);
    if (contexts.empty()) return;
    postOpenInNotification(contexts.front().url, "scene:openURLContexts");
}

}  // namespace zq
