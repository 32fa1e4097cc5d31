/*
 * Carries MIDI and parameter events from many producer threads to one consumer without locks. The
 * push methods pack an event into a header plus optional data bytes, claim a run of ring cells,
 * copy the record in and publish it. drain() copies published records into the queue's own
 * storage, frees their cells, sorts the events by time and links them. Each cell's sequence number
 * is the handshake: for position p it reads p when free, p + 1 when published, and p + capacity
 * once consumed, which is "free" for the next lap.
 */
#include "platform/audiotoolbox/AUAudioUnitEventQueue.h"

#include <algorithm>
#include <cstring>

namespace au {

namespace {
// Rounds up to a multiple of 8, so 21 becomes 24 and 24 stays; this keeps each event in the arena
// aligned.
constexpr std::size_t roundUp8(std::size_t n) { return (n + 7) & ~std::size_t(7); }
constexpr std::size_t kMIDIHeaderBytes = offsetof(AUMIDIEvent, data);  // data bytes start here
}  // namespace

AUAudioUnitEventQueue::AUAudioUnitEventQueue(std::size_t cellCount) {
    // At least two cells: with one, "published" (p + 1) and "free for the next lap" (p + capacity)
    // would be the same number. A request for 1000 gives 1024, and a power of two lets the mask
    // replace a modulo.
    std::size_t cap = 2;
    while (cap < cellCount) cap <<= 1;
    capacity_ = cap;
    mask_ = cap - 1;
    cells_ = std::make_unique<Cell[]>(cap);
    for (std::size_t i = 0; i < cap; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    arenaBytes_ = cap * kPayload;
    arena_ = std::make_unique<std::uint64_t[]>(arenaBytes_ / 8);
    order_ = std::make_unique<AURenderEvent*[]>(cap);
    scratch_ = std::make_unique<AURenderEvent*[]>(cap);
}

std::size_t AUAudioUnitEventQueue::maximumMessageLength() const {
    // The whole ring less one header, capped by the 16-bit length field. With 1024 cells that is
    // 1024 * 56 - 32 = 57312 bytes; with 2048 the cap of 65535 applies.
    return std::min<std::size_t>(capacity_ * kPayload - sizeof(Header), 0xFFFF);
}

bool AUAudioUnitEventQueue::pushMIDI(AUEventSampleTime time, std::uint8_t cable, std::size_t length,
                                     const std::uint8_t* bytes) {
    if (bytes == nullptr || length == 0 || length > maximumMessageLength()) {
        // Only a real message that is too long counts here; null or empty input counts as dropped
        // alone. fetch_add returns the old count, so just the first such message records its time
        // and length.
        if (bytes != nullptr && length > 0 && tooLong_.fetch_add(1, std::memory_order_relaxed) == 0) {
            firstTooLongTime_.store(time, std::memory_order_relaxed);
            firstTooLongLength_.store(length, std::memory_order_relaxed);
        }
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Header h{};
    h.time = time;
    h.length = static_cast<std::uint16_t>(length);
    h.type = bytes[0] == 0xF0 ? AURenderEventMIDISysEx : AURenderEventMIDI;
    h.cable = cable;
    return push(h, bytes);
}

bool AUAudioUnitEventQueue::pushParameter(AUEventSampleTime time, AUAudioFrameCount rampDuration,
                                          AUParameterAddress address, AUValue value) {
    Header h{};
    h.time = time;
    h.address = address;
    h.value = value;
    h.rampDuration = rampDuration;
    // A ramp of zero frames is a plain parameter event.
    h.type = rampDuration > 0 ? AURenderEventParameterRamp : AURenderEventParameter;
    return push(h, nullptr);
}

void AUAudioUnitEventQueue::copyIn(std::uint64_t pos, std::size_t offset, const void* src, std::size_t n) {
    auto* s = static_cast<const std::uint8_t*>(src);
    while (n > 0) {
        // Offsets run through the payloads as if they were contiguous, and the mask wraps the run
        // past the ring's end. Thirty data bytes at offset 32 put 24 bytes into the first cell and
        // 6 at the start of the next.
        Cell& cell = cells_[(pos + offset / kPayload) & mask_];
        const std::size_t at = offset % kPayload;
        const std::size_t k = std::min(n, kPayload - at);
        std::memcpy(cell.bytes + at, s, k);
        s += k;
        offset += k;
        n -= k;
    }
}

void AUAudioUnitEventQueue::copyOut(std::uint64_t pos, std::size_t offset, void* dst, std::size_t n) const {
    auto* d = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
        const Cell& cell = cells_[(pos + offset / kPayload) & mask_];
        const std::size_t at = offset % kPayload;
        const std::size_t k = std::min(n, kPayload - at);
        std::memcpy(d, cell.bytes + at, k);
        d += k;
        offset += k;
        n -= k;
    }
}

bool AUAudioUnitEventQueue::push(const Header& header, const std::uint8_t* data) {
    const std::size_t bytes = sizeof(Header) + (data != nullptr ? header.length : 0);
    // Rounds up to whole cells: 24 data bytes plus the 32-byte header fill one cell, 25 need two.
    const std::size_t n = (bytes + kPayload - 1) / kPayload;
    // Claim cells [pos, pos + n). The consumer frees cells in order, so the run is free when its last
    // cell is.
    std::uint64_t pos = enqueuePos_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t last = pos + n - 1;
        const std::uint64_t seq = cells_[last & mask_].sequence.load(std::memory_order_acquire);
        // Zero means the last cell is free for this lap. Negative means it still holds a record
        // from the lap before, so the ring is full. Positive means other producers have moved on
        // and pos is stale.
        const auto diff = static_cast<std::int64_t>(seq - last);
        if (diff == 0) {
            // A failed exchange loads the current position into pos, so the loop tests a new run.
            // Relaxed order is enough because the cells' sequence numbers, not this counter, hand
            // over the data.
            if (enqueuePos_.compare_exchange_weak(pos, pos + n, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;  // full
        } else {
            pos = enqueuePos_.load(std::memory_order_relaxed);
        }
    }
    Header h = header;
    h.cells = static_cast<std::uint16_t>(n);
    copyIn(pos, 0, &h, sizeof h);
    if (data != nullptr) copyIn(pos, sizeof h, data, header.length);
    // Publish continuation cells first; the consumer looks at the first cell only.
    for (std::size_t j = n; j-- > 0;) {
        // The release store pairs with the acquire load in drain(). Publishing the first cell
        // before the others were written would let the consumer read an incomplete record.
        cells_[(pos + j) & mask_].sequence.store(pos + j + 1, std::memory_order_release);
    }
    return true;
}

const AURenderEvent* AUAudioUnitEventQueue::drain() {
    // Storage is reused from the start, which is why the previous list ends with this call.
    auto* arena = reinterpret_cast<std::uint8_t*>(arena_.get());
    std::size_t used = 0;
    std::size_t count = 0;
    for (;;) {
        const std::uint64_t pos = dequeuePos_;
        // Stops at the first unpublished position, even if later records are ready: a producer
        // that has claimed cells but not yet published holds back those behind it.
        if (cells_[pos & mask_].sequence.load(std::memory_order_acquire) != pos + 1) break;
        Header h;
        copyOut(pos, 0, &h, sizeof h);
        const bool isParameter = h.type == AURenderEventParameter || h.type == AURenderEventParameterRamp;
        // A MIDI event reserves at least three data bytes, so a one-byte message is followed by
        // zeros rather than leftovers from an earlier list.
        const std::size_t size = isParameter ? roundUp8(sizeof(AUParameterEvent))
                                             : roundUp8(kMIDIHeaderBytes + std::max<std::size_t>(h.length, 3));
        // Records pushed while this drain runs wait for the next one once the storage is used up.
        if (count == capacity_ || used + size > arenaBytes_) break;
        auto* ev = reinterpret_cast<AURenderEvent*>(arena + used);
        if (isParameter) {
            std::memset(ev, 0, sizeof(AUParameterEvent));
            ev->parameter.eventSampleTime = h.time;
            ev->parameter.eventType = h.type;
            ev->parameter.rampDurationSampleFrames = h.rampDuration;
            ev->parameter.parameterAddress = h.address;
            ev->parameter.value = h.value;
        } else {
            std::memset(ev, 0, size);
            ev->MIDI.eventSampleTime = h.time;
            ev->MIDI.eventType = h.type;
            ev->MIDI.length = h.length;
            ev->MIDI.cable = h.cable;
            copyOut(pos, sizeof h, reinterpret_cast<std::uint8_t*>(ev) + kMIDIHeaderBytes, h.length);
        }
        used += size;
        order_[count++] = ev;
        for (std::size_t j = 0; j < h.cells; ++j) {
            // Frees the cells only after the record is copied out, and in rising order, since
            // push() takes a free last cell as proof that the whole run is free.
            cells_[(pos + j) & mask_].sequence.store(pos + j + capacity_, std::memory_order_release);
        }
        dequeuePos_ = pos + h.cells;
    }
    if (count == 0) return nullptr;

    // Stable bottom-up merge sort by time, between the two preallocated arrays.
    AURenderEvent** src = order_.get();
    AURenderEvent** dst = scratch_.get();
    for (std::size_t width = 1; width < count; width *= 2) {
        for (std::size_t lo = 0; lo < count; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, count);
            const std::size_t hi = std::min(lo + 2 * width, count);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // Takes from the right half only when it is strictly earlier, so equal times keep
                // their queue order.
                dst[k++] = src[j]->head.eventSampleTime < src[i]->head.eventSampleTime ? src[j++] : src[i++];
            }
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        // Each pass leaves its result in dst; after the swap src is the sorted array, whichever of
        // the two that is. Five events take three passes, at widths 1, 2 and 4.
        std::swap(src, dst);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) src[i]->head.next = src[i + 1];
    src[count - 1]->head.next = nullptr;
    return src[0];
}

}  // namespace au
