/*
 * Reads and raises the soft limit on open files, and counts which descriptor numbers are in use.
 * The counting functions probe each number with fcntl, and two of them stop at the lower of the
 * soft limit and 65536. An unlimited setting is reported as UINT64_MAX so that plain comparisons
 * work.
 */
#include "platform/foundation/OpenFileLimit.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace fnd {

std::string openFileLimitWarning(const char* program, std::uint64_t limit, std::uint64_t needed) {
    if (limit >= needed) return {};
    return fmt::format("{}: WARNING: only {} files may be open at once (ulimit -n), fewer than the {} this program "
                       "may need; samples, devices or the session bus may fail to open",
                       program, limit, needed);
}

// Returns 0, without a warning, when the limit cannot be read.
std::uint64_t raiseOpenFileLimit(const char* program, std::uint64_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Only a successful call updates the local copy, so a refused raise still reports the old
        // limit.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const std::uint64_t now = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
    if (const std::string line = openFileLimitWarning(program, now, needed); !line.empty()) {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    return now;
}

std::uint64_t openFileLimit() {
    rlimit limit{};
    // A limit that cannot be read counts as unlimited here, so the counters then go by their own
    // bound of 65536.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return UINT64_MAX;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
}

// Both count by asking each number in turn, which needs no descriptor of its own (a listing of
// /proc/self/fd would, and there may be none left).
std::size_t openDescriptors() {
    const std::uint64_t end = std::min<std::uint64_t>(openFileLimit(), 1u << 16);
    std::size_t open = 0;
    // F_GETFD changes nothing and fails on a number that is not open, so the comparison adds 1 for
    // an open descriptor and 0 otherwise.
    for (std::uint64_t fd = 0; fd < end; ++fd) open += ::fcntl(int(fd), F_GETFD) != -1;
    return open;
}

std::vector<int> openDescriptorNumbers() {
    std::vector<int> numbers;
    for (int fd = 0; fd < (1 << 16); ++fd)
        if (::fcntl(fd, F_GETFD) != -1) numbers.push_back(fd);
    return numbers;
}

std::size_t freeDescriptors(std::size_t enough) {
    const std::uint64_t end = std::min<std::uint64_t>(openFileLimit(), 1u << 16);
    std::size_t free = 0;
    // Stops as soon as enough are found; an enough of 0 probes nothing and returns 0.
    for (std::uint64_t fd = 0; fd < end && free < enough; ++fd) free += ::fcntl(int(fd), F_GETFD) == -1;
    return free;
}

}  // namespace fnd
