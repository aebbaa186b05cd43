#pragma once

// The main run loop as an Executor: whoever calls run() becomes the thread its tasks run on.

#include <memory>

#include "platform/dispatch/Executor.h"

namespace kavlo {

class MainQueue : public Executor {
public:
    MainQueue();
    // Tasks still queued are dropped (destroyed, not run).
    ~MainQueue() override;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // The process's main queue.
    static std::shared_ptr<MainQueue> shared();

    // From any thread; tasks run in the order posted, also those posted before run().
    void post(Task task) override;
    // Delay measured on the system clock; the delayed task does not keep the queue alive.
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    // True on the thread inside run().
    bool isCurrent() const override;

    // Runs tasks on the calling thread until stop(), waiting when there are none. Calling it
    // from inside run() is a bug: it is logged and returns at once.
    void run();
    // Makes run() return after the task in progress (from any thread, also from a task).
    // Tasks left over stay queued for the next run(). A stop() while nothing runs makes the
    // next run() return at once.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

using MainQueuePtr = std::shared_ptr<MainQueue>;

}  // namespace kavlo
