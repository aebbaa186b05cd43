#include "apps/control/ControlShell.h"

#include <unistd.h>

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/qt/ScreenHost.h"
#include "apps/common/qt/TestHook.h"
#include "apps/control/ControlScreen.h"
#include "apps/control/EmailSentViewController.h"
#include "apps/control/PlaceholderViewController.h"
#include "apps/control/PrimaryWindowController.h"
#include "apps/control/SignInViewController.h"
#include "apps/control/core/ClientControlPort.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "client/UIInterface.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/tls/SystemTrust.h"

namespace kavlo::control {

namespace {
constexpr const char* kRootLabel = "com.kavlo.service";
}

ControlShell::ControlShell(const Deployment& deployment, ui::LoginArguments args)
    : deployment_(deployment),
      settings_(apps::AppSettings::fromDeployment(deployment)),
      args_(std::move(args)),
      ownUid_(::geteuid()) {}

ControlShell::~ControlShell() {
    hook_.reset();
    window_.reset();
    parentModeUpdate_.reset();
}

apps::NotificationSource* ControlShell::notifications() const { return bridge_.get(); }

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
    trust_ = std::make_unique<SystemCertificateTrust>(
        [deployment = deployment_] { return SystemTrust(deployment).findRoot(kRootLabel).has_value(); },
        // The privileged helper comes with its own program; until then the check only reports.
        nullptr);

    window_ = std::make_unique<PrimaryWindowController>(QString::fromStdString(settings_.thumbnailsFolder));
    window_->onEvent = [this](NavEvent event) {
        auto* screen = dynamic_cast<ControlScreen*>(window_->host()->current());
        if (screen) screen->handle(event);
    };
    hook_ = apps::TestHook::fromEnvironment(window_.get(), [this] { return window_->host()->currentIdentifier(); });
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

void ControlShell::openURL(const std::string& url) const {
    const QUrl address(QString::fromStdString(url));
    if (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http")) return;
    QDesktopServices::openUrl(address);
}

ControlScreen* ControlShell::makeScreen(const ScreenRequest& request) {
    if (request.identifier == screen::kSignIn) {
        // Only the first sign-in screen of the run gets the launch arguments.
        std::optional<ui::LoginArguments> args;
        if (!firstScreenShown_) args = args_;
        auto* s = new SignInViewController(*this, std::move(args));
        if (request.sessionExpired) s->sessionExpired();
        return s;
    }
    if (request.identifier == screen::kEmailSent)
        return new EmailSentViewController(*this, request.userEnteredEmail.value_or(""));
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
    if (outcome.checkIfUpdateAvailable) log::info("checkIfUpdateAvailable");
    if (outcome.install) {
        show(ScreenRequest(*outcome.install));
        if (outcome.aboutWithMenu) {
            if (auto* about = dynamic_cast<ControlScreen*>(window_->host()->current())) {
                const NavMember* member = navMemberFor(screen::kAboutKavlo);
                about->openMenu(member ? member->menuIndex : -1);
            }
        }
    }
}

}  // namespace kavlo::control
