// The host program's screens and services, headless: files opened in the program, the now-playing
// entry and remote commands, and the settings screen's volume.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/app/AppDelegate.h"
#include "host/app/ConfigurationViewController.h"
#include "host/app/HostOptions.h"
#include "host/app/ViewController.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIApplication.h"
#include "shared/ui/HelpViewController.h"

namespace {

using namespace zq;
namespace fs = std::filesystem;

class HostAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("zq-host-app-{}-{}", getpid(), counter_++);
        fs::create_directories(dir_ / "components");
        fs::create_directories(dir_ / "incoming");
        setenv("ZQ_DOCUMENTS_ROOT", (dir_ / "documents").c_str(), 1);
        // No instrument in the registry: the screens are tested without one.
        setenv("ZQ_COMPONENT_PATH", (dir_ / "components").c_str(), 1);
        HostOptions::current().driver = av::AudioDriverKind::null;
        HostOptions::current().manualRendering = false;
        window_ = std::make_shared<ui::UIWindow>(ui::CGRect{0, 0, 1024, 768});
        screen_ = std::make_shared<ViewController>();
        window_->setRootViewController(screen_);
        window_->makeKeyAndVisible();
        screen_->loadViewIfNeeded();
        fnd::MainQueue::drain();
    }
    void TearDown() override {
        if (screen_->mediaTimer) screen_->mediaTimer->invalidate();
        if (screen_->audioEngine) screen_->audioEngine->stopEngine();
        window_.reset();
        screen_.reset();
        fnd::MainQueue::drain();
        unsetenv("ZQ_DOCUMENTS_ROOT");
        unsetenv("ZQ_COMPONENT_PATH");
        fs::remove_all(dir_);
    }

    fs::path write(const std::string& name, const std::string& content = "MThd") {
        const fs::path p = dir_ / "incoming" / name;
        std::ofstream(p) << content;
        return p;
    }
    // The alert on screen (title, message), dismissed; empty when none.
    std::pair<std::string, std::string> takeAlert() {
        fnd::MainQueue::drain();
        auto presented = screen_->presentedViewController();
        auto alert = std::dynamic_pointer_cast<ui::UIAlertController>(presented);
        if (!alert) return {};
        std::pair<std::string, std::string> r{alert->title, alert->message()};
        alert->triggerAction("OK");
        fnd::MainQueue::drain();
        return r;
    }
    fs::path documents() const { return fs::path(fnd::Bundle::main().documentsURL().path()); }

    static inline int counter_ = 0;
    fs::path dir_;
    std::shared_ptr<ui::UIWindow> window_;
    std::shared_ptr<ViewController> screen_;
};

TEST_F(HostAppTest, OpenedMidiFilesAreCopiedOnceAndOtherFilesRefused) {
    struct Case {
        std::string name;
        std::string alert;
        bool copied;
    };
    const Case cases[] = {
        {"a.mid", "SUPPORTED FILE", true},     {"b.MIDI", "SUPPORTED FILE", true}, {"c.Kar", "SUPPORTED FILE", true},
        {"notes.txt", "UNSUPPORTED FILE", false}, {"noextension", "UNSUPPORTED FILE", false},
    };
    for (const auto& c : cases) {
        postOpenInNotification(fnd::URL::fileURL(write(c.name).string()), "test");
        const auto [title, message] = takeAlert();
        EXPECT_EQ(title, c.alert) << c.name;
        if (!c.copied) {
            EXPECT_EQ(message, "The file extension of the file '" + c.name + "' is not supported by this app.");
        }
        EXPECT_EQ(fs::exists(documents() / c.name), c.copied) << c.name;
    }
    // The same name again: the copy in the documents folder stays, no alert.
    std::ofstream(documents() / "a.mid") << "kept";
    fnd::LogCapture log;
    postOpenInNotification(fnd::URL::fileURL(write("a.mid", "new").string()), "test");
    fnd::MainQueue::drain();
    EXPECT_EQ(takeAlert().first, "");
    EXPECT_TRUE(log.contains("ViewController::onOpenIn(): ERROR: File already exists inside the apps document folder."));
    std::ifstream kept(documents() / "a.mid");
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "kept");
}

TEST_F(HostAppTest, OnlyARegularFilesContentIsCopiedAndTheWindowSaysWhyNot) {
    const fs::path incoming = dir_ / "incoming";
    write("target.mid", "MThd-target");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string alert, says;  // the alert's title and a part of its message
    };
    const Case cases[] = {
        {"linked.mid", [&](const fs::path& p) { fs::create_symlink(incoming / "target.mid", p); }, "SUPPORTED FILE",
         "copied"},
        {"folder.mid", [](const fs::path& p) { fs::create_directories(p / "inner.mid"); }, "UNSUPPORTED FILE",
         "The file 'folder.mid' was not copied into the documents folder: it is a folder, not a file."},
        {"pipe.mid", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, "UNSUPPORTED FILE", "not a regular file"},
        {"gone.mid", [&](const fs::path& p) { fs::create_symlink(incoming / "nothing.mid", p); }, "FILE NOT COPIED",
         "it cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        const fs::path source = incoming / c.name;
        c.make(source);
        fnd::LogCapture log;
        postOpenInNotification(fnd::URL::fileURL(source.string()), "test");
        const auto [title, message] = takeAlert();
        EXPECT_EQ(title, c.alert) << c.name << "\n" << log.text();
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
        const fs::path copy = documents() / c.name;
        if (c.alert == "SUPPORTED FILE") {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << c.name;
            std::ifstream in(copy);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "MThd-target");
        } else {
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy, ec))) << c.name;
            EXPECT_TRUE(log.contains("ViewController::onOpenIn(): ERROR: Could not copy the file: '" + source.string()))
                << log.text();
        }
    }
    // Nothing half-made stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(documents())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"linked.mid"});
}

