#pragma once
// Live MIDI for a renderer, slice by slice: at most `perSlice` messages reach it in one slice (the
// instrument's event queue and its per-slice lists hold a few times that), the rest wait in a bounded
// ring, in order, and go at the first frame of the following slices. Only a full ring loses a message.
// One thread uses it (the driver's); nothing allocates after construction.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/audiotoolbox/AUAudioUnitEventQueue.h"

namespace av {

class LiveMIDIPacer {
public:
    explicit LiveMIDIPacer(std::size_t ringBytes = std::size_t(1) << 17,
                           std::size_t perSlice = au::kScheduledMessagesPerSlice)
        : bytes_(std::make_unique<std::uint8_t[]>(ringBytes)), capacity_(ringBytes), perSlice_(perSlice) {}

    // The start of a slice: what waits goes first, at frame 0, as much as the slice takes.
    // `deliver(frame, bytes, length)`.
    template <typename Deliver>
    void beginSlice(Deliver&& deliver) {
        handed_ = 0;
        while (used_ > 0 && handed_ < perSlice_) {
            std::uint32_t length = 0;
            read(head_, &length, 4);
            read(head_ + 4, message_, length);
            deliver(std::uint32_t(0), static_cast<const std::uint8_t*>(message_), std::size_t(length));
            head_ = (head_ + 4 + length) % capacity_;
            used_ -= 4 + length;
            --waiting_;
            ++handed_;
        }
    }

    // A message of this slice at `frame`: handed on, or kept for a later slice behind what already
    // waits. False when it is lost (the ring is full, or it is longer than a message can be).
    template <typename Deliver>
    bool offer(std::uint32_t frame, const std::uint8_t* bytes, std::size_t length, Deliver&& deliver) {
        if (waiting_ == 0 && handed_ < perSlice_) {
            ++handed_;
            deliver(frame, bytes, length);
            return true;
        }
        if (length > kMaxMessage || used_ + 4 + length > capacity_) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const auto n = std::uint32_t(length);
        const std::size_t tail = (head_ + used_) % capacity_;
        write(tail, &n, 4);
        write(tail + 4, bytes, length);
        used_ += 4 + length;
        ++waiting_;
        deferred_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Forgets what waits (the renderer stopped).
    void clear() {
        head_ = used_ = waiting_ = 0;
        handed_ = 0;
    }

    // Any thread: messages handed on in a later slice than their own, and messages lost, since creation.
    std::uint64_t deferred() const { return deferred_.load(std::memory_order_relaxed); }
    std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
    // The driver's thread: messages waiting now.
    std::size_t waiting() const { return waiting_; }

    static constexpr std::size_t kMaxMessage = 0xFFFF;

private:
    void write(std::size_t at, const void* src, std::size_t n) {
        at %= capacity_;
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(bytes_.get() + at, src, first);
        std::memcpy(bytes_.get(), static_cast<const std::uint8_t*>(src) + first, n - first);
    }
    void read(std::size_t at, void* dst, std::size_t n) const {
        at %= capacity_;
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(dst, bytes_.get() + at, first);
        std::memcpy(static_cast<std::uint8_t*>(dst) + first, bytes_.get(), n - first);
    }

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_;
    std::size_t perSlice_;
    std::size_t head_ = 0, used_ = 0, waiting_ = 0, handed_ = 0;
    std::uint8_t message_[kMaxMessage]{};
    std::atomic<std::uint64_t> deferred_{0}, lost_{0};
};

}  // namespace av
