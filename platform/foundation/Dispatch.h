#pragma once
// Dispatch: the main queue (a FIFO run by the program's run loop, or drained by tests).

#include <cstddef>
#include <functional>

namespace fnd {

using Task = std::function<void()>;

class MainQueue {
public:
    // Appends a task; callable from any thread. Tasks run in the order they were posted.
    static void async(Task task);
    // Runs queued tasks, including those posted while draining, until the queue is empty.
    // Returns the number of tasks run. Marks the calling thread as the main thread.
    static std::size_t drain();
    // Runs at most one queued task; returns whether one ran.
    static bool runOne();
    // Number of queued tasks.
    static std::size_t pending();
    // True on the thread that runs the main queue (the first thread that drained it, or the one
    // marked with `setMainThread`).
    static bool isMainThread();
    static void setMainThread();
};

}  // namespace fnd
