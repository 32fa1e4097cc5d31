/*
 * Ends a program with one clear line when memory runs out. A new-handler and a terminate handler
 * both lead to onNoMemory, which prints the current activity, removes unfinished output files and
 * exits without running destructors. MemoryActivity objects set that activity through a shared
 * atomic pointer, while canAllocate and outOfMemory serve callers that test for memory or report
 * its lack themselves.
 */
#include "platform/foundation/Memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "platform/foundation/OutputFile.h"

namespace fnd {

namespace {

// Only the pointers are kept, so both texts must stay valid for as long as they may be printed.
std::atomic<const char*> programName{"program"};
std::atomic<const char*> activity{nullptr};

std::string limitText() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    // The shift by 20 turns bytes into MiB: 2147483648 becomes 2048.
    return fmt::format(" (the address space is limited to {} MiB: ulimit -v)", limit.rlim_cur >> 20);
}

// Called where an allocation failed: nothing is allocated here, the line is written with write(2).
void onNoMemory() {
    // With no handler set, a further failed allocation throws instead of entering this function
    // again.
    std::set_new_handler(nullptr);
    const char* doing = activity.load();
    if (doing == nullptr) doing = "running";
    char line[512];
    rlimit limit{};
    int n = 0;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        n = std::snprintf(line, sizeof line,
                          "%s: out of memory while %s (the address space is limited to %llu MiB: ulimit -v); "
                          "nothing more is written\n",
                          programName.load(), doing, static_cast<unsigned long long>(limit.rlim_cur >> 20));
    else
        n = std::snprintf(line, sizeof line, "%s: out of memory while %s; nothing more is written\n", programName.load(),
                          doing);
    if (n > 0) {
        // snprintf returns the length the whole text would have had, so a cut line is written only
        // up to the 511 characters the buffer holds.
        [[maybe_unused]] const ssize_t written = ::write(2, line, std::min(sizeof line - 1, std::size_t(n)));
    }
    removePartialFiles();
    ::_exit(1);
}

// A thread that cannot be started for want of memory (its stack cannot be mapped) ends the program as a
// failed allocation does; any other uncaught exception goes on to the handler there was.
std::terminate_handler previousTerminate = nullptr;

// Rethrows the uncaught exception to learn its type. A system_error counts as lack of memory by
// its code alone, whatever threw it.
void onTerminate() {
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            onNoMemory();
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory) {
                activity.store("starting a thread");
                onNoMemory();
            }
        } catch (...) {
        }
    }
    if (previousTerminate) previousTerminate();
    std::abort();
}

}  // namespace

bool canAllocate(std::size_t bytes) {
    // malloc reports failure with null and does not call the new-handler, which would end the
    // program. The answer holds only for this moment.
    void* p = std::malloc(bytes);
    std::free(p);
    return p != nullptr;
}

std::string outOfMemory(std::string_view doing) { return fmt::format("out of memory while {}{}", doing, limitText()); }

void endProgramOnOutOfMemory(const char* program) {
    programName.store(program);
    std::set_new_handler(onNoMemory);
    // Call this once: a second call would store onTerminate as its own predecessor.
    previousTerminate = std::set_terminate(onTerminate);
}

MemoryActivity::MemoryActivity(const char* doing) : previous_(activity.exchange(doing)) {}
MemoryActivity::~MemoryActivity() { activity.store(previous_); }

}  // namespace fnd
