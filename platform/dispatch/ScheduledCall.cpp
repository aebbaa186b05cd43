#include "platform/dispatch/ScheduledCall.h"

namespace kavlo {

ScheduledCall::ScheduledCall(ExecutorPtr executor, Task task)
    : executor_(std::move(executor)), task_(std::move(task)) {}

void ScheduledCall::cancel() {
    ExecutorPtr executor;
    Task task;
    {
        MutexLock lock(mutex_);
        cancelled_ = true;
        executor = std::move(executor_);
        task = std::move(task_);
        executor_ = nullptr;
        task_ = nullptr;
    }
}

bool ScheduledCall::isCancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
}

ExecutorPtr ScheduledCall::executor() const {
    MutexLock lock(mutex_);
    return executor_;
}

bool ScheduledCall::post(std::shared_ptr<void> keepAlive) {
    ExecutorPtr executor;
    {
        MutexLock lock(mutex_);
        if (cancelled_ || posted_ || !executor_) return false;
        posted_ = true;
        executor = std::move(executor_);
        executor_ = nullptr;
    }
    executor->post([self = shared_from_this(), keepAlive = std::move(keepAlive)]() mutable {
        Task task;
        {
            MutexLock lock(self->mutex_);
            if (!self->cancelled_) {
                task = std::move(self->task_);
                self->task_ = nullptr;
            }
        }
        if (task) runTaskGuarded(task, "timer");
        task = nullptr;
        keepAlive.reset();
    });
    return true;
}

namespace {
class InertHandle : public TimerHandle {
public:
    void cancel() override {}
};
}  // namespace

TimerHandlePtr ScheduledCall::inertHandle() { return std::make_shared<InertHandle>(); }

}  // namespace kavlo
