/*
 * Runs main-queue tasks and timers in turn against a replaceable clock. `add` stamps a timer with
 * a fire date and an order number; `runReady` drains the queue, then takes the due timers one by
 * one and drains again after each. `run` and `runFor` repeat that, waiting or moving virtual time
 * between rounds as `nextDueTime` tells them. Timer blocks are called with neither the loop's nor
 * the timer's lock held, so they may add or invalidate timers. Where both locks are needed, the
 * loop's is taken first.
 */
#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/foundation/Dispatch.h"

namespace fnd {
namespace {

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Clock>& clockSlot() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

// Clocks -------------------------------------------------------------------------------------

std::shared_ptr<Clock> Clock::current() {
    std::lock_guard<std::mutex> lock(clockMutex());
    return clockSlot();
}

std::shared_ptr<Clock> Clock::setCurrent(std::shared_ptr<Clock> clock) {
    if (!clock) clock = std::make_shared<SystemClock>();
    std::lock_guard<std::mutex> lock(clockMutex());
    auto previous = std::move(clockSlot());
    clockSlot() = std::move(clock);
    return previous;
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::set(double time) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = time;
}

void VirtualClock::advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
}

VirtualClockScope::VirtualClockScope(double start) : clock_(std::make_shared<VirtualClock>(start)) {
    previous_ = Clock::setCurrent(clock_);
}

VirtualClockScope::~VirtualClockScope() { Clock::setCurrent(previous_); }

// Timers -------------------------------------------------------------------------------------

Timer::Timer(double interval, bool repeats, Block block)
    : interval_(std::isfinite(interval) ? std::max(interval, 0.0) : 0.0), repeats_(repeats), block_(std::move(block)) {
    // A repeating timer needs a positive period, or it would fire endlessly at one instant.
    if (repeats_ && interval_ < 1e-4) interval_ = 1e-4;
}

// The private constructor rules out `make_shared`; shared ownership is required because `fire`
// calls `shared_from_this`.
std::shared_ptr<Timer> Timer::create(double interval, bool repeats, Block block) {
    return std::shared_ptr<Timer>(new Timer(interval, repeats, std::move(block)));
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
    auto timer = create(interval, repeats, std::move(block));
    RunLoop::main().add(timer);
    return timer;
}

void Timer::invalidate() {
    Block released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        valid_ = false;
        released = std::move(block_);
        block_ = nullptr;
    }
    // `released` dies here, outside the lock (its captures may own this timer).
}

bool Timer::isValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_;
}

double Timer::fireDate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fireDate_;
}

void Timer::setTolerance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    tolerance_ = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
}

double Timer::tolerance() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tolerance_;
}

void Timer::fire() {
    auto self = shared_from_this();  // the block may drop the last other owner
    Block block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid_) return;
        // The copy keeps the running block alive if it invalidates its own timer. It is called
        // after the lock is gone, since the timer's methods take the same mutex.
        block = block_;
    }
    if (block) block(*this);
    if (!repeats_) invalidate();
}

// Run loop -----------------------------------------------------------------------------------

RunLoop& RunLoop::main() {
    static RunLoop* loop = new RunLoop();  // never destroyed: timers may outlive static objects
    return *loop;
}

void RunLoop::add(const std::shared_ptr<Timer>& timer) {
    if (!timer) return;
    const double now = Clock::current()->now();
    std::lock_guard<std::mutex> lock(mutex_);
    {
        std::lock_guard<std::mutex> timerLock(timer->mutex_);
        if (!timer->valid_) return;
        // Adding a timer again restarts its interval and renews its order, while the search below
        // keeps it listed once.
        timer->fireDate_ = now + timer->interval_;
        timer->order_ = nextOrder_++;
    }
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) timers_.push_back(timer);
    MainQueue::wake();
}

void RunLoop::prune() {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->isValid(); }),
                  timers_.end());
}

std::optional<double> RunLoop::nextDueTime() const {
    if (MainQueue::pending() > 0) return Clock::current()->now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<double> due;
    for (const auto& t : timers_) {
        if (!t->isValid()) continue;
        // With A at 10 and a tolerance of 0.5, and B at 10.2 with none, the result is 10.2, and
        // that one wake fires both, A first.
        const double d = t->fireDate() + t->tolerance();
        if (!due || d < *due) due = d;
    }
    return due;
}

