#pragma once

// Another clock's time plus an offset that only grows: a whole program under test whose time the
// test moves forward instead of waiting. Time still passes as on the underlying clock between
// steps, so a step a test missed costs it real waiting, never a wrong result.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"

namespace kavlo {

class OffsetClock : public Clock {
public:
    explicit OffsetClock(ClockPtr base = Clock::system());
    ~OffsetClock() override;

    double wallNow() const override;
    double monotonicNow() const override;
    TimerHandlePtr callAfter(double seconds, ExecutorPtr executor, Task task) override;
    TimerHandlePtr callAtWallTime(double unixTime, ExecutorPtr executor, Task task) override;

    // Moves both clocks forward by `seconds` (not a number, or not above 0: nothing moves). When
    // it returns, every timer the step made due has been handed to the underlying clock to fire
    // now, in deadline order, and the others are armed for what is left of their wait.
    void advance(double seconds);
    double offset() const;
    // Timers scheduled and neither fired nor cancelled.
    std::size_t pendingCount() const;

    struct Entry;

private:
    // Hands `entry` to the underlying clock for the rest of its wait at the current offset.
    void arm(const std::shared_ptr<Entry>& entry) REQUIRES(mutex_);
    TimerHandlePtr schedule(bool wall, double deadline, ExecutorPtr executor, Task task);

    const ClockPtr base_;
    mutable Mutex mutex_;
    double offset_ GUARDED_BY(mutex_) = 0;
    std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
