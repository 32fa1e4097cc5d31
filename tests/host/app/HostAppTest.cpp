// The host program's screens and services, headless: files opened in the program, the now-playing
// entry and remote commands, and the settings screen's volume.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/app/AppDelegate.h"
#include "host/app/ConfigurationViewController.h"
#include "host/app/FilesViewController.h"
#include "tests/support/SmfBuilder.h"
#include "host/app/HostOptions.h"
#include "host/app/ViewController.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProgramLog.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/VirtualMIDIBus.h"
#include "platform/uikit/Render.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIDocumentPickerViewController.h"
#include "host/midi/MIDIConnection.h"
#include "host/engine/HostFixtures.h"
#include "platform/avfoundation/AVAudioSession.h"
#include "platform/mediaplayer/MediaPlayer.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "shared/midi/MIDISequence.h"
#include "shared/midi/SystemEvents.h"
#include "shared/midi/TrackNode.h"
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
        // No instrument in the registry, not even the build's own: the screens are tested without one.
        setenv("ZQ_COMPONENT_PATH", (dir_ / "components").c_str(), 1);
        au::AudioComponentRegistry::shared().setManifestReader([](const std::string& path) -> fnd::Result<fnd::PlistValue> {
            return fnd::Error{1, "not in this test's registry: " + path};
        });
        au::AudioComponentRegistry::shared().rescan();
        HostOptions::current().driver = av::AudioDriverKind::null;
        HostOptions::current().manualRendering = false;
        window_ = std::make_shared<ui::UIWindow>(ui::CGRect{0, 0, 1024, 768});
        screen_ = std::make_shared<ViewController>();
        window_->setRootViewController(screen_);
        window_->makeKeyAndVisible();
        screen_->loadViewIfNeeded();
        settle();
    }
    // Work posted to the platform's callback thread and from there to the main queue is run to the end,
    // so that none of its lines lands in a test's log.
    static void settle() {
        for (int round = 0; round < 50; ++round) {
            au::finishPlatformCallbacks();
            if (fnd::MainQueue::drain() == 0) return;
        }
    }
    void TearDown() override {
        if (screen_->mediaTimer) screen_->mediaTimer->invalidate();
        if (screen_->audioEngine) screen_->audioEngine->stopEngine();
        window_.reset();
        screen_.reset();
        fnd::MainQueue::drain();
        unsetenv("ZQ_DOCUMENTS_ROOT");
        unsetenv("ZQ_COMPONENT_PATH");
        au::AudioComponentRegistry::shared().setManifestReader({});
        au::AudioComponentRegistry::shared().rescan();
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
    // The same name again: the copy in the documents folder stays, as the window says; the log has the
    // handler's line for it, which the terminal leaves out (keeping it is the rule, not a failure).
    std::ofstream(documents() / "a.mid") << "kept";
    fnd::LogCapture log;
    postOpenInNotification(fnd::URL::fileURL(write("a.mid", "MThd new").string()), "test");
    fnd::MainQueue::drain();
    const auto [title, message] = takeAlert();
    EXPECT_EQ(title, "FILE ALREADY THERE");
    EXPECT_EQ(message, "A file named 'a.mid' is already in the documents folder: that one is kept, and the file opened was "
                       "not copied.");
    EXPECT_TRUE(log.contains("ViewController::onOpenIn(): ERROR: File already exists inside the apps document folder."))
        << log.text();
    for (const auto& line : log.lines()) EXPECT_FALSE(fnd::terminalLine(line)) << line;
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
         "The file 'gone.mid' was not copied into the documents folder: no such file."},
        // Named a MIDI file, but its content is none: judged as a later start judges it.
        {"damaged.mid", [](const fs::path& p) { std::ofstream(p) << std::string(100, '\x9c'); }, "UNSUPPORTED FILE",
         "The file 'damaged.mid' was not copied into the documents folder: not a MIDI file: its content is neither"},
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
            EXPECT_TRUE(log.contains("ViewController::onOpenIn(): The file '" + source.string() + "' is not copied: "))
                << log.text();
        }
    }
    // Nothing half-made stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(documents())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"linked.mid"});
}

// Files opened together (a second start or "Open with" handing several) are told in one alert that names
// every file not copied with its reason; an alert already on screen is followed by the next, not lost.
TEST_F(HostAppTest, FilesOpenedTogetherAreToldInOneAlert) {
    const fs::path incoming = dir_ / "incoming";
    write("ok1.mid");
    write("ok2.mid");
    write("ok3.mid");
    write("notes.txt");
    write("readme.txt");
    fs::create_symlink(incoming / "nothing.mid", incoming / "gone.mid");
    mkfifo((incoming / "pipe.mid").c_str(), 0600);
    struct Case {
        std::vector<std::string> names;
        std::string title, message;
    };
    const Case cases[] = {
        {{"ok1.mid", "notes.txt", "gone.mid", "pipe.mid"},
         "FILES NOT COPIED",
         "3 of the 4 files were not copied into the documents folder:\n"
         "'notes.txt': its file extension is not supported by this app.\n"
         "'gone.mid': no such file.\n"
         "'pipe.mid': it is not a regular file (a device, a pipe or a socket).\n"
         "The other 1 was copied; you may select it with the audio unit."},
        {{"ok2.mid", "ok3.mid"},
         "SUPPORTED FILES",
         "The 2 files were copied into the documents folder of the main app. You may select them with the audio unit."},
        {{"readme.txt", "ok2.mid"},  // ok2.mid is there already: it is kept, and the alert says so
         "FILES NOT COPIED",
         "2 of the 2 files were not copied into the documents folder:\n"
         "'readme.txt': its file extension is not supported by this app.\n"
         "'ok2.mid': a file of that name is already in the documents folder, and that one is kept."},
    };
    for (const auto& c : cases) {
        // One burst, as a second start hands its files over.
        for (const auto& name : c.names) postOpenInNotification(fnd::URL::fileURL((incoming / name).string()), "test");
        const auto [title, message] = takeAlert();
        EXPECT_EQ(title, c.title) << c.names.front();
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(takeAlert().first, "") << "a second alert for " << c.names.front();
    }
    EXPECT_TRUE(fs::exists(documents() / "ok1.mid"));
    EXPECT_FALSE(fs::exists(documents() / "notes.txt"));

    // Two bursts while the first alert is still up: the second waits and follows.
    postOpenInNotification(fnd::URL::fileURL(write("first.mid").string()), "test");
    fnd::MainQueue::drain();
    postOpenInNotification(fnd::URL::fileURL(write("second.txt").string()), "test");
    EXPECT_EQ(takeAlert().first, "SUPPORTED FILE");
    const auto [title, message] = takeAlert();
    EXPECT_EQ(title, "UNSUPPORTED FILE");
    EXPECT_EQ(message, "The file extension of the file 'second.txt' is not supported by this app.");
    EXPECT_EQ(takeAlert().first, "");
}

