#include "platform/dispatch/MainQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"

namespace kavlo {

// Kept apart from the MainQueue object so a delayed task may still find it (and be dropped)
// after the queue is gone.
struct MainQueue::State : Executor, std::enable_shared_from_this<MainQueue::State> {
    void post(Task task) override {
        {
            MutexLock lock(mutex);
            if (closed) return;
            tasks.push_back(std::move(task));
        }
        cv.notify_one();
    }

    void postAfter(std::chrono::nanoseconds delay, Task task) override {
        Clock::system()->callAfter(std::chrono::duration<double>(delay).count(), shared_from_this(), std::move(task));
    }

    bool isCurrent() const override { return current == this; }

    void run() {
        if (current == this) {
            log::error("MainQueue: run() called from inside run()");
            return;
        }
        const State* outer = current;
        current = this;
        for (;;) {
            Task task;
            {
                MutexLock lock(mutex);
                cv.wait(lock.native(), [this]() REQUIRES(mutex) { return stopRequested || !tasks.empty(); });
                if (stopRequested) {
                    stopRequested = false;
                    break;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            runTaskGuarded(task, "main queue");
        }
        current = outer;
    }

    void stop() {
        {
            MutexLock lock(mutex);
            stopRequested = true;
        }
        cv.notify_all();
    }

    std::deque<Task> close() {
        MutexLock lock(mutex);
        closed = true;
        return std::move(tasks);
    }

    Mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks GUARDED_BY(mutex);
    bool stopRequested GUARDED_BY(mutex) = false;
    bool closed GUARDED_BY(mutex) = false;

    static thread_local const State* current;
};

thread_local const MainQueue::State* MainQueue::State::current = nullptr;

MainQueue::MainQueue() : state_(std::make_shared<State>()) {}

MainQueue::~MainQueue() {
    // Destroyed outside the lock: a task's captures may post when they go.
    std::deque<Task> leftover = state_->close();
}

std::shared_ptr<MainQueue> MainQueue::shared() {
    // Never destroyed, so late posts during exit find it.
    static auto* instance = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return *instance;
}

void MainQueue::post(Task task) { state_->post(std::move(task)); }

void MainQueue::postAfter(std::chrono::nanoseconds delay, Task task) { state_->postAfter(delay, std::move(task)); }

bool MainQueue::isCurrent() const { return state_->isCurrent(); }

void MainQueue::run() { state_->run(); }

void MainQueue::stop() { state_->stop(); }

}  // namespace kavlo
