// Media controls: the command and now-playing centres, and the MPRIS player on a private session bus
// driven by busctl as the desktop would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/mediaplayer/MediaPlayer.h"
#include "support/DBusSession.h"
#include "support/Patience.h"
#include "support/Programs.h"

namespace {

using namespace mp;

// A command succeeds only when it is enabled and has a target. Handlers run in the order they were
// added, and one handler's success does not hide the failure of a later one.
TEST(RemoteCommandTest, DisabledOrUnhandledCommandsFailAndHandlersRunInOrder) {
    MPRemoteCommand command("play");
    EXPECT_EQ(command.perform(), MPRemoteCommandHandlerStatus::commandFailed);  // disabled
    command.setEnabled(true);
    EXPECT_EQ(command.perform(), MPRemoteCommandHandlerStatus::commandFailed);  // nobody handles it
    std::string order;
    command.addTarget([&](const MPRemoteCommandEvent& e) {
        order += "a";
        EXPECT_EQ(e.command, &command);
        return MPRemoteCommandHandlerStatus::success;
    });
    const int b = command.addTarget([&](const MPRemoteCommandEvent&) {
        order += "b";
        return MPRemoteCommandHandlerStatus::noSuchContent;
    });
    EXPECT_EQ(command.perform(), MPRemoteCommandHandlerStatus::noSuchContent);
    command.removeTarget(b);
    EXPECT_EQ(command.perform(), MPRemoteCommandHandlerStatus::success);
    // The two failed calls ran nothing; the third ran both handlers, adding ab, and the last,
    // after b was removed, added a.
    EXPECT_EQ(order, "aba");
}

TEST(NowPlayingTest, ObserversHearEveryChangeAndNumbersReadWidened) {
    auto& center = MPNowPlayingInfoCenter::defaultCenter();
    int changes = 0;
    // The observer writes to a local, so it must be removed before the test returns: the centre
    // outlives it.
    const int id = center.addObserver([&] { ++changes; });
    center.setNowPlayingInfo(NowPlayingInfo{{MPMediaItemPropertyPersistentID, std::int64_t(1)},
                                            {MPMediaItemPropertyTitle, std::string("ZOV Quintara")}});
    center.setPlaybackState(MPNowPlayingPlaybackState::playing);
    center.setPlaybackState(MPNowPlayingPlaybackState::playing);  // no change, no announcement
    center.removeObserver(id);
    center.setPlaybackState(MPNowPlayingPlaybackState::paused);
    // The new info counts one and the first change to playing counts one; the repeat is swallowed,
    // and paused comes after the observer has gone.
    EXPECT_EQ(changes, 2);
    const auto info = center.nowPlayingInfo();
    ASSERT_TRUE(info);
    // The id went in as a 64-bit integer and is read back as a double; asking for the title as a
    // number yields nothing.
    EXPECT_EQ(MPNowPlayingInfoCenter::number(*info, MPMediaItemPropertyPersistentID), 1.0);
    EXPECT_EQ(MPNowPlayingInfoCenter::text(*info, MPMediaItemPropertyTitle), "ZOV Quintara");
    EXPECT_FALSE(MPNowPlayingInfoCenter::number(*info, MPMediaItemPropertyTitle));
    // The centre is shared by the whole process, so the test puts back the empty info and the
    // unknown state for the tests that follow.
    center.setNowPlayingInfo(std::nullopt);
    center.setPlaybackState(MPNowPlayingPlaybackState::unknown);
}

// Gives each test its own session bus and makes play, pause and stop write their names to
// performed_, so a test can read which commands the bus calls set off and in what order.
class MprisTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zq::test::findProgram("dbus-daemon").empty()) << "dbus-daemon is not installed (package dbus)";
        ASSERT_FALSE(zq::test::findProgram("busctl").empty()) << "busctl is not installed (package systemd)";
        bus_ = std::make_unique<zq::test::DBusSession>();
        ASSERT_TRUE(bus_->ready()) << "dbus-daemon did not start";
        // Set before any test starts a player, since MprisService::start takes no address and
        // finds the bus through this variable.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        auto& c = MPRemoteCommandCenter::shared();
        for (auto* cmd : {&c.playCommand, &c.pauseCommand, &c.stopCommand}) {
            // The command centre is shared, so handlers left from elsewhere are dropped first;
            // otherwise they would run as well.
            cmd->removeAllTargets();
            cmd->setEnabled(true);
            cmd->addTarget([this, cmd](const MPRemoteCommandEvent&) {
                performed_ += cmd->name() + ";";
                return MPRemoteCommandHandlerStatus::success;
            });
        }
    }
    // The handlers capture the fixture, so they are removed before it is destroyed. gtest also
    // runs this after a failed assertion in SetUp, when bus_ may still be null, so nothing here
    // touches bus_.
    void TearDown() override {
        auto& c = MPRemoteCommandCenter::shared();
        for (auto* cmd : {&c.playCommand, &c.pauseCommand, &c.stopCommand}) {
            cmd->removeAllTargets();
            cmd->setEnabled(false);
        }
        MPNowPlayingInfoCenter::defaultCenter().setNowPlayingInfo(std::nullopt);
        MPNowPlayingInfoCenter::defaultCenter().setPlaybackState(MPNowPlayingPlaybackState::unknown);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // busctl against the private bus; its standard output.
    std::string busctl(std::vector<std::string> args) {
        // Callers pass only the verb and its arguments; the program and the private address go in
        // front, so the call goes to the test's bus and not to the desktop's own.
        args.insert(args.begin(), {"busctl", "--address=" + bus_->address()});
        std::string out;
        EXPECT_EQ(zq::test::runProgram(args, &out), 0) << ::testing::PrintToString(args);
        // Runs what the call left on the main queue before returning, so that performed_ is
        // complete when the caller looks at it.
        fnd::MainQueue::drain();
        return out;
    }

    std::unique_ptr<zq::test::DBusSession> bus_;
    std::string performed_;
};

