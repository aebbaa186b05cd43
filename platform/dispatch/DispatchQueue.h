#pragma once

// A named serial queue with its own thread.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

class DispatchQueue : public Executor, public std::enable_shared_from_this<DispatchQueue> {
public:
    // The name is also the thread's name (cut to the 15 characters Linux keeps).
    static std::shared_ptr<DispatchQueue> create(std::string name);
    // Shuts down. Releasing the last reference from one of the queue's own tasks is fine: the
    // thread then finishes what is queued and ends by itself.
    ~DispatchQueue() override;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // Tasks run one at a time in the order posted. After shutdown() a posted task is dropped.
    void post(Task task) override;
    // Delay measured on the system clock; the delayed task does not keep the queue alive.
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

    // Runs the task on the queue and waits for it. Calling it from the queue itself is a bug
    // (it would deadlock), so it logs and aborts. On a queue that has shut down it runs nothing
    // and returns at once (logged), so a late caller never hangs.
    void sync(const Task& task);

    // Stops taking tasks and lets those already queued run. From another thread it waits for
    // them and joins the thread; from one of the queue's own tasks it returns at once and the
    // thread ends after the queue drains. Safe to call more than once.
    void shutdown();

    const std::string& name() const { return name_; }

private:
    struct State;
    explicit DispatchQueue(std::string name);

    std::string name_;
    // Shared with the thread, so the thread may outlive this object.
    std::shared_ptr<State> state_;
    Mutex threadMutex_;
    std::thread thread_ GUARDED_BY(threadMutex_);
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

}  // namespace kavlo
