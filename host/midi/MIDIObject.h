#pragma once
// One endpoint in the connection's lists of sources and destinations, with the user's choice.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremidi/MIDIServices.h"

namespace zq {

class MIDIObject {
public:
    cm::MIDIEndpointRef object = 0;
    int io = 0;  // 1 source, 0 destination
    std::int64_t uid = 0;
    std::string name;
    // Written on the main thread, read by the senders on theirs.
    std::atomic<bool> active{false};
    bool thru = false;
};

// A list as the connection publishes it: never changed after it is published, replaced as a whole.
using MIDIObjectList = std::vector<std::shared_ptr<MIDIObject>>;
using MIDIObjectListPtr = std::shared_ptr<const MIDIObjectList>;

// Where the current list is published. A reader takes the list of the moment (a reference-counted copy of
// the pointer, under a lock held for that copy only) and walks it while a refresh publishes the next.
class MIDIObjectListCell {
public:
    MIDIObjectListCell() : list_(std::make_shared<const MIDIObjectList>()) {}
    MIDIObjectListPtr load() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    void store(MIDIObjectListPtr list) {
        {
            std::lock_guard lock(mutex_);
            list_.swap(list);
        }
        // The old list goes here, outside the lock, unless a reader still holds it.
    }

private:
    mutable std::mutex mutex_;
    MIDIObjectListPtr list_;
};

// The destinations switched on, in list order, for senders on any thread: read without a lock and
// without touching reference counts (a real-time thread may read it), published as a whole on the main
// thread. Two tables take turns; a reader counts itself in on the one it reads, and the publisher fills
// a table only once no reader is left on it.
class ActiveOutputTable {
public:
    static constexpr std::size_t kCapacity = 64;

    template <typename F>
    void forEach(F&& f) const {
        for (;;) {
            const int i = current_.load();
            const Table& t = tables_[i];
            t.readers.fetch_add(1);
            if (current_.load() != i) {
                t.readers.fetch_sub(1);
                continue;
            }
            const std::size_t n = t.count.load();
            for (std::size_t k = 0; k < n; ++k) f(t.refs[k].load(std::memory_order_relaxed));
            t.readers.fetch_sub(1);
            return;
        }
    }
    // Main thread. Destinations beyond the capacity are left out.
    void publish(const std::vector<cm::MIDIEndpointRef>& refs) {
        std::lock_guard lock(publishing_);
        const int next = 1 - current_.load();
        Table& t = tables_[next];
        while (t.readers.load() != 0) std::this_thread::yield();
        const std::size_t n = std::min(refs.size(), kCapacity);
        for (std::size_t k = 0; k < n; ++k) t.refs[k].store(refs[k], std::memory_order_relaxed);
        t.count.store(n);
        current_.store(next);
    }

private:
    struct Table {
        std::array<std::atomic<cm::MIDIEndpointRef>, kCapacity> refs{};
        std::atomic<std::size_t> count{0};
        mutable std::atomic<int> readers{0};
    };
    Table tables_[2];
    std::atomic<int> current_{0};
    std::mutex publishing_;
};

}  // namespace zq
