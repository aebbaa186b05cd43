#pragma once

// The settings page ("SettingsViewController") without widgets: four switches of the service
// (a fifth, the staging server, is kept but never shown), each drawn in its new state at once
// and sent; a switch the service refuses is turned back, and one whose command finds the
// connection gone ends the session. Below them the uninstall area: the button, the yes/no
// question, the run with its bar (25 a step of the helper), and the outcome with its last button.
// The run itself is the flow's: "Yes" asks for it, and the flow reports its start, steps and end.
//
// Frames are in points with each control's parent's bottom-left origin.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "apps/control-sorvel/core/MappingPresenter.h"
#include "apps/control-sorvel/core/SorvelCommands.h"

namespace kavlo::sorvel {

namespace text {
inline constexpr const char* kUninstallKavlo = "Uninstall Kavlo";
inline constexpr const char* kUninstallQuestion = "Are you sure you want to remove Kavlo from this computer?";
inline constexpr const char* kUninstalling = "Uninstalling Kavlo";
inline constexpr const char* kUninstallFailed = "Uninstall Failed!";
inline constexpr const char* kUninstallComplete = "Uninstall Complete!";
inline constexpr const char* kYes = "Yes";
inline constexpr const char* kNo = "No";
inline constexpr const char* kOk = "Ok";
inline constexpr const char* kClose = "Close";
inline constexpr const char* kNotifierCaption = "Show the Kavlo icon in the menu bar";
inline constexpr const char* kCheckUpdateCaption = "Check for updates automatically";
inline constexpr const char* kDownloadUpdateCaption = "Download updates automatically";
inline constexpr const char* kSendDiagnosticsCaption = "Send diagnostics to Kavlo";
inline constexpr const char* kUseStagingCaption = "Use the staging server";
}  // namespace text

enum class SorvelSwitch { notifier, checkUpdates, downloadUpdates, sendDiagnostics, staging };
inline constexpr std::size_t kSorvelSwitchCount = 5;
using SwitchStates = std::array<bool, kSorvelSwitchCount>;  // in the order of SorvelSwitch

enum class UninstallState { idle, confirming, running, failed, done };

// The bar's value for a step of the helper; the run shows 5 before its first step.
inline constexpr double kUninstallStartValue = 5;
inline constexpr double kUninstallBarMaximum = 125;  // the helper's last step is 5
double uninstallBarValue(int step);

struct UninstallArea {
    UninstallState state = UninstallState::idle;
    bool buttonShown = true;
    bool labelShown = false;
    bool yesShown = false;
    bool noShown = false;
    bool okShown = false;
    bool barShown = false;
    std::string label = text::kUninstallQuestion;
    Frame labelFrame{20, 31, 480, 20};
    Frame barFrame{340, 31, 160, 20};
    Frame okFrame{367, 21, 66, 40};
    std::string okTitle = text::kOk;
    double bar = 0;
};

class SettingsPagePresenter : public std::enable_shared_from_this<SettingsPagePresenter> {
public:
    // `switches`: the states of the status record the flow held when the page opened.
    static std::shared_ptr<SettingsPagePresenter> create(std::shared_ptr<SorvelCommands> commands,
                                                         SwitchStates switches);

    bool switchOn(SorvelSwitch which) const { return shown_[index(which)]; }
    static bool switchVisible(SorvelSwitch which) { return which != SorvelSwitch::staging; }
    const UninstallArea& uninstall() const { return area_; }

    void switchPressed(SorvelSwitch which);

    void uninstallPressed();
    void uninstallYesPressed();
    void uninstallNoPressed();
    void uninstallOkPressed();
    // The flow's uninstall run.
    void uninstallStarted();
    void uninstallProgress(int step);
    void uninstallFailed();
    void uninstallDone();

    // Something on the page changed: draw it again.
    std::function<void()> onChanged;
    // The service took a switch: the flow keeps its status record up to date. For the staging
    // switch the flow also drops its profiles and map.
    std::function<void(SorvelSwitch which, bool on)> onSwitchSaved;
    // A command found the connection gone: the flow closes the page and shows sign-in with
    // "Session Expired".
    std::function<void()> onSessionExpired;
    std::function<void()> onUninstallRequested;
    // "Close" after a finished uninstall: the application ends.
    std::function<void()> onQuit;

private:
    SettingsPagePresenter(std::shared_ptr<SorvelCommands> commands, SwitchStates switches);
    static std::size_t index(SorvelSwitch which) { return static_cast<std::size_t>(which); }
    void changed();
    void toIdle();
    void outcome();

    std::shared_ptr<SorvelCommands> commands_;
    SwitchStates shown_{};
    SwitchStates accepted_{};  // what the service last took
    std::array<int, kSorvelSwitchCount> presses_{};
    bool expired_ = false;
    bool requested_ = false;  // "Yes" asked for the run of this confirmation
    UninstallArea area_;
};

}  // namespace kavlo::sorvel
