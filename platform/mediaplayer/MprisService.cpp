// The MPRIS player on the session bus, through sdbus-c++. D-Bus calls arrive on the player's own
// thread; commands are handed to the main queue, where the application's handlers expect them. A bus
// that goes away (a desktop restarting it, a logout ending it first) ends only the player, with one line.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/mediaplayer/MediaPlayer.h"

namespace mp {
namespace {

// The path is fixed by the MPRIS standard. kRoot does double duty: it is the interface name of the
// root methods and properties, and start() also puts it in front of the bus name, so changing it
// changes both.
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// A bus-name element: letters, digits, '_' and '-', not starting with a digit.
std::string busElement(const std::string& name) {
    // Works byte by byte, so a UTF-8 letter such as "é" becomes two underscores. "My App" gives
    // "My_App"; "9 Lives" first becomes "9_Lives", then gets a leading underscore: "_9_Lives". An
    // empty name gives "_", so the result is never empty.
    std::string out;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        out.push_back(ok ? c : '_');
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
    return out;
}

// The closure holds a reference, so the command must outlive its turn on the main queue; the
// callers here pass members of the shared command center. Whatever perform() returns is dropped,
// so the D-Bus caller learns nothing of the outcome.
void runCommand(MPRemoteCommand& command) {
    fnd::MainQueue::async([&command] { command.perform(); });
}

// Joins three parties: the shared command center, which D-Bus methods act on; the now-playing
// center, which the property getters read afresh at each request; and the bus, served by loop_.
// The now-playing observer adds a push path, comparing a text of the announced state with the last
// one and emitting a change signal when they differ. Construction claims no name: start() has
// already done so on the connection it hands over.
class SdbusMpris : public MprisService {
public:
    SdbusMpris(std::unique_ptr<sdbus::IConnection> connection, std::string busName, std::string identity)
        : connection_(std::move(connection)), busName_(std::move(busName)), identity_(std::move(identity)) {
        // wake_ is initialised before this body runs, so a failed eventfd shows here, before a
        // thread exists that would need it. The error is an sdbus::Error because that is the type
        // start() catches.
        if (wake_.fd < 0) throw sdbus::Error("org.freedesktop.DBus.Error.LimitsExceeded", std::strerror(errno));
        object_ = sdbus::createObject(*connection_, kObjectPath);
        // The lambdas below capture this reference by reference. They refer to the shared center
        // itself, not to a local of the constructor, so they stay valid after it returns.
        auto& commands = MPRemoteCommandCenter::shared();
        // Raise and Quit do nothing, in step with CanRaise and CanQuit, which answer false. They
        // are still registered because the root interface defines them.
        object_->registerMethod("Raise").onInterface(kRoot).implementedAs([] {});
        object_->registerMethod("Quit").onInterface(kRoot).implementedAs([] {});
        object_->registerProperty("CanQuit").onInterface(kRoot).withGetter([] { return false; });
        object_->registerProperty("CanRaise").onInterface(kRoot).withGetter([] { return false; });
        object_->registerProperty("HasTrackList").onInterface(kRoot).withGetter([] { return false; });
        object_->registerProperty("Identity").onInterface(kRoot).withGetter([this] { return identity_; });
        object_->registerProperty("SupportedUriSchemes").onInterface(kRoot).withGetter([] {
            return std::vector<std::string>{"file"};
        });
        object_->registerProperty("SupportedMimeTypes").onInterface(kRoot).withGetter([] {
            return std::vector<std::string>{"audio/midi", "audio/x-midi"};
        });

        object_->registerMethod("Play").onInterface(kPlayer).implementedAs([&commands] { runCommand(commands.playCommand); });
        object_->registerMethod("Pause").onInterface(kPlayer).implementedAs([&commands] { runCommand(commands.pauseCommand); });
        object_->registerMethod("Stop").onInterface(kPlayer).implementedAs([&commands] { runCommand(commands.stopCommand); });
        object_->registerMethod("PlayPause").onInterface(kPlayer).implementedAs([&commands] {
            // The toggle command when someone handles it, else play or pause by the current state.
            if (commands.togglePlayPauseCommand.isEnabled() && commands.togglePlayPauseCommand.targetCount() > 0)
                runCommand(commands.togglePlayPauseCommand);
            else if (MPNowPlayingInfoCenter::defaultCenter().playbackState() == MPNowPlayingPlaybackState::playing)
                runCommand(commands.pauseCommand);
            else
                runCommand(commands.playCommand);
        });
        object_->registerMethod("Next").onInterface(kPlayer).implementedAs([&commands] { runCommand(commands.nextTrackCommand); });
        object_->registerMethod("Previous").onInterface(kPlayer).implementedAs([&commands] {
            runCommand(commands.previousTrackCommand);
        });
        object_->registerMethod("Seek").onInterface(kPlayer).withInputParamNames("Offset").implementedAs([](std::int64_t) {});
        object_->registerMethod("SetPosition")
            .onInterface(kPlayer)
            .withInputParamNames("TrackId", "Position")
            .implementedAs([](sdbus::ObjectPath, std::int64_t) {});
        object_->registerMethod("OpenUri").onInterface(kPlayer).withInputParamNames("Uri").implementedAs([](std::string) {});

        object_->registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([] { return playbackStatus(); });
        object_->registerProperty("Rate").onInterface(kPlayer).withGetter([] { return rate(); });
        object_->registerProperty("MinimumRate").onInterface(kPlayer).withGetter([] { return 1.0; });
        object_->registerProperty("MaximumRate").onInterface(kPlayer).withGetter([] { return 1.0; });
        object_->registerProperty("Volume").onInterface(kPlayer).withGetter([] { return 1.0; });
        object_->registerProperty("Metadata").onInterface(kPlayer).withGetter([] { return metadata(); });
        object_->registerProperty("Position").onInterface(kPlayer).withGetter([] { return position(); });
        object_->registerProperty("CanGoNext").onInterface(kPlayer).withGetter([&commands] {
            return commands.nextTrackCommand.isEnabled();
        });
        object_->registerProperty("CanGoPrevious").onInterface(kPlayer).withGetter([&commands] {
            return commands.previousTrackCommand.isEnabled();
        });
        object_->registerProperty("CanPlay").onInterface(kPlayer).withGetter([&commands] { return commands.playCommand.isEnabled(); });
        object_->registerProperty("CanPause").onInterface(kPlayer).withGetter([&commands] { return commands.pauseCommand.isEnabled(); });
        object_->registerProperty("CanSeek").onInterface(kPlayer).withGetter([&commands] {
            return commands.changePlaybackPositionCommand.isEnabled();
        });
        object_->registerProperty("CanControl").onInterface(kPlayer).withGetter([] { return true; });
        // Publishes everything registered above in one go, so new methods and properties must be
        // added before this call.
        object_->finishRegistration();
        // Started after registration, so the first request handled already finds the complete
        // object. Code above this line runs without a second thread on the connection.
        loop_ = std::thread([this] { serve(); });

        observer_ = MPNowPlayingInfoCenter::defaultCenter().addObserver([this] {
            // Only what the signal carries counts: a new elapsed time alone is read through Position
            // and announced to no one, so a playing entry does not wake the bus every update.
            {
                // Building the text, comparing and storing happen under one lock, so two
                // notifications at once cannot both announce the same state. The block ends before
                // the signal is sent, which keeps bus traffic outside the lock.
                std::lock_guard<std::mutex> lock(announcedMutex_);
                std::string now = announced();
                if (now == lastAnnounced_) return;
                lastAnnounced_ = std::move(now);
            }
            if (lost_.load()) return;  // said once when it went
            try {
                // Only names are passed: the values come from the getters registered above, which
                // therefore also run on the notifying thread, not just on the player's. The list
                // matches what announced() covers; a property added here needs adding there too,
                // or its changes go unnoticed.
                object_->emitPropertiesChangedSignal(kPlayer, {"PlaybackStatus", "Metadata", "Rate"});
            } catch (const sdbus::Error& e) {
                // The loop may have marked the bus lost while the signal was being sent. Its own
                // warning then suffices.
                if (!lost_.load())
                    fnd::Log::writeLine(fmt::format("MPRIS: the change could not be announced: {}", e.getMessage()));
            }
        });
    }

