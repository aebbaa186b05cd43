#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>

#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"

namespace kavlo {

void runTaskGuarded(const Task& task, const char* where) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        log::error("Task on ", where, " threw: ", e.what());
#ifndef NDEBUG
        log::flush();
        std::abort();
#endif
    } catch (...) {
        log::error("Task on ", where, " threw a non-standard exception");
#ifndef NDEBUG
        log::flush();
        std::abort();
#endif
    }
}

// Everything the queue's thread touches. The thread holds a reference, so the DispatchQueue
// object may be destroyed (even from one of its own tasks) while the thread drains.
struct DispatchQueue::State : Executor, std::enable_shared_from_this<DispatchQueue::State> {
    explicit State(std::string n) : name(std::move(n)) {}

    // False once the queue has stopped taking tasks.
    bool enqueue(Task task) {
        // Notified under the lock: once it is released the draining thread may end and free us.
        MutexLock lock(mutex);
        if (stopping) return false;
        tasks.push_back(std::move(task));
        cv.notify_one();
        return true;
    }

    void post(Task task) override {
        if (!enqueue(std::move(task))) log::debug("DispatchQueue ", name, ": dropped a task posted after shutdown");
    }
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override { return current == this; }

    void run() {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        current = this;
        for (;;) {
            Task task;
            {
                MutexLock lock(mutex);
                cv.wait(lock.native(), [this]() REQUIRES(mutex) { return stopping || !tasks.empty(); });
                if (tasks.empty()) break;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            runTaskGuarded(task, name.c_str());
            // The task (and whatever it captured) goes here, still on this thread.
        }
        current = nullptr;
    }

    const std::string name;
    Mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;

    static thread_local const State* current;
};

thread_local const DispatchQueue::State* DispatchQueue::State::current = nullptr;

void DispatchQueue::State::postAfter(std::chrono::nanoseconds delay, Task task) {
    double seconds = std::chrono::duration<double>(delay).count();
    Clock::system()->callAfter(seconds, shared_from_this(), std::move(task));
}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string name) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(name)));
}

DispatchQueue::DispatchQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>(name_)) {
    thread_ = std::thread([state = state_] { state->run(); });
}

DispatchQueue::~DispatchQueue() { shutdown(); }

void DispatchQueue::post(Task task) { state_->post(std::move(task)); }

void DispatchQueue::postAfter(std::chrono::nanoseconds delay, Task task) { state_->postAfter(delay, std::move(task)); }

bool DispatchQueue::isCurrent() const { return state_->isCurrent(); }

void DispatchQueue::sync(const Task& task) {
    if (isCurrent()) {
        log::error("DispatchQueue: sync onto its own queue \"", name_, "\" would deadlock");
        log::flush();
        std::abort();
    }
    Mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool accepted = state_->enqueue([&] {
        runTaskGuarded(task, name_.c_str());
        MutexLock lock(m);
        finished = true;
        cv.notify_one();
    });
    if (!accepted) {
        log::warn("DispatchQueue: sync onto \"", name_, "\" after shutdown; nothing run");
        return;
    }
    MutexLock lock(m);
    cv.wait(lock.native(), [&] { return finished; });
}

void DispatchQueue::shutdown() {
    {
        MutexLock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    MutexLock lock(threadMutex_);
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        // From one of our own tasks: the thread owns its state and ends once the queue drains.
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace kavlo
