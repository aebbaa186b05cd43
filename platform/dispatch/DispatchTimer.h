#pragma once

// A timer whose handler runs on an executor: one-shot or repeating, on monotonic or wall time,
// made through a Clock so a test clock fires it.

#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"

namespace kavlo {

class DispatchTimer {
public:
    enum class TimeBase { Monotonic, Wall };
    using Handler = std::function<void()>;

    DispatchTimer(ClockPtr clock, ExecutorPtr executor, Handler handler);
    // Cancels. If the handler is running on another thread, waits for it to return, so the
    // handler never runs once the timer is gone (from inside the handler it does not wait).
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Each schedule replaces the one before. Leeway is how late the handler may run, a hint
    // for grouping wake-ups; nothing depends on it.
    void scheduleAfter(double seconds, double leeway = 0);
    void scheduleAtWallTime(double unixTime, double leeway = 0);
    // First fire one interval from now, then every interval after that deadline. Periods
    // missed (a busy executor, a wall clock set forward) are skipped, not caught up.
    void scheduleRepeating(double interval, double leeway = 0, TimeBase base = TimeBase::Monotonic);

    // From any thread, also from the handler: once it returns the handler does not start again
    // (a run already started elsewhere finishes).
    void cancel();
    bool isScheduled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kavlo
