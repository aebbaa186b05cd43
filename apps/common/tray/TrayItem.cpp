#include "apps/common/tray/TrayItem.h"

#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusServiceWatcher>
#include <QtGui/QCursor>
#include <QtWidgets/QSystemTrayIcon>

#include "apps/common/tray/TrayIcons.h"
#include "platform/log/Log.h"

namespace kavlo::apps {

namespace {
// Qt decides once per process between the bus and XEmbed, so the XEmbed look-up waits for a
// watcher that is merely late to start with the session.
constexpr int kXEmbedDelayMs = 60 * 1000;
}  // namespace

TrayItem::TrayItem(QString toolTip, Activated activated)
    : toolTip_(std::move(toolTip)), activated_(std::move(activated)), context_(std::make_unique<QObject>()) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(kStatusNotifierWatcher), bus,
                                                QDBusServiceWatcher::WatchForOwnerChange, context_.get());
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, context_.get(),
                         [this](const QString&, const QString&, const QString& newOwner) {
                             // A new watcher knows nothing of the item: register it anew.
                             detach();
                             if (!newOwner.isEmpty()) log::info("Status notifier watcher appeared");
                             attach();
                         });
    }
    xembedProbe_ = new QTimer(context_.get());
    xembedProbe_->setSingleShot(true);
    xembedProbe_->setInterval(kXEmbedDelayMs);
    QObject::connect(xembedProbe_, &QTimer::timeout, context_.get(), [this] {
        lookForXEmbed_ = true;
        attach();
    });
}

TrayItem::~TrayItem() {
    icon_.reset();
    context_.reset();
}

bool TrayItem::watcherPresent() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(QString::fromLatin1(kStatusNotifierWatcher)).value();
}

bool TrayItem::shown() const { return icon_ && icon_->isVisible(); }

void TrayItem::setIconName(const QString& name) {
    if (name == iconName_) return;
    iconName_ = name;
    applyIcon();
}

void TrayItem::setToolTip(const QString& toolTip) {
    if (toolTip == toolTip_) return;
    toolTip_ = toolTip;
    if (icon_) icon_->setToolTip(toolTip_);
}

void TrayItem::applyIcon() {
    if (icon_ && !iconName_.isEmpty()) icon_->setIcon(trayIcon(iconName_, trayForeground()));
}

void TrayItem::setWanted(bool wanted) {
    if (wanted == wanted_) return;
    wanted_ = wanted;
    if (wanted_) {
        attach();
    } else {
        detach();
        xembedProbe_->stop();
    }
}

void TrayItem::attach() {
    if (!wanted_ || icon_) return;
    const bool present = watcherPresent() || (lookForXEmbed_ && QSystemTrayIcon::isSystemTrayAvailable());
    if (!present) {
        if (!lookForXEmbed_ && !xembedProbe_->isActive()) xembedProbe_->start();
        return;
    }
    xembedProbe_->stop();
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setToolTip(toolTip_);
    applyIcon();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, context_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
                         const QRect where = icon_ ? icon_->geometry() : QRect();
                         if (activated_) activated_(where.isValid() ? where.bottomLeft() : QCursor::pos());
                     });
    icon_->show();
}

void TrayItem::detach() { icon_.reset(); }

}  // namespace kavlo::apps