TEST_F(MprisTest, BusctlDrivesTheCommandsAndReadsStatusAndMetadata) {
    // The first argument becomes the tail of the bus name, and the second is the Identity that a
    // desktop reads.
    auto service = MprisService::start("ZOV_Quintara_Vozer", "ZOV Quintara Vozer");
    ASSERT_TRUE(service);
    const std::string name = service->busName();
    EXPECT_EQ(name, "org.mpris.MediaPlayer2.ZOV_Quintara_Vozer");
    const std::string path = "/org/mpris/MediaPlayer2", player = "org.mpris.MediaPlayer2.Player";

    auto& center = MPNowPlayingInfoCenter::defaultCenter();
    center.setNowPlayingInfo(NowPlayingInfo{{MPMediaItemPropertyPersistentID, std::int64_t(1)},
                                            {MPMediaItemPropertyTitle, std::string("ZOV Quintara")},
                                            {MPMediaItemPropertyArtist, std::string("Concert Vozer Piano")},
                                            {MPMediaItemPropertyAlbumTitle, std::string("Piano MIDI Collection")},
                                            {MPMediaItemPropertyPlaybackDuration, 1000.0}});
    center.setPlaybackState(MPNowPlayingPlaybackState::playing);
    EXPECT_EQ(busctl({"get-property", name, path, player, "PlaybackStatus"}), "s \"Playing\"\n");
    const std::string meta = busctl({"get-property", name, path, player, "Metadata"});
    EXPECT_NE(meta.find("\"xesam:title\" s \"ZOV Quintara\""), std::string::npos) << meta;
    // The centre holds one artist string, but the player sends a list, so busctl prints the array
    // type and a count of 1.
    EXPECT_NE(meta.find("\"xesam:artist\" as 1 \"Concert Vozer Piano\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"xesam:album\" s \"Piano MIDI Collection\""), std::string::npos) << meta;
    // The centre holds seconds and MPRIS wants microseconds: 1000.0 seconds become 1000000000,
    // sent as a 64-bit integer, which busctl marks with x.
    EXPECT_NE(meta.find("\"mpris:length\" x 1000000000"), std::string::npos) << meta;

    busctl({"call", name, path, player, "Pause"});
    busctl({"call", name, path, player, "Play"});
    busctl({"call", name, path, player, "Stop"});
    // The handlers only record, so the centre still says playing after Pause and Stop, and
    // PlayPause therefore performs pause.
    busctl({"call", name, path, player, "PlayPause"});  // playing: pauses
    EXPECT_EQ(performed_, "pause;play;stop;pause;");
    center.setPlaybackState(MPNowPlayingPlaybackState::paused);
    EXPECT_EQ(busctl({"get-property", name, path, player, "PlaybackStatus"}), "s \"Paused\"\n");
    EXPECT_EQ(busctl({"get-property", name, path, "org.mpris.MediaPlayer2", "Identity"}), "s \"ZOV Quintara Vozer\"\n");
}

TEST_F(MprisTest, ASecondPlayerTakesAnInstanceName) {
    auto first = MprisService::start("ZOV_Quintara_Vozer", "one");
    auto second = MprisService::start("ZOV_Quintara_Vozer", "two");
    // Both players must be alive together: the first holds the plain name, which is what makes the
    // second add an instance suffix.
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->busName(), second->busName());
    EXPECT_EQ(second->busName().rfind("org.mpris.MediaPlayer2.ZOV_Quintara_Vozer.instance", 0), 0u);
}