// A flood of files opened one by one while an alert is up (thousands of later starts handing the same file
// over): they wait for it and are told in one alert after it, each name and reason once with how often it
// came, the list cut after a few names; the terminal gets nothing.
TEST_F(HostAppTest, AFloodOfOpenedFilesIsToldInOneAlertAfterTheOneOnScreen) {
    const fs::path incoming = dir_ / "incoming";
    fs::create_directories(documents());
    std::ofstream(documents() / "same.mid") << "MThd kept";
    write("same.mid");
    postOpenInNotification(fnd::URL::fileURL(write("first.mid").string()), "test");
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    // One request after another, each in a turn of its own, as separate later starts come.
    for (int i = 0; i < 300; ++i) {
        postOpenInNotification(fnd::URL::fileURL((incoming / "same.mid").string()), "test");
        fnd::MainQueue::drain();
    }
    for (int i = 0; i < 10; ++i) postOpenInNotification(fnd::URL::fileURL(write(fmt::format("t{}.txt", i)).string()), "test");
    fnd::MainQueue::drain();
    EXPECT_EQ(takeAlert().first, "SUPPORTED FILE");
    const auto [title, message] = takeAlert();
    EXPECT_EQ(title, "FILES NOT COPIED");
    EXPECT_EQ(message.rfind("310 of the 310 files were not copied into the documents folder:\n"
                            "'same.mid' (300 times): a file of that name is already in the documents folder, and that one "
                            "is kept.\n"
                            "'t0.txt': its file extension is not supported by this app.\n",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("\n... and 3 more."), std::string::npos) << message;
    EXPECT_EQ(takeAlert().first, "") << "more than one alert for the flood";
    std::size_t shown = 0;
    for (const auto& line : log.lines()) shown += fnd::terminalLine(line) ? 1 : 0;
    EXPECT_EQ(shown, 0u) << log.text();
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

TEST_F(HostAppTest, EachOpenRequestOfTheApplicationNamesItsCaller) {
    AppDelegate app;
    auto& application = ui::UIApplication::shared();
    struct Case {
        std::function<bool(const fnd::URL&)> open;
        std::string caller;
    };
    const Case cases[] = {
        {[&](const fnd::URL& u) { return app.open(application, u); }, "application(open, options) was called."},
        {[&](const fnd::URL& u) { return app.handleOpen(application, u); }, "application(handleOpen) was called."},
        {[&](const fnd::URL& u) { return app.open(application, u, "org.example.files", nullptr); },
         "application(open, sourceApplication, annotation) was called."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "piece " + std::to_string(n++) + ".mid";
        fnd::LogCapture log;
        EXPECT_TRUE(c.open(fnd::URL::fileURL(write(name).string())));
        fnd::MainQueue::drain();
        const auto lines = log.lines();
        auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
        const auto caller = at("Note: openURL() : " + c.caller);
        ASSERT_LT(caller, long(lines.size())) << log.text();
        EXPECT_EQ(lines.at(std::size_t(caller) + 1), "piece%20" + std::to_string(n - 1) + ".mid");
        EXPECT_LT(caller, at("A notification was created and forwarded to the ViewController."));
        EXPECT_EQ(takeAlert().first, "SUPPORTED FILE") << c.caller;
    }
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

// The Settings sheet in windows of several heights: its heading (title, Inputs, Outputs, Close) stays
// out of the scrolling part, whose content ends 20 points below the destinations table; the wheel takes
// it as far as that end and no further, and a sheet tall enough for its rows does not scroll.
TEST_F(HostAppTest, TheSettingsSheetScrollsItsRowsToTheirEndUnderAHeadingThatStays) {
    screen_->toolbarButton("Settings")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto settings = std::dynamic_pointer_cast<ConfigurationViewController>(screen_->presentedViewController());
    ASSERT_TRUE(settings);
    auto& scroll = *settings->scrollView;
    for (const double height : {768.0, 560.0, 440.0, 300.0}) {
        SCOPED_TRACE(height);
        window_->resize({1024, height});
        window_->layoutIfNeeded();
        for (const auto& b : {settings->buttonClose, settings->buttonInputs, settings->buttonOutputs})
            EXPECT_FALSE(b->isDescendant(&scroll)) << b->currentTitle().value_or("");
        const double rows = settings->tableMIDIOut->frame().maxY() + 20;
        EXPECT_EQ(scroll.contentSize().height, rows);
        const double visible = scroll.bounds().height();
        EXPECT_EQ(scroll.maximumContentOffset().y, std::max(0.0, rows - visible));
        const ui::CGPoint wheelAt = scroll.convert(ui::CGPoint{40, 20}, nullptr);
        window_->sendScroll(wheelAt, 0, 2000);
        EXPECT_EQ(scroll.contentOffset().y, std::max(0.0, rows - visible));
        // The heading's Close button is where a click finds it, however far the rows went.
        const ui::CGPoint close = settings->buttonClose->convert(ui::CGPoint{45, 16}, nullptr);
        const ui::UIView* hit = window_->hitTest(close, nullptr);
        EXPECT_TRUE(hit && hit->isDescendant(settings->buttonClose.get()));
        window_->sendScroll(wheelAt, 0, -2000);
        EXPECT_EQ(scroll.contentOffset().y, 0);
    }
    settings->onButtonClose();
    fnd::MainQueue::drain();
}

// Log lines in the order written, from the first of `first` on (lines before it are left out).
std::vector<std::string> linesFrom(const fnd::LogCapture& log, const std::string& first) {
    const auto lines = log.lines();
    auto it = std::find(lines.begin(), lines.end(), first);
    return {it, lines.end()};
}

TEST_F(HostAppTest, ImportingPickedDocumentsCopiesOnlyNewMidiFilesAndSaysWhy) {
    // The test program has no resources folder, so the screen did not read its documents path.
    screen_->documentsPath = documents().string();
    fs::create_directories(dir_ / "incoming" / "folder.mid");
    const fs::path piece = write("piece.mid"), text = write("notes.txt"), bare = write("noextension"),
                   song = write("Song.KAR");
    fs::create_directories(documents());
    std::ofstream(documents() / "Song.KAR") << "kept";
    const auto url = [](const fs::path& p) { return fnd::URL::fileURL(p.string()); };
    struct Case {
        std::vector<fnd::URL> urls;
        std::vector<std::string> lines;  // after the "documentPicker: [...]" line, in order
        std::string alert;               // the window's alert (empty: none)
        bool quiet = false;              // the terminal shows none of the lines
    };
    const std::string docs = documents().string();
    const Case cases[] = {
        {{}, {"ERROR: The URLs array was empty."}, ""},
        {{url(dir_ / "incoming" / "folder.mid")}, {"WARNING: Subfolders are not supported. Skipping."}, "UNSUPPORTED FILE"},
        {{url(text), url(bare)},
         {"WARNING: The file type is not supported. Skipping.", "WARNING: The file type is not supported. Skipping."},
         "FILES NOT COPIED"},
        {{url(piece)}, {docs + "/piece.mid", "File was copied to: file://" + docs + "/piece.mid"}, "SUPPORTED FILE", true},
        // Kept, as the rule says: the picker's line in the log, nothing on the terminal, and the window says so.
        {{url(song)}, {docs + "/Song.KAR", "ERROR: The File 'Song.KAR' already existed."}, "FILE ALREADY THERE", true},
    };
    for (const auto& c : cases) {
        fnd::LogCapture log;
        screen_->importDocuments(c.urls);
        fnd::MainQueue::drain();
        std::string list = "[";
        for (std::size_t i = 0; i < c.urls.size(); ++i) list += (i ? ", " : "") + c.urls[i].absoluteString();
        auto lines = linesFrom(log, "documentPicker: " + list + "]");
        ASSERT_FALSE(lines.empty()) << log.text();
        // The alert's own lines come last.
        lines.erase(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Alert: ", 0) == 0; }),
                    lines.end());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines) << log.text();
        if (c.quiet) {
            for (const auto& line : lines) EXPECT_FALSE(fnd::terminalLine(line)) << line;
        }
        EXPECT_EQ(takeAlert().first, c.alert) << list;
    }
    EXPECT_TRUE(fs::exists(documents() / "piece.mid"));
    EXPECT_FALSE(fs::exists(documents() / "notes.txt"));
    EXPECT_FALSE(fs::exists(documents() / "folder.mid"));
    std::ifstream kept(documents() / "Song.KAR");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "kept");
    // Without the documents path nothing is copied anywhere.
    screen_->documentsPath.clear();
    fnd::LogCapture log;
    screen_->importDocuments({url(write("late.mid"))});
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("ERROR: The file 'late.mid' cannot be copied into the documents folder.")) << log.text();
    EXPECT_FALSE(fs::exists(documents() / "late.mid"));
    EXPECT_EQ(takeAlert(), std::make_pair(std::string("FILE NOT COPIED"),
                                          std::string("The file 'late.mid' was not copied into the documents folder: there "
                                                      "is no documents folder.")));
}

// What the picker gives is copied as the other imports copy: a link's target as a regular file, and a
// file that cannot be copied leaves nothing behind and is named in an alert with its reason.
TEST_F(HostAppTest, PickedDocumentsAreCopiedWholeOrNotAtAllAndAFailureIsShown) {
    screen_->documentsPath = documents().string();
    fs::create_directories(documents());
    const fs::path target = write("target.mid", "MThd-linked");
    const fs::path link = dir_ / "incoming" / "Linked.mid";
    fs::create_symlink(target, link);
    const fs::path pipe = dir_ / "incoming" / "Pipe.mid";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        fs::path source;
        bool copied;
        std::string alert;  // the alert's message, or empty for none
    };
    const Case cases[] = {
        {link, true, "The file was copied into the documents folder of the main app. You may select it with the audio unit."},
        {pipe, false,
         "The file 'Pipe.mid' was not copied into the documents folder: it is not a regular file (a device, a pipe or a "
         "socket)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        fnd::LogCapture log;
        screen_->importDocuments({fnd::URL::fileURL(c.source.string())});
        fnd::MainQueue::drain();
        const fs::path copy = documents() / c.source.filename();
        EXPECT_EQ(fs::exists(fs::symlink_status(copy)), c.copied) << log.text();
        if (c.copied) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
            std::ifstream in(copy);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "MThd-linked");
        }
        const auto [title, message] = takeAlert();
        EXPECT_EQ(message, c.alert);
        EXPECT_EQ(title, c.copied ? "SUPPORTED FILE" : "UNSUPPORTED FILE");
    }
    for (const auto& e : fs::directory_iterator(documents()))
        EXPECT_EQ(e.path().filename().string().rfind(".import-", 0), std::string::npos) << e.path();
}

