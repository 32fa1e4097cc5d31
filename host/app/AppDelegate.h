#pragma once
// The host program's application and scene delegates: launch brings up the MIDI connection, the
// audio session and the media controls; termination tears them down; every request to open a file
// becomes one "OpenInNotification" carrying the file's URL.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/uikit/UIApplication.h"

namespace zq {

inline constexpr const char* kOpenInNotification = "OpenInNotification";

// Logs the caller, posts "OpenInNotification" with {"url": url} (synchronously) and logs that it did.
void postOpenInNotification(const fnd::URL& url, const std::string& caller);

class AppDelegate : public ui::UIApplicationDelegate {
public:
    bool didFinishLaunching(ui::UIApplication& application) override;
    void willTerminate(ui::UIApplication& application) override;
    bool open(ui::UIApplication& application, const fnd::URL& url) override;
    // The older forms of the open request; each posts the URL with its own caller text. The
    // platform here delivers every open request through `open` (or the scene's URL contexts).
    bool handleOpen(ui::UIApplication& application, const fnd::URL& url);
    bool open(ui::UIApplication& application, const fnd::URL& url, const std::string& sourceApplication,
              const void* annotation);
    ui::UISceneConfiguration configurationForConnecting(ui::UIApplication& application) override;
    // The program keeps nothing per scene, so an ended session leaves nothing to clean up.
    void didDiscardSceneSessions(ui::UIApplication& /*application*/,
                                 const std::vector<ui::UISceneSession>& /*sessions*/) override {}
};

class SceneDelegate : public ui::UIWindowSceneDelegate {
public:
    // Builds the window with the main screen (the program's storyboard).
    void willConnect(ui::UIScene& scene, const std::vector<ui::UIOpenURLContext>& urlContexts) override;
    void openURLContexts(ui::UIScene& scene, const std::vector<ui::UIOpenURLContext>& contexts) override;
    // The main screen follows the window out of sight and back through the application's
    // background and foreground notifications; the scene itself has nothing to do then.
    void sceneWillEnterForeground(ui::UIScene& /*scene*/) override {}
    void sceneDidEnterBackground(ui::UIScene& /*scene*/) override {}
};

}  // namespace zq
