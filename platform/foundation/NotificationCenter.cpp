/*
 * Keeps a list of observers under a mutex and calls the matching ones on the posting thread. A
 * post first copies the matches, then looks each token up again before its call. Blocks run with
 * the mutex released, so they may add or remove observers or post in turn.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <memory>

namespace fnd {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(const std::string& name, const void* object,
                                                                  Block block) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ObserverToken token = next_++;
    // The block is shared so that a post under way keeps it alive even when its entry is removed,
    // for instance by the block itself.
    entries_.push_back(Entry{token, name, object, std::make_shared<Block>(std::move(block))});
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; }),
                   entries_.end());
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::pair<ObserverToken, std::shared_ptr<Block>>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : entries_) {
            if (!e.name.empty() && e.name != notification.name) continue;
            if (e.object && e.object != notification.object) continue;
            // Matching ends before the first call, so an observer added by a block first hears the
            // next post.
            matching.emplace_back(e.token, e.block);
        }
    }
    for (auto& entry : matching) {
        const ObserverToken token = entry.first;
        const auto& block = entry.second;
        bool stillThere;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A block called earlier in this post may have removed this observer. Tokens come from
            // a rising counter, so a newer observer is not mistaken for it.
            stillThere = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
        }
        if (stillThere && *block) (*block)(notification);
    }
}

void NotificationCenter::post(const std::string& name, const void* object, UserInfo userInfo) {
    post(Notification{name, object, std::move(userInfo)});
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace fnd
