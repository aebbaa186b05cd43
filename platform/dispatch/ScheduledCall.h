#pragma once

// One scheduled callback as both clocks keep it: the executor and task until it fires or is
// cancelled, and the guard that keeps a cancelled callback from starting once it was posted.

#include <memory>
#include <mutex>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"

namespace kavlo {

class ScheduledCall : public std::enable_shared_from_this<ScheduledCall> {
public:
    ScheduledCall(ExecutorPtr executor, Task task);

    // Marks the call cancelled and lets go of its executor and task (outside the lock, since
    // the task's captures may do anything when they go).
    void cancel();
    bool isCancelled() const;
    ExecutorPtr executor() const;

    // Posts the task to its executor, once. The posted task does nothing if the call is
    // cancelled before it runs. `keepAlive` is held until the posted task has run (and its
    // captures are gone) or the executor dropped it. False when cancelled or posted already.
    bool post(std::shared_ptr<void> keepAlive = nullptr);

    // A handle whose cancel() does nothing, for a call that was refused.
    static TimerHandlePtr inertHandle();

private:
    mutable Mutex mutex_;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    bool posted_ GUARDED_BY(mutex_) = false;
    ExecutorPtr executor_ GUARDED_BY(mutex_);
    Task task_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
