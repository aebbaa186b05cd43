#pragma once

// The settings screen ("SettingsViewController") without its widgets: the four switches of the
// running service (each turned at once and turned back when the service refuses), and the
// removal of the product: the confirmation, then the helper's "uninstall" with its steps shown as
// a bar of 25 per step. At the helper's first step "uninstall" goes to the service, once (the
// service checks the computer out of device management) and the helper is told it went; the end
// says "Uninstall Complete!" only when the helper and the check-out both succeeded.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/common/core/HelperRunner.h"
#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kManageSettings = "Manage Settings";
inline constexpr const char* kNotifierCaption = "Show the Kavlo icon in the system tray";
inline constexpr const char* kCheckUpdateCaption = "Check for updates automatically";
inline constexpr const char* kDownloadUpdateCaption = "Download updates automatically";
inline constexpr const char* kSendDiagnosticsCaption = "Send diagnostics to help improve Kavlo";
inline constexpr const char* kUninstallKavlo = "Uninstall Kavlo";
inline constexpr const char* kUninstallQuestion =
    "Uninstalling removes Kavlo and its protection from this computer. Do you want to continue?";
inline constexpr const char* kContinueAnyway = "Continue Anyway";
inline constexpr const char* kNo = "No";
inline constexpr const char* kUninstalling = "Uninstalling Kavlo";
inline constexpr const char* kUninstallComplete = "Uninstall Complete!";
inline constexpr const char* kUninstallFailed = "Uninstall Failed!";
inline constexpr const char* kClose = "Close";
inline constexpr const char* kRemoved = "Kavlo has been removed from this computer.";
inline constexpr const char* kCheckOutFailed = "This computer could not be removed from your account.";
}  // namespace text

inline constexpr int kSwitchCount = 4;
// How long the end waits, once the helper is done, for the service's answer to "uninstall".
inline constexpr std::chrono::seconds kCheckOutWait{15};

struct SettingsViewState {
    std::array<bool, kSwitchCount> switches{};  // in the order of ServiceSwitch
    bool overlayShown = false;
    bool confirmationShown = false;
    bool uninstallShown = false;
    bool progressShown = false;
    int progress = 0;  // 0 to 100
    std::string heading;
    bool closeShown = false;
    std::optional<std::string> detail;  // why the removal failed
    bool homeButtonsShown = true;
    bool userBlueShown = true;
};

class SettingsView {
public:
    virtual ~SettingsView() = default;
    virtual void render(const SettingsViewState& state) = 0;
};

struct SettingsDependencies {
    std::shared_ptr<ControlPort> control;
    AppState* app = nullptr;
    Navigator* navigator = nullptr;
    std::shared_ptr<apps::HelperRunner> helper;
    ExecutorPtr executor;  // the GUI thread's
    std::function<void()> quit;
};

class SettingsPresenter : public std::enable_shared_from_this<SettingsPresenter> {
public:
    static std::shared_ptr<SettingsPresenter> create(SettingsDependencies deps, SettingsView* view);

    const SettingsViewState& state() const { return state_; }
    bool uninstallRunning() const { return running_; }

    void viewDidLoad();
    void switchPressed(ServiceSwitch which);
    void uninstallKavloPressed();
    void confirmationNoPressed();
    void confirmationClosePressed();
    void confirmationContinueAnywayPressed();
    void uninstallPopUpClosePressed();

    // A marker of the helper's: the bar at 25 a step.
    static int progressForStep(int step);

private:
    SettingsPresenter(SettingsDependencies deps, SettingsView* view);
    void render();
    void helperStep(int step);
    void helperEnded(OptError error);
    void finishIfDone();

    SettingsDependencies deps_;
    SettingsView* view_;
    SettingsViewState state_;
    bool running_ = false;
    int generation_ = 0;  // of the removal run, so a late timer of an earlier one does nothing
    bool uninstallSent_ = false;
    std::optional<bool> checkOutSucceeded_;  // none until "uninstall" was answered
    std::optional<OptError> helperResult_;   // none while the helper runs
    std::shared_ptr<apps::HelperRun> run_;
};

}  // namespace kavlo::control
