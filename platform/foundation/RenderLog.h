#pragma once
// Log lines written on the render thread: a fixed ring of fixed-size slots, lock-free and
// allocation-free on the writing side (several writers may share it). The lines reach the log
// sink when the main queue drains the ring, in the order they were written.

#include <cstddef>
#include <string_view>

namespace fnd {

class RenderLog {
public:
    static constexpr std::size_t kCapacity = 256;    // lines waiting at most
    static constexpr std::size_t kLineBytes = 192;   // longer lines are cut

    // Appends a line; safe on the render thread. Returns false (and counts the line as dropped)
    // when the ring is full.
    static bool post(std::string_view line) noexcept;
    // Writes every waiting line through the log sink, each followed by a line feed, then a line
    // telling how many were dropped since the last drain, if any. Main queue only. Returns the
    // number of lines written.
    static std::size_t drain();
    // Posts a task to the main queue that drains the ring (call from a thread that may allocate).
    static void scheduleDrain();
    // Lines waiting in the ring (approximate while writers are active).
    static std::size_t pending() noexcept;
};

}  // namespace fnd
