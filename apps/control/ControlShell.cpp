#include "apps/control/ControlShell.h"

#include <unistd.h>

#include "apps/common/core/LocalUsers.h"
#include "apps/common/core/ProcessHelperRunner.h"
#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtLauncher.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/qt/ScreenHost.h"
#include "apps/common/qt/TestHook.h"
#include "apps/common/qt/Thumbnails.h"
#include "apps/control/AboutKavloViewController.h"
#include "apps/control/AddChildUserViewController.h"
#include "apps/control/ControlScreen.h"
#include "apps/control/DataDisclosureAgreementViewController.h"
#include "apps/control/DisableKavloFilterViewController.h"
#include "apps/control/EmailSentViewController.h"
#include "apps/control/KavloProfileSelectionViewController.h"
#include "apps/control/KavloSetupViewController.h"
#include "apps/control/MigrationTransitionViewController.h"
#include "apps/control/ParentModeViewControllers.h"
#include "apps/control/PlaceholderViewController.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/ReassignViewControllers.h"
#include "apps/control/SettingsViewController.h"
#include "apps/control/SignInViewController.h"
#include "apps/control/UserAccountViewController.h"
#include "apps/control/UserSelectionViewController.h"
#include "apps/control/core/ClientControlPort.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "client/UIInterface.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/session/ConsoleUser.h"
#include "platform/session/LoginSessions.h"
#include "platform/tls/SystemTrust.h"