TEST_F(HostAppTest, TheToolbarsOpenButtonImportsWhatThePickerGives) {
    screen_->documentsPath = documents().string();
    const fs::path piece = write("Picked.mid");
    screen_->toolbarButton("Open")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto picker = std::dynamic_pointer_cast<ui::UIDocumentPickerViewController>(screen_->presentedViewController());
    ASSERT_TRUE(picker);
    fnd::LogCapture log;
    picker->pickDocuments({fnd::URL::fileURL(piece.string())});
    fnd::MainQueue::drain();
    EXPECT_TRUE(fs::exists(documents() / "Picked.mid")) << log.text();
    // The picker is gone; the window says what became of the file.
    EXPECT_EQ(takeAlert().first, "SUPPORTED FILE");
    EXPECT_FALSE(screen_->presentedViewController());
    // A single document goes the same way, named first.
    const fs::path second = write("Second.mid");
    log.clear();
    screen_->documentPickerDidPickDocumentAt(*picker, fnd::URL::fileURL(second.string()));
    fnd::MainQueue::drain();
    EXPECT_EQ(log.lines().front(), "documentPicker: file://" + second.string());
    EXPECT_TRUE(fs::exists(documents() / "Second.mid"));
    EXPECT_EQ(takeAlert().first, "SUPPORTED FILE");
    log.clear();
    screen_->toolbarButton("Open")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    picker = std::dynamic_pointer_cast<ui::UIDocumentPickerViewController>(screen_->presentedViewController());
    ASSERT_TRUE(picker);
    picker->cancel();
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("The document picker was canceled.")) << log.text();
}

TEST_F(HostAppTest, TheWindowOutOfSightAndBackLogsBackgroundAndForegroundOnce) {
    auto& app = ui::UIApplication::shared();
    fnd::LogCapture log;
    app.enterForeground();  // already in front: nothing
    app.enterBackground();
    app.enterBackground();
    app.enterForeground();
    fnd::MainQueue::drain();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"viewConroller::onBackground(): The app has gone to background.",
                                                     "viewConroller::onForeground(): The app will come to foreground."}));
    app.reset();
}

// A screen can outlive its window (the MIDI connection keeps every delegate it was given): once a newer
// screen is the program's, the earlier one answers no notification, so a file is copied and said once
// and the window's going out of sight is logged once.
TEST_F(HostAppTest, AnEarlierScreenThatLivesOnAnswersNoNotifications) {
    const std::shared_ptr<ViewController> earlier = screen_;
    auto window = std::make_shared<ui::UIWindow>(ui::CGRect{0, 0, 1024, 768});
    auto newer = std::make_shared<ViewController>();
    window->setRootViewController(newer);
    window->makeKeyAndVisible();
    newer->loadViewIfNeeded();
    settle();
    ASSERT_EQ(ViewController::shared(), newer);

    fnd::LogCapture log;
    postOpenInNotification(fnd::URL::fileURL(write("once.mid").string()), "test");
    fnd::MainQueue::drain();
    auto alert = std::dynamic_pointer_cast<ui::UIAlertController>(newer->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "SUPPORTED FILE");
    EXPECT_FALSE(earlier->presentedViewController());
    EXPECT_FALSE(log.contains("already exists")) << log.text();
    alert->triggerAction("OK");

    auto& app = ui::UIApplication::shared();
    app.enterBackground();
    app.enterForeground();
    fnd::MainQueue::drain();
    std::size_t backgrounds = 0;
    for (const auto& line : log.lines()) backgrounds += line.find("onBackground()") != std::string::npos;
    EXPECT_EQ(backgrounds, 1u) << log.text();
    app.reset();
    if (newer->mediaTimer) newer->mediaTimer->invalidate();
    if (newer->audioEngine) newer->audioEngine->stopEngine();
}

// The scene's own answers to the window going out of sight and back, and the application's answer
// to the ended session, change nothing: only the main screen's notification handlers speak.
TEST_F(HostAppTest, TheScenesBackgroundForegroundAndDiscardAnswersDoNothing) {
    auto& app = ui::UIApplication::shared();
    SceneDelegate scene;
    ui::UIScene uiScene;
    fnd::LogCapture log;
    scene.sceneDidEnterBackground(uiScene);
    scene.sceneWillEnterForeground(uiScene);
    AppDelegate().didDiscardSceneSessions(app, {ui::UISceneSession{"main", {"Default Configuration"}}});
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_FALSE(scene.window);
}

