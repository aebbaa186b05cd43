#pragma once

// The wizard's child-profile choice for one account ("KavloProfileSelectionViewController")
// without widgets: the first profile chosen at once, a click moves the choice, the confirmation
// pop-up's text, and on confirmation the in-memory mapping entry (sent later by the registration
// step), then back to the account selection.

#include <optional>
#include <string>
#include <vector>

#include "apps/control/core/AppState.h"
#include "apps/control/core/Screens.h"

namespace kavlo::control {

struct KavloProfileSelectionViewState {
    std::vector<ui::KavloProfilePtr> kavloProfiles;
    std::int64_t currentProfileSelected = -1;
    std::string headingLabel = "Select Child User";
    std::string whoWillBeUsingAccountLabel;
    std::string popUpText;
    bool popUpShown = false;
};

class KavloProfileSelectionPresenter {
public:
    KavloProfileSelectionPresenter(AppState* app, Navigator* navigator, ui::SystemUser systemUser);

    const KavloProfileSelectionViewState& state() const { return state_; }
    const ui::SystemUser& systemUser() const { return systemUser_; }

    void viewDidLoad();
    void profileClicked(int index);
    void continuePressed();
    void popUpClosed();  // close and change alike
    void confirmPressed();
    void addChildPressed();
    void goBack();

private:
    void updatePopUpTextForProfileIndex(std::int64_t index);

    AppState* app_;
    Navigator* navigator_;
    ui::SystemUser systemUser_;
    KavloProfileSelectionViewState state_;
};

}  // namespace kavlo::control
