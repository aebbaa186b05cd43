#pragma once

// The about screen ("AboutKavloViewController") and the update screen
// ("UpdateAvailableViewController") without their widgets. About shows the service's updater as
// the status reply's "update" dictionary tells it and the last check in relative words; it asks
// for the download of an available update by itself (once per screen and version) and moves on
// to the update screen once the package is complete. Update installs the package through the
// helper, which checks it, and the application quits only once that succeeded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "apps/common/core/HelperRunner.h"
#include "apps/common/core/Notifications.h"
#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"
#include "client/KavloStatusViewInfo.h"
#include "platform/base/Value.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kAboutKavlo = "About Kavlo";
inline constexpr const char* kCheckingForUpdate = "Checking for update ...";
inline constexpr const char* kUpToDate = "Your software is up to date.";
inline constexpr const char* kLastChecked = "Last checked: ";
inline constexpr const char* kProductOf = "Kavlo for Linux is made by";
inline constexpr const char* kKavlo = "Kavlo";
inline constexpr const char* kSupport = "For support, contact us:";
inline constexpr const char* kEmailPrefix = "Email : ";
inline constexpr const char* kHelpdeskPrefix = "Helpdesk : ";
inline constexpr const char* kUpdateAvailable = "Update Available";
inline constexpr const char* kWantToInstall = "A new version of Kavlo is ready. Do you want to install it now?";
inline constexpr const char* kVersionInfo = "Version info: ";
inline constexpr const char* kUpdate = "Update";
inline constexpr const char* kNotNow = "Not now";
inline constexpr const char* kInstallingUpdate = "Installing the update ...";
inline constexpr const char* kNoPackage = "No downloaded update was found.";
}  // namespace text

// Seconds between 1 January 1970 and 1 January 2001, both UTC.
inline constexpr double kReferenceDateUnix = 978307200;

// The update dictionary as the screen reads it; the display version is "%@ (%@)" of the short
// and full versions.
ui::KavloStatusViewInfo updateViewInfo(const Dictionary& update);
// `time` and `now` in seconds since 1 January 2001; the date row in the local time zone.
std::string readableTimeSinceReferenceInterval(double time, double now);

struct AboutViewState {
    std::string softwareStatus;
    // "Last checked: " and the relative part; none until a check time above 0 came.
    std::optional<std::string> lastCheckedRelative;
    std::string email;     // the support address
    std::string helpdesk;  // the support page's address
};

class AboutView {
public:
    virtual ~AboutView() = default;
    virtual void render(const AboutViewState& state) = 0;
};

struct AboutDependencies {
    std::shared_ptr<ControlPort> control;
    AppState* app = nullptr;
    Navigator* navigator = nullptr;
    apps::NotificationSource* notifications = nullptr;  // may be null
    std::int64_t ownUid = 0;
    std::function<double()> now;  // seconds since 1 January 2001
    std::string supportEmail;
    std::string supportSiteURL;  // its "/support" page is shown
    bool shouldNotGoToUpdate = false;
};

class AboutPresenter : public std::enable_shared_from_this<AboutPresenter> {
public:
    static std::shared_ptr<AboutPresenter> create(AboutDependencies deps, AboutView* view);

    const AboutViewState& state() const { return state_; }

    void viewDidLoad();
    void getStatus();
    void checkIfUpdateAvailable();
    void forceDownload();
    void updateStatus(const Dictionary& update);

private:
    AboutPresenter(AboutDependencies deps, AboutView* view);
    void render();
    void sessionGone();

    AboutDependencies deps_;
    AboutView* view_;
    AboutViewState state_;
    apps::Subscription statusChanged_;
    // Display versions whose download this screen asked for.
    std::set<std::string> downloadsAsked_;
    bool movedOn_ = false;
};

struct UpdateViewState {
    std::string versionInfo;
    bool buttonsEnabled = true;
    std::optional<std::string> message;  // installing, or why it did not install
    bool failed = false;
};

class UpdateView {
public:
    virtual ~UpdateView() = default;
    virtual void render(const UpdateViewState& state) = 0;
};

struct UpdateDependencies {
    Navigator* navigator = nullptr;
    std::shared_ptr<apps::HelperRunner> helper;
    ExecutorPtr executor;
    std::function<void()> quit;
    std::string updateVersion;
    std::string updatePath;
};

class UpdatePresenter : public std::enable_shared_from_this<UpdatePresenter> {
public:
    static std::shared_ptr<UpdatePresenter> create(UpdateDependencies deps, UpdateView* view);

    const UpdateViewState& state() const { return state_; }
    void viewDidLoad();
    void updateButtonPressed();
    void notNowButtonPressed();

private:
    UpdatePresenter(UpdateDependencies deps, UpdateView* view);
    void render();

    UpdateDependencies deps_;
    UpdateView* view_;
    UpdateViewState state_;
    bool installing_ = false;
};

}  // namespace kavlo::control
