#pragma once

// Notifications of one name seen on a test bus, from root only, counted; a test waits for the
// next one instead of sleeping.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace kavlo::test {

class BusNotifications {
public:
    BusNotifications(const std::string& address, const std::string& name) : center_(address) {
        center_.addObserver(
            name, queue_,
            [this](const Notification&) {
                std::lock_guard lock(mutex_);
                ++count_;
                changed_.notify_all();
            },
            [](uid_t uid, pid_t) { return uid == 0; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitForMoreThan(int seen) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > seen; });
    }
    bool connected() const { return center_.isConnected(); }

private:
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("busNotifications");
    DistributedNotificationCenter center_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace kavlo::test
