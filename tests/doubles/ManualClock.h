#pragma once

// A clock tests move by hand instead of sleeping. Test-only: never linked into a program.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"

namespace kavlo {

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
    // Seconds until each of those callbacks is due, soonest first: tells which time-out is armed.
    std::vector<double> pendingDelays() const;
    // Callbacks scheduled since the clock was made, fired, cancelled or not.
    std::uint64_t scheduledCount() const;

    struct Entry;

private:
    TimerHandlePtr schedule(bool wall, double deadline, ExecutorPtr executor, Task task) REQUIRES(mutex_);
    // Removes and returns the next due entry, moving time to its deadline; null when none is due.
    std::shared_ptr<Entry> takeNextDue(bool wallOnly, double targetMono) EXCLUDES(mutex_);
    void fire(const std::shared_ptr<Entry>& entry) EXCLUDES(mutex_);

    Mutex advanceMutex_;   // one advance at a time
    mutable Mutex mutex_;  // taken after advanceMutex_
    double wall_ GUARDED_BY(mutex_);
    double mono_ GUARDED_BY(mutex_);
    std::uint64_t nextSeq_ GUARDED_BY(mutex_) = 0;
    std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
