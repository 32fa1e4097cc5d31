#pragma once
// Marks the threads that must never block (JACK's process threads): code reachable from both a real-time
// thread and ordinary ones asks here which path it may take. The mark is a plain thread-local flag, set
// for the body of a process callback.

namespace fnd {

class RealtimeThread {
public:
    // Marks (or unmarks) the calling thread. Real-time safe.
    static void mark(bool realtime = true) noexcept;
    static bool isCurrent() noexcept;

    // Marks the calling thread for its life (a process callback's body).
    class Scope {
    public:
        Scope() noexcept { mark(true); }
        ~Scope() { mark(false); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

}  // namespace fnd
