#pragma once

// A screen that is not built yet: its name and title, its navigation, and the status check every
// signed-in screen makes when it comes on screen (which finds an expired session).

#include <memory>

#include "apps/control/ControlScreen.h"
#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

class SessionCheck;

class PlaceholderViewController : public ControlScreen {
public:
    PlaceholderViewController(ControlShell& shell, const PlaceholderScreen& placeholder);
    void appeared() override;

private:
    std::shared_ptr<SessionCheck> session_;
};

}  // namespace kavlo::control
