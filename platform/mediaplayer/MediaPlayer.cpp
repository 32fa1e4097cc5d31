/*
 * Keeps two process-wide objects, one with the media commands and their handlers and one holding
 * what is playing, and starts or stops the service that publishes them. Each command and the
 * now-playing centre have their own mutex, while the service and its flags share a global one.
 * Handlers and observers are copied under the lock and called after its release, so that they may
 * call back into the object that runs them without a deadlock. Setters store the new value before
 * they notify, so an observer finds it in place.
 */
#include "platform/mediaplayer/MediaPlayer.h"

#include <algorithm>

#include "platform/foundation/Log.h"

namespace mp {

// Remote commands ---------------------------------------------------------------------------------

int MPRemoteCommand::addTarget(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers only go up, so a removed target's number is not given to a later one.
    const int id = nextTarget_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void MPRemoteCommand::removeTarget(int target) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == target; }),
                    handlers_.end());
}

void MPRemoteCommand::removeAllTargets() {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.clear();
}

std::size_t MPRemoteCommand::targetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_.size();
}

MPRemoteCommandHandlerStatus MPRemoteCommand::perform() {
    if (!isEnabled()) return MPRemoteCommandHandlerStatus::commandFailed;
    std::vector<Handler> handlers;
    {
        // A handler removed while the run is under way is still called, since the run works from
        // this copy.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& h : handlers_) handlers.push_back(h.second);
    }
    if (handlers.empty()) return MPRemoteCommandHandlerStatus::commandFailed;
    // Stays at success when every stored handler is an empty function, as those are skipped.
    MPRemoteCommandHandlerStatus status = MPRemoteCommandHandlerStatus::success;
    MPRemoteCommandEvent event{this, 0};
    for (auto& h : handlers)
        if (h) status = h(event);
    return status;
}

MPRemoteCommandCenter& MPRemoteCommandCenter::shared() {
    static MPRemoteCommandCenter center;
    return center;
}

// Now playing -------------------------------------------------------------------------------------

MPNowPlayingInfoCenter& MPNowPlayingInfoCenter::defaultCenter() {
    static MPNowPlayingInfoCenter center;
    return center;
}

std::optional<NowPlayingInfo> MPNowPlayingInfoCenter::nowPlayingInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void MPNowPlayingInfoCenter::setNowPlayingInfo(std::optional<NowPlayingInfo> info) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info_ = std::move(info);
    }
    // Runs even when the new information equals the old; setPlaybackState, by contrast, returns
    // early on an unchanged state.
    changed();
}

MPNowPlayingPlaybackState MPNowPlayingInfoCenter::playbackState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void MPNowPlayingInfoCenter::setPlaybackState(MPNowPlayingPlaybackState state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == state) return;
        state_ = state;
    }
    changed();
}

int MPNowPlayingInfoCenter::addObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void MPNowPlayingInfoCenter::removeObserver(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o.first == id; }),
                     observers_.end());
}

void MPNowPlayingInfoCenter::changed() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : observers_) observers.push_back(o.second);
    }
    for (auto& o : observers)
        if (o) o();
}

std::optional<double> MPNowPlayingInfoCenter::number(const NowPlayingInfo& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    // Integers beyond 2^53 may be rounded by the conversion. A text entry gives nothing, even if
    // it reads as a number.
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return double(*i);
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    return std::nullopt;
}

std::optional<std::string> MPNowPlayingInfoCenter::text(const NowPlayingInfo& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

// Remote-control events -----------------------------------------------------------------------------

namespace {
std::mutex gRemoteMutex;
std::unique_ptr<MprisService> gService;
bool gReceiving = false;
bool gKeptOff = false;
}  // namespace

void beginReceivingRemoteControlEvents(const std::string& name, const std::string& identity) {
    std::lock_guard<std::mutex> lock(gRemoteMutex);
    if (gReceiving) return;
    // Set even when the service is kept off or fails to start, so a later call does not try again
    // until endReceivingRemoteControlEvents has run.
    gReceiving = true;
    if (!gKeptOff) gService = MprisService::start(name, identity);
}

void keepOffSessionBus() {
    std::lock_guard<std::mutex> lock(gRemoteMutex);
    // Affects later starts only: a service already running stays up.
    gKeptOff = true;
}

void endReceivingRemoteControlEvents() {
    std::unique_ptr<MprisService> service;
    {
        std::lock_guard<std::mutex> lock(gRemoteMutex);
        gReceiving = false;
        // Moved out so that the service is destroyed when the function returns, after the lock is
        // released. Its destructor then does not run with gRemoteMutex held, and other callers
        // need not wait for it.
        service = std::move(gService);
    }
}

bool isReceivingRemoteControlEvents() {
    std::lock_guard<std::mutex> lock(gRemoteMutex);
    return gReceiving;
}

}  // namespace mp
