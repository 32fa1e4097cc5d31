#pragma once
// Judges the MIDI messages that reached a destination against those sent, in the order sent. A JACK
// server that misses a cycle (a loaded machine without real-time scheduling) loses what that cycle
// carried and may hand a client the buffer it read before once more: then some messages are missing or
// come twice, but none comes out of order, and no more go astray than the missed cycles can explain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zq::test {

struct Delivery {
    std::size_t arrived = 0;     // messages that reached the destination
    std::size_t missing = 0;     // sent, never seen
    std::size_t repeated = 0;    // one of the last few again (a stale buffer read twice)
    std::size_t outOfOrder = 0;  // neither a repeat nor later in the order sent than the one before
    std::string describe() const {
        return fmt::format("{} arrived, {} missing, {} repeated, {} out of order", arrived, missing, repeated, outOfOrder);
    }
};

// `arrived` against `sent` (messages as bytes, or as text): each arrived message is matched to the next
// one sent that equals it. Messages sent must not repeat within `window` of each other for repeats to be
// told apart.
template <typename Message>
Delivery judgeDelivery(const std::vector<Message>& arrived, const std::vector<Message>& sent, std::size_t window = 8) {
    Delivery d;
    d.arrived = arrived.size();
    std::size_t next = 0, matched = 0;
    std::vector<bool> seen(sent.size());
    for (const auto& m : arrived) {
        // One of the last few sent: a copy of one that came (a repeat), or one that was passed over and
        // comes late (out of order).
        std::size_t back = 1;
        while (back <= window && back <= next && sent[next - back] != m) ++back;
        if (back <= window && back <= next) {
            ++(seen[next - back] ? d.repeated : d.outOfOrder);
            continue;
        }
        std::size_t at = next;
        while (at < sent.size() && sent[at] != m) ++at;
        if (at == sent.size()) {
            ++d.outOfOrder;
            continue;
        }
        seen[at] = true;
        next = at + 1;
        ++matched;
    }
    d.missing = sent.size() - matched;
    return d;
}

// The messages a cycle the server missed can account for: what one cycle carries, for the missed cycle and
// the one around it that may be read twice.
inline std::size_t explainedByMissedCycles(std::uint64_t missedCycles, std::size_t messagesPerCycle) {
    return std::size_t(missedCycles) * 2 * messagesPerCycle;
}

}  // namespace zq::test
