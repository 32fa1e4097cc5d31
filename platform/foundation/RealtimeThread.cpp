/*
 * Keeps one flag per thread, false until marked, so asking takes no lock.
 */
#include "platform/foundation/RealtimeThread.h"

namespace fnd {

namespace {
thread_local bool tRealtime = false;
}  // namespace

void RealtimeThread::mark(bool realtime) noexcept { tRealtime = realtime; }

bool RealtimeThread::isCurrent() noexcept { return tRealtime; }

}  // namespace fnd
