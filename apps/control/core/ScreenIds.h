#pragma once

// The control application's screens by identifier (each equals the screen's class name), and the
// ones still to be built, which are shown as named placeholders.

#include <array>
#include <string_view>

namespace kavlo::control {

namespace screen {
inline constexpr const char* kSignIn = "ViewController";
inline constexpr const char* kEmailSent = "EmailSentViewController";
inline constexpr const char* kHome = "UserAccountViewController";
inline constexpr const char* kDataDisclosureAgreement = "DataDisclosureAgreementViewController";
inline constexpr const char* kUserSelection = "UserSelectionViewController";
inline constexpr const char* kKavloSetup = "KavloSetupViewController";
inline constexpr const char* kScreentimeInfo = "ScreentimeInfoViewController";
inline constexpr const char* kKavloSetupSuccess = "KavloSetupSuccessViewController";
inline constexpr const char* kKavloProfileSelection = "KavloProfileSelectionViewController";
inline constexpr const char* kAddChildUser = "AddChildUserViewController";
inline constexpr const char* kReassignChildMacUserSelection = "ReassignChildMacUserSelectionViewController";
inline constexpr const char* kReassignChildUserSelection = "ReassignChildUserSelectionViewController";
inline constexpr const char* kReassignChildFinalMapping = "ReassignChildFinalMappingViewController";
inline constexpr const char* kEnablingParentMode = "EnablingParentModeViewController";
inline constexpr const char* kParentModeEnabled = "ParentModeEnabledViewController";
inline constexpr const char* kDisableKavloFilter = "DisableKavloFilterViewController";
inline constexpr const char* kSettings = "SettingsViewController";
inline constexpr const char* kAboutKavlo = "AboutKavloViewController";
inline constexpr const char* kUpdateAvailable = "UpdateAvailableViewController";
inline constexpr const char* kMigrationTransition = "MigrationTransitionViewController";
}  // namespace screen

struct PlaceholderScreen {
    const char* identifier;
    const char* title;  // what the placeholder says it will be
};

// Every screen not built yet; each is installed like a real one and carries its navigation.
inline constexpr std::array<PlaceholderScreen, 1> kPlaceholderScreens{{
    {screen::kReassignChildFinalMapping, "Reassign: confirm"},
}};

// Null when the identifier is not a placeholder.
const PlaceholderScreen* placeholderFor(std::string_view identifier);

}  // namespace kavlo::control
