#pragma once

// The one scheduler of the service's periodic work. Every plan asks each member how long until
// it wants to run and arms one wall-clock timer for the nearest due time (at most 7200 s ahead);
// when it fires, the members that are due run one after the other, in the order they were added,
// and the scheduler plans again. Plans, runs and members' syncs all happen on "taskQueue".

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

// One entry of the scheduler's list.
class SyncObject {
public:
    SyncObject(std::shared_ptr<SyncProtocol> syncObject, double syncTime)
        : syncObject_(std::move(syncObject)), nextSyncTime_(syncTime) {}

    const std::shared_ptr<SyncProtocol>& syncObject() const { return syncObject_; }
    // Seconds since 1 January 2001, as set by the last plan.
    double nextSyncTime() const { return nextSyncTime_.load(); }
    void setNextSyncTime(double t) { nextSyncTime_.store(t); }

private:
    const std::shared_ptr<SyncProtocol> syncObject_;
    std::atomic<double> nextSyncTime_;
};

class SyncScheduler {
public:
    static constexpr double kMaxInterval = 7200.0;
    // A new entry counts as due until the first plan sets its time.
    static constexpr double kInitialSyncTime = 60.0;
    // The timer may fire this much after its start, never before.
    static constexpr double kLeeway = 2.115098112;

    explicit SyncScheduler(ClockPtr clock = nullptr);
    // Cancels the timer; members' syncs already queued still run.
    ~SyncScheduler();
    SyncScheduler(const SyncScheduler&) = delete;
    SyncScheduler& operator=(const SyncScheduler&) = delete;

    // From any thread. The same member added twice has two entries; entries are never removed.
    void addObject(std::shared_ptr<SyncProtocol> member);
    void run();
    void stop();
    bool isRunning() const;

    const DispatchQueuePtr& taskQueue() const;
    // A snapshot of the entries, in list order.
    std::vector<std::shared_ptr<SyncObject>> scheduledObjects() const;
    // True while a timer is armed. Read it on taskQueue or once the queue is idle.
    bool hasPendingTimer() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kavlo