TEST_F(HostAppTest, OpenInLogsTheCallerTheFileNameAsTheUrlSpellsItAndTheHandOver) {
    fnd::LogCapture log;
    postOpenInNotification(fnd::URL::fileURL(write("my piece.mid").string()), "scene:openURLContexts");
    fnd::MainQueue::drain();
    const auto lines = log.lines();
    auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    ASSERT_LT(at("Note: openURL() : scene:openURLContexts"), long(lines.size())) << log.text();
    EXPECT_LT(at("Note: openURL() : scene:openURLContexts"), at("my%20piece.mid"));
    EXPECT_LT(at("my%20piece.mid"), at("A notification was created and forwarded to the ViewController."));
    takeAlert();
}

TEST_F(HostAppTest, ANotificationWithoutUserInfoLogsAndDoesNothingElse) {
    fnd::LogCapture log;
    fnd::NotificationCenter::defaultCenter().post(kOpenInNotification);
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("ViewController::onOpenIn(): ERROR: Userinfo is nil."));
    EXPECT_EQ(takeAlert().first, "");
}

TEST_F(HostAppTest, NowPlayingShowsThePianoAndWrapsAfterAThousandTicks) {
    auto& center = mp::MPNowPlayingInfoCenter::defaultCenter();
    auto info = center.nowPlayingInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::text(*info, mp::MPMediaItemPropertyTitle), "ZOV Quintara");
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::text(*info, mp::MPMediaItemPropertyArtist), "Concert Vozer Piano");
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::text(*info, mp::MPMediaItemPropertyAlbumTitle), "Piano MIDI Collection");
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused);
    for (int i = 0; i < 1000; ++i) screen_->onTimer();
    info = center.nowPlayingInfo();
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyElapsedPlaybackTime), 1000.0);
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyPlaybackProgress), 1.0);
    screen_->onTimer();
    info = center.nowPlayingInfo();
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyElapsedPlaybackTime), 0.0);
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyPlaybackProgress), 0.0);
}

TEST_F(HostAppTest, RemoteCommandsStartPauseAndStopTheEngine) {
    auto& commands = mp::MPRemoteCommandCenter::shared();
    auto& center = mp::MPNowPlayingInfoCenter::defaultCenter();
    auto engine = screen_->audioEngine->engine();
    if (engine->isRunning()) screen_->audioEngine->stopEngine();
    commands.playCommand.perform();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::playing);
    commands.pauseCommand.perform();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused);
    commands.playCommand.perform();
    commands.stopCommand.perform();
    EXPECT_FALSE(engine->isRunning());
    const auto [title, message] = takeAlert();
    EXPECT_EQ(title, "AUDIO ENGINE STOP");
    EXPECT_EQ(message, "The audio engine was stopped. The app must be restarted.");
    commands.stopCommand.perform();  // already stopped: no alert
    EXPECT_EQ(takeAlert().first, "");
    EXPECT_FALSE(commands.nextTrackCommand.isEnabled());
    EXPECT_FALSE(commands.changePlaybackPositionCommand.isEnabled());
}

TEST_F(HostAppTest, ToolbarHidesAndShowsTheInstrument) {
    auto* toggle = screen_->toolbarButton("Instrument");
    ASSERT_NE(toggle, nullptr);
    toggle->sendActions(ui::UIControl::touchUpInside);
    EXPECT_TRUE(screen_->pluginView->isHidden());
    toggle->sendActions(ui::UIControl::touchUpInside);
    EXPECT_FALSE(screen_->pluginView->isHidden());
}

TEST_F(HostAppTest, HelpOpensTheNewsPageOutsideAndShowsTheManual) {
    std::vector<std::string> opened;
    ui::UIApplication::setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    setenv("ZQ_MAKER_URL", "https://example.invalid/news", 1);
    auto* help = screen_->toolbarButton("Help");
    ASSERT_NE(help, nullptr);
    help->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    unsetenv("ZQ_MAKER_URL");
    ui::UIApplication::setOpener({});
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/news"});
    auto screen = std::dynamic_pointer_cast<HelpViewController>(screen_->presentedViewController());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->identifier, "ShowHelp");
    // The test program's bundle has no manual: the screen says so.
    EXPECT_NE(screen->webView.lock()->notice().find("manual"), std::string::npos);
    screen->buttonExit->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    EXPECT_EQ(screen_->presentedViewController(), nullptr);
}

TEST_F(HostAppTest, SettingsShowTheVolumeConsistentlyAndSetTheMixer) {
    auto mixer = screen_->audioEngine->engine()->mainMixerNode();
    mixer->setOutputVolume(1.0f);
    screen_->toolbarButton("Settings")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto settings = std::dynamic_pointer_cast<ConfigurationViewController>(screen_->presentedViewController());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->labelVolume->text(), "1.00");
    EXPECT_FLOAT_EQ(settings->sliderVolume->value(), 0.5f);
    settings->onSliderVolume();  // touched without moving: the label still shows the volume
    EXPECT_EQ(settings->labelVolume->text(), "1.00");
    fnd::LogCapture log;
    settings->sliderVolume->setValue(0.75f);
    settings->onSliderVolume();
    fnd::MainQueue::drain();
    EXPECT_FLOAT_EQ(mixer->outputVolume(), 1.5f);
    EXPECT_EQ(settings->labelVolume->text(), "1.50");
    EXPECT_TRUE(log.contains("1.5"));
    settings->onButtonClose();
    fnd::MainQueue::drain();
    EXPECT_FALSE(screen_->presentedViewController());
}

}  // namespace
