#pragma once
// One endpoint in the connection's lists of sources and destinations, with the user's choice.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

}  // namespace zq
