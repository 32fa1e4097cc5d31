/*
 * Defines eight locking, waiting and sleeping functions under their C library names, so that calls
 * from this program land here first. Each wrapper finds the next definition through real, reports
 * its name to note and passes arguments and result through unchanged. The counters are atomics
 * because note may run on other threads than the one that reads the result.
 */
#include "LockProbe.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>

#include "platform/foundation/RealtimeThread.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZQ_LOCK_PROBE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZQ_LOCK_PROBE 0
#endif
#endif
#ifndef ZQ_LOCK_PROBE
// With 0 the wrappers are left out and blockingCalls stays at zero, so a test must ask available
// before it relies on a zero.
#define ZQ_LOCK_PROBE 1
#endif

namespace {
std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gCalls{0};
std::atomic<const char*> gFirst{nullptr};

[[maybe_unused]] void note(const char* name) {
    if (!gCounting.load(std::memory_order_relaxed) || !fnd::RealtimeThread::isCurrent()) return;
    // fetch_add returns the old value, so just the thread that moves the count from 0 to 1 stores
    // its name, even when two calls arrive together.
    if (gCalls.fetch_add(1) == 0) gFirst.store(name);
}

template <typename F>
F real(const char* name) {
    // RTLD_NEXT skips this program's own definition; a plain lookup could return the wrapper
    // itself and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

namespace zq::test {
bool LockProbe::available() { return ZQ_LOCK_PROBE != 0; }
void LockProbe::count(bool on) {
    if (on) {
        // The reset comes before the flag goes up, so a fresh run loses no call; stopping leaves
        // the results readable.
        gCalls.store(0);
        gFirst.store(nullptr);
    }
    gCounting.store(on);
}
std::size_t LockProbe::blockingCalls() { return gCalls.load(); }
const char* LockProbe::firstCall() {
    const char* first = gFirst.load();
    return first != nullptr ? first : "";
}
}  // namespace zq::test

#if ZQ_LOCK_PROBE
extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
    static auto f = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    note("pthread_mutex_lock");
    return f(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
    static auto f = real<int (*)(pthread_mutex_t*, const struct timespec*)>("pthread_mutex_timedlock");
    note("pthread_mutex_timedlock");
    return f(m, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    static auto f = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    note("pthread_rwlock_rdlock");
    return f(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    static auto f = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    note("pthread_rwlock_wrlock");
    return f(l);
}
int sem_wait(sem_t* s) {
    static auto f = real<int (*)(sem_t*)>("sem_wait");
    note("sem_wait");
    return f(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
    static auto f = real<int (*)(sem_t*, const struct timespec*)>("sem_timedwait");
    note("sem_timedwait");
    return f(s, t);
}
int nanosleep(const struct timespec* req, struct timespec* rem) {
    static auto f = real<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    note("nanosleep");
    return f(req, rem);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    static auto f = real<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    note("clock_nanosleep");
    return f(clock, flags, req, rem);
}
}
#endif
