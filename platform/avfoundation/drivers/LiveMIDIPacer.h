#pragma once
// Live MIDI for a renderer, slice by slice: at most `perSlice` messages reach it in one slice (the
// instrument's event queue and its per-slice lists hold a few times that), the rest wait in a bounded
// ring, in order, and go at the first frame of the following slices. In a flood the ring keeps room for
// notes: other messages (controllers, pitch bends, system-exclusive) may fill half of it, note-ons three
// quarters, and what ends a sound (note-offs, pedal releases, all-notes-off) all of it; one of those
// finding no room at all goes on at once rather than be lost, since a lost note-off is a stuck note.
// What is dropped is counted by kind. One thread uses it (the driver's); nothing allocates after
// construction.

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
        const Kind kind = kindOf(bytes, length);
        if (length > kMaxMessage || used_ + 4 + length > room(kind)) {
            if (kind == Kind::release) {
                // Past the slice's share, but a stuck note is worse than a crowded queue. What it ends and
                // still waits would start after it and never end: it is ended before it starts.
                cancelWaiting(bytes);
                ++handed_;
                deliver(frame, bytes, length);
                overflowedReleases_.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            lost_.fetch_add(1, std::memory_order_relaxed);
            (kind == Kind::noteOn ? lostNoteOns_ : lostOthers_).fetch_add(1, std::memory_order_relaxed);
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
    // Of those lost: note-ons, and the others (controllers, pitch bends, system messages). No note-off,
    // pedal release or all-notes-off is ever lost; those past the ring went on at once, counted here.
    std::uint64_t lostNoteOns() const { return lostNoteOns_.load(std::memory_order_relaxed); }
    std::uint64_t lostOthers() const { return lostOthers_.load(std::memory_order_relaxed); }
    std::uint64_t overflowedReleases() const { return overflowedReleases_.load(std::memory_order_relaxed); }
    // The driver's thread: messages waiting now.
    std::size_t waiting() const { return waiting_; }

    static constexpr std::size_t kMaxMessage = 0xFFFF;

    // What a message is to a flood: something that ends a sound, a note-on, or anything else.
    enum class Kind { release, noteOn, other };
    static Kind kindOf(const std::uint8_t* bytes, std::size_t length) {
        if (length < 3) return Kind::other;
        const std::uint8_t status = bytes[0] & 0xF0;
        if (status == 0x80 || (status == 0x90 && bytes[2] == 0)) return Kind::release;
        if (status == 0x90) return Kind::noteOn;
        // Sustain, sostenuto and soft pedal released; all sound off, reset controllers, all notes off.
        if (status == 0xB0 && (((bytes[1] == 64 || bytes[1] == 66 || bytes[1] == 67) && bytes[2] < 64) ||
                               bytes[1] == 120 || bytes[1] == 121 || bytes[1] == 123))
            return Kind::release;
        return Kind::other;
    }

private:
    // Turns the waiting note-ons (or pedal presses) that `release` ends into releases themselves: velocity
    // or value 0. The cancelled note-ons count as lost.
    void cancelWaiting(const std::uint8_t* release) {
        const std::uint8_t channel = release[0] & 0x0F;
        const bool controller = (release[0] & 0xF0) == 0xB0;
        const bool everyNote = controller && release[1] != 64 && release[1] != 66 && release[1] != 67;
        std::size_t at = head_;
        for (std::size_t n = 0; n < waiting_; ++n) {
            std::uint32_t length = 0;
            read(at, &length, 4);
            if (length == 3) {
                std::uint8_t m[3];
                read(at + 4, m, 3);
                const bool sameChannel = (m[0] & 0x0F) == channel;
                const bool noteOn = (m[0] & 0xF0) == 0x90 && m[2] > 0;
                const bool ended = sameChannel && ((noteOn && (everyNote || (!controller && m[1] == release[1]))) ||
                                                   (controller && !everyNote && (m[0] & 0xF0) == 0xB0 &&
                                                    m[1] == release[1] && m[2] >= 64));
                if (ended) {
                    const std::uint8_t zero = 0;
                    write(at + 6, &zero, 1);
                    if (noteOn) {
                        lost_.fetch_add(1, std::memory_order_relaxed);
                        lostNoteOns_.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
            at = (at + 4 + length) % capacity_;
        }
    }

    // The part of the ring a message of this kind may fill.
    std::size_t room(Kind kind) const {
        return kind == Kind::release ? capacity_ : kind == Kind::noteOn ? capacity_ / 4 * 3 : capacity_ / 2;
    }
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
    std::atomic<std::uint64_t> deferred_{0}, lost_{0}, lostNoteOns_{0}, lostOthers_{0}, overflowedReleases_{0};
};

}  // namespace av
