#include "platform/foundation/Dispatch.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace fnd {
namespace {

struct MainQueueState {
    std::mutex mutex;
    std::deque<Task> tasks;
    std::atomic<std::thread::id> mainThread{};
};

MainQueueState& mainState() {
    static MainQueueState state;
    return state;
}

}  // namespace

void MainQueue::async(Task task) {
    auto& s = mainState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tasks.push_back(std::move(task));
}

bool MainQueue::runOne() {
    auto& s = mainState();
    if (s.mainThread.load() == std::thread::id{}) setMainThread();
    Task task;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.tasks.empty()) return false;
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
    }
    if (task) task();
    return true;
}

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

bool MainQueue::isMainThread() { return mainState().mainThread.load() == std::this_thread::get_id(); }

void MainQueue::setMainThread() { mainState().mainThread.store(std::this_thread::get_id()); }

}  // namespace fnd
