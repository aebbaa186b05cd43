#pragma once

// The notifiers' item in the panel: a QSystemTrayIcon that is shown only while the program wants
// it and a tray is there. On the session bus the item goes to a StatusNotifierWatcher; when there
// is none at start the item waits for one (and is made again whenever a watcher appears), and
// only after a while without one looks for an XEmbed tray. The program runs on without a tray.

#include <QtCore/QPoint>
#include <QtCore/QString>

#include <functional>
#include <memory>

class QObject;
class QSystemTrayIcon;
class QTimer;

namespace kavlo::apps {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

class TrayItem {
public:
    // Where the item was clicked (or the cursor when the tray does not say).
    using Activated = std::function<void(QPoint where)>;

    TrayItem(QString toolTip, Activated activated);
    ~TrayItem();
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    // One of trayIconNames(); kept while the item is away and used when it comes.
    void setIconName(const QString& name);
    QString iconName() const { return iconName_; }
    void setToolTip(const QString& toolTip);
    void setWanted(bool wanted);
    bool wanted() const { return wanted_; }
    // Shown in a tray now.
    bool shown() const;

private:
    void attach();
    void detach();
    bool watcherPresent() const;
    void applyIcon();

    QString toolTip_;
    Activated activated_;
    QString iconName_;
    bool wanted_ = false;
    bool lookForXEmbed_ = false;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QTimer* xembedProbe_ = nullptr;
};

}  // namespace kavlo::apps
