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
};

}  // namespace zq::test
