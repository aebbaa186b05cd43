#pragma once

// The home screen ("UserAccountViewController") without its widgets: every local account as a
// tile (standard accounts first, then guests, then administrators) with the child profile that
// filters it or "Filtering disabled", the Standard-account advice, and a click that opens the
// reassign flow's profile choice for the account, or a pop-up when the account is in parent mode.
// It sends nothing: it shows the mapping the service last accepted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/control/core/AppState.h"
#include "apps/control/core/Screens.h"
#include "client/SystemUser.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kFilteringDisabled = "Filtering disabled";
inline constexpr const char* kStandardAdvice = "Kavlo recommends having a Standard account for your child.";
inline constexpr const char* kStandardAdviceEmphasis = "Standard account";
inline constexpr const char* kLearnMore = "Learn more";
inline constexpr const char* kHomeHeading = "My Accounts";
inline constexpr const char* kHomeParentModePopUp =
    "This account is in parent mode. Disable parent mode for it before you reassign it.";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kCancel = "Cancel";
}  // namespace text

// The support page on a separate administrator account for a child, below the support site.
inline constexpr const char* kSeparateAdminAccountPath = "/article/separate-admin-account-for-a-child";

struct ScreenDependencies {
    AppState* app = nullptr;
    Navigator* navigator = nullptr;
    // The local accounts in directory order (profiles not joined yet).
    std::function<std::vector<ui::SystemUser>()> localAccounts;
};

struct HomeViewState {
    std::vector<ui::SystemUser> systemUsers;  // a tile each, its tag the index
    std::int64_t currentProfileSelected = -1;
    bool popUpShown = false;
};

class HomePresenter : public std::enable_shared_from_this<HomePresenter> {
public:
    static std::shared_ptr<HomePresenter> create(ScreenDependencies deps, std::function<void()> render);

    const HomeViewState& state() const { return state_; }
    // What the tile's bottom line says: the capitalised profile name, or "Filtering disabled".
    static std::string profileLine(const ui::SystemUser& account);

    void viewDidLoad();
    void handleProfileClick(std::int64_t tag);
    void popUpContinueButtonPressed();

private:
    HomePresenter(ScreenDependencies deps, std::function<void()> render);

    ScreenDependencies deps_;
    std::function<void()> render_;
    ui::KavloMapping mapping_;
    HomeViewState state_;
};

}  // namespace kavlo::control
