#pragma once

// The set-up wizard's last screens: the registration step (bound to KavloSetupPresenter), the
// screen-time information screen that leads to it, and the success screen that leads home.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/KavloSetupPresenter.h"

class QLabel;
class QPushButton;

namespace kavlo::control {

class KavloSetupViewController : public ControlScreen {
public:
    explicit KavloSetupViewController(ControlShell& shell);
    void appeared() override;
    void handle(NavEvent) override {}

private:
    void render();

    std::shared_ptr<KavloSetupPresenter> presenter_;
    QLabel* headingLabel_ = nullptr;
    QLabel* subheadingLabel_ = nullptr;
    QLabel* doNotTurnOffLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* retryButton_ = nullptr;
};

class ScreentimeInfoViewController : public ControlScreen {
public:
    explicit ScreentimeInfoViewController(ControlShell& shell);
    void appeared() override;
    void handle(NavEvent) override {}
};

class KavloSetupSuccessViewController : public ControlScreen {
public:
    explicit KavloSetupSuccessViewController(ControlShell& shell);
    void appeared() override;
    void handle(NavEvent) override {}
};

}  // namespace kavlo::control
