#include "apps/notifier-sorvel/KavloStatusController.h"

#include <QtCore/QEvent>
#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "apps/common/tray/DesktopNotifications.h"
#include "apps/common/tray/Popover.h"
#include "apps/common/tray/TrayItem.h"
#include "apps/notifier-sorvel/KavloStatusViewController.h"
#include "client/UIServiceCommands.h"
#include "platform/log/Log.h"

namespace kavlo::sorvel {

namespace {

// With no notification server, a due notification waits this long before the next try.
constexpr int kNoServerRetryMs = 10 * 60 * 1000;
// A QTimer holds at most about 24 days: a later due time is reached in steps.
constexpr double kLongestWaitSeconds = 86400;

double wallNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Sees the popover hide however it closes (a click elsewhere, Escape, the item).
class HideWatch : public QObject {
public:
    HideWatch(std::function<void()> shown, std::function<void()> hidden)
        : shown_(std::move(shown)), hidden_(std::move(hidden)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show && shown_) shown_();
        if (event->type() == QEvent::Hide && hidden_) hidden_();
        return false;
    }

private:
    std::function<void()> shown_;
    std::function<void()> hidden_;
};

}  // namespace

SorvelNotifications::SorvelNotifications(std::unique_ptr<NotificationSchedule> schedule,
                                         std::function<void()> activated)
    : schedule_(std::move(schedule)),
      centre_(std::make_unique<apps::DesktopNotifications>(QDBusConnection::sessionBus(), 0)) {
    centre_->onAction([activated](const QString&, const QString&) {
        if (activated) activated();
    });
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { deliverDue(); });
    arm();
}

SorvelNotifications::~SorvelNotifications() = default;

void SorvelNotifications::apply(const NotificationChange& change) {
    if (change.schedule) {
        if (schedule_->schedule(change.type, change.version)) {
            // A newer version replaces what is on screen for the older one.
            centre_->withdraw(QString::fromStdString(change.type));
            serverMissing_ = false;
        }
    } else if (schedule_->remove(change.type) || centre_->shown(QString::fromStdString(change.type))) {
        centre_->withdraw(QString::fromStdString(change.type));
    }
    arm();
}

void SorvelNotifications::arm() {
    const auto next = schedule_->nextDue();
    if (!next) {
        timer_.stop();
        return;
    }
    if (serverMissing_) {
        timer_.start(kNoServerRetryMs);
        return;
    }
    const double wait = std::clamp(*next - wallNow(), 0.0, kLongestWaitSeconds);
    timer_.start(static_cast<int>(wait * 1000));
}

void SorvelNotifications::deliverDue() {
    const auto due = schedule_->due();
    if (due.empty()) {
        arm();
        return;
    }
    centre_->whenAuthorized([this, due](bool authorized) {
        serverMissing_ = !authorized;
        if (authorized) {
            for (const auto& entry : due) {
                // Removed, replaced or already shown while the server was asked: not this one.
                const auto* now = schedule_->find(entry.type);
                if (!now || now->version != entry.version || now->count != entry.count) continue;
                apps::DesktopNotifications::Content content;
                if (entry.type == kUpdateNotification) {
                    content.title = QStringLiteral("Update Available");
                    content.subtitle = QString::fromStdString(entry.version);
                    content.body = QStringLiteral("A new software update is available. Click to install");
                } else {
                    content.title = QStringLiteral("User Permission Required!");
                    content.body = QStringLiteral("Please Provide Permission! Click to Fix!");
                }
                content.actions = {QStringLiteral("default"), QString()};
                centre_->post(QString::fromStdString(entry.type), content);
                log::info("Notification Delivered");
                std::cout << "Notification Delivered: " << entry.type << std::endl;
                schedule_->delivered(entry.type);
            }
        }
        arm();
    });
}

KavloStatusController::KavloStatusController(StatusControllerContext context) : context_(std::move(context)) {
    topStatusItem_ =
        std::make_unique<apps::TrayItem>(QStringLiteral("Kavlo"), [this](QPoint where) { toggleStatusView(where); });
    topStatusItem_->setIconName(QStringLiteral("disabled.pdf"));
    topStatusItem_->setWanted(true);
    refreshTimer_.setInterval(1000);
    QObject::connect(&refreshTimer_, &QTimer::timeout, [this] { context_.content->refresh(); });
    watch_ = std::make_unique<HideWatch>([this] { popoverWillShow(); }, [this] { popoverWillClose(); });
    context_.popover->installEventFilter(watch_.get());
}

