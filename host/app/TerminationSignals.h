#pragma once
// SIGTERM and SIGINT end the program as closing its window does. `install` blocks both signals in
// the calling thread and every thread it starts afterwards (call it before any other thread starts),
// and starts one thread that waits for them and calls `onSignal` with the signal's number there.

#include <functional>

namespace zq {

void installTerminationSignals(std::function<void(int)> onSignal);

}  // namespace zq
