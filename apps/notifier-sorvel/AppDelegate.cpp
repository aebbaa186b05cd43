#include "apps/notifier-sorvel/AppDelegate.h"

#include <unistd.h>

#include <iostream>

#include "apps/common/core/AppSettings.h"
#include "apps/common/core/ProcessHelperRunner.h"
#include "apps/common/core/StatusValues.h"
#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/qt/TestHook.h"
#include "apps/common/tray/Popover.h"
#include "apps/notifier-sorvel/KavloStatusViewController.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace kavlo::sorvel {

struct AppDelegate::ConnectionDelegate : ui::UIConnectionDelegate {
    AppDelegate* owner = nullptr;
    void didCloseUIConnection(const std::shared_ptr<ui::UIConnection>& connection) override {
        if (owner) owner->didCloseUIConnection(connection);
    }
};

AppDelegate::AppDelegate(const Deployment& deployment, bool openPopover)
    : deployment_(deployment), openPopoverAtStart_(openPopover) {
    const apps::AppSettings settings = apps::AppSettings::fromDeployment(deployment_);
    controlHost_ = settings.controlHost;
    controlPort_ = settings.controlPort;
    connectionOptions_.commands = &ui::UICommandTable::kavloSorvelNotifier();
    connectionOptions_.hashPlaceholder = settings.hashPlaceholder;
    controlApplication_ = settings.sorvelControlApplication;
    fixAddress_ = deployment_.get(kFixAddressSetting, "");
    executor_ = std::make_shared<apps::QtMainExecutor>();
    connectionOptions_.mainQueue = executor_;
    helper_ = std::make_unique<apps::ProcessHelperRunner>(
        apps::HelperRunnerOptions::fromSettings(settings.adminHelper, settings.adminRunner));
    DistributedNotificationCenter::Options busOptions;
    busOptions.busAddress = settings.busAddress;
    center_ = std::make_shared<DistributedNotificationCenter>(busOptions);
    bridge_ = std::make_unique<apps::NotificationBridge>(center_, executor_);
    connectionDelegate_ = std::make_shared<ConnectionDelegate>();
    connectionDelegate_->owner = this;
}

AppDelegate::~AppDelegate() {
    connectionDelegate_->owner = nullptr;
    statusChanged_.reset();
    hook_.reset();
    statusController_.reset();
    notifications_.reset();
    popover_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    updateTimer_.setInterval(STATUS_TIMER_INTERVAL * 1000);
    updateTimer_.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&updateTimer_, &QTimer::timeout, [this] { updateTimerFired(); });
    updateTimer_.start();
    // The platform takes this name from root only: another user cannot make the notifier poll.
    statusChanged_ = bridge_->observeService(kSorvelStatusChangedNotification, [this](const Notification&) {
        std::cout << "statusChanged: polling now" << std::endl;
        // An extra poll; the timer keeps its schedule.
        updateTimerFired();
    });

    const QString user = QString::fromStdString(apps::fullUserName(::getuid()).value_or(std::string()));
    content_ = new KavloStatusViewController(
        user,
        [this](ButtonAction action, const KavloStatusViewInfo& info) {
            if (statusController_) statusController_->didPress(action, info);
        },
        !fixAddress_.empty());
    popover_ = std::make_unique<apps::Popover>(content_);
    notifications_ = std::make_unique<SorvelNotifications>(
        std::make_unique<NotificationSchedule>(NotificationSchedule::defaultFile("sorvel-notifications.json"),
                                               [] { return apps::referenceTimeNow() + 978307200.0; }),
        // A click on a notification opens the popover, whatever its kind.
        [this] {
            if (statusController_) statusController_->openPopover();
        });
    hook_ = apps::TestHook::fromEnvironment(popover_.get(), [this]() -> QString {
        if (!statusController_) return QStringLiteral("none");
        if (!popover_->isVisible()) return QStringLiteral("closed");
        return content_->objectName();
    });
    if (hook_) {
        hook_->addCommand(QStringLiteral("icon"), [this](const QString&) -> QByteArray {
            if (!statusController_) return "none";
            return QByteArray::fromStdString(statusController_->iconName() + " " +
                                             std::to_string(statusController_->tag()));
        });
        hook_->addCommand(QStringLiteral("ring"), [this](const QString&) -> QByteArray {
            auto* ring = content_->findChild<VersionIconView*>(QStringLiteral("versionIcon"));
            if (!ring || !ring->progress()) return "none";
            return QByteArray::number(*ring->progress(), 'f', 3);
        });
        hook_->addCommand(QStringLiteral("ringshot"), [this](const QString& path) -> QByteArray {
            auto* ring = content_->findChild<VersionIconView*>(QStringLiteral("versionIcon"));
            if (!ring || path.isEmpty()) return "error: no ring or path";
            return ring->enlarged(8).save(path, "PNG") ? "ok" : "error: cannot write the picture";
        });
        hook_->addCommand(QStringLiteral("open"), [this](const QString&) -> QByteArray {
            if (!statusController_) return "error: no item";
            statusController_->openPopover();
            return "ok";
        });
    }
    // The first poll goes out now.
    updateTimerFired();
}