KavloStatusController::~KavloStatusController() {
    context_.popover->removeEventFilter(watch_.get());
    refreshTimer_.stop();
    context_.popover->close();
}

std::string KavloStatusController::iconName() const { return topStatusItem_->iconName().toStdString(); }

void KavloStatusController::updateWithStatus(const Dictionary* filter, const Dictionary* sync,
                                             const Dictionary* update) {
    const StatusReading reading = readStatus(filter, sync, update);
    for (const auto& change : reading.notifications) context_.notifications->apply(change);
    topStatusItem_->setIconName(QString::fromStdString(reading.imageName));
    tag_ = reading.stateCode;
    context_.content->updateStatusViewWithStatusInfo(reading.info);
}

QPoint KavloStatusController::defaultPoint() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QRect area = screen->availableGeometry();
    return {area.right() - KavloStatusViewController::kWidth / 2 - 8, area.top()};
}

void KavloStatusController::toggleStatusView(std::optional<QPoint> where) {
    if (context_.popover->isVisible()) {
        closePopover();
    } else {
        openPopover(where);
    }
}

void KavloStatusController::openPopover(std::optional<QPoint> where) {
    lastPoint_ = where.value_or(lastPoint_.isNull() ? defaultPoint() : lastPoint_);
    context_.content->viewWillAppear();
    context_.popover->showAt(lastPoint_);
}

void KavloStatusController::closePopover() { context_.popover->close(); }

void KavloStatusController::popoverWillShow() { refreshTimer_.start(); }

void KavloStatusController::popoverWillClose() { refreshTimer_.stop(); }

void KavloStatusController::didPress(ButtonAction action, const KavloStatusViewInfo& info) {
    auto send = [this](auto command) {
        auto connection = context_.commandConnection ? context_.commandConnection() : nullptr;
        if (!connection) return;
        if (context_.commandSent) context_.commandSent();
        auto done = context_.commandDone;
        command(*connection, [done](OptError) {
            if (done) done();
        });
    };
    switch (action) {
        case ButtonAction::sync:
            std::cout << "didPressSync" << std::endl;
            send([](ui::UIConnection& c, ui::UIErrorCompletion d) { ui::syncNow(c, std::move(d)); });
            break;
        case ButtonAction::updateCheck:
            std::cout << "didPressUpdateCheck" << std::endl;
            send([](ui::UIConnection& c, ui::UIErrorCompletion d) { ui::updateCheck(c, false, std::move(d)); });
            break;
        case ButtonAction::download:
            std::cout << "didPressDownload" << std::endl;
            send([](ui::UIConnection& c, ui::UIErrorCompletion d) { ui::updateCheck(c, true, std::move(d)); });
            break;
        case ButtonAction::install: {
            std::cout << "didPressUpdateWithPath" << std::endl;
            closePopover();
            if (!context_.helper || info.updatePath.empty()) return;
            // The helper checks the package (owner, folder, recorded digest) and refuses others.
            context_.helper->run(
                apps::HelperAction::installUpdate, info.updatePath, context_.executor, [](int) {},
                [](OptError error) {
                    if (error) log::info("The update was not installed: ", error->localizedDescription());
                    std::cout << "install-update " << (error ? "failed" : "done") << std::endl;
                });
            break;
        }
        case ButtonAction::settings:
            std::cout << "didPressSettings" << std::endl;
            closePopover();
            if (context_.controlApplication.empty()) return;
            if (!QProcess::startDetached(QString::fromStdString(context_.controlApplication), {})) {
                log::info("The older control application did not start: ", context_.controlApplication);
            }
            break;
        case ButtonAction::openSystemPrefs:
            // The popover stays open, as the fix is a page beside it.
            std::cout << "openSystemPrefs" << std::endl;
            if (context_.fixAddress.empty()) return;
            QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(context_.fixAddress)});
            break;
        case ButtonAction::none: break;
    }
}

}  // namespace kavlo::sorvel
