#pragma once
// Storage for render event lists built on the render thread. An arena owns a fixed number of
// zeroed 296-byte nodes; building a list writes only the MIDI header of each node (so the rest
// stays zero) and links the nodes in order. Resetting the arena frees the list it holds.
// Also a fixed set of records for set-aside system messages, and an allocation-free stable sort.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "shared/realtime/AUMIDIEventEx.h"

namespace zq {

class RenderEventArena {
public:
    explicit RenderEventArena(std::size_t capacity);

    // Forgets the list; its nodes are free for the next one.
    void reset() noexcept;
    // Appends a node holding `header` (its `next` ignored); null when the arena is full.
    au::AURenderEvent* append(const au::AUMIDIEvent& header) noexcept;

    au::AURenderEvent* head() noexcept { return size_ ? &nodes_[0] : nullptr; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::unique_ptr<au::AURenderEvent[]> nodes_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Records of system messages, made in place in preallocated records (each with room for
// AUMIDIEventEx::MAXBYTES data bytes).
class SpecialEventList {
public:
    explicit SpecialEventList(std::size_t capacity);

    // Copies the event (header and its `length` data bytes) with `next` null and cable 0.
    // False when the list is full or the event is longer than a record's room.
    bool append(const au::AUMIDIEvent& event) noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return records_.size(); }
    const AUMIDIEventEx& operator[](std::size_t i) const { return *records_[i]; }
    void clear() noexcept { size_ = 0; }

private:
    std::vector<std::unique_ptr<AUMIDIEventEx>> records_;
    std::size_t size_ = 0;
};

// Stable sort by sample time into `scratch` (at least `n` entries) without allocating. Adaptive:
// a list made of a few ascending runs takes a few linear passes.
void stableSortBySampleTime(au::AUMIDIEvent* events, au::AUMIDIEvent* scratch, std::size_t n) noexcept;

// Reads a render event list into (time, type, length, bytes) tuples; for tests and diagnostics.
struct ListedEvent {
    au::AUEventSampleTime time;
    std::uint8_t type;
    std::uint16_t length;
    std::uint8_t cable;
    std::uint8_t b0, b1, b2;
    bool operator==(const ListedEvent&) const = default;
};
std::vector<ListedEvent> listEvents(const au::AURenderEvent* head);

}  // namespace zq
