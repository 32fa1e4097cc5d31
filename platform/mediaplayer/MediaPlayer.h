#pragma once
// Media controls: the remote-command centre (play, pause, stop ... from the desktop's media keys and
// panels) and the now-playing centre (what is playing, how far). Both are in-process objects on the
// main thread; `MprisService` publishes them on the D-Bus session bus as an MPRIS player.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mp {

enum class MPRemoteCommandHandlerStatus { success = 0, noSuchContent = 100, noActionableNowPlayingItem = 110,
                                          deviceNotFound = 120, commandFailed = 200 };

class MPRemoteCommand;

struct MPRemoteCommandEvent {
    MPRemoteCommand* command = nullptr;
    double timestamp = 0;
};

// One command: enabled or not, with the handlers that carry it out.
class MPRemoteCommand {
public:
    using Handler = std::function<MPRemoteCommandHandlerStatus(const MPRemoteCommandEvent&)>;

    explicit MPRemoteCommand(std::string name) : name_(std::move(name)) {}
    MPRemoteCommand(const MPRemoteCommand&) = delete;
    MPRemoteCommand& operator=(const MPRemoteCommand&) = delete;

    const std::string& name() const { return name_; }
    bool isEnabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }

    // Adds a handler; the returned number removes it again.
    int addTarget(Handler handler);
    void removeTarget(int target);
    void removeAllTargets();
    std::size_t targetCount() const;

    // Runs every handler in the order they were added (main thread); the result of the last one.
    // A disabled command or one without handlers fails.
    MPRemoteCommandHandlerStatus perform();

private:
    std::string name_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<int, Handler>> handlers_;
    int nextTarget_ = 1;
};

class MPRemoteCommandCenter {
public:
    static MPRemoteCommandCenter& shared();

    MPRemoteCommand playCommand{"play"};
    MPRemoteCommand pauseCommand{"pause"};
    MPRemoteCommand stopCommand{"stop"};
    MPRemoteCommand togglePlayPauseCommand{"togglePlayPause"};
    MPRemoteCommand nextTrackCommand{"nextTrack"};
    MPRemoteCommand previousTrackCommand{"previousTrack"};
    MPRemoteCommand skipForwardCommand{"skipForward"};
    MPRemoteCommand skipBackwardCommand{"skipBackward"};
    MPRemoteCommand changePlaybackPositionCommand{"changePlaybackPosition"};

private:
    MPRemoteCommandCenter() = default;
};

// Keys of the now-playing information.
inline constexpr const char* MPMediaItemPropertyAlbumTitle = "albumTitle";
inline constexpr const char* MPMediaItemPropertyArtist = "artist";
inline constexpr const char* MPMediaItemPropertyTitle = "title";
inline constexpr const char* MPMediaItemPropertyPersistentID = "persistentID";
inline constexpr const char* MPMediaItemPropertyPlaybackDuration = "playbackDuration";
inline constexpr const char* MPNowPlayingInfoCollectionIdentifier = "collectionIdentifier";
inline constexpr const char* MPNowPlayingInfoPropertyMediaType = "mediaType";
inline constexpr const char* MPNowPlayingInfoPropertyExternalContentIdentifier = "externalContentIdentifier";
inline constexpr const char* MPNowPlayingInfoPropertyPlaybackRate = "playbackRate";
inline constexpr const char* MPNowPlayingInfoPropertyElapsedPlaybackTime = "elapsedPlaybackTime";
inline constexpr const char* MPNowPlayingInfoPropertyPlaybackProgress = "playbackProgress";

using NowPlayingValue = std::variant<std::int64_t, double, std::string>;
using NowPlayingInfo = std::map<std::string, NowPlayingValue>;

enum class MPNowPlayingPlaybackState { unknown = 0, playing = 1, paused = 2, stopped = 3, interrupted = 4 };

class MPNowPlayingInfoCenter {
public:
    static MPNowPlayingInfoCenter& defaultCenter();

    std::optional<NowPlayingInfo> nowPlayingInfo() const;
    void setNowPlayingInfo(std::optional<NowPlayingInfo> info);
    MPNowPlayingPlaybackState playbackState() const;
    void setPlaybackState(MPNowPlayingPlaybackState state);

    // Called after every change, on the changing thread (the MPRIS publisher listens). Returns an id
    // for removal.
    int addObserver(std::function<void()> observer);
    void removeObserver(int id);

    // Reads a number entry as a double (integers widened), or empty.
    static std::optional<double> number(const NowPlayingInfo& info, const std::string& key);
    static std::optional<std::string> text(const NowPlayingInfo& info, const std::string& key);

private:
    MPNowPlayingInfoCenter() = default;
    void changed();

    mutable std::mutex mutex_;
    std::optional<NowPlayingInfo> info_;
    MPNowPlayingPlaybackState state_ = MPNowPlayingPlaybackState::unknown;
    std::vector<std::pair<int, std::function<void()>>> observers_;
    int nextObserver_ = 1;
};

// Publishes the command centre and the now-playing centre on the session bus as
// "org.mpris.MediaPlayer2.<name>" at /org/mpris/MediaPlayer2. Method calls become commands run on
// the main queue; changes of the now-playing centre are announced as property changes.
class MprisService {
public:
    // Null, after one log line, when there is no session bus or the name cannot be had.
    static std::unique_ptr<MprisService> start(const std::string& name, const std::string& identity);
    virtual ~MprisService() = default;
    virtual const std::string& busName() const = 0;
};

// Remote-control events as an application receives them: `begin` publishes the player (once),
// `end` withdraws it.
void beginReceivingRemoteControlEvents(const std::string& name, const std::string& identity);
// Keeps the player off the session bus for the rest of the process (a start with too few descriptors
// for it, which has said so): `begin` then publishes nothing and says nothing more.
void keepOffSessionBus();
void endReceivingRemoteControlEvents();
bool isReceivingRemoteControlEvents();

}  // namespace mp
