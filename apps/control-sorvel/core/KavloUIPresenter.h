#pragma once

// The older control application's flow controller ("KavloUIViewController") without its
// widgets: the one holder of the run's state (the last status, the account's profiles and
// mapping, the e-mail and hash of the last sign-in), the header row, which screen the content
// area shows, the start-up status and the automatic sign-in, every branch of the sign-in result,
// the registration progress texts, and the privileged runs (the service switch, the uninstall,
// the move to the newer edition with its hand-over launch) through the one helper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/core/HelperRunner.h"
#include "apps/common/core/Notifications.h"
#include "apps/control-sorvel/core/LoginPresenter.h"
#include "apps/control-sorvel/core/MappingPresenter.h"
#include "apps/control-sorvel/core/OptForMigrationPresenter.h"
#include "apps/control-sorvel/core/RegistrationPresenter.h"
#include "apps/control-sorvel/core/SettingsPagePresenter.h"
#include "apps/control-sorvel/core/SorvelPort.h"

namespace kavlo::sorvel {

// The content area's screens by identifier (each the screen's class name).
namespace screen {
inline constexpr const char* kLogin = "LoginViewController";
inline constexpr const char* kRegistration = "RegistrationViewController";
inline constexpr const char* kOptForMigration = "OptForMigrationViewController";
inline constexpr const char* kUserSelect = "UserSelectViewController";
}  // namespace screen

namespace text {
inline constexpr const char* kPleaseWaitDots = "Please wait......";
inline constexpr const char* kRegisteringThisMac = "Registering this Mac";
inline constexpr const char* kNoInternet = "No Internet Connection";
inline constexpr const char* kServiceNotRunning = "Kavlo service is not running";
inline constexpr const char* kServiceNotStarted = "The Kavlo service could not be started: ";
inline constexpr const char* kMoveFailed = "The move to the new edition failed: ";
inline constexpr const char* kNewerNotStarted =
    "The new edition is now active, but its application could not be started. Open it from the applications menu.";
inline constexpr const char* kGatheringDetails = "Gathering device details";
inline constexpr const char* kEnablingScreentime = "Enabling screentime support";
inline constexpr const char* kFinishingUp = "Finishing up!";
}  // namespace text

struct HeaderState {
    bool rowVisible = true;
    bool backVisible = false;
    std::optional<std::string> title;  // none: hidden
    std::optional<std::string> subtitle;
    bool settingsVisible = false;  // the button and its caption
    bool logoVisible = true;
    bool textAtLeft = false;  // title and subtitle moved to x = 20
};

// What the sign-in result shows: the text for the error line, and whether the service switch
// runs first (code 8).
struct LoginErrorOutcome {
    std::string text;
    bool switchService = false;
};
LoginErrorOutcome loginErrorText(const Error& error);
// The registration error line for a last sync error code.
std::string registrationErrorText(std::int64_t code);
// The step title for a progress value; none from 75 on.
std::optional<std::string> registrationStepTitle(std::int64_t progress);
// A number of the status reply as an integer (none, or not a number: 0).
std::int64_t integerOf(const std::optional<Value>& value);

// What the settings page hears of an uninstall run.
struct UninstallObserver {
    std::function<void()> started;
    std::function<void(int step)> progress;  // bar = step x 25
    std::function<void(const std::string& reason)> failed;
    std::function<void()> done;
};

struct FlowDependencies {
    std::shared_ptr<SorvelPort> port;
    apps::NotificationSource* notifications = nullptr;
    std::shared_ptr<apps::HelperRunner> helper;
    // The GUI thread: queued blocks and the wait after the service switch.
    ExecutorPtr executor;
    std::int64_t ownUid = 0;
    ui::sorvel::LoginArguments args;
    // Trusts the service's own root through the helper when it is not trusted yet.
    std::function<void()> checkForCertificateTrust;
    // Starts a program that outlives this one, with its standard input; false when it did not.
    std::function<bool(const std::string& path, const std::vector<std::string>& arguments, const std::string& input)>
        start;
    std::string newerApplication;
    std::function<void()> quit;
    double registrationBarWidth = 360;
    std::chrono::milliseconds serviceSwitchWait = std::chrono::seconds(5);
};

class KavloUIPresenter : public std::enable_shared_from_this<KavloUIPresenter> {
public:
    static std::shared_ptr<KavloUIPresenter> create(FlowDependencies deps);

