#pragma once

// After a reset link was sent: where it went, and the way back to a new sign-in screen.

#include <string>

#include "apps/control/ControlScreen.h"

namespace kavlo::control {

class EmailSentViewController : public ControlScreen {
public:
    EmailSentViewController(ControlShell& shell, std::string userEnteredEmail);
    void appeared() override;
};

}  // namespace kavlo::control
