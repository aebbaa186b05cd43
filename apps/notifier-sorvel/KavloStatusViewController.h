#pragma once

// The older notifier's popover content: a user title over three rows (filtering with Settings,
// Enable Filter or Fix; sync with Sync Now; version and update with Check Now, Download Now,
// Downloading or Update Now and the download ring). It renders the model of
// core/StatusViewModel for the record it holds, again every second while shown (refresh), and
// hands clicks to its delegate. Built from the small views below: a drawn button, a row that
// tints under the mouse, and the version icon with its ring.

#include <QtGui/QImage>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <string>

#include "apps/notifier-sorvel/core/StatusViewModel.h"

class QPainter;

namespace kavlo::sorvel {

inline const QColor kMint = QColor::fromRgbF(0.9686f, 1.0f, 0.9921f);

// A flat button drawn by itself; the click fires on release, wherever the mouse is released.
class KavloButtonView : public QWidget {
public:
    using Delegate = std::function<void(KavloButtonView* button)>;

    KavloButtonView(const QString& outlet, QWidget* parent);
    void setTitle(const QString& title);
    QString title() const { return titleView_->text(); }
    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
    ButtonState buttonState() const { return buttonState_; }
    void setButtonState(ButtonState state) { buttonState_ = state; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setPressed(bool pressed);

    QLabel* titleView_;
    QColor buttonColor_ = Qt::white;
    QColor buttonClickColor_ = QColor::fromRgbF(0.0431f, 0.3058f, 0.8901f);
    bool pressed_ = false;
    Delegate delegate_;
    ButtonState buttonState_ = checkForUpdate;
};

// A row that takes the mint colour while the mouse is over it and white when it leaves.
class KavloHoverView : public QWidget {
public:
    KavloHoverView(const QString& outlet, QWidget* parent);
    void setBgColor(const QColor& colour);
    QColor background() const { return current_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QColor hoverColor_ = kMint;
    QColor bgColor_ = Qt::white;
    QColor current_ = Qt::white;
};

// The version icon with the download ring drawn over it while one is shown.
class VersionIconView : public QLabel {
public:
    VersionIconView(const QString& outlet, QWidget* parent);
    void setImage(const std::string& name);
    void setProgress(std::optional<double> fraction);
    std::optional<double> progress() const { return progress_; }
    // The icon and its ring drawn `scale` times larger, for a person to look at.
    QImage enlarged(int scale) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawRing(QPainter& painter) const;

    QString image_;
    std::optional<double> progress_;
};

class KavloStatusViewController : public QWidget {
public:
    using Delegate = std::function<void(ButtonAction action, const KavloStatusViewInfo& info)>;
    static constexpr int kWidth = 340;

    // `fixAvailable`: an address for the permission fix is configured.
    KavloStatusViewController(const QString& user, Delegate delegate, bool fixAvailable, QWidget* parent = nullptr);

    void updateStatusViewWithStatusInfo(const KavloStatusViewInfo& info);
    void refresh();
    void viewWillAppear();
    const std::optional<KavloStatusViewInfo>& currentInfo() const { return currentInfo_; }
    // The clock relative times are read against (seconds since 1 January 2001).
    void setNow(std::function<double()> now) { now_ = std::move(now); }

private:
    void showStatusForCurrentInfo(bool refresh);
    void didClickButton(KavloButtonView* button);

    Delegate delegate_;
    bool fixAvailable_;
    std::function<double()> now_;
    std::optional<KavloStatusViewInfo> currentInfo_;

    QLabel* userLabel_ = nullptr;
    QLabel* filterStatusLabel_ = nullptr;
    QLabel* syncStatusLabel_ = nullptr;
    QLabel* syncTimeLabel_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* updateStatusLabel_ = nullptr;
    QLabel* updateCheckLabel_ = nullptr;
    QLabel* updateCheckTimeLabel_ = nullptr;
    QWidget* updateCheckRow_ = nullptr;
    KavloButtonView* settingsButton_ = nullptr;
    KavloButtonView* syncButton_ = nullptr;
    KavloButtonView* checkUpdateButton_ = nullptr;
    KavloHoverView* userBgView_ = nullptr;
    KavloHoverView* accountBgView_ = nullptr;
    KavloHoverView* aboutBgView_ = nullptr;
    QLabel* accountIcon_ = nullptr;
    QLabel* syncIcon_ = nullptr;
    VersionIconView* versionIcon_ = nullptr;
};

}  // namespace kavlo::sorvel
