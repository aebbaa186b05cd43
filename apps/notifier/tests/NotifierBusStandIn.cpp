// The desktop's side of the notifier's session bus, for tests: a StatusNotifierWatcher (with a
// host) and an org.freedesktop.Notifications server. It prints one line per thing it sees
// ("registered NAME", "unregistered NAME" when that item leaves the bus, "notify ID
// SUMMARY|BODY|ACTIONS", "close ID") and, on SIGUSR1, invokes
// the "InstallUpdate" action of the last notification as a click would.
// With --post NAME it sends the service's notice NAME instead, as the user it runs as, and stays
// connected (the receiver asks the bus who sent it) until it is stopped.
//   notifier_bus_standin [--watcher] [--notifications] [--post NAME]

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

#include <cstdio>
#include <cstring>

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");

class Watcher : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() == kWatcherInterface && m.member() == QLatin1String("RegisterStatusNotifierItem")) {
            QString item = m.arguments().value(0).toString();
            // An item may give its object path only; then its bus name is the sender.
            if (item.startsWith(QLatin1Char('/'))) item = m.service();
            items_ << item;
            say(QStringLiteral("registered ") + item);
            if (!leaving_) {
                leaving_ = new QDBusServiceWatcher(QString(), bus, QDBusServiceWatcher::WatchForUnregistration);
                QObject::connect(leaving_, &QDBusServiceWatcher::serviceUnregistered, [this](const QString& name) {
                    if (items_.removeAll(name) > 0) say(QStringLiteral("unregistered ") + name);
                });
            }
            leaving_->addWatchedService(item);
            bus.send(m.createReply());
            return true;
        }
        if (m.interface() == kWatcherInterface && m.member() == QLatin1String("RegisterStatusNotifierHost")) {
            bus.send(m.createReply());
            return true;
        }
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && m.member() == QLatin1String("Get")) {
            const QString name = m.arguments().value(1).toString();
            QVariant value;
            if (name == QLatin1String("IsStatusNotifierHostRegistered")) value = true;
            if (name == QLatin1String("ProtocolVersion")) value = 0;
            if (name == QLatin1String("RegisteredStatusNotifierItems")) value = items_;
            if (!value.isValid()) return false;
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        return false;
    }

private:
    QStringList items_;
    QDBusServiceWatcher* leaving_ = nullptr;
};

class Notifications : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\"/><arg type=\"u\"/><arg type=\"s\"/><arg type=\"s\"/>"
            "<arg type=\"s\"/><arg type=\"as\"/><arg type=\"a{sv}\"/><arg type=\"i\"/>"
            "<arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"CloseNotification\"><arg type=\"u\"/></method>"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/><arg type=\"s\" "
            "direction=\"out\"/><arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
            "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
            "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() != kNotifications) return false;
        const QList<QVariant> a = m.arguments();
        if (m.member() == QLatin1String("Notify") && a.size() == 8) {
            uint id = a[1].toUInt();
            if (id == 0) id = ++next_;
            last_ = id;
            say(QStringLiteral("notify %1 %2|%3|%4")
                    .arg(id)
                    .arg(a[3].toString(), QString(a[4].toString()).replace(QLatin1Char('\n'), QLatin1Char('/')),
                         a[5].toStringList().join(QLatin1Char(','))));
            bus.send(m.createReply(QVariant::fromValue(id)));
            return true;
        }
        if (m.member() == QLatin1String("CloseNotification")) {
            const uint id = a.value(0).toUInt();
            say(QStringLiteral("close %1").arg(id));
            bus.send(m.createReply());
            QDBusMessage closed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                             kNotifications, QStringLiteral("NotificationClosed"));
            closed << id << 3u;
            bus.send(closed);
            return true;
        }
        if (m.member() == QLatin1String("GetCapabilities")) {
            bus.send(m.createReply(QVariant(QStringList{QStringLiteral("actions"), QStringLiteral("body")})));
            return true;
        }
        if (m.member() == QLatin1String("GetServerInformation")) {
            bus.send(m.createReply(QList<QVariant>{QStringLiteral("standin"), QStringLiteral("kavlo"),
                                                   QStringLiteral("1"), QStringLiteral("1.2")}));
            return true;
        }
        return false;
    }
    void invoke(const QDBusConnection& bus) {
        if (last_ == 0) return;
        QDBusMessage s = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"), kNotifications,
                                                    QStringLiteral("ActionInvoked"));
        s << last_ << QStringLiteral("InstallUpdate");
        bus.send(s);
        say(QStringLiteral("invoked %1").arg(last_));
    }

private:
    uint next_ = 0;
    uint last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    QCoreApplication app(argc, argv);
    bool watcher = false;
    bool notifications = false;
    QString post;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--post") == 0 && i + 1 < argc) post = QString::fromUtf8(argv[++i]);
        if (std::strcmp(argv[i], "--watcher") == 0) watcher = true;
        if (std::strcmp(argv[i], "--notifications") == 0) notifications = true;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say(QStringLiteral("no bus"));
        return 1;
    }
    if (!post.isEmpty()) {
        QDBusMessage notice =
            QDBusMessage::createSignal(QStringLiteral("/com/kavlo/DistributedNotification"),
                                       QStringLiteral("com.kavlo.DistributedNotification"), QStringLiteral("Posted"));
        notice << post << QString() << QString();
        bus.send(notice);
        // A call answered after it: the bus has the notice.
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
        say(QStringLiteral("posted"));
        return app.exec();
    }
    Watcher w;
    Notifications n;
    if (watcher) {
        bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &w);
        if (!bus.registerService(kWatcherInterface)) return 1;
    }
    if (notifications) {
        bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &n);
        if (!bus.registerService(kNotifications)) return 1;
    }
    QSocketNotifier onSignal(sfd, QSocketNotifier::Read);
    QObject::connect(&onSignal, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        if (::read(sfd, &info, sizeof info) == sizeof info) n.invoke(bus);
    });
    say(QStringLiteral("ready"));
    return app.exec();
}
