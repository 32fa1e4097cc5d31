#pragma once
// Marks the threads that must never block (JACK's process threads): code reachable from both a real-time
// thread and ordinary ones asks here which path it may take. The mark is a plain thread-local flag.

namespace fnd {

class RealtimeThread {
public:
    // Marks (or unmarks) the calling thread. Real-time safe.
    static void mark(bool realtime = true) noexcept;
    static bool isCurrent() noexcept;
};

}  // namespace fnd
