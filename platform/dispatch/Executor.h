#pragma once

// "Run this there": the one interface behind serial queues, socket strands and the main loop.

#include <chrono>
#include <functional>
#include <memory>

namespace kavlo {

using Task = std::function<void()>;

class Executor {
public:
    virtual ~Executor() = default;
    // Runs the task later, after the tasks posted before it (serial executors keep order).
    virtual void post(Task task) = 0;
    // Runs the task after a real-time delay. For anything a test must control, use Clock instead.
    virtual void postAfter(std::chrono::nanoseconds delay, Task task) = 0;
    // True on the thread (or strand) this executor runs its tasks on, while it runs one.
    virtual bool isCurrent() const = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;

// Runs a task, logging what it throws; a throwing task is a bug, so Debug builds abort.
void runTaskGuarded(const Task& task, const char* where) noexcept;

}  // namespace kavlo
