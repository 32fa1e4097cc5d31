#pragma once
// Counts the calls that can block (mutex and read-write locks, semaphore waits, sleeps) made on threads
// inside a real-time section (fnd::RealtimeThread), by standing in for those functions of the C library
// in this test program. Not available under the sanitizers, which stand in for them themselves.

#include <cstddef>

namespace zq::test {

class LockProbe {
public:
    static bool available();
    // Starts counting from zero, or stops.
    static void count(bool on);
    static std::size_t blockingCalls();
    // The name of the first blocking call counted (empty when none).
    static const char* firstCall();
};

}  // namespace zq::test
