#pragma once
// Judges the MIDI messages that reached a destination against those sent, in the order sent. A JACK
// server that misses a cycle (a loaded machine without real-time scheduling) loses what that cycle
// carried and may let a client read a port's buffer again, or while its writer, a cycle late, rewrites
// it (the reader then sees messages of two cycles mixed): then some messages are missing, come twice or
// come out of their place, but no more than the missed cycles can explain; with no cycle missed, every
// message comes once and in order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zq::test {

struct Delivery {
    std::size_t arrived = 0;     // messages that reached the destination
    std::size_t missing = 0;     // sent, never seen
    std::size_t repeated = 0;    // a buffer read again: one that came before, or one its first reading lost
    std::size_t outOfOrder = 0;  // came after one sent later, and not as part of a buffer read again
    // The first that came out of order, as its index in `arrived`, and how many sent had been matched
    // in order by then; `kNone` when none came out of order.
    static constexpr std::size_t kNone = std::size_t(-1);
    std::size_t firstOutOfOrder = kNone, sentBeforeFirstOutOfOrder = 0;
    std::string describe() const {
        return fmt::format("{} arrived, {} missing, {} repeated, {} out of order", arrived, missing, repeated, outOfOrder);
    }
};

// `arrived` against `sent` (messages as bytes, or as text): each arrived message is matched to the next
// one sent that equals it. Messages sent must not repeat within `window` of each other for repeats to be
// told apart.
//
// One of the last few sent that comes again is a repeat. One that was passed over (the reading of its
// buffer lost it) and comes late is a repeat too when the buffer it stood in is read again: the messages
// after it in that buffer, which came already, come again right behind it (sent a, b; arrived b, a, b).
// Otherwise it came after one sent later: out of order (sent a, b, c; arrived b, a, c).
template <typename Message>
Delivery judgeDelivery(const std::vector<Message>& arrived, const std::vector<Message>& sent, std::size_t window = 8) {
    Delivery d;
    d.arrived = arrived.size();
    std::size_t next = 0, matched = 0;
    std::vector<bool> seen(sent.size());
    auto noteOutOfOrder = [&](std::size_t i) {
        if (d.outOfOrder++ == 0) {
            d.firstOutOfOrder = i;
            d.sentBeforeFirstOutOfOrder = next;
        }
    };
    // The index of one of the last few sent, before `next`, that equals `m`; `next` when none does.
    auto recent = [&](const Message& m) {
        std::size_t back = 1;
        while (back <= window && back <= next && sent[next - back] != m) ++back;
        return back <= window && back <= next ? next - back : next;
    };
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        const Message& m = arrived[i];
        if (const std::size_t at = recent(m); at != next) {
            if (seen[at]) {
                ++d.repeated;
                continue;
            }
            const std::size_t after = i + 1 < arrived.size() ? recent(arrived[i + 1]) : next;
            if (after != next && after > at && seen[after]) {
                seen[at] = true;
                ++matched;
                ++d.repeated;
            } else {
                noteOutOfOrder(i);
            }
            continue;
        }
        std::size_t at = next;
        while (at < sent.size() && sent[at] != m) ++at;
        if (at == sent.size()) {
            noteOutOfOrder(i);
            continue;
        }
        seen[at] = true;
        next = at + 1;
        ++matched;
    }
    d.missing = sent.size() - matched;
    return d;
}

// The messages around the first that came out of order, arrived and sent, each shown by `show`: what the
// destination saw, for a fault that only a loaded machine brings.
template <typename Message, typename Show>
std::string aroundFirstOutOfOrder(const Delivery& d, const std::vector<Message>& arrived, const std::vector<Message>& sent,
                                  Show show, std::size_t span = 12) {
    if (d.firstOutOfOrder == Delivery::kNone) return {};
    auto list = [&](const std::vector<Message>& messages, std::size_t middle, std::size_t mark) {
        std::string text;
        const std::size_t from = middle > span ? middle - span : 0;
        for (std::size_t k = from; k < messages.size() && k <= middle + span; ++k)
            text += k == mark ? fmt::format(" [{}]", show(messages[k])) : fmt::format(" {}", show(messages[k]));
        return fmt::format("from {}:{}", from, text);
    };
    return fmt::format("arrived {}\nsent {}", list(arrived, d.firstOutOfOrder, d.firstOutOfOrder),
                       list(sent, d.sentBeforeFirstOutOfOrder, Delivery::kNone));
}

// The messages a cycle the server missed can account for: what one cycle carries, for the missed cycle and
// the one around it that may be read twice.
inline std::size_t explainedByMissedCycles(std::uint64_t missedCycles, std::size_t messagesPerCycle) {
    return std::size_t(missedCycles) * 2 * messagesPerCycle;
}

// What `missedCycles` cannot explain of a delivery, in words; empty when they explain all of it (none
// missing, repeated or out of order when no cycle was missed). A cycle carries `messagesPerCycle` at most.
inline std::string unexplained(const Delivery& d, std::uint64_t missedCycles, std::size_t messagesPerCycle) {
    const std::size_t excused = explainedByMissedCycles(missedCycles, messagesPerCycle);
    if (d.missing <= excused && d.repeated <= excused && d.outOfOrder <= excused) return {};
    return fmt::format("{}; the {} cycles the server missed explain at most {} of each", d.describe(), missedCycles, excused);
}

}  // namespace zq::test
