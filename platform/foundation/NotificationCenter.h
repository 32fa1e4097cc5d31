#pragma once
// Notifications: observers register for a name (and optionally a sender); `post` calls every
// matching observer synchronously on the posting thread, in the order they were added.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fnd {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, or null
    UserInfo userInfo;

    // The user-info value for `key` when it holds a T, else null.
    template <typename T>
    const T* value(const std::string& key) const {
        auto it = userInfo.find(key);
        return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

class NotificationCenter {
public:
    using ObserverToken = std::uint64_t;
    using Block = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // Observes notifications called `name` (every name when empty) from `object` (any sender
    // when null). Returns a token for `removeObserver`.
    ObserverToken addObserver(const std::string& name, const void* object, Block block);
    // Removes an observer; it is not called again, even by a post that is under way.
    void removeObserver(ObserverToken token);
    void post(const Notification& notification);
    void post(const std::string& name, const void* object = nullptr, UserInfo userInfo = {});
    std::size_t observerCount() const;

private:
    struct Entry {
        ObserverToken token;
        std::string name;
        const void* object;
        std::shared_ptr<Block> block;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    ObserverToken next_ = 1;
};

}  // namespace fnd