// The main screen can perform its bar buttons' actions and nothing else; Ctrl+T reaches its toggle
// from a view inside it.
TEST_F(HostAppTest, TheScreensActionsAndItsShortcut) {
    for (const char* action : {"onButtonToggle:", "showHelp:", "onButtonConfig:", "onButtonHelp:"})
        EXPECT_TRUE(screen_->canPerformAction(action, nullptr)) << action;
    EXPECT_FALSE(screen_->canPerformAction("paste:", nullptr));
    ASSERT_TRUE(screen_->pluginView);
    const bool hidden = screen_->pluginView->isHidden();
    auto inner = std::make_shared<ui::UIView>(ui::CGRect{0, 0, 10, 10});
    screen_->pluginView->addSubview(inner);
    EXPECT_EQ(inner->targetForAction("onButtonToggle:", nullptr), screen_.get());
    EXPECT_EQ(inner->targetForAction("paste:", nullptr), nullptr);
    EXPECT_TRUE(window_->sendKeyCommand("t"));
    EXPECT_EQ(screen_->pluginView->isHidden(), !hidden);
    EXPECT_FALSE(window_->sendKeyCommand("q"));
    EXPECT_EQ(screen_->pluginView->isHidden(), !hidden);
    EXPECT_TRUE(window_->sendKeyCommand("t"));
    EXPECT_EQ(screen_->pluginView->isHidden(), hidden);
    inner->removeFromSuperview();
}

TEST_F(HostAppTest, TerminationEndsThePlayerThenRunsTheApplicationsSequenceOnce) {
    auto& app = ui::UIApplication::shared();
    cm::VirtualMIDIBus::install();
    auto& connection = MIDIConnection::shared();
    connection._initialize();
    ASSERT_NE(connection.midiClientRef(), 0u);
    auto engine = screen_->audioEngine->engine();
    if (!engine->isRunning()) screen_->audioEngine->startEngine();
    ASSERT_TRUE(engine->isRunning());
    for (int i = 0; i < 5; ++i) screen_->onTimer();
    auto appDelegate = std::make_shared<AppDelegate>();
    fnd::LogCapture log;
    app.launch(appDelegate, nullptr);
    fnd::MainQueue::drain();
    log.clear();
    app.terminate();
    app.terminate();  // once only
    fnd::MainQueue::drain();
    // The screen's end first (the player's notes off on all 16 channels, refused here for want of an
    // instrument; the engine stopped), then the application's sequence (MIDI closed, the engine's
    // stop again, the session and the media controls ended).
    std::vector<std::string> expected = {"viewConroller::onTerminate(): The app is about to terminate."};
    for (int channel = 0; channel < 16; ++channel) expected.push_back("AudioEngine::sendAllNotesOff() : ERROR: Audio Unit not available.");
    expected.push_back("AudioEngine::stopEngine() : The audio engine was stopped.");
    expected.push_back("AudioEngine::stopEngine() : The audio engine was stopped.");
    EXPECT_EQ(log.lines(), expected) << log.text();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(connection.midiClientRef(), 0u);
    EXPECT_EQ(connection.inputPortRef(), 0u);
    EXPECT_FALSE(app.isReceivingRemoteControlEvents());
    EXPECT_EQ(screen_->audioEngine->getCurrentMIDIFile(), "");
    EXPECT_EQ(screen_->audioEngine->getLengthInSeconds(), 0.0);
    // The now-playing entry was refreshed as the program ended.
    auto info = mp::MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyElapsedPlaybackTime), 5.0);
    app.reset();
}

TEST_F(HostAppTest, RefreshingNowPlayingPublishesTheWholeEntry) {
    auto& center = mp::MPNowPlayingInfoCenter::defaultCenter();
    screen_->virtualPosition = 250;
    center.setNowPlayingInfo({});
    screen_->refreshNowPlaying();
    auto info = center.nowPlayingInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size(), 11u);
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::text(*info, mp::MPMediaItemPropertyTitle), "ZOV Quintara");
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyElapsedPlaybackTime), 250.0);
    EXPECT_EQ(mp::MPNowPlayingInfoCenter::number(*info, mp::MPNowPlayingInfoPropertyPlaybackProgress), 0.25);
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused);
}

TEST_F(HostAppTest, InfoShowsTheMakersNewsPage) {
    setenv("ZQ_MAKER_URL", "https://example.invalid/news", 1);
    fnd::LogCapture log;
    screen_->toolbarButton("Info")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    unsetenv("ZQ_MAKER_URL");
    auto help = std::dynamic_pointer_cast<HelpViewController>(screen_->presentedViewController());
    ASSERT_TRUE(help);
    EXPECT_EQ(help->identifier, "ShowInfo");
    EXPECT_TRUE(log.contains("ShowInfo"));
    auto web = help->webView.lock();
    ASSERT_TRUE(web);
    ASSERT_EQ(web->loadedRequests().size(), 1u);
    ASSERT_TRUE(web->loadedRequests()[0].url);
    EXPECT_EQ(web->loadedRequests()[0].url->absoluteString(), "https://example.invalid/news");
}

TEST_F(HostAppTest, FilesListsTheMidiFilesAsATreeAndClosesOnExit) {
    fs::create_directories(documents() / "Bach");
    for (const char* name : {"a.mid", "notes.txt", "Bach/b.MIDI", "Bach/c.kar", "Bach/readme"})
        std::ofstream(documents() / name) << "MThd";
    const fs::path cwd = fs::current_path();
    fnd::LogCapture log;
    screen_->toolbarButton("Files")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("ShowFiles"));
    auto files = std::dynamic_pointer_cast<FilesViewController>(screen_->presentedViewController());
    ASSERT_TRUE(files);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& r : files->rows()) out.push_back(r->getFileName());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The walk leaves the program's working folder as it was.
    EXPECT_EQ(fs::current_path(), cwd);
    // Folders start closed.
    EXPECT_EQ(names(), (std::vector<std::string>{"Bach", "a.mid"}));
    EXPECT_EQ(files->tableView->numberOfRows(0), 2);
    std::size_t bach = 0;
    while (files->rows()[bach]->getFileName() != "Bach") ++bach;
    files->tableView->tapRow({0, int(bach)});
    EXPECT_EQ(names(), (std::vector<std::string>{"Bach", "a.mid", "b.MIDI", "c.kar"}));
    files->tableView->tapRow({0, int(bach)});
    EXPECT_EQ(names(), (std::vector<std::string>{"Bach", "a.mid"}));
    // Without an instrument the piece cannot play: the screen says so.
    std::size_t a = 0;
    while (files->rows()[a]->getFileName() != "a.mid") ++a;
    files->tableView->tapRow({0, int(a)});
    EXPECT_NE(files->labelStatus->text().find("not ready"), std::string::npos) << files->labelStatus->text();
    files->buttonStop->sendActions(ui::UIControl::touchUpInside);
    EXPECT_EQ(files->labelStatus->text(), "Stopped.");
    EXPECT_FALSE(screen_->audioEngine->isSequencerPlaying());
    files->exitButton->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    EXPECT_FALSE(screen_->presentedViewController());
}

