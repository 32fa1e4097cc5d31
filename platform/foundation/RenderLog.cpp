/*
 * Carries lines from the writing threads to the log through one shared ring. A writer claims a
 * turn by advancing `head`, fills that turn's slot and publishes it through the slot's sequence
 * number; the drain takes turns in order and frees each slot for the next lap. When the ring is
 * full the writer gives up rather than waits, and the loss is counted.
 */
#include "platform/foundation/RenderLog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace fnd {
namespace {

// A bounded multi-producer queue: every slot carries a sequence number telling whether it is
// free for the writer of a given turn or filled for the reader of that turn.
struct Slot {
    std::atomic<std::size_t> sequence{0};
    std::uint16_t length = 0;
    char text[RenderLog::kLineBytes];
};

struct Ring {
    std::array<Slot, RenderLog::kCapacity> slots;
    alignas(64) std::atomic<std::size_t> head{0};  // next turn to write
    alignas(64) std::atomic<std::size_t> tail{0};  // next turn to read (main queue only)
    std::atomic<std::size_t> dropped{0};

    Ring() {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
    }
};

Ring& ring() {
    static Ring r;
    return r;
}

}  // namespace

bool RenderLog::post(std::string_view line) noexcept {
    Ring& r = ring();
    std::size_t pos = r.head.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = r.slots[pos % kCapacity];
        const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
        // Turn 256 maps to slot 0: sequence 256 means free (difference 0), while 1 means the line
        // of turn 0 still waits (difference -255), so the ring is full. A positive difference
        // means another writer took the turn.
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (r.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                const std::size_t n = std::min(line.size(), kLineBytes);
                std::memcpy(slot.text, line.data(), n);
                slot.length = static_cast<std::uint16_t>(n);
                slot.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            r.dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            pos = r.head.load(std::memory_order_relaxed);
        }
    }
}

std::size_t RenderLog::drain() {
    Ring& r = ring();
    std::size_t written = 0;
    for (;;) {
        const std::size_t pos = r.tail.load(std::memory_order_relaxed);
        Slot& slot = r.slots[pos % kCapacity];
        // A turn claimed but not yet published stops the drain here, so later lines wait and keep
        // their order.
        if (slot.sequence.load(std::memory_order_acquire) != pos + 1) break;
        const std::string line(slot.text, slot.length);
        // The text is copied out first, because a writer may overwrite the slot once this is
        // stored.
        slot.sequence.store(pos + kCapacity, std::memory_order_release);
        r.tail.store(pos + 1, std::memory_order_relaxed);
        Log::writeLine(line);
        ++written;
    }
    if (const std::size_t lost = r.dropped.exchange(0, std::memory_order_relaxed)) {
        Log::writeLine("RenderLog: " + std::to_string(lost) + " lines were dropped.");
        ++written;
    }
    return written;
}

void RenderLog::scheduleDrain() {
    MainQueue::async([] { drain(); });
}

std::size_t RenderLog::pending() noexcept {
    Ring& r = ring();
    const std::size_t h = r.head.load(std::memory_order_relaxed);
    const std::size_t t = r.tail.load(std::memory_order_relaxed);
    // The two loads are separate, so `tail` may read past `head`; returning 0 then avoids an
    // unsigned wrap.
    return h > t ? h - t : 0;
}

}  // namespace fnd
