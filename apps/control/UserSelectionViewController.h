#pragma once

// The set-up wizard's account selection: the account strip, the walk's buttons, the learn-more
// panel and the administrator warning, bound to UserSelectionPresenter.

#include <memory>
#include <optional>

#include "apps/control/ControlScreen.h"
#include "apps/control/WizardWidgets.h"
#include "apps/control/core/UserSelectionPresenter.h"

namespace kavlo::apps {
class AccountTileStrip;
}

namespace kavlo::control {

class UserSelectionViewController : public ControlScreen {
public:
    UserSelectionViewController(ControlShell& shell, std::optional<ui::SystemUser> lastMappedSystemUser);
    void appeared() override;
    void handle(NavEvent) override {}

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    std::unique_ptr<UserSelectionPresenter> presenter_;
    apps::AccountTileStrip* strip_ = nullptr;
    int builtStrip_ = -1;
    QLabel* childDeviceSetupLabel_ = nullptr;
    QLabel* selectMacUserLabel_ = nullptr;
    QLabel* recommendationLabel_ = nullptr;
    QPushButton* learnMoreButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QPushButton* completeSetupButton_ = nullptr;
    QPushButton* skipButton_ = nullptr;
    QPushButton* secondaryCompleteSetupButton_ = nullptr;
    std::unique_ptr<wizard::PopUp> learnMore_;
    std::unique_ptr<wizard::PopUp> adminWarning_;
};

}  // namespace kavlo::control