TEST_F(HostAppTest, SettingsReachTheInputsAndOutputsScreensWithTheirSwitchTables) {
    auto& bus = cm::VirtualMIDIBus::install();
    const auto keyboard = bus.addDevice("Keyboard");
    const auto keys = bus.addSource(keyboard, "Keys");
    const auto synth = bus.addDevice("Synth");
    const auto synthIn = bus.addDestination(synth, "Synth In");
    auto& connection = MIDIConnection::shared();
    connection._initialize();
    cm::VirtualMIDIBus::flush();
    fnd::MainQueue::drain();
    screen_->toolbarButton("Settings")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto settings = std::dynamic_pointer_cast<ConfigurationViewController>(screen_->presentedViewController());
    ASSERT_TRUE(settings);

    struct Case {
        std::shared_ptr<ui::UIButton> button;
        std::string row;
        cm::MIDIEndpointRef endpoint;
        bool source;
    };
    for (const Case& c : {Case{settings->buttonInputs, "Keys", keys, true}, Case{settings->buttonOutputs, "Synth In", synthIn, false}}) {
        c.button->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
        auto shown = settings->presentedViewController();
        ASSERT_TRUE(shown) << c.row;
        ui::UITableView* table = nullptr;
        std::shared_ptr<ui::UIButton> exit;
        if (auto in = std::dynamic_pointer_cast<MIDIInputsViewController>(shown)) {
            EXPECT_TRUE(c.source);
            table = in->tableView.get();
            exit = in->exitButton;
        } else if (auto out = std::dynamic_pointer_cast<MIDIOutputsViewController>(shown)) {
            EXPECT_FALSE(c.source);
            table = out->tableView.get();
            exit = out->exitButton;
        }
        ASSERT_NE(table, nullptr) << c.row;
        // The table is its own data source and delegate.
        auto* own = dynamic_cast<MIDIEndpointTable*>(table);
        EXPECT_EQ(table->dataSource, static_cast<ui::UITableViewDataSource*>(own));
        EXPECT_EQ(table->delegate, static_cast<ui::UITableViewDelegate*>(own));
        table->layoutIfNeeded();
        int row = -1;
        for (int i = 0; i < table->numberOfRows(0); ++i) {
            auto cell = table->cellForRow({0, i});
            ASSERT_TRUE(cell);
            auto* label = dynamic_cast<ui::UILabel*>(cell->contentView()->subviews()[0].get());
            if (label && label->text().find(c.row) != std::string::npos) row = i;
        }
        ASSERT_GE(row, 0) << c.row;
        auto cell = table->cellForRow({0, row});
        auto* toggle = dynamic_cast<ui::UISwitch*>(cell->contentView()->subviews()[1].get());
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->isOn());
        toggle->setOn(true);
        toggle->sendActions(ui::UIControl::valueChanged);
        fnd::MainQueue::drain();
        const auto list = c.source ? connection.inputs() : connection.outputs();
        bool active = false;
        for (const auto& e : *list)
            if (e->object == c.endpoint) active = e->active.load();
        EXPECT_TRUE(active) << c.row;
        exit->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
        EXPECT_FALSE(settings->presentedViewController()) << c.row;
    }
    // The settings screen's own data source: three empty rows.
    ui::UITableView any;
    EXPECT_EQ(settings->numberOfRows(any, 0), 3);
    EXPECT_EQ(settings->numberOfRows(any, 7), 3);
    auto empty = settings->cellForRow(any, {0, 1});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->contentView()->subviews().empty());
    connection.close();
    cm::MIDIServer::shared().use(nullptr);
}

// The new screens as the window shows them, drawn into PNG files: into ZQ_SCREEN_PICTURES when set
// (the pictures in docs/ come so), else into the test's folder. Each picture must differ from the bare
// main screen where its sheet sits.
TEST_F(HostAppTest, TheNewScreensDrawIntoTheWindow) {
    const char* target = std::getenv("ZQ_SCREEN_PICTURES");
    const fs::path out = target ? fs::path(target) : dir_;
    fs::create_directories(documents() / "Chopin");
    for (const char* name : {"Gymnopedie.mid", "Chopin/Nocturne.mid", "Chopin/Prelude.kar", "notes.txt"})
        std::ofstream(documents() / name) << "MThd";
    auto& bus = cm::VirtualMIDIBus::install();
    const auto keyboard = bus.addDevice("Keyboard");
    bus.addSource(keyboard, "Keys");
    bus.addDestination(bus.addDevice("Synth"), "Synth In");
    MIDIConnection::shared()._initialize();
    cm::VirtualMIDIBus::flush();
    fnd::MainQueue::drain();
    auto draw = [&](const std::string& name) {
        fnd::MainQueue::drain();
        window_->layoutIfNeeded();
        const fs::path file = out / name;
        EXPECT_TRUE(ui::renderToPNG(*window_, file.string(), 1)) << name;
        return file;
    };
    // The bare main screen, to compare the screens with.
    const auto bare = ui::renderToContext(*window_, 1);
    ASSERT_TRUE(bare);
    // The picture shows the screen `sheet` where its frame lies, as the screen draws itself (so its labels
    // and rows are where it put them), with writing on it, and the main screen dimmed around it.
    auto expectSheetDrawn = [&](const fs::path& file, ui::UIViewController& sheet) {
        SCOPED_TRACE(file.filename().string());
        const auto picture = cg::UIImage::contentsOfFile(file.string());
        ASSERT_TRUE(picture);
        const auto own = ui::renderToContext(*sheet.view(), 1);
        ASSERT_TRUE(own);
        const ui::CGRect frame = sheet.view()->convert(sheet.view()->bounds(), window_.get());
        ASSERT_GT(frame.size.width, 100);
        int same = 0, points = 0, written = 0;
        const cg::Pixel ground = own->pixel(2, 2);
        for (int y = 4; y < int(frame.size.height) - 4; y += 3) {
            for (int x = 4; x < int(frame.size.width) - 4; x += 3, ++points) {
                const cg::Pixel a = own->pixel(x, y);
                const cg::Pixel b = cg::CairoContext::pixelOf(picture->surface(), int(frame.origin.x) + x, int(frame.origin.y) + y);
                same += std::abs(a.r - b.r) < 0.04 && std::abs(a.g - b.g) < 0.04 && std::abs(a.b - b.b) < 0.04;
                written += std::abs(a.r - ground.r) + std::abs(a.g - ground.g) + std::abs(a.b - ground.b) > 0.3;
            }
        }
        EXPECT_GT(same, points * 97 / 100) << same << " of " << points << " points as the screen draws itself";
        EXPECT_GT(written, points / 200) << "hardly anything written on the screen: " << written << " of " << points;
        // Outside the sheet, the main screen lies under the backdrop: darker than bare.
        const int x = int(frame.origin.x) / 2, y = int(window_->bounds().size.height) - 10;
        const cg::Pixel dimmed = cg::CairoContext::pixelOf(picture->surface(), x, y), plain = bare->pixel(x, y);
        EXPECT_LT(dimmed.r + dimmed.g + dimmed.b, plain.r + plain.g + plain.b - 0.1);
    };
    auto press = [&](ui::UIButton* button) {
        ASSERT_NE(button, nullptr);
        button->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
    };
    setenv("ZQ_MAKER_URL", "file:///nonexistent/news.html", 1);
    press(screen_->toolbarButton("Info"));
    unsetenv("ZQ_MAKER_URL");
    EXPECT_TRUE(fs::exists(draw("host-info.png")));
    screen_->dismiss(false);
    fnd::MainQueue::drain();
    press(screen_->toolbarButton("Files"));
    auto files = std::dynamic_pointer_cast<FilesViewController>(screen_->presentedViewController());
    ASSERT_TRUE(files);
    for (std::size_t i = 0; i < files->rows().size(); ++i)
        if (files->rows()[i]->isFolder()) files->choose(i);
    EXPECT_EQ(files->rows().size(), 4u);
    expectSheetDrawn(draw("host-files.png"), *files);
    screen_->dismiss(false);
    fnd::MainQueue::drain();
    press(screen_->toolbarButton("Settings"));
    auto settings = std::dynamic_pointer_cast<ConfigurationViewController>(screen_->presentedViewController());
    ASSERT_TRUE(settings);
    expectSheetDrawn(draw("host-settings.png"), *settings);
    press(settings->buttonInputs.get());
    ASSERT_TRUE(settings->presentedViewController());
    expectSheetDrawn(draw("host-midi-inputs.png"), *settings->presentedViewController());
    settings->dismiss(false);
    fnd::MainQueue::drain();
    press(settings->buttonOutputs.get());
    ASSERT_TRUE(settings->presentedViewController());
    expectSheetDrawn(draw("host-midi-outputs.png"), *settings->presentedViewController());
    settings->dismiss(false);
    screen_->dismiss(false);
    fnd::MainQueue::drain();
    // A picked file that cannot be copied, told in an alert.
    screen_->documentsPath = documents().string();
    const fs::path pipe = dir_ / "Pipe.mid";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    screen_->importDocuments({fnd::URL::fileURL(pipe.string())});
    EXPECT_TRUE(fs::exists(draw("host-import-failed.png")));
    EXPECT_EQ(takeAlert().first, "UNSUPPORTED FILE");
    MIDIConnection::shared().close();
    cm::MIDIServer::shared().use(nullptr);
}

}  // namespace