void AppDelegate::updateTimerFired() { statusWithUID(::getuid()); }

std::shared_ptr<ui::UIConnection> AppDelegate::connection(std::shared_ptr<ui::UIConnection>& slot) {
    if (!slot || slot->isClosed()) {
        slot = ui::UIConnection::initWithHostName(controlHost_, controlPort_, connectionDelegate_, nullptr,
                                                  connectionOptions_);
    }
    return slot;
}

void AppDelegate::didCloseUIConnection(const std::shared_ptr<ui::UIConnection>& closed) {
    if (statusConnection_ == closed) statusConnection_.reset();
    if (commandConnection_ == closed) commandConnection_.reset();
}

void AppDelegate::statusWithUID(uid_t uid) {
    auto c = connection(statusConnection_);
    if (!c) return;
    std::optional<Dictionary> params = Dictionary{};
    if (uid > 0) params = Dictionary{{"macuser", Value(Dictionary{{"uid", Value(std::to_string(uid))}})}};
    ++pendingPolls_;
    c->sendCommand(c->commands().indexOf("status"), std::move(params),
                   [this](std::optional<Dictionary> response, OptError error) {
                       // Idle between polls: no connection, so no keep-alive wakes the program.
                       if (--pendingPolls_ == 0) statusConnection_.reset();
                       handleStatusReply(response, error);
                   });
}

StatusControllerContext AppDelegate::controllerContext() {
    StatusControllerContext c;
    c.popover = popover_.get();
    c.content = content_;
    c.notifications = notifications_.get();
    c.commandConnection = [this] { return connection(commandConnection_); };
    c.commandSent = [this] { ++pendingCommands_; };
    c.commandDone = [this] {
        if (--pendingCommands_ == 0) commandConnection_.reset();
    };
    c.helper = helper_.get();
    c.executor = executor_;
    c.controlApplication = controlApplication_;
    c.fixAddress = fixAddress_;
    return c;
}

void AppDelegate::handleStatusReply(const std::optional<Dictionary>& response, const OptError& error) {
    // Errors leave what is shown; the next tick or notice tries again.
    if (error || !response) return;
    const bool enabled = notifierEnabled(*response);
    if (enabled && !statusController_) {
        statusController_ = std::make_unique<KavloStatusController>(controllerContext());
        std::cout << "status item shown" << std::endl;
    } else if (!enabled && statusController_) {
        statusController_.reset();
        std::cout << "status item removed" << std::endl;
    }
    if (!statusController_) return;
    statusController_->updateWithStatus(replyPart(*response, "filter"), replyPart(*response, "sync"),
                                        replyPart(*response, "update"));
    if (openPopoverAtStart_) {
        openPopoverAtStart_ = false;
        statusController_->openPopover();
    }
}

}  // namespace kavlo::sorvel
