#pragma once

// Wall and monotonic time, and the timers that fire on them. Every time-out, lapse and back-off
// reads a Clock, so tests move a ManualClock instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Executor.h"

namespace kavlo {

// Seconds since 1 January 2001 UTC, the time base inside the service.
using AbsoluteTime = double;
inline constexpr double kAbsoluteTimeUnixOffset = 978307200.0;
inline AbsoluteTime absoluteFromUnix(double unixSeconds) { return unixSeconds - kAbsoluteTimeUnixOffset; }
inline double unixFromAbsolute(AbsoluteTime t) { return t + kAbsoluteTimeUnixOffset; }

// A scheduled callback. cancel() is safe from any thread, also from inside the callback and after
// the callback's owner is gone; after cancel() returns the callback does not start again.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
};
using TimerHandlePtr = std::shared_ptr<TimerHandle>;

class Clock {
public:
    virtual ~Clock() = default;
    // Unix time in seconds (wall clock; jumps when the clock is set).
    virtual double wallNow() const = 0;
    // Seconds on a monotonic clock that does not jump.
    virtual double monotonicNow() const = 0;
    AbsoluteTime absoluteNow() const { return absoluteFromUnix(wallNow()); }

    // One-shot callback on `executor` once `seconds` of monotonic time have passed.
    virtual TimerHandlePtr callAfter(double seconds, ExecutorPtr executor, Task task) = 0;
    // One-shot callback on `executor` when the wall clock reaches `unixTime`; keeps to the
    // calendar across suspend and clock changes.
    virtual TimerHandlePtr callAtWallTime(double unixTime, ExecutorPtr executor, Task task) = 0;

    // The real clock (timerfd-backed), shared by the process.
    static std::shared_ptr<Clock> system();
};
using ClockPtr = std::shared_ptr<Clock>;

// A clock for tests: time moves only when the test says so.
//
// advance() and setWallTime() fire due callbacks one at a time in deadline order (ties in the
// order they were scheduled). Before each callback the clock stands at its deadline, and it
// waits until the callback has run (or its executor dropped it) before moving on, so a callback
// that schedules another one due within the same advance sees that one fire too. It does not
// wait for a callback whose executor is the calling thread's own (that one runs after the call
// returns). So never advance from inside a clock callback, nor while the executor of a due
// callback cannot run (a MainQueue nobody runs, a queue blocked on the caller). A deadline
// already reached when a callback is scheduled fires on the next advance (advance(0) will do).
// Deadlines within a microsecond of the target count as reached.
class ManualClock : public Clock {
public:
    explicit ManualClock(double wallStart = 1.7e9, double monotonicStart = 1000.0);
    ~ManualClock() override;
    double wallNow() const override;
    double monotonicNow() const override;
    TimerHandlePtr callAfter(double seconds, ExecutorPtr executor, Task task) override;
    TimerHandlePtr callAtWallTime(double unixTime, ExecutorPtr executor, Task task) override;

    // Moves both clocks forward (a negative amount counts as 0) and fires what became due.
    void advance(double seconds);
    // Sets the wall clock (a clock change): monotonic time does not move; wall timers due fire.
    void setWallTime(double unixTime);
    // Number of callbacks scheduled and not yet fired or cancelled.
    std::size_t pendingCount() const;

    struct Entry;

private:
    TimerHandlePtr schedule(bool wall, double deadline, ExecutorPtr executor, Task task);
    // Removes and returns the next due entry, moving time to its deadline; null when none is due.
    std::shared_ptr<Entry> takeNextDue(bool wallOnly, double targetMono);
    void fire(const std::shared_ptr<Entry>& entry);

    std::mutex advanceMutex_;  // one advance at a time
    mutable std::mutex mutex_;
    double wall_;
    double mono_;
    std::uint64_t nextSeq_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};
}  // namespace kavlo