namespace {

using Bytes = std::vector<std::uint8_t>;

// The screens with an instrument: a small one in memory that writes down the MIDI scheduled into it.
class HostAppWithInstrumentTest : public HostAppTest {
protected:
    HostAppWithInstrumentTest() { fakes_.addInstrument(); }
    void SetUp() override {
        HostAppTest::SetUp();
        ASSERT_TRUE(zq::test::waitFor([&] { return screen_->audioEngine->isInstrumentReady(); }));
    }
    zq::test::FakeInstrument& instrument() {
        return static_cast<zq::test::FakeInstrument&>(*screen_->audioEngine->instrument()->audioUnit0());
    }
    std::vector<Bytes> scheduled() {
        std::vector<Bytes> out;
        for (const auto& s : instrument().scheduled()) out.push_back(s.bytes);
        return out;
    }
    // "long.mid" in the documents folder (a note of two and a half seconds), and the program settled.
    void settleWithALongPiece() {
        const auto smf = zq::test::SmfBuilder().header(0, 1, 96).track({0x00, 0x90, 60, 0x64, 0x83, 0x60, 0x80, 60, 0x00}).bytes();
        fs::create_directories(documents());
        std::ofstream(documents() / "long.mid", std::ios::binary).write(reinterpret_cast<const char*>(smf.data()),
                                                                       std::streamsize(smf.size()));
        settle();
    }
    // Opens the inputs (or outputs) screen from the settings, sets the switch of the row named `row` and closes it.
    void setSwitch(ConfigurationViewController& settings, bool sources, const std::string& row, bool on) {
        (sources ? settings.buttonInputs : settings.buttonOutputs)->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
        ui::UITableView* table = nullptr;
        std::shared_ptr<ui::UIButton> exit;
        if (auto in = std::dynamic_pointer_cast<MIDIInputsViewController>(settings.presentedViewController())) {
            table = in->tableView.get();
            exit = in->exitButton;
        } else if (auto out = std::dynamic_pointer_cast<MIDIOutputsViewController>(settings.presentedViewController())) {
            table = out->tableView.get();
            exit = out->exitButton;
        }
        ASSERT_NE(table, nullptr) << row;
        table->layoutIfNeeded();
        bool found = false;
        for (int i = 0; i < table->numberOfRows(0) && !found; ++i) {
            auto cell = table->cellForRow({0, i});
            auto* label = dynamic_cast<ui::UILabel*>(cell->contentView()->subviews()[0].get());
            if (!label || label->text().find(row) == std::string::npos) continue;
            auto* toggle = dynamic_cast<ui::UISwitch*>(cell->contentView()->subviews()[1].get());
            ASSERT_NE(toggle, nullptr) << row;
            toggle->setOn(on);
            toggle->sendActions(ui::UIControl::valueChanged);
            found = true;
        }
        EXPECT_TRUE(found) << row;
        fnd::MainQueue::drain();
        exit->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
    }

