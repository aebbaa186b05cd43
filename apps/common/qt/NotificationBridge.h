#pragma once

// The service's bus notifications, delivered on the GUI thread. Two sender rules: the names only
// the service sends are taken from the trusted uid (root) alone, and the notifier's
// "kavlo.field.clicked" only from a process of the receiver's own uid, so another user's process
// can neither speak for the service nor steer this user's screens. A subscription ends with its
// object: a screen that is replaced hears nothing more.

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "apps/common/core/Notifications.h"
#include "platform/dispatch/Executor.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace kavlo::apps {

class NotificationBridge : public NotificationSource {
public:
    // Handlers run on `executor` (the GUI thread's). `ownUid`: whose processes count as "own".
    NotificationBridge(std::shared_ptr<DistributedNotificationCenter> center, ExecutorPtr executor,
                       uid_t trustedUid = 0, uid_t ownUid = ::geteuid());

    Subscription observeService(const std::string& name, Handler handler) override;
    Subscription observeOwnUser(const std::string& name, Handler handler) override;

    const std::shared_ptr<DistributedNotificationCenter>& center() const { return center_; }

private:
    Subscription observe(const std::string& name, uid_t sender, Handler handler);

    std::shared_ptr<DistributedNotificationCenter> center_;
    ExecutorPtr executor_;
    uid_t trustedUid_;
    uid_t ownUid_;
};

}  // namespace kavlo::apps