// The bus going away while the player is published (a desktop restarting it, a logout ending it first)
// ends the player alone, with one line; later changes of the entry say nothing more, and the player
// ends quietly.
TEST_F(MprisTest, TheBusGoingAwayEndsThePlayerWithOneLine) {
    fnd::LogCapture log;
    auto service = MprisService::start("ZOV_Quintara_Vozer", "ZOV Quintara Vozer");
    ASSERT_TRUE(service);
    auto& center = MPNowPlayingInfoCenter::defaultCenter();
    center.setPlaybackState(MPNowPlayingPlaybackState::playing);
    EXPECT_EQ(busctl({"get-property", service->busName(), "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                      "PlaybackStatus"}),
              "s \"Playing\"\n");
    bus_->stop();
    const std::string said = "WARNING: the session bus has gone away";
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
    // The loss may be noticed some time after stop returns, so the test polls for the line; the
    // deadline only keeps a failure from hanging.
    while (!log.contains(said) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const char* title : {"One", "Two", "Three"}) {
        center.setNowPlayingInfo(NowPlayingInfo{{MPMediaItemPropertyTitle, std::string(title)}});
        // Flips the state each time round, since setting the same state again would be no change
        // and would test nothing.
        center.setPlaybackState(center.playbackState() == MPNowPlayingPlaybackState::playing
                                    ? MPNowPlayingPlaybackState::paused
                                    : MPNowPlayingPlaybackState::playing);
    }
    // The player ends before the log is read, so a line written while it shuts down would be
    // counted too.
    service.reset();
    const auto lines = log.lines();
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); }), 1) << log.text();
    EXPECT_EQ(lines[0].rfind(said, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("the media keys and the desktop's now-playing entry are off"), std::string::npos) << lines[0];
}

TEST(MprisNoBusTest, NoSessionBusIsOneLineAndNoPlayer) {
    // No socket exists at this path, so the connection fails even on a machine that has a session
    // bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zq-no-bus", 1);
    fnd::LogCapture log;
    auto service = MprisService::start("ZOV_Quintara_Vozer", "x");
    EXPECT_FALSE(service);
    ASSERT_EQ(log.lines().size() >= 1, true);
    EXPECT_EQ(log.lines().front().rfind("no session bus: ", 0), 0u) << log.text();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace

TEST_F(MprisTest, ChangesAreAnnouncedButANewElapsedTimeAloneIsNot) {
    auto service = MprisService::start("ZOV_Quintara_Vozer", "ZOV Quintara Vozer");
    ASSERT_TRUE(service);
    // A listener on the bus, as a desktop's media panel listens.
    std::atomic<int> signals{0};
    // The proxy has a connection of its own and is declared after the counter, so it is destroyed
    // before the counter that its callback writes to.
    auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus_->address()), service->busName(),
                                    "/org/mpris/MediaPlayer2");
    proxy->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([&](const std::string&, const std::map<std::string, sdbus::Variant>&, const std::vector<std::string>&) {
            ++signals;
        });
    // Registration comes before the first change, or that change's signal could be missed.
    proxy->finishRegistration();
    // The signals heard in all once `count` have come (they arrive on the listener's own thread; the
    // deadline only bounds a hang), and a tenth of a second more for any that should not have.
    auto heardOnce = [&](int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
        while (signals.load() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return signals.load();
    };
    auto& center = MPNowPlayingInfoCenter::defaultCenter();
    auto entry = [](double elapsed, const char* title) {
        return NowPlayingInfo{{MPMediaItemPropertyTitle, std::string(title)},
                              {MPMediaItemPropertyPlaybackDuration, 1000.0},
                              {MPNowPlayingInfoPropertyElapsedPlaybackTime, elapsed}};
    };
    center.setNowPlayingInfo(entry(1, "One"));
    EXPECT_EQ(heardOnce(1), 1);
    // Only the elapsed time changes: no signal. The next title's signal comes after any they made, on the
    // same bus, so by the time it is in, theirs would be too.
    for (double t : {2.0, 3.0, 4.0}) center.setNowPlayingInfo(entry(t, "One"));
    // Title and elapsed time both differ here, yet they make one signal. With the three silent
    // updates before it, the total is 2 after five calls.
    center.setNowPlayingInfo(entry(5, "Two"));
    EXPECT_EQ(heardOnce(2), 2);
    center.setPlaybackState(MPNowPlayingPlaybackState::playing);
    EXPECT_EQ(heardOnce(3), 3);
}
