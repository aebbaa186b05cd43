#pragma once

// The older notifier's tray item while it is shown: the icon from each reply's state code, the
// popover (opened and closed by the item, ticking every second while open), the commands its
// buttons ask for over a control connection of its own, and the two user notifications on their
// schedule (which outlives the item: it is the program's, kept in the user's state folder).

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QTimer>

#include <functional>
#include <memory>
#include <string>

#include "apps/common/core/HelperRunner.h"
#include "apps/notifier-sorvel/core/NotificationSchedule.h"
#include "apps/notifier-sorvel/core/SorvelStatus.h"
#include "apps/notifier-sorvel/core/StatusViewModel.h"
#include "client/UIConnection.h"

namespace kavlo::apps {
class DesktopNotifications;
class Popover;
class TrayItem;
}  // namespace kavlo::apps

namespace kavlo::sorvel {

class KavloStatusViewController;

// The "update" and "permission" notifications: shown when due, then put off by the schedule.
class SorvelNotifications {
public:
    SorvelNotifications(std::unique_ptr<NotificationSchedule> schedule, std::function<void()> activated);
    ~SorvelNotifications();

    void apply(const NotificationChange& change);
    const NotificationSchedule& schedule() const { return *schedule_; }

private:
    void arm();
    void deliverDue();

    std::unique_ptr<NotificationSchedule> schedule_;
    std::unique_ptr<apps::DesktopNotifications> centre_;
    QTimer timer_;
    // No notification server answered: try again later rather than at once.
    bool serverMissing_ = false;
};

// What the controller needs of the program around it.
struct StatusControllerContext {
    apps::Popover* popover = nullptr;
    KavloStatusViewController* content = nullptr;
    SorvelNotifications* notifications = nullptr;
    std::function<std::shared_ptr<ui::UIConnection>()> commandConnection;
    std::function<void()> commandSent;  // a command went out
    std::function<void()> commandDone;  // its reply (or failure) came
    apps::HelperRunner* helper = nullptr;
    ExecutorPtr executor;
    std::string controlApplication;  // the older control application
    std::string fixAddress;          // empty: no "Fix"
};

class KavloStatusController {
public:
    explicit KavloStatusController(StatusControllerContext context);
    ~KavloStatusController();
    KavloStatusController(const KavloStatusController&) = delete;
    KavloStatusController& operator=(const KavloStatusController&) = delete;

    // The reply's three parts, each possibly absent.
    void updateWithStatus(const Dictionary* filter, const Dictionary* sync, const Dictionary* update);

    void toggleStatusView(std::optional<QPoint> where = std::nullopt);
    void openPopover(std::optional<QPoint> where = std::nullopt);
    void closePopover();
    // The button's tag: the last reply's state code (0 before the first).
    int tag() const { return tag_; }
    std::string iconName() const;

    void didPress(ButtonAction action, const KavloStatusViewInfo& info);

private:
    void popoverWillShow();
    void popoverWillClose();
    QPoint defaultPoint() const;

    StatusControllerContext context_;
    std::unique_ptr<apps::TrayItem> topStatusItem_;
    std::unique_ptr<QObject> watch_;
    QTimer refreshTimer_;
    int tag_ = 0;
    QPoint lastPoint_;
};

}  // namespace kavlo::sorvel
