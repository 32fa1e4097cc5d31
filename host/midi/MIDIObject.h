#pragma once
// One endpoint in the connection's lists of sources and destinations, with the user's choice.

#include <atomic>
#include <cstdint>
#include <memory>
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

}  // namespace zq