    ~SdbusMpris() override {
        // The observer goes first because its callback uses object_, which is destroyed below.
        MPNowPlayingInfoCenter::defaultCenter().removeObserver(observer_);
        // An eventfd takes a 64-bit integer. The count stays readable until someone reads it, so a
        // wake-up written while the loop is busy with requests still ends its next poll.
        const std::uint64_t one = 1;
        (void)!::write(wake_.fd, &one, sizeof one);
        // After the join the loop no longer touches the connection, so the object and the name can
        // be given up. This also works when serve() ended early, as a finished thread still has to
        // be joined.
        loop_.join();
        try {
            object_.reset();
            if (!lost_.load()) connection_->releaseName(busName_);
        } catch (const sdbus::Error&) {
        }
    }

    // The name actually obtained, which may be the per-instance one. The reference is valid as
    // long as the player lives.
    const std::string& busName() const override { return busName_; }

private:
    // The connection's loop, on the player's thread, until the destructor wakes it. sdbus-c++'s own loop
    // throws out of its thread when the bus goes, which ends the process; here that ends the player alone.
    void serve() {
        try {
            for (;;) {
                // Drains requests before waiting: messages may already sit in the connection's own
                // queue, where poll() on the socket would not see them.
                while (connection_->processPendingRequest()) {
                }
                // Asked for anew each round, since the events and the timeout depend on the
                // connection's current state.
                const auto wait = connection_->getEventLoopPollData();
                pollfd fds[2] = {{wait.fd, wait.events, 0}, {wake_.fd, POLLIN, 0}};
                // An interrupted poll is no failure: revents were set to 0 above, so both checks
                // below fall through and the loop goes round again.
                if (::poll(fds, 2, wait.getPollTimeout()) < 0 && errno != EINTR)
                    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "cannot wait for the session bus");
                // Tested before the hang-up, so a shutdown that coincides with the bus going ends
                // quietly, without the warning.
                if ((fds[1].revents & POLLIN) != 0) return;
                // A hang-up that the connection does not turn into an error: the bus is gone all the same.
                if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !connection_->processPendingRequest())
                    throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "the session bus hung up");
            }
        } catch (const sdbus::Error& e) {
            // Set before the log line, so an announcement failing meanwhile on another thread
            // finds it and stays silent.
            lost_.store(true);
            fnd::Log::writeLine(fmt::format("WARNING: the session bus has gone away ({}): the media keys and the "
                                            "desktop's now-playing entry are off until the program starts again; the "
                                            "sound and the window go on",
                                            e.getName()));
        }
    }

    // MPRIS knows three states, so an interruption is shown as a pause.
    static std::string playbackStatus() {
        switch (MPNowPlayingInfoCenter::defaultCenter().playbackState()) {
            case MPNowPlayingPlaybackState::playing: return "Playing";
            case MPNowPlayingPlaybackState::paused:
            case MPNowPlayingPlaybackState::interrupted: return "Paused";
            default: return "Stopped";
        }
    }

    // A rate of 0, as well as a missing, negative or non-finite one, is reported as 1.0. MPRIS
    // expresses a pause through PlaybackStatus, not through a zero rate.
    static double rate() {
        const auto info = MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
        if (!info) return 1.0;
        const auto r = MPNowPlayingInfoCenter::number(*info, MPNowPlayingInfoPropertyPlaybackRate);
        return r && std::isfinite(*r) && *r > 0 ? *r : 1.0;
    }

    // MPRIS counts time in microseconds: 2.5 seconds give 2500000. NaN, infinity and negative
    // values give 0. The cap of 1e12 seconds keeps the product at 1e18, below the int64 limit of
    // about 9.2e18, where the conversion would otherwise be undefined.
    static std::int64_t micros(double seconds) {
        if (!std::isfinite(seconds) || seconds < 0) return 0;
        return std::int64_t(std::min(seconds, 1e12) * 1e6);
    }

    static std::int64_t position() {
        const auto info = MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
        if (!info) return 0;
        return micros(MPNowPlayingInfoCenter::number(*info, MPNowPlayingInfoPropertyElapsedPlaybackTime).value_or(0));
    }

    // With no now-playing info the map is empty. Otherwise the track id is present even without a
    // persistent id, while the other entries are left out when their value is missing.
    static std::map<std::string, sdbus::Variant> metadata() {
        std::map<std::string, sdbus::Variant> m;
        const auto info = MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
        if (!info) return m;
        using C = MPNowPlayingInfoCenter;
        const auto id = C::number(*info, MPMediaItemPropertyPersistentID);
        // MPRIS wants an object path here, not a plain string. An id of 42 gives
        // /org/mpris/MediaPlayer2/Track/42, and a missing one ends in 0.
        m["mpris:trackid"] = sdbus::Variant(
            sdbus::ObjectPath(fmt::format("/org/mpris/MediaPlayer2/Track/{}", id ? std::int64_t(*id) : 0)));
        if (auto d = C::number(*info, MPMediaItemPropertyPlaybackDuration)) m["mpris:length"] = sdbus::Variant(micros(*d));
        if (auto t = C::text(*info, MPMediaItemPropertyTitle)) m["xesam:title"] = sdbus::Variant(*t);
        // A list even for one name, because xesam:artist is defined as a list of strings.
        if (auto a = C::text(*info, MPMediaItemPropertyArtist)) m["xesam:artist"] = sdbus::Variant(std::vector<std::string>{*a});
        if (auto a = C::text(*info, MPMediaItemPropertyAlbumTitle)) m["xesam:album"] = sdbus::Variant(*a);
        return m;
    }

    // The announced properties in one comparable text.
    static std::string announced() {
        // Holds status, rate and the fields metadata() uses, but not the elapsed time. Missing
        // numbers count as -1 and missing texts as \x01, so a missing title differs from an empty
        // one. Title "A", no artist and album "B" append "|A\x02|\x01\x02|B\x02".
        std::string text = fmt::format("{}|{}", playbackStatus(), rate());
        const auto info = MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
        if (!info) return text;
        using C = MPNowPlayingInfoCenter;
        for (const char* key : {MPMediaItemPropertyPersistentID, MPMediaItemPropertyPlaybackDuration})
            text += fmt::format("|{}", C::number(*info, key).value_or(-1));
        for (const char* key : {MPMediaItemPropertyTitle, MPMediaItemPropertyArtist, MPMediaItemPropertyAlbumTitle})
            text += "|" + C::text(*info, key).value_or("\x01") + "\x02";
        return text;
    }

    std::mutex announcedMutex_;
    // Starts empty, which announced() never returns, so the first notification always goes
    // through.
    std::string lastAnnounced_;  // guarded by announcedMutex_
    // Declared before object_, so that object_, which was created on this connection, is destroyed
    // first even when the constructor throws.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::string busName_;
    std::string identity_;
    int observer_ = 0;
    // What wakes the loop to end it, besides the bus.
    struct Wake {
        // Created by the member initialiser and closed by the destructor, so the descriptor is
        // released even when the constructor throws. Close-on-exec keeps it out of programs
        // started from here.
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~Wake() {
            if (fd >= 0) ::close(fd);
        }
    } wake_;
    std::atomic<bool> lost_{false};  // the bus went away: nothing is announced any more
    std::thread loop_;
};

}  // namespace

