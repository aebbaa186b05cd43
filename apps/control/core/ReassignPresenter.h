#pragma once

// The reassign flow without its widgets. Step 1 ("ReassignChildMacUserSelectionViewController"):
// the accounts (administrators first), the first one selected, Next opening step 2 for the
// selected account, or a pop-up for the account in parent mode. Step 2
// ("ReassignChildUserSelectionViewController"): the child profiles with the account's current one
// (else the first) preselected, a confirmation pop-up, and "map" with the whole mapping as it would
// be with the choice. The choice is made on a copy of the mapping and goes into the application's
// mapping only once the service took it; a refusal leaves the pop-up open with an error line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/control/core/ControlPort.h"
#include "apps/control/core/HomePresenter.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kReassignHeading = "Reassign a Mac account";
inline constexpr const char* kReassignSubheading = "Choose the Mac account you want to connect to another child.";
inline constexpr const char* kNext = "Next";
inline constexpr const char* kReassignProfileHeading = "Choose a child profile";
inline constexpr const char* kDontSeeYourChild = "Don't see your child? Add a child to your account.";
inline constexpr const char* kAddChild = "Add Child";
inline constexpr const char* kChange = "Change";
inline constexpr const char* kReassignConfirmDefault =
    "This Mac account will be connected to the chosen Kavlo child user.";
// Filled with the account's name and the child's (U+2019 after the account's name).
inline constexpr const char* kReassignConfirmFormat = "%s\u2019s Mac account is now connected to Kavlo child user %s.";
inline constexpr const char* kWhoWillBeUsingFormat = "Who will be using %s's account?";
inline constexpr const char* kMappingNotSaved = "The change was not saved: ";
}  // namespace text

std::string reassignConfirmationText(const std::string& accountName, const std::string& profileName);
std::string whoWillBeUsingText(const std::string& accountName);

struct ReassignAccountViewState {
    std::vector<ui::SystemUser> systemUsers;
    std::int64_t currentProfileSelected = 0;
    bool nextEnabled = false;  // only with an account to pick
    bool popUpShown = false;
};

class ReassignAccountPresenter : public std::enable_shared_from_this<ReassignAccountPresenter> {
public:
    static std::shared_ptr<ReassignAccountPresenter> create(ScreenDependencies deps, std::function<void()> render);
    const ReassignAccountViewState& state() const { return state_; }

    void viewDidLoad();
    void handleProfileClick(std::int64_t tag);
    void nextButtonPressed();
    void popUpContinueButtonPressed();

private:
    ReassignAccountPresenter(ScreenDependencies deps, std::function<void()> render);
    void render() {
        if (render_) render_();
    }

    ScreenDependencies deps_;
    std::function<void()> render_;
    ReassignAccountViewState state_;
};

struct ReassignProfileViewState {
    std::vector<ui::KavloProfilePtr> kavloProfiles;
    // An index outside the list (-1, or any of an empty list): no profile chosen.
    std::int64_t currentProfileSelected = 0;
    std::string whoWillBeUsing;
    std::string confirmationText = text::kReassignConfirmDefault;
    bool popUpShown = false;
    bool backShown = true;
    bool sending = false;                // "map" is out; Continue waits for it
    std::optional<std::string> message;  // why the last "map" was not taken
};

class ReassignProfilePresenter : public std::enable_shared_from_this<ReassignProfilePresenter> {
public:
    static std::shared_ptr<ReassignProfilePresenter> create(ScreenDependencies deps,
                                                            std::shared_ptr<ControlPort> control,
                                                            ui::SystemUser systemUser, std::function<void()> render);
    const ReassignProfileViewState& state() const { return state_; }
    const ui::SystemUser& systemUser() const { return systemUser_; }

    void viewDidLoad();
    void handleProfileClick(std::int64_t tag);
    void continueButtonPressed();
    void confirmationPopUpViewChangeButtonPressed();
    void confirmationPopUpViewContinueButtonPressed();
    void addChildButtonPressed();

    // The mapping with the choice in it (a copy; the entries of other accounts are shared).
    ui::KavloMapping mappingWithChoice() const;

private:
    ReassignProfilePresenter(ScreenDependencies deps, std::shared_ptr<ControlPort> control, ui::SystemUser systemUser,
                             std::function<void()> render);
    void render() {
        if (render_) render_();
    }
    void updateMappingToBackend();
    ui::KavloProfilePtr chosenProfile() const;

    ScreenDependencies deps_;
    std::shared_ptr<ControlPort> control_;
    ui::SystemUser systemUser_;
    std::function<void()> render_;
    ReassignProfileViewState state_;
};

}  // namespace kavlo::control
