#pragma once

// The one window: a top bar (back, home, side menu, the account's picture) over the screen host.
// The bar's clicks change their images first and then go to the screen shown, through `onEvent`.

#include <QtWidgets/QMainWindow>

#include <functional>

#include "apps/control/core/Navigation.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace kavlo::apps {
class ScreenHost;
}

namespace kavlo::control {

class PrimaryWindowController : public QMainWindow {
public:
    static constexpr int kWidth = 960;
    static constexpr int kHeight = 620;

    explicit PrimaryWindowController(QString thumbnailsFolder);

    apps::ScreenHost* host() const { return host_; }
    std::function<void(NavEvent)> onEvent;

    void hideBackButton();
    void unhideBackButton();
    void hideHomeToolBarButtons();
    void unhideHomeToolBarButtons();
    void setHamburgerMenuImageInactive();
    // The account's picture (user.png of the thumbnails folder), else the fallback image.
    void updateUserImage();
    const ToolbarState& toolbar() const { return toolbar_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void applyImages();
    void clicked(NavEvent event);

    QString thumbnailsFolder_;
    ToolbarState toolbar_;
    apps::ScreenHost* host_ = nullptr;
    QWidget* backView_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QToolButton* homeButton_ = nullptr;
    QToolButton* hamburgerMenuButton_ = nullptr;
    QWidget* userView_ = nullptr;
    QLabel* userImageView_ = nullptr;
};

}  // namespace kavlo::control
