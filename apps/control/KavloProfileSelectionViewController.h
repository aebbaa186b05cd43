#pragma once

// The set-up wizard's child-profile choice for one account: the profile strip, Continue with its
// confirmation pop-up, and "Add child", bound to KavloProfileSelectionPresenter.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/WizardWidgets.h"
#include "apps/control/core/KavloProfileSelectionPresenter.h"

namespace kavlo::apps {
class ProfileTileStrip;
}

namespace kavlo::control {

class KavloProfileSelectionViewController : public ControlScreen {
public:
    KavloProfileSelectionViewController(ControlShell& shell, ui::SystemUser systemUser);
    void appeared() override;
    void handle(NavEvent event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    std::unique_ptr<KavloProfileSelectionPresenter> presenter_;
    apps::ProfileTileStrip* strip_ = nullptr;
    QLabel* popUpText_ = nullptr;
    std::unique_ptr<wizard::PopUp> popUp_;
};

}  // namespace kavlo::control
