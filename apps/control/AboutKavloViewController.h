#pragma once

// The about screen's widgets ("AboutKavloViewController") and the update screen's
// ("UpdateAvailableViewController"), bound to AboutPresenter and UpdatePresenter.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/AboutPresenter.h"

class QLabel;
class QPushButton;

namespace kavlo::control {

class AboutKavloViewController : public ControlScreen, public AboutView {
public:
    AboutKavloViewController(ControlShell& shell, bool shouldNotGoToUpdate, bool shouldShowSideMenu);

    void appeared() override;
    void render(const AboutViewState& state) override;
    AboutPresenter& presenter() { return *presenter_; }

private:
    std::shared_ptr<AboutPresenter> presenter_;
    bool shouldShowSideMenu_;
    QLabel* softwareStatusLabel_ = nullptr;
    QLabel* lastCheckedLabel_ = nullptr;
    QLabel* emailLabel_ = nullptr;
    QLabel* helpdeskLabel_ = nullptr;
};

class UpdateAvailableViewController : public ControlScreen, public UpdateView {
public:
    UpdateAvailableViewController(ControlShell& shell, std::string updateVersion, std::string updatePath);

    void appeared() override;
    void render(const UpdateViewState& state) override;

private:
    std::shared_ptr<UpdatePresenter> presenter_;
    QLabel* versionInfoLabel_ = nullptr;
    QLabel* updateMessageLabel_ = nullptr;
    QPushButton* updateButtonProperty_ = nullptr;
    QPushButton* notNowButtonProperty_ = nullptr;
};

}  // namespace kavlo::control
