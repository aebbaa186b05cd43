#pragma once

// The older notifier's run: a status poll at start, every 900 s, and at once when the older
// service says its status changed (from root only); the tray item made and dropped by the
// reply's "notifierEnabled"; each reply handed to the item's controller.

#include <sys/types.h>

#include <QtCore/QTimer>

#include <memory>
#include <optional>
#include <string>

#include "apps/common/core/Notifications.h"
#include "apps/notifier-sorvel/KavloStatusController.h"
#include "client/UIConnection.h"
#include "platform/deployment/Deployment.h"

namespace kavlo {
class DistributedNotificationCenter;
}

namespace kavlo::apps {
class HelperRunner;
class NotificationBridge;
class Popover;
class TestHook;
}  // namespace kavlo::apps

namespace kavlo::sorvel {

inline constexpr const char* kSorvelStatusChangedNotification = "com.kavlo.KavloSorvelService.statusChanged";
// The setting that names the page "Fix" opens; unset, "Fix" is not shown.
inline constexpr const char* kFixAddressSetting = "KAVLO_FILTER_SETTINGS_URL";

class AppDelegate {
public:
    static constexpr int STATUS_TIMER_INTERVAL = 900;

    AppDelegate(const Deployment& deployment, bool openPopover);
    ~AppDelegate();

    void applicationDidFinishLaunching();
    void updateTimerFired();
    void statusWithUID(uid_t uid);
    void handleStatusReply(const std::optional<Dictionary>& response, const OptError& error);

private:
    struct ConnectionDelegate;
    std::shared_ptr<ui::UIConnection> connection(std::shared_ptr<ui::UIConnection>& slot);
    void didCloseUIConnection(const std::shared_ptr<ui::UIConnection>& connection);
    StatusControllerContext controllerContext();

    Deployment deployment_;
    bool openPopoverAtStart_;
    std::string controlHost_;
    std::int64_t controlPort_;
    ui::UIConnectionOptions connectionOptions_;
    std::string controlApplication_;
    std::string fixAddress_;
    ExecutorPtr executor_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::unique_ptr<apps::NotificationBridge> bridge_;
    apps::Subscription statusChanged_;
    QTimer updateTimer_;
    std::shared_ptr<ConnectionDelegate> connectionDelegate_;
    std::shared_ptr<ui::UIConnection> statusConnection_;
    std::shared_ptr<ui::UIConnection> commandConnection_;
    int pendingPolls_ = 0;
    int pendingCommands_ = 0;
    std::unique_ptr<apps::HelperRunner> helper_;
    KavloStatusViewController* content_ = nullptr;  // owned by the popover
    std::unique_ptr<apps::Popover> popover_;
    std::unique_ptr<SorvelNotifications> notifications_;
    std::unique_ptr<KavloStatusController> statusController_;
    std::unique_ptr<apps::TestHook> hook_;
};

}  // namespace kavlo::sorvel
