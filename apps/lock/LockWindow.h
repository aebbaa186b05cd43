#pragma once

// One lock window: frameless, on top, outside the window manager's reach, covering one screen.
// Closing it, Alt+F4 and Ctrl+Q do nothing. The window of the primary screen holds the controls;
// the others show the headline and end line only.

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>

#include "apps/lock/core/LockScreenModel.h"

class QLabel;
class QPushButton;
class QScreen;

namespace kavlo::lock {

class LockWindow : public QWidget {
public:
    struct Actions {
        std::function<void()> graceTime;
        std::function<void()> dashboard;
        std::function<void()> switchUser;
        // The window lost the focus or the screen changed: the lock takes them back.
        std::function<void()> lostFocus;
    };

    LockWindow(QScreen* screen, bool withControls, Actions actions);

    QScreen* lockedScreen() const { return screen_.data(); }
    // Covers the screen again (its geometry may have changed).
    void cover();
    // Shows what the model says now.
    void show(const LockScreenModel& model);
    // The area that holds the pop-ups and the dashboard (the primary window's).
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPointer<QScreen> screen_;
    Actions actions_;
    QString kind_;
    QWidget* content_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* endLine_ = nullptr;
    QPushButton* graceTimeButton_ = nullptr;
    QPushButton* dashboardButton_ = nullptr;
    QLabel* switchIcon_ = nullptr;
    QPushButton* switchButton_ = nullptr;
};

}  // namespace kavlo::lock
