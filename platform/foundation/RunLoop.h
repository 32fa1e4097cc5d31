#pragma once
// Clocks, timers and the main run loop. Timers fire on the main thread against the process clock,
// which tests replace with a virtual one.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fnd {

// Monotonic time in seconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;

    // The clock timers use. Replacing it returns the previous one; null restores the system clock.
    static std::shared_ptr<Clock> current();
    static std::shared_ptr<Clock> setCurrent(std::shared_ptr<Clock> clock);
};

// The steady system clock.
class SystemClock : public Clock {
public:
    double now() const override;
};

// A clock that moves only when told to (tests).
class VirtualClock : public Clock {
public:
    explicit VirtualClock(double start = 0) : now_(start) {}
    double now() const override;
    void set(double time);
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    double now_;
};

// Installs a virtual clock for the lifetime of the object and restores the previous one.
class VirtualClockScope {
public:
    explicit VirtualClockScope(double start = 0);
    ~VirtualClockScope();
    VirtualClockScope(const VirtualClockScope&) = delete;
    VirtualClockScope& operator=(const VirtualClockScope&) = delete;
    VirtualClock& clock() { return *clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<Clock> previous_;
};

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer&)>;

    // A timer that is not yet scheduled; `add` it to a run loop.
    static std::shared_ptr<Timer> create(double interval, bool repeats, Block block);
    // A timer scheduled on the main run loop, first due `interval` seconds from now.
    static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block);

    // Stops the timer for good; its block is released and never called again. Any thread.
    void invalidate();
    bool isValid() const;
    double timeInterval() const { return interval_; }
    bool repeats() const { return repeats_; }
    double fireDate() const;
    // How late the timer may fire (seconds, default 0): the run loop wakes for it at fire date plus
    // tolerance at the latest, and fires it earlier whenever it wakes after the fire date for something
    // else. Timers with a tolerance thus share their wakes with others. A repeating timer's tolerance
    // stays below its interval, or a period is skipped whenever it fires at the latest. Any thread.
    void setTolerance(double seconds);
    double tolerance() const;
    // Fires the timer now (on the calling thread); a one-shot timer is invalidated afterwards.
    void fire();

private:
    friend class RunLoop;
    Timer(double interval, bool repeats, Block block);

    mutable std::mutex mutex_;
    double interval_;
    bool repeats_;
    Block block_;
    bool valid_ = true;
    double fireDate_ = 0;
    double tolerance_ = 0;
    std::uint64_t order_ = 0;
};

// The main run loop: runs the main queue and the timers scheduled on it. A program calls `run()`;
// another event loop that owns the thread asks `nextDueTime()` and calls `runReady()`.
class RunLoop {
public:
    static RunLoop& main();

    // Schedules a timer, first due one interval after now.
    void add(const std::shared_ptr<Timer>& timer);

    // The time (clock seconds) at which something is next due: now when main-queue tasks wait,
    // else the earliest fire date plus tolerance of the valid timers; none when there is nothing to do.
    std::optional<double> nextDueTime() const;
    // Runs the queued main-queue tasks and every timer due at the current time, timers in due
    // order. Returns the number of tasks and timer firings run.
    std::size_t runReady();
    // Runs until `stop()`: waits for tasks and due timers, real time on the system clock.
    void run();
    // Runs for `seconds`: with a virtual clock, moves virtual time to each due timer in turn and
    // runs it, ending at now + seconds; with the system clock, runs in real time.
    std::size_t runFor(double seconds);
    // Ends `run()` after the current task; any thread.
    void stop();

    // Number of valid scheduled timers.
    std::size_t timerCount() const;
    // Invalidates and removes every timer (tests).
    void removeAllTimers();

private:
    RunLoop() = default;
    std::shared_ptr<Timer> takeDueTimer(double now);
    void prune();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::uint64_t nextOrder_ = 0;
    bool stopRequested_ = false;
};

}  // namespace fnd
