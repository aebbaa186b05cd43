#include "apps/notifier/AppDelegate.h"

#include <unistd.h>

#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <iostream>

#include "apps/common/core/AppSettings.h"
#include "apps/common/core/StatusValues.h"
#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/qt/TestHook.h"
#include "apps/common/tray/DesktopNotifications.h"
#include "apps/common/tray/Popover.h"
#include "apps/common/tray/TrayItem.h"
#include "apps/notifier/StatusPanel.h"
#include "apps/notifier/ViewController.h"
#include "client/UIServiceCommands.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/session/ConsoleUser.h"

namespace kavlo::notifier {

namespace {

constexpr int kFieldClickedDelayMs = 5000;

}  // namespace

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
    connectionOptions_.commands = &ui::UICommandTable::kavloNotifier();
    connectionOptions_.hashPlaceholder = settings.hashPlaceholder;
    controlApplication_ = deployment_.get("KAVLO_CONTROL_APPLICATION", "");
    adminHelper_ = deployment_.get("KAVLO_ADMIN_HELPER", "");

    executor_ = std::make_shared<apps::QtMainExecutor>();
    connectionOptions_.mainQueue = executor_;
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
    popover_.reset();
    statusItem_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    updateTimer_.setInterval(STATUS_TIMER_INTERVAL * 1000);
    updateTimer_.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&updateTimer_, &QTimer::timeout, [this] { updateTimerFired(); });
    updateTimer_.start();
    // Only root speaks for the service: the bridge drops this name from anyone else.
    statusChanged_ = bridge_->observeService(apps::kStatusChangedNotification, [this](const Notification&) {
        std::cout << "statusChanged: polling now" << std::endl;
        // An extra poll; the timer keeps its schedule.
        updateTimerFired();
    });

    ViewController::Delegate delegate;
    delegate.panelCommand = [this](const PanelCommand& command) { panelCommand(command); };
    delegate.openDashboard = [this] { openDashboard(); };
    initialViewController_ = new ViewController(delegate, apps::fullUserName(::getuid()));
    popover_ = std::make_unique<apps::Popover>(initialViewController_);
    statusItem_ =
        std::make_unique<apps::TrayItem>(QStringLiteral("Kavlo"), [this](QPoint where) { togglePopover(where); });
    statusItem_->setIconName(QStringLiteral("disabled.pdf"));
    hook_ = apps::TestHook::fromEnvironment(popover_.get(), [this]() -> QString {
        if (!popover_->isVisible()) return QStringLiteral("closed");
        return initialViewController_->currentIdentifier();
    });

    un_ = std::make_unique<apps::DesktopNotifications>(QDBusConnection::sessionBus());
    un_->onAction([this](const QString&, const QString&) { togglePopover(); });
    un_->whenAuthorized(
        [](bool authorized) { std::cout << (authorized ? "Authorized" : "Not authorized") << std::endl; });

    // The first poll goes out now.
    updateTimerFired();
}

void AppDelegate::updateTimerFired() { requestStatus(::getuid()); }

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

void AppDelegate::requestStatus(uid_t uid) {
    auto c = connection(statusConnection_);
    if (!c) return;
    std::optional<Dictionary> params;
    if (uid != 0) params = Dictionary{{"macuser", Value(Dictionary{{"uid", Value(std::to_string(uid))}})}};
    ++pendingPolls_;
    c->sendCommand(c->commands().indexOf("status"), std::move(params),
                   [this](std::optional<Dictionary> response, OptError error) {
                       // Idle between polls: no connection, so no keep-alive wakes the program.
                       if (--pendingPolls_ == 0) statusConnection_.reset();
                       handleStatusReply(response, error);
                   });
}

void AppDelegate::handleStatusReply(const std::optional<Dictionary>& response, const OptError& error) {
    // An error reply leaves what is on screen; no answer at all shows the service as not running.
    // The next tick or notice tries again.
    if (error || !response) {
        if (serviceUnreachable(error)) {
            const StatusReading gone = notRunningReading();
            statusItem_->setIconName(QString::fromStdString(gone.iconName));
            statusItem_->setToolTip(QString::fromLatin1(kNotRunningText));
            initialViewController_->applyStatus(gone.info);
            openAtStartOnce();
        }
        return;
    }
    const StatusReading reading = readStatusReply(*response);
    statusItem_->setToolTip(QStringLiteral("Kavlo"));
    statusItem_->setIconName(QString::fromStdString(reading.iconName));
    statusItem_->setWanted(reading.notifierEnabled);
    if (!reading.notifierEnabled && popover_->isVisible()) popover_->close();
    initialViewController_->applyStatus(reading.info);
    // Also while no item is shown, so that the notifications reach users whose item is hidden.
    for (const auto& request : reading.notifications) notify(request);
    openAtStartOnce();
}

void AppDelegate::openAtStartOnce() {
    // Asked to open at start: once the first status is known, so the tabs fit it.
    if (!openPopoverAtStart_) return;
    openPopoverAtStart_ = false;
    showPopover(defaultPoint());
}