    zq::test::FakeComponents fakes_;
};

// What a source plays reaches the instrument as it came: a two-byte message (program change, channel
// pressure) with its data byte and a zero, a status alone with two zeros, system exclusive whole (or as
// long as its length says); other lengths send nothing.
TEST_F(HostAppWithInstrumentTest, MessagesFromTheSourcesReachTheInstrumentWithTheirOwnBytes) {
    struct Case {
        const char* what;
        std::uint8_t status, data1, data2;
        std::uint16_t length;
        std::vector<Bytes> expected;
    };
    const Case cases[] = {
        {"note on", 0x93, 60, 100, 3, {{0x93, 60, 100}}},
        {"program change", 0xC2, 5, 77, 2, {{0xC2, 5, 0}}},
        {"channel pressure", 0xD1, 64, 9, 2, {{0xD1, 64, 0}}},
        {"a status alone", 0x90, 60, 100, 1, {{0x90, 0, 0}}},
        {"no bytes", 0x90, 60, 100, 0, {}},
        {"four bytes", 0x90, 60, 100, 4, {}},
    };
    for (const Case& c : cases) {
        instrument().clearScheduled();
        screen_->onChannelMessage(1234, c.status, c.data1, c.data2, c.length);
        EXPECT_EQ(scheduled(), c.expected) << c.what;
    }
    instrument().clearScheduled();
    const Bytes sysex{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    screen_->onSysEx(1, 6, sysex);
    screen_->onSysEx(1, 3, sysex);
    EXPECT_EQ(scheduled(), (std::vector<Bytes>{sysex, {0xF0, 0x7E, 0x7F}}));
}

// The Files screen's line follows the player: a piece it started and the media keys paused is said to be
// paused, and to play again once the media Play takes it on; one stopped on the screen stays stopped, and
// one the media Stop ended no longer plays.
TEST_F(HostAppWithInstrumentTest, TheFilesScreenSaysWhenItsPieceNoLongerPlays) {
    settleWithALongPiece();
    screen_->toolbarButton("Files")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto files = std::dynamic_pointer_cast<FilesViewController>(screen_->presentedViewController());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->rows().size(), 1u);
    files->tableView->tapRow({0, 0});
    EXPECT_EQ(files->labelStatus->text(), "Playing long.mid");
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_EQ(files->labelStatus->text(), "Playing long.mid") << "it plays on";
    auto& commands = mp::MPRemoteCommandCenter::shared();
    commands.pauseCommand.perform();
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_EQ(files->labelStatus->text(), "long.mid is paused: Play goes on with it.");
    commands.playCommand.perform();
    ASSERT_TRUE(screen_->audioEngine->isSequencerPlaying());
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_EQ(files->labelStatus->text(), "Playing long.mid") << "the media Play took it on";
    // Stopped on the screen while the media keys hold it: the media Play brings back the sound alone.
    commands.pauseCommand.perform();
    files->buttonStop->sendActions(ui::UIControl::touchUpInside);
    commands.playCommand.perform();
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_FALSE(screen_->audioEngine->isSequencerPlaying()) << "the piece stopped on the screen went on";
    EXPECT_EQ(files->labelStatus->text(), "Stopped.");
    files->tableView->tapRow({0, 0});
    EXPECT_EQ(files->labelStatus->text(), "Playing long.mid");
    commands.stopCommand.perform();
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_EQ(files->labelStatus->text(), "The documents folder's MIDI files: tap one to play it.");
    files->exitButton->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
}

// The media keys paused the Files screen's piece; then the instrument starts one. A tap on its ring goes on
// with the paused piece, as the notice line promises (the ring's own piece is stopped before a note of it
// sounds); a piece the user chose with the bar's Open plays instead, and the paused one is let go.
TEST_F(HostAppWithInstrumentTest, AfterAMediaPauseTheRingGoesOnAndAChosenPiecePlaysInstead) {
    settleWithALongPiece();
    struct Case {
        const char* told;  // what the instrument tells the host as its player starts
        bool filesPieceGoesOn;
    };
    for (const Case c : {Case{"instrumentPlays", true}, Case{"instrumentOpens", false}}) {
        SCOPED_TRACE(c.told);
        screen_->toolbarButton("Files")->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
        auto files = std::dynamic_pointer_cast<FilesViewController>(screen_->presentedViewController());
        ASSERT_TRUE(files);
        files->tableView->tapRow({0, 0});
        ASSERT_TRUE(screen_->audioEngine->isSequencerPlaying());
        mp::MPRemoteCommandCenter::shared().pauseCommand.perform();
        ASSERT_FALSE(screen_->audioEngine->engine()->isRunning());
        // The instrument's player starts, and tells the host.
        screen_->answerInstrument({{"operation", std::string(c.told)}});
        instrument().playerPlaying = true;
        fnd::RunLoop::main().runFor(0.3);
        EXPECT_TRUE(screen_->audioEngine->engine()->isRunning()) << "the sound came back";
        EXPECT_EQ(screen_->audioEngine->isSequencerPlaying(), c.filesPieceGoesOn);
        EXPECT_EQ(instrument().playerPlaying, !c.filesPieceGoesOn) << "the instrument's piece";
        using Who = ViewController::WhatPlays::Who;
        EXPECT_EQ(screen_->whatPlays().who, c.filesPieceGoesOn ? Who::files : Who::instrument);
        if (c.filesPieceGoesOn) {
            EXPECT_EQ(files->labelStatus->text(), "Playing long.mid");
        }
        files->buttonStop->sendActions(ui::UIControl::touchUpInside);
        instrument().playerPlaying = false;
        files->exitButton->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
    }
}

// Names on the Files screen as the log shows them: a right-to-left override, invalid UTF-8, a line break
// and a typed "\x1b" are written out, so that "n7_<override>gnp.exe.mid" cannot read as "n7_dim.exe.png",
// nor turn the status line's own words around, and no text reaches the screen that is not UTF-8. The screen
// is drawn into a PNG file (ZQ_SCREEN_PICTURES when set, else the test's folder) to be looked at.
TEST_F(HostAppWithInstrumentTest, TheFilesScreenShowsNamesAsTheLogDoes) {
    const auto smf = zq::test::SmfBuilder().header(0, 1, 96).track({0x00, 0x90, 60, 0x64, 0x83, 0x60, 0x80, 60, 0x00}).bytes();
    fs::create_directories(documents());
    const std::string overridden = "n7_\xe2\x80\xaegnp.exe.mid";
    struct Name {
        std::string file, shown;
    } names[] = {
        {overridden, "n7_\\xe2\\x80\\xaegnp.exe.mid"},
        {"bad\xff.mid", "bad\\xff.mid"},
        {"two\nlines.mid", "two\\x0alines.mid"},
        {"back\\x1b[31m.mid", "back\\x5cx1b[31m.mid"},
    };
    for (const Name& n : names)
        std::ofstream(documents() / n.file, std::ios::binary)
            .write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
    settle();
    screen_->toolbarButton("Files")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto files = std::dynamic_pointer_cast<FilesViewController>(screen_->presentedViewController());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->rows().size(), std::size(names));
    ui::UITableView& table = *files->tableView;
    std::size_t overriddenRow = files->rows().size();
    for (std::size_t i = 0; i < files->rows().size(); ++i) {
        const std::string file = files->rows()[i]->getFileName();
        const auto name = std::find_if(std::begin(names), std::end(names), [&](const Name& n) { return n.file == file; });
        ASSERT_NE(name, std::end(names)) << file;
        EXPECT_EQ(files->cellForRow(table, {0, int(i)})->textLabel().text(), name->shown);
        if (file == overridden) overriddenRow = i;
    }
    ASSERT_LT(overriddenRow, files->rows().size());
    files->tableView->tapRow({0, int(overriddenRow)});
    EXPECT_EQ(files->labelStatus->text(), "Playing n7_\\xe2\\x80\\xaegnp.exe.mid");
    // The screen's own words after the name keep their order.
    mp::MPRemoteCommandCenter::shared().pauseCommand.perform();
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_EQ(files->labelStatus->text(), "n7_\\xe2\\x80\\xaegnp.exe.mid is paused: Play goes on with it.");
    const char* target = std::getenv("ZQ_SCREEN_PICTURES");
    const fs::path picture = (target ? fs::path(target) : dir_) / "host-files-names.png";
    fnd::MainQueue::drain();
    window_->layoutIfNeeded();
    EXPECT_TRUE(ui::renderToPNG(*window_, picture.string(), 1));
    files->exitButton->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
}

// The now-playing state is paused until a media command, though the engine runs from the start (neither
// its start nor the timer's ticks change it); a Play with the engine running only changes the state.
// Play/Pause goes by the engine itself, so it pauses the running engine. A pause or stop from the media keys holds the instrument's piece with the engine and
// shows the hold in the window until the sound plays again: by the Play key (the paused piece goes on), or
// by a tap on the instrument's play control (its player set playing while the engine is held).
TEST_F(HostAppWithInstrumentTest, TheMediaKeysGoByTheEnginesRealStateAndTheWindowShowsTheirHold) {
    auto& commands = mp::MPRemoteCommandCenter::shared();
    auto& center = mp::MPNowPlayingInfoCenter::defaultCenter();
    auto engine = screen_->audioEngine->engine();
    settle();
    ASSERT_TRUE(engine->isRunning());
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused) << "at the start";
    screen_->onTimer();
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused) << "after a timer tick";
    EXPECT_TRUE(screen_->soundNotice->isHidden());
    EXPECT_EQ(commands.playCommand.perform(), mp::MPRemoteCommandHandlerStatus::success);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::playing) << "after a Play";

    instrument().playerPlaying = true;
    EXPECT_EQ(commands.togglePlayPauseCommand.perform(), mp::MPRemoteCommandHandlerStatus::success);
    EXPECT_FALSE(engine->isRunning()) << "the first Play/Pause pauses";
    EXPECT_FALSE(instrument().playerPlaying) << "and the piece with it";
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused);
    EXPECT_FALSE(screen_->soundNotice->isHidden());
    EXPECT_NE(screen_->soundNotice->text().find("paused"), std::string::npos) << screen_->soundNotice->text();

    commands.togglePlayPauseCommand.perform();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(instrument().playerPlaying) << "the paused piece goes on";
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::playing);
    EXPECT_TRUE(screen_->soundNotice->isHidden());

    // Held with no piece playing; then the instrument's play control is tapped.
    instrument().playerPlaying = false;
    commands.pauseCommand.perform();
    ASSERT_FALSE(engine->isRunning());
    screen_->onTimer();
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::paused) << "the timer keeps the real state";
    instrument().playerPlaying = true;
    fnd::RunLoop::main().runFor(0.3);
    EXPECT_TRUE(engine->isRunning()) << "a tap on the play control plays";
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::playing);
    EXPECT_TRUE(screen_->soundNotice->isHidden());

    commands.stopCommand.perform();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(instrument().playerPlaying);
    EXPECT_EQ(center.playbackState(), mp::MPNowPlayingPlaybackState::stopped);
    EXPECT_NE(screen_->soundNotice->text().find("stopped"), std::string::npos) << screen_->soundNotice->text();
    EXPECT_EQ(takeAlert().first, "AUDIO ENGINE STOP");
    commands.playCommand.perform();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(screen_->soundNotice->isHidden());
    EXPECT_EQ(instrument().playerOperations(),
              (std::vector<std::string>{"pauseSequencer", "continueSequencer", "stopSequencer"}));
}

