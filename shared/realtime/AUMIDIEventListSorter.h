#pragma once
// Returns the channel-filtered events of one render event list, shifted by an offset and sorted by
// sample time. The list comes from the sorter's own preallocated arena and stays valid until its
// next call or `deallocateRealtimeEventListHead()`, which free it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "shared/realtime/ChannelFilter.h"
#include "shared/realtime/RenderEventList.h"

namespace zq {

class AUMIDIEventListSorter : public ChannelFilter {
public:
    static constexpr std::size_t kDefaultCapacity = 512;

    explicit AUMIDIEventListSorter(std::size_t capacity = kDefaultCapacity);

    // Not filled by `sortEvents`; kept for callers that collect system messages beside it.
    SpecialEventList& specialEvents() { return specialEvents_; }

    au::AURenderEvent* sortEvents(const au::AURenderEvent* event, std::int64_t offset);
    void deallocateRealtimeEventListHead();

    std::uint64_t droppedEvents() const { return dropped_; }

private:
    SpecialEventList specialEvents_;
    RenderEventArena arena_;
    std::unique_ptr<au::AUMIDIEvent[]> kept_;
    std::unique_ptr<au::AUMIDIEvent[]> scratch_;
    au::AURenderEvent* lastResult_ = nullptr;
    std::uint64_t dropped_ = 0;
};

}  // namespace zq
