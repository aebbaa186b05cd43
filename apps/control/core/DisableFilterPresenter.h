#pragma once

// The screen that turns filtering off for chosen accounts ("DisableKavloFilterViewController")
// without its widgets: the accounts (administrators first), a tick on each account that has a
// child profile, the choice in the order ticked, the "A, B and C." confirmation, and "map" with
// the mapping without the chosen accounts. The application's mapping loses them only once the
// service took it; a refusal keeps the pop-up open with an error line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/control/core/ControlPort.h"
#include "apps/control/core/HomePresenter.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kDisableHeading = "Disable Kavlo";
inline constexpr const char* kDisableSubheading = "Choose the Mac accounts that Kavlo should stop filtering.";
inline constexpr const char* kDisableButton = "Disable";
inline constexpr const char* kDisablePrefix = "Kavlo monitoring will be disabled for ";
inline constexpr const char* kDisableEmphasis = "Kavlo monitoring";
inline constexpr const char* kCheckMarkNormal = "checkMarkNormal.png";
inline constexpr const char* kCheckMarkSelected = "checkMarkSelected.png";
}  // namespace text

// "A.", "A and B.", "A, B and C."; empty for no name.
std::string namesListText(const std::vector<std::string>& names);

struct DisableFilterViewState {
    std::vector<ui::SystemUser> systemUsers;
    std::vector<std::int64_t> macUsersSelected;  // in the order chosen
    bool disableEnabled = false;                 // and its active look
    bool popUpShown = false;
    std::string confirmationText;
    bool sending = false;
    std::optional<std::string> message;

    // Whether the account's tile carries a tick (it has a child profile).
    bool hasTick(std::size_t index) const { return index < systemUsers.size() && systemUsers[index].kavloProfile; }
    bool isSelected(std::int64_t index) const;
    // The tick's image; null without a tick.
    const char* tickImage(std::size_t index) const;
};

class DisableFilterPresenter : public std::enable_shared_from_this<DisableFilterPresenter> {
public:
    static std::shared_ptr<DisableFilterPresenter> create(ScreenDependencies deps, std::shared_ptr<ControlPort> control,
                                                          std::function<void()> render);
    const DisableFilterViewState& state() const { return state_; }

    void viewDidLoad();
    void handleProfileClick(std::int64_t tag);
    void disableKavloFilterButtonPressed();
    void confirmationPopUpViewCancelButtonPressed();
    void confirmationPopUpViewContinueButtonPressed();

    // The application's mapping without the chosen accounts (a copy).
    ui::KavloMapping mappingWithoutChosen() const;

private:
    DisableFilterPresenter(ScreenDependencies deps, std::shared_ptr<ControlPort> control, std::function<void()> render);
    void render() {
        if (render_) render_();
    }

    ScreenDependencies deps_;
    std::shared_ptr<ControlPort> control_;
    std::function<void()> render_;
    DisableFilterViewState state_;
};

}  // namespace kavlo::control
