#include "apps/common/tray/DesktopNotifications.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

#include "platform/log/Log.h"

namespace kavlo::apps {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, int delayMs, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), delayMs_(delayMs) {
    if (!bus_.isConnected()) return;
    // Only the server's own signals count: the match names the bus name that owns the service.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::whenAuthorized(std::function<void(bool)> done) {
    if (!bus_.isConnected()) {
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetServerInformation"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        done(!w->isError());
    });
}

bool DesktopNotifications::pending(const QString& key) const { return pending_.count(key) != 0; }

void DesktopNotifications::post(const QString& key, const Content& content) {
    auto it = pending_.find(key);
    if (it != pending_.end()) {
        delete it->second;
        pending_.erase(it);
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, key, content] {
        auto found = pending_.find(key);
        if (found != pending_.end()) {
            found->second->deleteLater();
            pending_.erase(found);
        }
        send(key, content);
    });
    pending_[key] = timer;
    timer->start(delayMs_);
}

void DesktopNotifications::send(const QString& key, const Content& content) {
    if (!bus_.isConnected()) return;
    const auto shownId = ids_.find(key);
    const uint replaces = shownId == ids_.end() ? 0u : shownId->second;
    const QString body =
        content.subtitle.isEmpty() ? content.body : content.subtitle + QStringLiteral("\n") + content.body;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Kavlo") << replaces << QString() << content.title << body << content.actions
         << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            log::info("Notification not shown: " + reply.error().message().toStdString());
            return;
        }
        ids_[key] = reply.value();
    });
}

void DesktopNotifications::withdraw(const QString& key) {
    auto it = pending_.find(key);
    if (it != pending_.end()) {
        delete it->second;
        pending_.erase(it);
    }
    auto shownId = ids_.find(key);
    if (shownId == ids_.end()) return;
    const uint id = shownId->second;
    ids_.erase(shownId);
    if (!bus_.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    bus_.asyncCall(call, 5000);
}

void DesktopNotifications::actionInvoked(uint id, const QString& action) {
    for (const auto& [key, shownId] : ids_) {
        if (shownId == id) {
            if (onAction_) onAction_(key, action);
            return;
        }
    }
}

void DesktopNotifications::notificationClosed(uint id, uint) {
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        if (it->second == id) {
            ids_.erase(it);
            return;
        }
    }
}

}  // namespace kavlo::apps
