#pragma once

// The settings screen's widgets ("SettingsViewController"), bound to SettingsPresenter: four
// switch rows, the uninstall button, and the confirmation and progress pop-ups over an overlay.

#include <array>
#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/SettingsPresenter.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavlo::apps {
class CustomOverlayView;
}

namespace kavlo::control {

class SettingsViewController : public ControlScreen, public SettingsView {
public:
    explicit SettingsViewController(ControlShell& shell);
    ~SettingsViewController() override;

    void appeared() override;
    void render(const SettingsViewState& state) override;
    SettingsPresenter& presenter() { return *presenter_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placePopUps();

    std::shared_ptr<SettingsPresenter> presenter_;
    bool shown_ = false;
    std::array<QPushButton*, kSwitchCount> switches_{};
    QWidget* userBlueView_ = nullptr;
    QPushButton* uninstallKavloButtonProperty_ = nullptr;
    apps::CustomOverlayView* overlayView_ = nullptr;
    QWidget* confirmationPopUpView_ = nullptr;
    QWidget* uninstallPopUpView_ = nullptr;
    QLabel* uninstallPopUpHeadingLabel_ = nullptr;
    QLabel* uninstallDetailLabel_ = nullptr;
    QProgressBar* uninstallProgressBar_ = nullptr;
    QPushButton* uninstallPopUpCloseButton_ = nullptr;
};

}  // namespace kavlo::control
