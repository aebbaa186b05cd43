#pragma once

// The user's desktop notifications through the session's org.freedesktop.Notifications server.
// A notification is posted after a short delay under a key of the program's own; posting the same
// key again replaces it, withdrawing it cancels a pending one and closes a shown one. "Authorized"
// means a server answers on the bus.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtDBus/QDBusConnection>

#include <functional>
#include <map>

class QTimer;

namespace kavlo::apps {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    struct Content {
        QString title;
        QString subtitle;  // the body's first line
        QString body;
        // Action identifiers and their labels, in pairs.
        QStringList actions;
    };
    // A click on a notification of ours (`action` "default") or on one of its actions.
    using ActionHandler = std::function<void(const QString& key, const QString& action)>;

    explicit DesktopNotifications(QDBusConnection bus, int delayMs = 3000, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // Whether a server answers; `done` runs on this thread, later.
    void whenAuthorized(std::function<void(bool authorized)> done);
    void post(const QString& key, const Content& content);
    void withdraw(const QString& key);
    void onAction(ActionHandler handler) { onAction_ = std::move(handler); }

    bool pending(const QString& key) const;
    bool shown(const QString& key) const { return ids_.count(key) != 0; }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void send(const QString& key, const Content& content);

    QDBusConnection bus_;
    int delayMs_;
    std::map<QString, QTimer*> pending_;
    std::map<QString, uint> ids_;
    ActionHandler onAction_;
};

}  // namespace kavlo::apps
