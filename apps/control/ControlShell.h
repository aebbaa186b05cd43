#pragma once

// The control application's delegate: the state the screens share, the one control interface,
// the bus bridge, the window, and the way screens replace one another. It reacts to the service's
// parent-mode notification by putting the held profile back into the mapping.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

#include "apps/common/core/AppSettings.h"
#include "apps/common/core/HelperRunner.h"
#include "apps/common/core/Launcher.h"
#include "apps/common/core/Notifications.h"
#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Navigation.h"
#include "apps/control/core/ParentModePresenter.h"
#include "apps/control/core/Screens.h"
#include "client/LoginArguments.h"
#include "client/SystemUser.h"
#include "platform/deployment/Deployment.h"

class QWidget;

namespace kavlo {
class ConsoleUser;
class DistributedNotificationCenter;
class LocalAccounts;
}  // namespace kavlo

namespace kavlo::apps {
class NotificationBridge;
class QtMainExecutor;
class TestHook;
}  // namespace kavlo::apps

namespace kavlo::control {

class ControlScreen;
class PrimaryWindowController;

class ControlShell : public Navigator {
public:
    ControlShell(const Deployment& deployment, ui::LoginArguments args);
    ~ControlShell() override;

    // Opens the window with the first sign-in screen.
    void start();

    void show(const ScreenRequest& request) override;
    // Carries out what navigate() decided for `screen`.
    void apply(const NavOutcome& outcome, ControlScreen& screen);

    AppState& state() { return state_; }
    PrimaryWindowController& window() { return *window_; }
    const std::shared_ptr<ControlPort>& control() const { return control_; }
    apps::NotificationSource* notifications() const;
    CertificateTrust* trust() const { return trust_.get(); }
    const apps::AppSettings& settings() const { return settings_; }
    // The privileged helper's runner, and the GUI thread's executor its results come back on.
    const std::shared_ptr<apps::HelperRunner>& helper() const { return helper_; }
    ExecutorPtr executor() const;
    std::map<std::string, std::string> localAccountUids() const;
    // The computer's accounts as the screens list them, in the files' order; none when the
    // listing failed.
    std::optional<std::vector<ui::SystemUser>> listSystemUsers() const;
    std::int64_t ownUid() const { return static_cast<std::int64_t>(ownUid_); }
    void openURL(const std::string& url) const;
    // The local accounts in directory order.
    std::vector<ui::SystemUser> systemUsers() const;
    ScreenDependencies screenDependencies();
    ParentModeDependencies parentModeDependencies();
    // The account at the console: logind on the applications' bus, else logind's own files.
    std::optional<ConsoleAccount> consoleAccount() const;
    std::string fullNameForUid(const std::string& uid) const;

private:
    ControlScreen* makeScreen(const ScreenRequest& request);

    Deployment deployment_;
    apps::AppSettings settings_;
    ui::LoginArguments args_;
    uid_t ownUid_;
    std::unique_ptr<apps::Launcher> launcher_;
    std::shared_ptr<apps::QtMainExecutor> executor_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::unique_ptr<apps::NotificationBridge> bridge_;
    std::shared_ptr<ControlPort> control_;
    std::shared_ptr<apps::HelperRunner> helper_;
    std::unique_ptr<CertificateTrust> trust_;
    std::shared_ptr<LocalAccounts> accounts_;
    std::shared_ptr<ConsoleUser> consoleUser_;
    AppState state_;
    std::unique_ptr<PrimaryWindowController> window_;
    std::unique_ptr<apps::TestHook> hook_;
    apps::Subscription parentModeUpdate_;
    bool firstScreenShown_ = false;
};

}  // namespace kavlo::control
