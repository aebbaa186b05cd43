#pragma once

// The set-up wizard's data-disclosure agreement: the terms text, links to the terms and privacy
// pages, and Continue (to the account selection, or to adding a child when there is none).

#include "apps/control/ControlScreen.h"

namespace kavlo::control {

class DataDisclosureAgreementViewController : public ControlScreen {
public:
    explicit DataDisclosureAgreementViewController(ControlShell& shell);
    void appeared() override;
    void handle(NavEvent) override {}
};

}  // namespace kavlo::control
