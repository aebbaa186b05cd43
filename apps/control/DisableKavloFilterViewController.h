#pragma once

// The disable-filtering screen's widgets ("DisableKavloFilterViewController"): the account strip
// with its ticks, the Disable button in its active or inactive look, and the confirmation pop-up,
// bound to DisableFilterPresenter.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/DeviceScreenParts.h"
#include "apps/control/core/DisableFilterPresenter.h"

class QPushButton;

namespace kavlo::apps {
class AccountTileStrip;
}

namespace kavlo::control {

class DisableKavloFilterViewController : public ControlScreen {
public:
    explicit DisableKavloFilterViewController(ControlShell& shell);
    void appeared() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    std::shared_ptr<DisableFilterPresenter> presenter_;
    apps::AccountTileStrip* strip_ = nullptr;
    QPushButton* disableButton_ = nullptr;
    parts::PopUp popUp_;
    bool popUpWasShown_ = false;
};

}  // namespace kavlo::control
