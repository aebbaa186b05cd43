#include "apps/common/qt/NotificationBridge.h"

#include <unistd.h>

#include "platform/log/Log.h"

namespace kavlo::apps {

NotificationBridge::NotificationBridge(std::shared_ptr<DistributedNotificationCenter> center, ExecutorPtr executor,
                                       uid_t trustedUid, uid_t ownUid)
    : center_(std::move(center)), executor_(std::move(executor)), trustedUid_(trustedUid), ownUid_(ownUid) {}

Subscription NotificationBridge::observeService(const std::string& name, Handler handler) {
    if (!isServiceOnlyNotificationName(name)) {
        // Such a name could come from anyone: observing it as the service's would be a hole.
        log::error("not a name only the service sends: ", name);
        return {};
    }
    return observe(name, trustedUid_, std::move(handler));
}

Subscription NotificationBridge::observeOwnUser(const std::string& name, Handler handler) {
    return observe(name, ownUid_, std::move(handler));
}

Subscription NotificationBridge::observe(const std::string& name, uid_t sender, Handler handler) {
    if (!center_ || name.empty()) return {};
    auto token =
        center_->addObserver(name, executor_, std::move(handler), [sender](uid_t uid, pid_t) { return uid == sender; });
    std::weak_ptr<DistributedNotificationCenter> weak = center_;
    return Subscription([weak, token] {
        if (auto center = weak.lock()) center->removeObserver(token);
    });
}

}  // namespace kavlo::apps
