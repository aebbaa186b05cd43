#pragma once

// The notifier's run: the status poll (at start, every 900 s, and at once when the service says
// its status changed: from root only), the tray item shown while the service's setting says so,
// the pop-over, the desktop notifications (each at most once per run) and the commands the
// panels ask for, each over the notifier's own control connection.

#include <sys/types.h>

#include <QtCore/QPoint>
#include <QtCore/QTimer>

#include <memory>
#include <optional>
#include <string>

#include "apps/common/core/Notifications.h"
#include "apps/notifier/core/NotifierPanels.h"
#include "apps/notifier/core/NotifierStatus.h"
#include "client/UIConnection.h"
#include "client/UIServiceCommands.h"
#include "platform/deployment/Deployment.h"

namespace kavlo {
class DistributedNotificationCenter;
}

namespace kavlo::apps {
class DesktopNotifications;
class NotificationBridge;
class Popover;
class TestHook;
class TrayItem;
}  // namespace kavlo::apps

namespace kavlo::notifier {

class ViewController;

class AppDelegate {
public:
    static constexpr int STATUS_TIMER_INTERVAL = 900;

    AppDelegate(const Deployment& deployment, bool openPopover);
    ~AppDelegate();

    void applicationDidFinishLaunching();
    void updateTimerFired();
    void requestStatus(uid_t uid);
    void handleStatusReply(const std::optional<Dictionary>& response, const OptError& error);
    void togglePopover(std::optional<QPoint> where = std::nullopt);
    void showPopover(QPoint where);
    void closePopover();

private:
    struct ConnectionDelegate;
    std::shared_ptr<ui::UIConnection> connection(std::shared_ptr<ui::UIConnection>& slot);
    void didCloseUIConnection(const std::shared_ptr<ui::UIConnection>& connection);
    void panelCommand(const PanelCommand& command);
    // The completion of one command; the command connection goes when none is out.
    ui::UIErrorCompletion commandDone();
    void openControlApplication(const std::string& page);
    void installUpdate(const std::string& path);
    void openDashboard();
    void notify(const NotificationRequest& request);
    QPoint defaultPoint() const;
    void openAtStartOnce();

    Deployment deployment_;
    bool openPopoverAtStart_;
    std::string controlHost_;
    std::int64_t controlPort_;
    ui::UIConnectionOptions connectionOptions_;
    std::string controlApplication_;
    std::string adminHelper_;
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
    std::unique_ptr<apps::TrayItem> statusItem_;
    ViewController* initialViewController_ = nullptr;  // owned by the pop-over
    std::unique_ptr<apps::Popover> popover_;
    std::unique_ptr<apps::DesktopNotifications> un_;
    NotificationGate gate_;
    std::unique_ptr<apps::TestHook> hook_;
    QPoint lastPoint_;
};

}  // namespace kavlo::notifier