namespace kavlo::control {

namespace {
constexpr const char* kRootLabel = "com.kavlo.service";
}

ControlShell::ControlShell(const Deployment& deployment, ui::LoginArguments args)
    : deployment_(deployment),
      settings_(apps::AppSettings::fromDeployment(deployment)),
      args_(std::move(args)),
      ownUid_(::geteuid()),
      launcher_(std::make_unique<apps::QtLauncher>()) {}

ControlShell::~ControlShell() {
    hook_.reset();
    window_.reset();
    parentModeUpdate_.reset();
}

apps::NotificationSource* ControlShell::notifications() const { return bridge_.get(); }

ExecutorPtr ControlShell::executor() const { return executor_; }

void ControlShell::start() {
    executor_ = std::make_shared<apps::QtMainExecutor>();
    DistributedNotificationCenter::Options busOptions;
    busOptions.busAddress = settings_.busAddress;
    center_ = std::make_shared<DistributedNotificationCenter>(busOptions);
    bridge_ = std::make_unique<apps::NotificationBridge>(center_, executor_);
    parentModeUpdate_ = bridge_->observeService(apps::kParentModeUpdateNotification, [this](const Notification&) {
        log::info("updateParentModeMappingNotificationReceived!");
        state_.disableParentMode();
    });
    accounts_ = LocalAccounts::create(LocalAccountsSources::fromDeployment(deployment_));
    helper_ = std::make_shared<apps::ProcessHelperRunner>(
        apps::HelperRunnerOptions::fromSettings(settings_.adminHelper, settings_.adminRunner));
    // logind on the bus the service uses, sd-login while it is not there.
    ConsoleUserOptions consoleOptions;
    consoleOptions.passwdFile = deployment_.passwdFile();
    consoleOptions.logind = LoginSessionsOptions{};
    consoleOptions.logind->busAddress = settings_.busAddress;
    consoleUser_ = ConsoleUser::create(std::move(consoleOptions));
    apps::ThumbnailLoader::configure(apps::ThumbnailLoader::optionsFrom(settings_));
    trust_ = std::make_unique<SystemCertificateTrust>(
        [deployment = deployment_] { return SystemTrust(deployment).findRoot(kRootLabel).has_value(); },
        // The helper trusts the service's own root file, never one the application hands in.
        [helper = helper_, executor = executor_] {
            helper->run(apps::HelperAction::trustRoot, {}, executor, {}, [](OptError error) {
                if (error) log::warn("the service's root was not trusted: ", error->localizedDescription());
                else log::info("the service's root is trusted");
            });
        });

    window_ = std::make_unique<PrimaryWindowController>(QString::fromStdString(settings_.thumbnailsFolder));
    window_->onEvent = [this](NavEvent event) {
        auto* screen = dynamic_cast<ControlScreen*>(window_->host()->current());
        if (screen) screen->handle(event);
    };
    hook_ = apps::TestHook::fromEnvironment(window_.get(), [this] { return window_->host()->currentIdentifier(); });
    if (hook_) {
        // "nav EVENT": a navigation event the current screen handles as if its toolbar or menu sent
        // it (the reassign screen is asked for that way only among the screens).
        hook_->addCommand(QStringLiteral("nav"), [this](const QString& name) -> QByteArray {
            auto* screen = dynamic_cast<ControlScreen*>(window_->host()->current());
            for (int e = 0; e <= static_cast<int>(NavEvent::logout); ++e) {
                const auto event = static_cast<NavEvent>(e);
                if (screen && name == QLatin1String(navEventName(event))) {
                    screen->handle(event);
                    return "ok";
                }
            }
            return "error: no such event or screen";
        });
    }
    window_->show();

    // The one control interface of the run.
    ui::UIInterfaceOptions options;
    options.host = settings_.controlHost;
    options.port = settings_.controlPort;
    options.connection.hashPlaceholder = settings_.hashPlaceholder;
    options.connection.mainQueue = executor_;
    control_ = std::make_shared<ClientControlPort>(options, executor_);
    show(ScreenRequest(screen::kSignIn));
}

std::map<std::string, std::string> ControlShell::localAccountUids() const {
    std::map<std::string, std::string> out;
    if (auto list = accounts_ ? accounts_->accounts() : std::nullopt) {
        for (const auto& a : *list) out[a.uuid] = std::to_string(a.uid);
    }
    return out;
}

std::optional<std::vector<ui::SystemUser>> ControlShell::listSystemUsers() const {
    if (!accounts_) return std::nullopt;
    return apps::listSystemUsers(*accounts_);
}

void ControlShell::openURL(const std::string& url) const { launcher_->openURL(url); }

std::vector<ui::SystemUser> ControlShell::systemUsers() const {
    return listSystemUsers().value_or(std::vector<ui::SystemUser>{});
}

ScreenDependencies ControlShell::screenDependencies() {
    ScreenDependencies deps;
    deps.app = &state_;
    deps.navigator = this;
    deps.localAccounts = [this] { return systemUsers(); };
    return deps;
}

ParentModeDependencies ControlShell::parentModeDependencies() {
    ParentModeDependencies deps;
    deps.screen = screenDependencies();
    deps.control = control_;
    deps.notifications = notifications();
    deps.consoleAccount = [this] { return consoleAccount(); };
    deps.fullNameForUid = [this](const std::string& uid) { return fullNameForUid(uid); };
    deps.now = [] { return Clock::system()->wallNow(); };
    return deps;
}

std::optional<ConsoleAccount> ControlShell::consoleAccount() const {
    std::optional<std::int64_t> uid;
    if (consoleUser_) {
        if (auto user = consoleUser_->current()) uid = user->uid;
    }
    if (!uid || !accounts_) return std::nullopt;
    auto account = accounts_->accountForUid(*uid);
    if (!account) return std::nullopt;
    log::info("currentUserUID = ", *uid);
    return ConsoleAccount{std::to_string(*uid), account->uuid,
                          account->realName.empty() ? account->name : account->realName};
}

std::string ControlShell::fullNameForUid(const std::string& uid) const {
    try {
        if (auto account = accounts_ ? accounts_->accountForUid(std::stoll(uid)) : std::nullopt)
            return account->realName.empty() ? account->name : account->realName;
    } catch (...) {}
    return uid;
}

ControlScreen* ControlShell::makeScreen(const ScreenRequest& request) {
    if (request.identifier == screen::kSignIn) {
        // Only the first sign-in screen of the run gets the launch arguments.
        std::optional<ui::LoginArguments> args;
        if (!firstScreenShown_) args = args_;
        return new SignInViewController(*this, std::move(args));
    }
    if (request.identifier == screen::kEmailSent)
        return new EmailSentViewController(*this, request.userEnteredEmail.value_or(""));
    if (request.identifier == screen::kSettings) return new SettingsViewController(*this);
    if (request.identifier == screen::kAboutKavlo)
        return new AboutKavloViewController(*this, request.shouldNotGoToUpdate, request.shouldShowSideMenu);
    if (request.identifier == screen::kUpdateAvailable)
        return new UpdateAvailableViewController(*this, request.updateVersion.value_or(""),
                                                 request.updatePath.value_or(""));
    if (request.identifier == screen::kMigrationTransition)
        return new MigrationTransitionViewController(*this, request.userEmail.value_or(""),
                                                     request.userPassword.value_or(""));
    if (request.identifier == screen::kHome) return new UserAccountViewController(*this);
    if (request.identifier == screen::kReassignChildMacUserSelection)
        return new ReassignChildMacUserSelectionViewController(*this);
    if (request.identifier == screen::kReassignChildUserSelection && request.systemUser)
        return new ReassignChildUserSelectionViewController(*this, *request.systemUser);
    if (request.identifier == screen::kEnablingParentMode) return new EnablingParentModeViewController(*this);
    if (request.identifier == screen::kParentModeEnabled) return new ParentModeEnabledViewController(*this);
    if (request.identifier == screen::kDisableKavloFilter) return new DisableKavloFilterViewController(*this);
    // The set-up wizard.
    if (request.identifier == screen::kDataDisclosureAgreement) return new DataDisclosureAgreementViewController(*this);
    if (request.identifier == screen::kUserSelection)
        return new UserSelectionViewController(*this, request.lastMappedSystemUser);
    if (request.identifier == screen::kKavloProfileSelection && request.systemUser)
        return new KavloProfileSelectionViewController(*this, *request.systemUser);
    if (request.identifier == screen::kAddChildUser)
        return new AddChildUserViewController(*this, request.systemUser, request.cameFromViewController.value_or(""));
    if (request.identifier == screen::kKavloSetup) return new KavloSetupViewController(*this);
    if (request.identifier == screen::kScreentimeInfo) return new ScreentimeInfoViewController(*this);
    if (request.identifier == screen::kKavloSetupSuccess) return new KavloSetupSuccessViewController(*this);
    if (const PlaceholderScreen* p = placeholderFor(request.identifier))
        return new PlaceholderViewController(*this, *p);
    log::error("no screen named ", request.identifier);
    return nullptr;
}

void ControlShell::show(const ScreenRequest& request) {
    ControlScreen* screen = makeScreen(request);
    if (!screen) return;
    firstScreenShown_ = true;
    window_->host()->install(screen);
    screen->appeared();
    // Told once it is on screen, as it would otherwise clear the line when it appears.
    if (request.sessionExpired) {
        if (auto* signIn = dynamic_cast<SignInViewController*>(screen)) signIn->sessionExpired();
    }
}

void ControlShell::apply(const NavOutcome& outcome, ControlScreen& screen) {
    if (outcome.logLine) log::info(*outcome.logLine);
    if (outcome.closeMenu && screen.menuShown()) {
        window_->setHamburgerMenuImageInactive();
        screen.closeMenu();
    }
    if (outcome.resetMenuImage) window_->setHamburgerMenuImageInactive();
    if (outcome.openMenu) {
        const NavMember* member = navMemberFor(screen.identifier().toStdString());
        screen.openMenu(member ? member->menuIndex : -1);
    }
    if (outcome.push) state_.viewControllerStack.push(*outcome.push);
    if (outcome.pop) state_.viewControllerStack.pop();
    if (outcome.checkIfUpdateAvailable) {
        if (auto* about = dynamic_cast<AboutKavloViewController*>(&screen)) about->presenter().checkIfUpdateAvailable();
    }
    if (outcome.install) {
        ScreenRequest next(*outcome.install);
        // From home's account picture: About with its menu open, staying there.
        next.shouldNotGoToUpdate = outcome.aboutWithMenu;
        next.shouldShowSideMenu = outcome.aboutWithMenu;
        show(next);
    }
}

}  // namespace kavlo::control