// Picks the earliest fire date, or the lower order number on a tie, and settles the timer's future
// before it fires: a repeating one gets its next date, a one-shot leaves the list.
std::shared_ptr<Timer> RunLoop::takeDueTimer(double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    std::shared_ptr<Timer> best;
    double bestDate = 0;
    std::uint64_t bestOrder = 0;
    for (const auto& t : timers_) {
        std::lock_guard<std::mutex> timerLock(t->mutex_);
        if (t->fireDate_ > now) continue;
        if (!best || t->fireDate_ < bestDate || (t->fireDate_ == bestDate && t->order_ < bestOrder)) {
            best = t;
            bestDate = t->fireDate_;
            bestOrder = t->order_;
        }
    }
    if (best) {
        std::lock_guard<std::mutex> timerLock(best->mutex_);
        if (best->repeats_) {
            // Next period after the one due; periods missed while the loop was busy are skipped.
            double next = best->fireDate_ + best->interval_;
            // Interval 1, due at 10, now 12.5: `next` is 11, 1.5 periods behind, which rounds up
            // to 2 and gives 13. The small addend covers an exact hit: at now 13 the 2 periods
            // become 3, giving 14, as a date equal to now would fire again in the same call.
            if (next <= now) next += std::ceil((now - next) / best->interval_ + 1e-9) * best->interval_;
            if (next <= now) next = now + best->interval_;
            best->fireDate_ = next;
        } else {
            timers_.erase(std::find(timers_.begin(), timers_.end(), best));
        }
    }
    return best;
}

std::size_t RunLoop::runReady() {
    std::size_t n = MainQueue::drain();
    const double now = Clock::current()->now();
    // Each due timer fires once per call; a repeating timer is rescheduled past `now` first.
    std::size_t guard = 0;
    while (auto timer = takeDueTimer(now)) {
        timer->fire();
        ++n;
        n += MainQueue::drain();
        // A block that keeps adding zero-interval timers under a clock that stands still would
        // hold this loop forever; the count ends it.
        if (++guard > 100000) break;
    }
    return n;
}

void RunLoop::run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = false;
    }
    MainQueue::setMainThread();
    for (;;) {
        runReady();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Tested after the ready work and before the wait, so a stop asked for by a task or
            // timer ends the loop without another wait.
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
        }
        auto due = nextDueTime();
        const double wait = due ? *due - Clock::current()->now() : 1.0;
        // A timer 5 seconds away is reached in several waits of at most one second, each followed
        // by a fresh look at the due time.
        if (wait > 0) MainQueue::waitForTask(std::min(wait, 1.0));
    }
}

std::size_t RunLoop::runFor(double seconds) {
    auto clock = Clock::current();
    const double end = clock->now() + std::max(seconds, 0.0);
    std::size_t n = 0;
    if (auto* virtualClock = dynamic_cast<VirtualClock*>(clock.get())) {
        n += runReady();
        for (;;) {
            auto due = nextDueTime();
            // From 0 for 3.5 seconds, a repeating timer of interval 1 fires at 1, 2 and 3; its
            // next date, 4, lies past the end and leaves the loop.
            if (!due || *due > end) break;
            if (*due > virtualClock->now()) virtualClock->set(*due);
            n += runReady();
        }
        virtualClock->set(end);
        // This last round catches timers whose fire date has come but whose tolerance reaches past
        // the end: due at 10 with tolerance 1 and an end of 10.5, one fires here.
        return n + runReady();
    }
    for (;;) {
        n += runReady();
        const double now = clock->now();
        if (now >= end) return n;
        auto due = nextDueTime();
        const double until = std::min(end, due ? *due : end);
        if (until > now) MainQueue::waitForTask(until - now);
    }
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the task is queued, so a loop woken by it finds the request.
        stopRequested_ = true;
    }
    MainQueue::async(nullptr);  // wakes a waiting run()
}

std::size_t RunLoop::timerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::size_t(std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->isValid(); }));
}

void RunLoop::removeAllTimers() {
    std::vector<std::shared_ptr<Timer>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(timers_);
    }
    // Done after the loop's lock is released, because destroying a block's captures may run code
    // that calls back into the loop.
    for (auto& t : all) t->invalidate();
}

}  // namespace fnd
