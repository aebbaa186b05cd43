#include "service/KavloService/Host/SyncScheduler.h"

#include <cstdint>

#include "platform/base/Mutex.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/log/Log.h"

namespace kavlo {

struct SyncScheduler::State : std::enable_shared_from_this<SyncScheduler::State> {
    ClockPtr clock;
    DispatchQueuePtr taskQueue;
    std::atomic<bool> running{false};

    mutable Mutex listMutex;
    std::vector<std::shared_ptr<SyncObject>> scheduledObjects GUARDED_BY(listMutex);

    // Only on taskQueue (hasTimer mirrors it for readers elsewhere).
    std::unique_ptr<DispatchTimer> nextTaskTimer;
    std::atomic<bool> hasTimer{false};

    std::vector<std::shared_ptr<SyncObject>> snapshot() const {
        MutexLock lock(listMutex);
        return scheduledObjects;
    }

    void submit(void (State::*step)()) {
        taskQueue->post([weak = weak_from_this(), step] {
            if (auto self = weak.lock()) ((*self).*step)();
        });
    }

    void cancelTimer() {
        nextTaskTimer.reset();
        hasTimer = false;
    }

    // The plan: recompute every entry's due time and arm the timer for the nearest.
    void updateSchedule() {
        if (!running) {
            cancelTimer();
            return;
        }
        double smallest = kMaxInterval;
        for (const auto& entry : snapshot()) {
            double interval = entry->syncObject()->nextSyncInterval();
            double now = clock->absoluteNow();
            entry->setNextSyncTime(now + interval);
            if (interval < smallest) smallest = interval;
        }
        // Whole nanoseconds, truncated toward zero.
        auto nanoseconds = static_cast<std::int64_t>(smallest * 1000.0 * 1000.0 * 1000.0);
        double start = clock->wallNow() + static_cast<double>(nanoseconds) / 1e9;
        if (!nextTaskTimer) {
            nextTaskTimer = std::make_unique<DispatchTimer>(clock, taskQueue, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->submit(&State::syncObjects);
            });
        }
        nextTaskTimer->scheduleAtWallTime(start, kLeeway);
        hasTimer = true;
    }

    // The run: queue the due members' syncs in list order, then a plan behind them.
    void syncObjects() {
        cancelTimer();
        for (const auto& entry : snapshot()) {
            double now = clock->absoluteNow();
            if (entry->nextSyncTime() <= now) {
                taskQueue->post([member = entry->syncObject()] { member->sync(); });
            }
        }
        submit(&State::updateSchedule);
    }
};

SyncScheduler::SyncScheduler(ClockPtr clock) : state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : Clock::system();
    state_->taskQueue = DispatchQueue::create("taskQueue");
}

SyncScheduler::~SyncScheduler() {
    state_->running = false;
    auto state = state_;
    if (state->taskQueue->isCurrent()) {
        state->cancelTimer();
    } else {
        state->taskQueue->sync([state] { state->cancelTimer(); });
    }
}

void SyncScheduler::addObject(std::shared_ptr<SyncProtocol> member) {
    if (!member) return;
    {
        MutexLock lock(state_->listMutex);
        state_->scheduledObjects.push_back(std::make_shared<SyncObject>(member, kInitialSyncTime));
    }
    member->setRequestUpdateBlock([weak = std::weak_ptr<State>(state_)](SyncProtocol*) {
        if (auto self = weak.lock()) self->submit(&State::updateSchedule);
    });
    if (state_->hasTimer) state_->submit(&State::updateSchedule);
}

void SyncScheduler::run() {
    state_->running = true;
    state_->submit(&State::updateSchedule);
}

void SyncScheduler::stop() {
    state_->running = false;
    state_->submit(&State::updateSchedule);
}

bool SyncScheduler::isRunning() const { return state_->running; }

const DispatchQueuePtr& SyncScheduler::taskQueue() const { return state_->taskQueue; }

std::vector<std::shared_ptr<SyncObject>> SyncScheduler::scheduledObjects() const { return state_->snapshot(); }

bool SyncScheduler::hasPendingTimer() const { return state_->hasTimer; }

}  // namespace kavlo
