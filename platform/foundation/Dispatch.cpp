/*
 * Runs tasks in the order they were posted, either on the program's main queue or on worker
 * threads owned by a queue. The main queue is one process-wide state: any thread posts to it, and
 * a thread that calls runOne() or drain() executes the tasks. A DispatchQueue starts its threads
 * at the first async(), and each loops over the shared task list until the queue stops. A
 * thread-local pointer records whose task a thread is running, which lets sync() notice that it
 * would wait for itself.
 */
#include "platform/foundation/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

namespace fnd {
namespace {

// `mutex` guards `tasks` and `wakeMutex` guards `wake`. They are separate so that a wake handler
// may look at the queue, for instance with pending(). A default `mainThread` means that no thread
// has been marked yet.
struct MainQueueState {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Task> tasks;
    std::atomic<std::thread::id> mainThread{};
    std::mutex wakeMutex;
    std::function<void()> wake;
};

MainQueueState& mainState() {
    static MainQueueState state;
    return state;
}

thread_local const DispatchQueue* tCurrentQueue = nullptr;

// Marks the calling thread as running a task of `queue` for the lifetime of the guard.
struct CurrentQueueGuard {
    // Restored at the end, so that nested tasks of different queues each see their own queue.
    const DispatchQueue* previous;
    explicit CurrentQueueGuard(const DispatchQueue* queue) : previous(tCurrentQueue) { tCurrentQueue = queue; }
    ~CurrentQueueGuard() { tCurrentQueue = previous; }
};

}  // namespace

// Main queue -----------------------------------------------------------------------------------

void MainQueue::async(Task task) {
    auto& s = mainState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.tasks.push_back(std::move(task));
    }
    // Two kinds of sleeper are woken: threads in waitForTask(), and an event loop reached through
    // the handler. The task is already queued and `mutex` released, so either can take it at once.
    s.posted.notify_all();
    wake();
}

void MainQueue::setWakeHandler(std::function<void()> handler) {
    auto& s = mainState();
    std::lock_guard<std::mutex> lock(s.wakeMutex);
    s.wake = std::move(handler);
}

void MainQueue::wake() {
    auto& s = mainState();
    // The handler runs under this lock, so once setWakeHandler() returns the old one is no longer
    // running. A handler must therefore not call async(), wake() or setWakeHandler(), which would
    // lock the same mutex again.
    std::lock_guard<std::mutex> lock(s.wakeMutex);
    if (s.wake) s.wake();
}

void MainQueue::asyncAfter(double seconds, Task task) {
    auto timer = Timer::create(seconds, false, [task = std::move(task)](Timer&) {
        if (task) task();
    });
    RunLoop::main().add(timer);
}

bool MainQueue::runOne() {
    auto& s = mainState();
    // The first thread to get here becomes the main thread, even if the queue is empty; later
    // callers do not change the mark.
    if (s.mainThread.load() == std::thread::id{}) setMainThread();
    Task task;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.tasks.empty()) return false;
        // Taken out under the lock but run after it is released, so a task may post further tasks.
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
    }
    if (task) task();
    return true;
}

// A task that posts itself again each time keeps this from returning.
std::size_t MainQueue::drain() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

std::size_t MainQueue::pending() {
    auto& s = mainState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.tasks.size();
}

bool MainQueue::waitForTask(double seconds) {
    auto& s = mainState();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (seconds <= 0) return !s.tasks.empty();
    // The cap keeps a huge value from overflowing the clock arithmetic in wait_for. A wait of 7200
    // seconds thus gives up after one hour.
    const auto limit = std::chrono::duration<double>(std::min(seconds, 3600.0));
    return s.posted.wait_for(lock, limit, [&] { return !s.tasks.empty(); });
}

bool MainQueue::isMainThread() { return mainState().mainThread.load() == std::this_thread::get_id(); }

void MainQueue::setMainThread() { mainState().mainThread.store(std::this_thread::get_id()); }

// Dispatch queues ------------------------------------------------------------------------------

DispatchQueue::DispatchQueue(std::string label, Attributes attributes)
    : label_(std::move(label)), attributes_(attributes) {}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a worker that has just tested its condition cannot miss the
        // notification and sleep on.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();  // destroyed by its own task
        else if (t.joinable()) t.join();
    }
}

DispatchQueue& DispatchQueue::global() {
    // Never destroyed: tasks may still run while the process exits.
    static DispatchQueue* queue = new DispatchQueue("com.Velkaro.global-queue", Attributes::concurrent);
    return *queue;
}

void DispatchQueue::start() {
    // Called with mutex_ held.
    if (started_) return;
    started_ = true;
    unsigned n = 1;
    // Between 2 and 16 threads: an unknown count, reported as 0, gives 2; 8 gives 8; 64 gives 16.
    if (attributes_ == Attributes::concurrent) n = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
    // The new workers block on mutex_ until async() has queued its task and let go.
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { workerLoop(); });
}

void DispatchQueue::workerLoop() {
    CurrentQueueGuard guard(this);
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping and nothing left
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so other workers can go on and the task may post to this queue. An
        // exception that escapes it ends the program, as it leaves the thread's function.
        if (task) task();
    }
}

void DispatchQueue::async(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start();
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void DispatchQueue::sync(const Task& task) {
    if (!task) return;
    if (attributes_ == Attributes::concurrent) {
        CurrentQueueGuard guard(this);
        task();
        return;
    }
    if (isCurrent()) {
#ifndef NDEBUG
        const std::string message =
            "DispatchQueue::sync(): a task of queue '" + label_ + "' waits for its own queue; this would never return.";
        Log::writeLine(message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
#else
        task();
        return;
#endif
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because this frame stays alive until the worker has set the
    // promise.
    async([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

bool DispatchQueue::isCurrent() const { return tCurrentQueue == this; }

const DispatchQueue* DispatchQueue::current() { return tCurrentQueue; }

}  // namespace fnd
