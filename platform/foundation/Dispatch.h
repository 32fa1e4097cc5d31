#pragma once
// Dispatch: the main queue (a FIFO run by the program's run loop, or drained by tests), serial
// queues, the global concurrent queue and once-only initialisation.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fnd {

using Task = std::function<void()>;

class MainQueue {
public:
    // Appends a task; callable from any thread. Tasks run in the order they were posted.
    static void async(Task task);
    // Runs `task` on the main queue after `seconds` (a one-shot timer on the main run loop).
    static void asyncAfter(double seconds, Task task);
    // Runs queued tasks, including those posted while draining, until the queue is empty.
    // Returns the number of tasks run. Marks the calling thread as the main thread.
    static std::size_t drain();
    // Runs at most one queued task; returns whether one ran.
    static bool runOne();
    // Number of queued tasks.
    static std::size_t pending();
    // Waits up to `seconds` (real time) until a task is queued; returns whether one is.
    static bool waitForTask(double seconds);
    // True on the thread that runs the main queue (the first thread that drained it, or the one
    // marked with `setMainThread`).
    static bool isMainThread();
    static void setMainThread();
    // Called (on the posting thread) after every `async` and whenever a timer is scheduled, so that an
    // event loop blocked elsewhere (a window system's) wakes up and runs the queue. Null removes it.
    static void setWakeHandler(std::function<void()> handler);
    // Calls the wake handler, if any.
    static void wake();
};

// A queue of tasks run one at a time on its own thread (serial), or on a shared pool of threads
// (concurrent). Tasks are run in the order they were submitted; a serial queue never runs two at once.
class DispatchQueue {
public:
    enum class Attributes { serial, concurrent };

    explicit DispatchQueue(std::string label, Attributes attributes = Attributes::serial);
    // Finishes the tasks already queued, then stops the queue's thread.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // The global concurrent queue (a pool of worker threads shared by the process).
    static DispatchQueue& global();

    const std::string& label() const { return label_; }
    bool isSerial() const { return attributes_ == Attributes::serial; }

    void async(Task task);
    // Runs `task` on the queue and waits for it. On a serial queue, calling `sync` from a task of
    // the same queue would wait forever: debug builds stop with a message, release builds run the
    // task at once on the calling thread (which already owns the queue). On a concurrent queue
    // the task runs on the calling thread.
    void sync(const Task& task);
    // `sync` for a task with a result.
    template <typename F>
    auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        R result{};
        sync([&] { result = f(); });
        return result;
    }

    // True when the calling thread is running a task of this queue.
    bool isCurrent() const;
    // The queue whose task the calling thread runs, or null.
    static const DispatchQueue* current();

private:
    void start();
    void workerLoop();

    std::string label_;
    Attributes attributes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    bool started_ = false;
};

// Runs a function exactly once, safely from any thread; later callers wait for the first to finish.
class Once {
public:
    template <typename F>
    void call(F&& f) {
        std::call_once(flag_, std::forward<F>(f));
    }

private:
    std::once_flag flag_;
};

}  // namespace fnd