// Connects, claims a bus name, then builds the player on it. Each failure is logged and gives
// null, so callers must cope without a player.
std::unique_ptr<MprisService> MprisService::start(const std::string& name, const std::string& identity) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        // A variable that is set but empty counts as unset and leaves the address to the library's
        // default.
        connection = address != nullptr && *address != '\0' ? sdbus::createSessionBusConnectionWithAddress(address)
                                                             : sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        fnd::Log::writeLine(fmt::format("no session bus: {} (media keys and the now-playing panel are off)", e.getMessage()));
        return nullptr;
    }
    // A second instance of the program gets a name of its own, as MPRIS asks.
    const std::string base = std::string(kRoot) + "." + busElement(name);
    // For the name "My App" and process 4321 the candidates are org.mpris.MediaPlayer2.My_App,
    // then org.mpris.MediaPlayer2.My_App.instance4321. The "instance" prefix also keeps the last
    // element from starting with a digit.
    for (const std::string& candidate : {base, fmt::format("{}.instance{}", base, getpid())}) {
        try {
            connection->requestName(candidate);
            try {
                // The connection is moved away here, so a failure must return instead of trying
                // the next name: there is no connection left to request it on.
                return std::make_unique<SdbusMpris>(std::move(connection), candidate, identity);
            } catch (const sdbus::Error& e) {
                fnd::Log::writeLine(fmt::format("MPRIS: the player could not be published: {}", e.getMessage()));
                return nullptr;
            }
        } catch (const sdbus::Error&) {
            // taken: try the next name
        }
    }
    fnd::Log::writeLine(fmt::format("MPRIS: the bus name \"{}\" is taken", base));
    return nullptr;
}

}  // namespace mp
