#pragma once

// The reassign flow's two screens: the account choice
// ("ReassignChildMacUserSelectionViewController") and the child-profile choice for one account
// ("ReassignChildUserSelectionViewController"), bound to their presenters.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/DeviceScreenParts.h"
#include "apps/control/core/ReassignPresenter.h"

class QLabel;
class QPushButton;

namespace kavlo::apps {
class AccountTileStrip;
class ProfileTileStrip;
}  // namespace kavlo::apps

namespace kavlo::control {

class ReassignChildMacUserSelectionViewController : public ControlScreen {
public:
    explicit ReassignChildMacUserSelectionViewController(ControlShell& shell);
    void appeared() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    std::shared_ptr<ReassignAccountPresenter> presenter_;
    apps::AccountTileStrip* strip_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    parts::PopUp popUp_;
};

class ReassignChildUserSelectionViewController : public ControlScreen {
public:
    ReassignChildUserSelectionViewController(ControlShell& shell, ui::SystemUser systemUser);
    void appeared() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    std::shared_ptr<ReassignProfilePresenter> presenter_;
    apps::ProfileTileStrip* strip_ = nullptr;
    QLabel* whoWillBeUsingAccountLabel_ = nullptr;
    QPushButton* continueButton_ = nullptr;
    parts::PopUp popUp_;
};

}  // namespace kavlo::control
