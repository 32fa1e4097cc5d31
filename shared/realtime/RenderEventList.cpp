/*
 * Storage and helpers for lists of render events. The arena and the special event list take their
 * memory when constructed, so their appends allocate nothing and report a full store to the
 * caller. The sort works in a buffer supplied by the caller, whereas listEvents() builds a new
 * vector.
 */
#include "shared/realtime/RenderEventList.h"

#include <algorithm>
#include <cstring>

namespace zq {

RenderEventArena::RenderEventArena(std::size_t capacity)
    : nodes_(std::make_unique<au::AURenderEvent[]>(capacity)), capacity_(capacity) {
    std::memset(static_cast<void*>(nodes_.get()), 0, capacity * sizeof(au::AURenderEvent));
}

// Nodes are not cleared; later appends overwrite them, so a list taken before the reset must no
// longer be read.
void RenderEventArena::reset() noexcept { size_ = 0; }

au::AURenderEvent* RenderEventArena::append(const au::AUMIDIEvent& header) noexcept {
    if (size_ >= capacity_) return nullptr;
    au::AURenderEvent* node = &nodes_[size_];
    // Only the first 24 bytes of a node are ever written, so the rest is still zero.
    std::memcpy(static_cast<void*>(node), &header, sizeof(au::AUMIDIEvent));
    // The copied header may carry a link from its source list, which must not survive in this one.
    node->MIDI.next = nullptr;
    if (size_ > 0) nodes_[size_ - 1].MIDI.next = node;
    ++size_;
    return node;
}

SpecialEventList::SpecialEventList(std::size_t capacity) {
    records_.reserve(capacity);
    const std::vector<std::uint8_t> room(AUMIDIEventEx::MAXBYTES, 0);
    for (std::size_t i = 0; i < capacity; ++i)
        records_.push_back(
            std::make_unique<AUMIDIEventEx>(au::AURenderEventMIDI, room, AUMIDIEventEx::MAXBYTES, 0));
}

bool SpecialEventList::append(const au::AUMIDIEvent& event) noexcept {
    // Each record was built with room for MAXBYTES, so a longer event is refused whole instead of
    // being cut.
    if (size_ >= records_.size() || event.length > AUMIDIEventEx::MAXBYTES) return false;
    AUMIDIEventEx& r = *records_[size_];
    r.InitializeWith(&event);
    au::AUMIDIEvent h = r.event();
    // event() gives a copy, so the cleared fields take effect only through setEvent() below.
    h.next = nullptr;
    h.reserved = 0;
    h.cable = 0;
    r.setEvent(h);
    r.id = 0;
    r.beats = 0.0;
    r.duration = 0.0;
    r.meta = 127;
    ++size_;
    return true;
}

// Merges neighbouring ascending runs until one is left. Times 1 5 3 4 2 become 1 3 4 5 2 after the
// first pass and 1 2 3 4 5 after the second. scratch needs room for n events and must not overlap
// a.
void stableSortBySampleTime(au::AUMIDIEvent* a, au::AUMIDIEvent* scratch, std::size_t n) noexcept {
    auto sorted = [&] {
        for (std::size_t i = 1; i < n; ++i)
            if (a[i].eventSampleTime < a[i - 1].eventSampleTime) return false;
        return true;
    };
    if (n < 2 || sorted()) return;
    au::AUMIDIEvent* src = a;
    au::AUMIDIEvent* dst = scratch;
    for (;;) {
        std::size_t runs = 0;
        std::size_t i = 0;
        while (i < n) {
            std::size_t m = i + 1;
            while (m < n && src[m].eventSampleTime >= src[m - 1].eventSampleTime) ++m;
            ++runs;
            // A last run without a partner is still copied, since dst must hold all n events
            // before the swap.
            if (m >= n) {
                std::copy(src + i, src + n, dst + i);
                break;
            }
            std::size_t e = m + 1;
            while (e < n && src[e].eventSampleTime >= src[e - 1].eventSampleTime) ++e;
            // Merge [i, m) and [m, e); the left run wins ties, which keeps the sort stable.
            std::size_t l = i, r = m, o = i;
            while (l < m && r < e) dst[o++] = (src[r].eventSampleTime < src[l].eventSampleTime) ? src[r++] : src[l++];
            while (l < m) dst[o++] = src[l++];
            while (r < e) dst[o++] = src[r++];
            i = e;
        }
        std::swap(src, dst);
        if (runs <= 1) break;
    }
    // After an odd number of passes the result lies in scratch and has to be brought back.
    if (src != a) std::copy(src, src + n, a);
}

std::vector<ListedEvent> listEvents(const au::AURenderEvent* head) {
    std::vector<ListedEvent> out;
    // Follows the links to the null that ends the list; the copied values stay valid after the
    // nodes are reused.
    for (const au::AURenderEvent* e = head; e; e = e->head.next) {
        const au::AUMIDIEvent& m = e->MIDI;
        out.push_back({m.eventSampleTime, m.eventType, m.length, m.cable, m.data[0], m.data[1], m.data[2]});
    }
    return out;
}

}  // namespace zq
