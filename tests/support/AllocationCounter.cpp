/*
 * Replaces the global operator new and delete so that heap allocations pass through one function,
 * which keeps two tallies before calling the C allocator. One tally belongs to the calling thread
 * and runs between an AllocationCounter's construction and destruction. The other is shared by all
 * threads and takes only allocations made while the thread counts as real-time, once switched on.
 * Direct calls to malloc are not seen.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/foundation/RealtimeThread.h"

// ThreadSanitizer brings its own allocator and cannot be combined with a replaced operator new: under it the
// counter counts nothing (the zero-allocation checks run in the other builds).
#if defined(__SANITIZE_THREAD__)
#define ZQ_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ZQ_COUNT_ALLOCATIONS
#define ZQ_COUNT_ALLOCATIONS 1
#endif

namespace {
[[maybe_unused]] thread_local bool tCounting = false;
thread_local std::size_t tCount = 0;
std::atomic<bool> gRealtimeCounting{false};
std::atomic<std::size_t> gRealtimeCount{0};

[[maybe_unused]] void* countedAlloc(std::size_t size, std::size_t align) {
    if (tCounting) ++tCount;
    // Independent of the scope tally, so one allocation can raise both. isCurrent runs inside
    // operator new here: allocating with new in it would recurse.
    if (gRealtimeCounting.load(std::memory_order_relaxed) && fnd::RealtimeThread::isCurrent())
        gRealtimeCount.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing forms would report as bad_alloc.
    if (size == 0) size = 1;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128. The unaligned
    // forms pass 0 and so take malloc.
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    return p;
}
}  // namespace

namespace zq::test {
AllocationCounter::AllocationCounter() {
    // Scopes on one thread share this tally, so a nested one would restart the outer count and end
    // its counting.
    tCount = 0;
    tCounting = true;
}
AllocationCounter::~AllocationCounter() { tCounting = false; }
std::size_t AllocationCounter::count() const { return tCount; }
void AllocationCounter::countOnRealtimeThreads(bool on) {
    // Zeroed before the switch goes on, so no allocation counted afterwards is wiped.
    if (on) gRealtimeCount.store(0);
    gRealtimeCounting.store(on);
}
std::size_t AllocationCounter::realtimeCount() { return gRealtimeCount.load(); }
bool AllocationCounter::available() { return ZQ_COUNT_ALLOCATIONS != 0; }

}  // namespace zq::test

#if ZQ_COUNT_ALLOCATIONS
void* operator new(std::size_t size) {
    if (void* p = countedAlloc(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedAlloc(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t al) {
    if (void* p = countedAlloc(size, static_cast<std::size_t>(al))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t al) {
    if (void* p = countedAlloc(size, static_cast<std::size_t>(al))) return p;
    throw std::bad_alloc();
}
// Failure comes back as null instead of an exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size, 0); }
// free releases memory from both malloc and aligned_alloc, so every delete form can share it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
