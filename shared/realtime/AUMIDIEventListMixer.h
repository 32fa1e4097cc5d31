#pragma once
// Merges two render event lists per render call (the host's and the player's) into one list sorted
// by sample time, host events first on ties. Keeps MIDI and system-exclusive events of enabled
// channels, optionally only the notes of its note filter, maps note-on velocities through a table
// and sets system messages aside in `specialEvents`. Runs on the render thread without allocating,
// locking or logging directly: nodes come from a preallocated arena owned by the mixer, and the
// list stays valid until the mixer's next call.

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "shared/realtime/ChannelFilter.h"
#include "shared/realtime/RenderEventList.h"

namespace zq {

class AUMIDIEventListMixer : public ChannelFilter {
public:
    static constexpr std::size_t kDefaultCapacity = 512;       // nodes per list
    static constexpr std::size_t kDefaultSpecialCapacity = 64;  // set-aside system messages

    explicit AUMIDIEventListMixer(std::size_t capacity = kDefaultCapacity,
                                  std::size_t specialCapacity = kDefaultSpecialCapacity);

    // All channels, identity velocities (0 maps to 1), all 128 notes.
    void reset() override;

    // Velocity table: written on the main queue, read on the render thread entry by entry.
    std::uint8_t velocity(std::size_t index) const { return velocities_[index & 127].load(std::memory_order_relaxed); }
    void setVelocity(std::size_t index, std::uint8_t value) {
        velocities_[index & 127].store(value, std::memory_order_relaxed);
    }
    std::array<std::uint8_t, 128> velocities() const;
    void setVelocities(const std::array<std::uint8_t, 128>& table);

    // Note numbers that pass when `noteSplit` is set.
    const std::vector<std::uint8_t>& notes() const { return notes_; }
    // Every `channels`-th note starting at `index`: (2, 0) even notes, (2, 1) odd notes. Channels
    // below 1 or an index outside 0-127 leave the filter empty (every note is then dropped).
    void makeNoteFilter(std::int64_t channels, std::int64_t index);

    // System messages set aside by `mixEvents`, oldest first; the caller empties it.
    SpecialEventList& specialEvents() { return specialEvents_; }
    const SpecialEventList& specialEvents() const { return specialEvents_; }

    // Builds the list for one slice. Times at the immediate marker plus k (k up to 4096) are
    // placed at `sliceStart` + k before sorting when the slice start is given. Returns the first
    // node, or null for an empty list.
    au::AURenderEvent* mixEvents(const au::AURenderEvent* ev1, const au::AURenderEvent* ev2, std::int64_t offset1,
                                 std::int64_t offset2, bool noteSplit,
                                 std::optional<au::AUEventSampleTime> sliceStart = std::nullopt);
    // Frees the latest list.
    void deallocateRealtimeEventListHead();

    // Events dropped because the list or the special-event list was full (total).
    std::uint64_t droppedEvents() const { return dropped_; }

private:
    void walk(const au::AURenderEvent* list, std::int64_t offset, bool fromHost, bool noteSplit,
              std::optional<au::AUEventSampleTime> sliceStart);

    std::array<std::atomic<std::uint8_t>, 128> velocities_;
    std::vector<std::uint8_t> notes_;
    std::bitset<128> noteMask_;
    SpecialEventList specialEvents_;
    RenderEventArena arena_;
    std::unique_ptr<au::AUMIDIEvent[]> accepted_;
    std::unique_ptr<au::AUMIDIEvent[]> scratch_;
    std::size_t acceptedCount_ = 0;
    au::AURenderEvent* lastResult_ = nullptr;
    std::uint64_t dropped_ = 0;
    bool overflowed_ = false;
};

// Places a time given relative to the immediate marker at its frame of the slice.
inline au::AUEventSampleTime placeRelativeTime(au::AUEventSampleTime t, std::optional<au::AUEventSampleTime> sliceStart) {
    if (sliceStart && au::isImmediateSampleTime(t)) return *sliceStart + au::immediateOffset(t);
    return t;
}

}  // namespace zq
