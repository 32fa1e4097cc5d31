#pragma once
// How long a test waits for a state before it calls the wait a hang. Waits end as soon as the state is
// reached, so this bound costs nothing on a quiet machine; it is generous so that a machine loaded far
// beyond its cores (tests side by side, other builds) still gets there.

#include <chrono>
#include <cstdlib>
#include <string>

namespace zq::test {

inline constexpr double kHangSeconds = 60;
// The same for loading the instrument, which reads and prepares all its samples: heavy work that a machine
// loaded far beyond its cores does many times slower.
inline constexpr double kLoadingSeconds = 3 * kHangSeconds;

// Repeats `attempt` (one try, which may wait a little itself and returns whether it worked) until one
// works or `seconds` pass; whether one worked. For what cannot be waited for directly, such as a note
// sent before a connection reached the server's graph, which is lost and must be sent again.
template <typename Attempt>
bool retryUntil(Attempt attempt, double seconds = kHangSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (attempt()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
    }
}

// Whether the machine is asked to keep time (ZQ_STRICT_REALTIME=1): real-time scheduling and cores to
// spare, where a JACK server's missed cycle is a fault. Elsewhere a loaded machine makes servers miss
// cycles by itself, and tests say how many instead of failing.
inline bool strictRealtime() {
    const char* strict = std::getenv("ZQ_STRICT_REALTIME");
    return strict != nullptr && std::string(strict) == "1";
}

}  // namespace zq::test