// A source switched on in the settings plays the instrument; switched off, it is let go and what it plays
// arrives nowhere. A destination switched on gets the instrument's output; switched off, it gets nothing more
// and the output port's connection to it is taken down.
TEST_F(HostAppWithInstrumentTest, SourcesAndDestinationsSwitchedOffInTheSettingsAreLetGo) {
    auto& bus = cm::VirtualMIDIBus::install();
    const auto keys = bus.addSource(bus.addDevice("Keyboard"), "Keys");
    const auto synthIn = bus.addDestination(bus.addDevice("Synth"), "Synth In");
    auto& connection = MIDIConnection::shared();
    connection._initialize();
    cm::VirtualMIDIBus::flush();
    fnd::MainQueue::drain();
    screen_->toolbarButton("Settings")->sendActions(ui::UIControl::touchUpInside);
    fnd::MainQueue::drain();
    auto settings = std::dynamic_pointer_cast<ConfigurationViewController>(screen_->presentedViewController());
    ASSERT_TRUE(settings);
    auto connected = [&] {
        for (const auto& c : bus.connections())
            if (c.second == keys) return true;
        return false;
    };
    auto play = [&](std::uint8_t key) {
        instrument().clearScheduled();
        bus.inject(keys, Bytes{0x90, key, 0x40});
        cm::VirtualMIDIBus::flush();
        return scheduled();
    };

    setSwitch(*settings, true, "Keys", true);
    EXPECT_TRUE(connected());
    EXPECT_EQ(play(60), (std::vector<Bytes>{{0x90, 60, 0x40}}));
    setSwitch(*settings, true, "Keys", false);
    EXPECT_FALSE(connected());
    EXPECT_EQ(play(62), std::vector<Bytes>{});

    auto sentToSynth = [&] {
        bus.clearCaptured();
        connection.sendMidiMessage(0x90, 1, 64, 0x50, 0);
        std::size_t n = 0;
        for (const auto& s : bus.sent()) n += s.destination == synthIn;
        return n;
    };
    const auto prepared = std::make_pair(connection.outputPortRef(), synthIn);
    setSwitch(*settings, false, "Synth In", true);
    EXPECT_EQ(bus.preparedSends(), (std::vector<std::pair<cm::MIDIPortRef, cm::MIDIEndpointRef>>{prepared}));
    EXPECT_EQ(sentToSynth(), 1u);
    setSwitch(*settings, false, "Synth In", false);
    EXPECT_TRUE(bus.preparedSends().empty());
    EXPECT_EQ(sentToSynth(), 0u);
    for (const auto& e : *connection.inputs()) EXPECT_FALSE(e->active.load()) << e->name;
    for (const auto& e : *connection.outputs()) EXPECT_FALSE(e->active.load()) << e->name;

    settings->dismiss(false);
    fnd::MainQueue::drain();
    connection.close();
    cm::MIDIServer::shared().use(nullptr);
}

// The launch brings up the audio session in order, each step only after the one before it succeeded: a refused
// step leaves the rest undone (no active session, no media controls) and says why.
TEST(AppDelegateLaunch, ARefusedStepOfTheAudioSessionEndsTheLaunchWithItsReason) {
    using Op = av::AVAudioSession::Operation;
    struct Case {
        const char* what;
        std::optional<Op> refused;
        bool playback, rate, active;
    };
    const Case cases[] = {
        {"category refused", Op::setCategory, false, false, false},
        {"sample rate refused", Op::setPreferredSampleRate, true, false, false},
        {"activation refused", Op::setActive, true, true, false},
        {"nothing refused", std::nullopt, true, true, true},
    };
    const fs::path dir = fs::temp_directory_path() / fmt::format("zq-launch-{}", getpid());
    fs::create_directories(dir);
    // No session bus: the media controls say so in a line and stay off, but the launch has asked for them.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    cm::VirtualMIDIBus::install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& session = av::AVAudioSession::sharedInstance();
        session.resetForTesting();
        ASSERT_TRUE(session.setPreferredSampleRate(44100));
        if (c.refused) session.failNext(*c.refused, {-50, std::string(c.what)});
        auto& application = ui::UIApplication::shared();
        application.endReceivingRemoteControlEvents();
        fnd::LogCapture log;
        AppDelegate delegate;
        EXPECT_TRUE(delegate.didFinishLaunching(application));
        fnd::MainQueue::drain();
        EXPECT_EQ(session.category() == av::AVAudioSessionCategoryPlayback, c.playback);
        EXPECT_EQ(session.preferredSampleRate(), c.rate ? 48000 : 44100);
        EXPECT_EQ(session.isActive(), c.active);
        EXPECT_EQ(application.isReceivingRemoteControlEvents(), c.active);
        EXPECT_EQ(mp::isReceivingRemoteControlEvents(), c.active);
        EXPECT_EQ(log.contains(std::string("Error: ") + c.what), c.refused.has_value()) << log.text();
        mp::endReceivingRemoteControlEvents();
        application.endReceivingRemoteControlEvents();
        MIDIConnection::shared().close();
        fnd::MainQueue::drain();
    }
    av::AVAudioSession::sharedInstance().resetForTesting();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    cm::MIDIServer::shared().use(nullptr);
    fs::remove_all(dir);
}

// A record the conversion cannot send is logged under the program's own name once the program has named
// itself, not under the instrument's.
TEST(HostModuleName, TheProgramsInvalidRecordLineNamesTheProgram) {
    const char* before = MIDISequence::moduleName();
    nameHostModule();
    auto sequence = MIDISequence16::make();
    sequence->sequenceNode->tracks[0]->addEvent(std::make_shared<SystemClockEvent>());
    fnd::MainQueue::drain();
    fnd::LogCapture log;
    sequence->nodesToAUMIDIEvent(44100.0, 0);
    fnd::MainQueue::drain();
    MIDISequence::setModuleName(before);
    EXPECT_TRUE(log.contains("INVALID EVENT (status): ZOV_Quintara_Vozer.AUMIDIEventEx\n")) << log.text();
    EXPECT_FALSE(log.contains("ZOV_Quintara_Extension")) << log.text();
}

}  // namespace
