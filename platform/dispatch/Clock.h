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

}  // namespace kavlo
