#pragma once
// Cuts one render event list into per-channel lists for up to 16 receivers (one list per receiver
// index), or one list of all enabled channels (index -1). Each index owns a preallocated arena:
// a new split for an index frees that index's previous list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "shared/realtime/ChannelFilter.h"
#include "shared/realtime/RenderEventList.h"

namespace zq {

class AUMIDIEventListSplitter : public ChannelFilter {
public:
    static constexpr std::int64_t NUMSAMPLERS = 16;
    static constexpr std::size_t kDefaultCapacity = 256;  // nodes per receiver list

    explicit AUMIDIEventListSplitter(std::size_t capacity = kDefaultCapacity);

    // The list for receiver `instance` (0-15), or for all channels (-1), in list order. Null when
    // the index is out of range or nothing passes; then a receiver's kept list stays as it was.
    au::AURenderEvent* splitRealtimeEventListHead(const au::AURenderEvent* allEvents, std::int64_t instance);
    // Frees the list kept for `instance` (0-15, or -1 for the all-channels list).
    void deallocateRealtimeEventListHead(std::int64_t instance);

    // The list kept for a receiver index, or null.
    const au::AURenderEvent* channelHead(std::int64_t instance) const;

    std::uint64_t droppedEvents() const { return dropped_; }

private:
    RenderEventArena& arenaFor(std::int64_t instance) { return *arenas_[static_cast<std::size_t>(instance + 1)]; }

    std::array<std::unique_ptr<RenderEventArena>, NUMSAMPLERS + 1> arenas_;
    std::array<au::AURenderEvent*, NUMSAMPLERS> channelHeads_{};
    std::uint64_t dropped_ = 0;
};

}  // namespace zq
