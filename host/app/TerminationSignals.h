#pragma once
// SIGTERM, SIGINT and the other signals that end a program (a hangup when the terminal closes, quit,
// the user signals, an alarm; fnd::partialFileSignals() but a broken pipe and a file past its size
// limit, which stay with the thread that wrote) end the program as closing its window does. `install`
// blocks them in the calling thread and every thread it starts afterwards (call it before any other
// thread starts), and starts one thread that waits for them and calls `onSignal` with the signal's
// number there. A signal ignored when the program started stays ignored (SIGTERM and SIGINT too).

#include <functional>

namespace zq {

void installTerminationSignals(std::function<void(int)> onSignal);

}  // namespace zq