void AppDelegate::notify(const NotificationRequest& request) {
    const QString key = QString::fromStdString(request.identifier);
    if (!request.post) {
        un_->withdraw(key);
        return;
    }
    QPointer<apps::DesktopNotifications> un(un_.get());
    un_->whenAuthorized([this, un, request, key](bool authorized) {
        // Unauthorized: the notification may still come once a server answers.
        if (!un || !authorized || !gate_.takePost(request.identifier)) return;
        apps::DesktopNotifications::Content content;
        if (request.identifier == kUpdateNotification) {
            content.title = QStringLiteral("Update Available");
            content.subtitle = QString::fromStdString(request.subtitle);
            content.body = QStringLiteral("A new software update is available. Click to install");
            content.actions = {QStringLiteral("default"), QString(), QStringLiteral("InstallUpdate"),
                               QStringLiteral("Install")};
        } else {
            content.title = QStringLiteral("User Permission Required!");
            content.body = QStringLiteral("Please Provide Permission!");
            content.actions = {QStringLiteral("default"), QString()};
        }
        un->post(key, content);
    });
}

QPoint AppDelegate::defaultPoint() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QRect area = screen->availableGeometry();
    return {area.right() - StatusPanel::kWidth / 2 - 8, area.top()};
}

void AppDelegate::togglePopover(std::optional<QPoint> where) {
    if (popover_->isVisible()) {
        closePopover();
    } else {
        showPopover(where.value_or(lastPoint_.isNull() ? defaultPoint() : lastPoint_));
    }
}

void AppDelegate::showPopover(QPoint where) {
    lastPoint_ = where;
    initialViewController_->viewWillAppear();
    initialViewController_->viewDidAppear();
    popover_->showAt(where);
}

void AppDelegate::closePopover() { popover_->close(); }

ui::UIErrorCompletion AppDelegate::commandDone() {
    ++pendingCommands_;
    return [this](OptError) {
        if (--pendingCommands_ == 0) commandConnection_.reset();
    };
}

void AppDelegate::panelCommand(const PanelCommand& command) {
    switch (command.kind) {
        case PanelCommand::openControlApplication: openControlApplication(command.argument); break;
        case PanelCommand::sync:
            std::cout << "didPressSync" << std::endl;
            ui::syncNow(*connection(commandConnection_), commandDone());
            break;
        case PanelCommand::updateCheck:
            std::cout << "didPressUpdateCheck" << std::endl;
            ui::updateCheck(*connection(commandConnection_), false, commandDone());
            break;
        case PanelCommand::updateWithPath:
            std::cout << "didPressUpdateWithPath" << std::endl;
            installUpdate(command.argument);
            break;
        case PanelCommand::download: std::cout << "didPressDownload" << std::endl; break;
        case PanelCommand::none: break;
    }
}

void AppDelegate::openControlApplication(const std::string& page) {
    closePopover();
    if (controlApplication_.empty()) return;
    // The argv is fixed; the page goes over the bus once the application is up.
    if (!QProcess::startDetached(QString::fromStdString(controlApplication_), {QStringLiteral("/bin")})) {
        log::info("The control application did not start: " + controlApplication_);
        return;
    }
    std::weak_ptr<DistributedNotificationCenter> center = center_;
    QTimer::singleShot(kFieldClickedDelayMs, [center, page] {
        if (auto c = center.lock()) {
            c->post(apps::kFieldClickedNotification, page);
            std::cout << "Notification sent!" << std::endl;
        }
    });
}

void AppDelegate::installUpdate(const std::string& path) {
    closePopover();
    if (adminHelper_.empty()) return;
    // The helper checks the package (its owner, folder and digest) and refuses anything else.
    auto* process = new QProcess();
    process->setProgram(QStringLiteral("pkexec"));
    process->setArguments(
        {QString::fromStdString(adminHelper_), QStringLiteral("install-update"), QString::fromStdString(path)});
    QPointer<apps::DesktopNotifications> un(un_.get());
    QObject::connect(process, &QProcess::finished, [process, un](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status == QProcess::NormalExit && code == 0) return;
        const QString why = QString::fromUtf8(process->readAllStandardError()).trimmed();
        log::info("The update was not installed: " + why.toStdString());
        if (un) {
            apps::DesktopNotifications::Content content;
            content.title = QStringLiteral("The update was not installed");
            content.body = why.isEmpty() ? QStringLiteral("The package could not be checked.") : why.left(200);
            un->post(QStringLiteral("updateError"), content);
        }
    });
    QObject::connect(process, &QProcess::errorOccurred, [process](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) process->deleteLater();
    });
    process->start();
}

void AppDelegate::openDashboard() {
    closePopover();
    // The console user's; with none known (no seat to read), this user's own: the service opens
    // the dashboard only for the user who asks anyway.
    std::int64_t uid = static_cast<std::int64_t>(::getuid());
    ConsoleUserOptions consoleOptions;
    consoleOptions.passwdFile = deployment_.passwdFile();
    consoleOptions.logind = LoginSessionsOptions{};
    consoleOptions.logind->busAddress = apps::AppSettings::fromDeployment(deployment_).busAddress;
    if (auto console = ConsoleUser::create(std::move(consoleOptions))) {
        if (auto user = console->current()) uid = user->uid;
    }
    ui::openDashboard(*connection(commandConnection_), uid, commandDone());
}

}  // namespace kavlo::notifier
