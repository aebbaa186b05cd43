#pragma once

// The set-up wizard's first two screens without widgets: the data-disclosure agreement's way on,
// and the account selection ("UserSelectionViewController"): the walk through the computer's
// accounts one at a time (the selection starts after the last mapped account, else at the first
// standard one), skipping, the administrator warning, the learn-more panel and the two
// complete-setup buttons. Only accounts on the strip count towards "done", so the wizard never
// ends with a listed account left unprotected without the parent choosing it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/control/core/AppState.h"
#include "apps/control/core/Screens.h"
#include "client/SystemUser.h"

namespace kavlo::control {

namespace wizardtext {
inline constexpr const char* kAgreementHeading = "Data Disclosure Agreement";
inline constexpr const char* kAgreementParagraph1 =
    "Processing of Personal Data (as defined below) is subject to requirements and obligations pursuant to "
    "applicable law. When the Controller is a legal entity established in the European Economic Area (the "
    "\"EEA\") relevant data protection legislation will include local data protection legislation and the "
    "present EU- Regulation 2016/679 dated April 27th, 2016. ";
inline constexpr const char* kAgreementParagraph2 =
    " This Data Processing Agreement governs the Processor\u2019s rights and obligations, in order to ensure that "
    "all Processing of Personal Data is conducted in compliance with applicable data protection legislation.";
inline constexpr const char* kChildDeviceSetup = "Child device setup";
inline constexpr const char* kSelectAccount = "Select the account your child uses on this computer";
inline constexpr const char* kRecommendationDefault =
    "Kavlo recommends a parent to be the Administrator and assign a Standard account to your child for "
    "monitoring.";
inline constexpr const char* kRecommendationFor =
    "Kavlo recommends %@ to be the Administrator and assign a Standard account to your child for monitoring.";
inline constexpr const char* kSecured = "%@'s account is secured by Kavlo.";
inline constexpr const char* kContinueOthers = "Do you want to continue setting up Kavlo for other Mac accounts?";
}  // namespace wizardtext

// "%@" replaced by `value` (the first one only).
std::string fillIn(std::string_view format, std::string_view value);

// Continue on the agreement: the account selection, or adding a child when there is none.
ScreenRequest agreementContinueTarget(const AppState& app);

struct UserSelectionViewState {
    std::vector<ui::SystemUser> systemUsers;
    std::int64_t currentProfileSelected = 0;
    std::string selectMacUserLabel = wizardtext::kSelectAccount;
    std::string recommendationLabel = wizardtext::kRecommendationDefault;
    bool childDeviceSetupLabelShown = true;
    bool learnMoreShown = true;
    bool nextShown = true;
    bool nextEnabled = true;
    bool skipShown = true;
    bool completeSetupShown = false;
    bool secondaryCompleteSetupShown = true;
    bool overlayShown = false;
    bool learnMoreViewShown = false;
    bool adminAccountWarningShown = false;
    // Bumped at each build of the strip; the view rebuilds when it changes.
    int stripBuild = 0;
};

class UserSelectionPresenter {
public:
    using AccountLister = std::function<std::optional<std::vector<ui::SystemUser>>()>;

    // `listAccounts`: the computer's accounts in the files' order (none when the listing failed).
    UserSelectionPresenter(AppState* app, Navigator* navigator, AccountLister listAccounts,
                           std::optional<ui::SystemUser> lastMappedSystemUser = std::nullopt);

    const UserSelectionViewState& state() const { return state_; }
    const ui::KavloMapping& mapping() const { return mapping_; }

    void viewDidLoad();
    // Tiles to scroll forward once shown (0: none).
    int scrollOnAppear() const;
    void tileClicked(int index);
    void nextPressed();
    void adminAccountWarningContinuePressed();
    void adminAccountWarningClosePressed();
    void learnMorePressed();
    void learnMoreClosePressed();
    void skipPressed();
    void completeSetupPressed();

    // Listed accounts that have a mapping entry.
    std::size_t mappedListedAccounts() const;

private:
    void loadSystemUserInfo();
    void showSetupCompleteButton();
    void goToKavloProfileSelection();

    AppState* app_;
    Navigator* navigator_;
    AccountLister listAccounts_;
    std::optional<ui::SystemUser> lastMappedSystemUser_;
    ui::KavloMapping mapping_;
    UserSelectionViewState state_;
};

}  // namespace kavlo::control
