#pragma once

// Once a minute: rebuilds the children's minute tables when the UTC offsets of the coming week
// are not those they were built with (a daylight-saving change, or a day gone by into a week
// with other offsets). A time-zone change is handled at once by the service's time event.

#include <memory>
#include <mutex>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class ScreenTimeTableCheck : public SyncProtocol {
public:
    static constexpr double kInterval = 60;

    ScreenTimeTableCheck(std::weak_ptr<KavloUser> user, ClockPtr clock)
        : user_(std::move(user)), clock_(std::move(clock)) {}

    void setRequestUpdateBlock(RequestUpdateBlock) override {}
    double nextSyncInterval() override {
        MutexLock lock(mutex_);
        const double due = last_ + kInterval - clock_->wallNow();
        return due > 0 ? due : 0;
    }
    void sync() override {
        {
            MutexLock lock(mutex_);
            last_ = clock_->wallNow();
        }
        if (auto user = user_.lock()) user->rebuildScreenTimeTablesIfOffsetsChanged();
    }

private:
    const std::weak_ptr<KavloUser> user_;
    const ClockPtr clock_;
    Mutex mutex_;
    double last_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kavlo
