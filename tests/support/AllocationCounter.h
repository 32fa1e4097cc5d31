#pragma once
// Counts heap allocations made through operator new on the calling thread while a scope is active,
// so tests can require that render calls allocate nothing.

#include <cstddef>

namespace zq::test {

class AllocationCounter {
public:
    AllocationCounter();   // starts counting on this thread
    ~AllocationCounter();  // stops counting
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    std::size_t count() const;  // allocations so far in this scope

    // Counts, from now on, the allocations made on threads inside a real-time section
    // (fnd::RealtimeThread), whichever threads those are; `realtimeCount` reads the count so far.
    static void countOnRealtimeThreads(bool on);
    static std::size_t realtimeCount();
    // False where allocations cannot be counted (under ThreadSanitizer's own allocator).
    static bool available();
};

}  // namespace zq::test
