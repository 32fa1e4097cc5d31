#pragma once
// The queue between the schedule blocks (any thread) and the render thread: a bounded, lock-free
// multi-producer single-consumer ring of variable-length records. A record occupies one or more
// consecutive cells; producers claim a run of cells with one compare-and-swap. The consumer turns
// what is queued into a linked list of render events, sorted by time, in storage owned by the queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/audiotoolbox/AURenderEvent.h"

namespace au {

// Schedulers that feed a unit from a file (the offline renderer, the engine's sequencer) hand it at most
// this many messages per slice and keep the rest for the following slices: far below the queue's cells
// and the instrument's per-slice lists, so a crowded moment is spread over a few slices, never lost.
constexpr std::size_t kScheduledMessagesPerSlice = 256;
// And at most this many of the queue's cells (a message of up to 24 bytes takes one, a long
// system-exclusive message many): half of the default queue, so what else is scheduled into the same
// slice still fits. A message that needs more goes alone into a slice; the messages after it, at its
// time or not, wait for the next slices.
constexpr std::size_t kScheduledCellsPerSlice = 512;

class AUAudioUnitEventQueue {
public:
    // `cellCount` is rounded up to a power of two.
    explicit AUAudioUnitEventQueue(std::size_t cellCount = 1024);
    AUAudioUnitEventQueue(const AUAudioUnitEventQueue&) = delete;
    AUAudioUnitEventQueue& operator=(const AUAudioUnitEventQueue&) = delete;

    // Producers, any thread. False when the record does not fit (queue full or message too long).
    bool pushMIDI(AUEventSampleTime time, std::uint8_t cable, std::size_t length, const std::uint8_t* bytes);
    bool pushParameter(AUEventSampleTime time, AUAudioFrameCount rampDuration, AUParameterAddress address,
                       AUValue value);

    // Consumer (one thread at a time, the render thread): everything queued so far as a list sorted by
    // time (records with equal times keep their order), or null. The list stays valid until the next
    // call. Allocates nothing.
    const AURenderEvent* drain();

    // Records refused since creation.
    std::uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }
    // Those among them refused for their length alone (system-exclusive messages longer than a record
    // holds), and the time and length of the first such message.
    std::uint64_t tooLongCount() const { return tooLong_.load(std::memory_order_relaxed); }
    AUEventSampleTime firstTooLongTime() const { return firstTooLongTime_.load(std::memory_order_relaxed); }
    std::size_t firstTooLongLength() const { return firstTooLongLength_.load(std::memory_order_relaxed); }
    // Longest MIDI message a record can hold.
    std::size_t maximumMessageLength() const;
    // The cells a MIDI message of `length` bytes takes.
    static constexpr std::size_t cellsForMIDI(std::size_t length) {
        return (sizeof(Header) + length + kPayload - 1) / kPayload;
    }

private:
    struct Header {
        AUEventSampleTime time;
        AUParameterAddress address;
        AUValue value;
        std::uint32_t rampDuration;
        std::uint16_t length;
        std::uint16_t cells;
        std::uint8_t type;
        std::uint8_t cable;
        std::uint8_t pad[2];
    };
    static constexpr std::size_t kPayload = 56;
    struct Cell {
        std::atomic<std::uint64_t> sequence;
        std::uint8_t bytes[kPayload];
    };

    bool push(const Header& header, const std::uint8_t* data);
    void copyIn(std::uint64_t pos, std::size_t offset, const void* src, std::size_t n);
    void copyOut(std::uint64_t pos, std::size_t offset, void* dst, std::size_t n) const;

    std::size_t capacity_;
    std::size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::uint64_t> enqueuePos_{0};
    alignas(64) std::uint64_t dequeuePos_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> tooLong_{0};
    std::atomic<AUEventSampleTime> firstTooLongTime_{0};
    std::atomic<std::size_t> firstTooLongLength_{0};

    // Consumer storage: event records of the current list and the sort's two pointer arrays.
    std::unique_ptr<std::uint64_t[]> arena_;
    std::size_t arenaBytes_;
    std::unique_ptr<AURenderEvent*[]> order_;
    std::unique_ptr<AURenderEvent*[]> scratch_;
};

}  // namespace au
