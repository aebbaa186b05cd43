#pragma once

// The home screen's widgets ("UserAccountViewController"): the heading, the Standard-account
// advice with its learn-more link, the account strip, and the parent-mode pop-up, bound to
// HomePresenter.

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/DeviceScreenParts.h"
#include "apps/control/core/HomePresenter.h"

namespace kavlo::apps {
class AccountTileStrip;
}

namespace kavlo::control {

class UserAccountViewController : public ControlScreen {
public:
    explicit UserAccountViewController(ControlShell& shell);
    void appeared() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    std::shared_ptr<HomePresenter> presenter_;
    apps::AccountTileStrip* strip_ = nullptr;
    parts::PopUp popUp_;
};

}  // namespace kavlo::control