    // Observes the service's progress, asks for the first status, shows the sign-in screen.
    void start();

    const std::string& screen() const { return screen_; }
    const HeaderState& header() const { return header_; }
    // Shared with the screen's widgets, which keep theirs while they are being replaced.
    const std::shared_ptr<LoginPresenter>& loginVC() const { return loginVC_; }
    const std::shared_ptr<RegistrationPresenter>& registrationVC() const { return registrationVC_; }
    const std::shared_ptr<OptForMigrationPresenter>& optForMigrationVC() const { return optForMigrationVC_; }
    bool settingsOpen() const { return settingsOpen_; }
    const std::shared_ptr<ui::sorvel::KavloFilterStatus>& status() const { return status_; }
    const std::vector<ui::KavloProfilePtr>& kavloProfiles() const { return kavloProfiles_; }
    ui::KavloMapping& mapping() { return mapping_; }
    const std::shared_ptr<SorvelPort>& port() const { return deps_.port; }
    // The application delegate's e-mail and hash of the last automatic or successful sign-in.
    const std::optional<std::string>& userEmail() const { return userEmail_; }
    const std::optional<std::string>& userPassword() const { return userPassword_; }

    // Screen or header changed (a new screen object: the view is made again).
    std::function<void()> screenChanged;
    std::function<void()> headerChanged;

    // The sign-in screen's delegate.
    OptError loginWithEmail(const std::string& email, const std::string& md5);
    // The registration screen's answers.
    void tryAgainPressed();
    void allSetToGoPressed();
    // The offer's answers.
    void didPressUpdateNow();
    void didPressDoItLater();
    // The header's buttons.
    void titleButtonPressed();
    void settingsButtonPressed();
    // The account strip; the chooser and the settings page open over it.
    void openUserSelectVC();
    void doneWithSettings();
    // The account strip's and the chooser's header rows.
    void applyHeader(const HeaderRow& row);
    // The settings page's switch the service took: the status record follows; the staging
    // server's drops the profiles and the mapping (they are the other server's).
    void switchSaved(SorvelSwitch which, bool on);
    // A mapping or settings command ended with code 8: a new sign-in screen says so.
    void sessionExpired();
    // The chooser over the strip: its back-button answer goes to `cancel`.
    void setChooserOpen(std::function<void()> cancel);

    void statusChangeNotificationReceived();
    void didPressUninstall(UninstallObserver observer);
    void startMigrationToNewApp();

private:
    explicit KavloUIPresenter(FlowDependencies deps);
    void startupStatus(std::shared_ptr<ui::sorvel::KavloFilterStatus> status, OptError error);
    void loginResult(const std::string& email, const std::string& md5, std::vector<ui::KavloProfilePtr> profiles,
                     ui::KavloMapping mapping, OptError error);
    void loadServiceUp(const std::string& email, const std::string& md5);
    void newLoginVC();
    void openRegistrationVC();
    void openOptMigrationVC();
    void showProtectedBadgeByStatus();
    void setScreen(const char* identifier);
    void notifyHeader();

    FlowDependencies deps_;
    std::string screen_;
    HeaderState header_;
    std::shared_ptr<LoginPresenter> loginVC_;
    std::shared_ptr<RegistrationPresenter> registrationVC_;
    std::shared_ptr<OptForMigrationPresenter> optForMigrationVC_;
    std::function<void()> cancelChooser_;
    bool settingsOpen_ = false;
    bool profilesDropped_ = false;  // by the staging switch
    std::shared_ptr<ui::sorvel::KavloFilterStatus> status_;
    std::vector<ui::KavloProfilePtr> kavloProfiles_;
    ui::KavloMapping mapping_;
    std::optional<std::string> userEmail_;
    std::optional<std::string> userPassword_;
    apps::Subscription statusUIChanged_;
    bool automaticSignInDone_ = false;
    // A sign-in sent again after the service switch does not switch a second time.
    bool retryAfterSwitch_ = false;
    std::shared_ptr<apps::HelperRun> uninstallRun_;
    bool uninstallSent_ = false;
    bool moving_ = false;
};

}  // namespace kavlo::sorvel
