#pragma once

// A named serial queue with its own thread.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/Executor.h"

namespace kavlo {

class DispatchQueue : public Executor, public std::enable_shared_from_this<DispatchQueue> {
public:
    static std::shared_ptr<DispatchQueue> create(std::string name);
    ~DispatchQueue() override;

    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

    // Runs the task on the queue and waits for it. Calling it from the queue itself is a bug
    // (it would deadlock), so it aborts.
    void sync(const Task& task);

    // Stops taking tasks, runs those already queued, and joins the thread. Called by the
    // destructor; safe to call twice. Must not be called from the queue itself.
    void shutdown();

    const std::string& name() const { return name_; }

private:
    explicit DispatchQueue(std::string name);
    void run();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

}  // namespace kavlo
