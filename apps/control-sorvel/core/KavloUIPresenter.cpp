#include "apps/control-sorvel/core/KavloUIPresenter.h"

#include <cmath>

#include "platform/log/Log.h"

namespace kavlo::sorvel {

// --- Texts ---------------------------------------------------------------------------------------

std::int64_t integerOf(const std::optional<Value>& value) {
    if (!value) return 0;
    if (auto i = value->asInteger()) return *i;
    if (auto d = value->asReal(); d && std::isfinite(*d) && std::fabs(*d) < 1e15) return static_cast<std::int64_t>(*d);
    if (const std::string* s = value->asString()) {
        try {
            std::size_t used = 0;
            const long long n = std::stoll(*s, &used);
            return n;
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

LoginErrorOutcome loginErrorText(const Error& error) {
    LoginErrorOutcome outcome;
    const Value* description =
        error.userInfo.count(kLocalizedDescriptionKey) ? &error.userInfo.at(kLocalizedDescriptionKey) : nullptr;
    const std::string* message = description ? description->asString() : nullptr;
    if (message) outcome.text = *message;
    // The code the wrong way round: -1001 reads 1001.
    const std::string reversed = std::to_string(-error.code);
    if (error.code == kSessionEndedCode) {
        outcome.text.clear();
        outcome.switchService = true;
    } else if (error.domain == kURLErrorDomain) {
        if (error.code == -1005 || error.code == -1009) {
            outcome.text = text::kNoInternet;
        } else {
            outcome.text = std::string("Network Error - ").append(reversed);
        }
    } else if (!message || message->empty()) {
        outcome.text = std::string("Login Failed - ").append(reversed);
    }
    return outcome;
}

std::string registrationErrorText(std::int64_t code) {
    if (code == 608) return "Registration Failed! Device registered to another account";
    if (code == 615) return "Not Authorized";
    return std::string("Registration failed - ").append(std::to_string(code));
}

std::optional<std::string> registrationStepTitle(std::int64_t progress) {
    if (progress < 25) return std::string(text::kGatheringDetails);
    if (progress < 50) return std::string(text::kEnablingScreentime);
    if (progress < 75) return std::string(text::kFinishingUp);
    return std::nullopt;
}

// --- Start ---------------------------------------------------------------------------------------

KavloUIPresenter::KavloUIPresenter(FlowDependencies deps) : deps_(std::move(deps)) {}

std::shared_ptr<KavloUIPresenter> KavloUIPresenter::create(FlowDependencies deps) {
    return std::shared_ptr<KavloUIPresenter>(new KavloUIPresenter(std::move(deps)));
}

void KavloUIPresenter::start() {
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    if (deps_.notifications) {
        // Taken from the service only (the platform checks the sender).
        statusUIChanged_ =
            deps_.notifications->observeService(apps::kStatusUIChangedNotification, [weak](const Notification&) {
                if (auto self = weak.lock()) self->statusChangeNotificationReceived();
            });
    }
    deps_.port->status(deps_.ownUid, [weak](std::shared_ptr<ui::sorvel::KavloFilterStatus> status, OptError error) {
        if (auto self = weak.lock()) self->startupStatus(std::move(status), std::move(error));
    });
    // The view loads: the sign-in screen, the header's buttons and texts hidden.
    header_.backVisible = false;
    header_.title.reset();
    header_.subtitle.reset();
    header_.settingsVisible = false;
    newLoginVC();
    showProtectedBadgeByStatus();
    notifyHeader();
}

void KavloUIPresenter::setScreen(const char* identifier) {
    screen_ = identifier;
    if (screenChanged) screenChanged();
}

void KavloUIPresenter::notifyHeader() {
    if (headerChanged) headerChanged();
}

void KavloUIPresenter::applyHeader(const HeaderRow& row) {
    header_.backVisible = row.backShown;
    header_.title = row.title;
    header_.subtitle = row.subtitle;
    header_.settingsVisible = row.settingsShown;
    if (row.logoShown) header_.logoVisible = *row.logoShown;
    if (row.textX) header_.textAtLeft = *row.textX <= 20;
    notifyHeader();
}

void KavloUIPresenter::switchSaved(SorvelSwitch which, bool on) {
    if (!status_) status_ = std::make_shared<ui::sorvel::KavloFilterStatus>();
    switch (which) {
        case SorvelSwitch::notifier: status_->notifierEnabled = on; break;
        case SorvelSwitch::checkUpdates: status_->checkUpdatesEnabled = on; break;
        case SorvelSwitch::downloadUpdates: status_->downloadUpdatesEnabled = on; break;
        case SorvelSwitch::sendDiagnostics: status_->sendDiagnosticsEnabled = on; break;
        case SorvelSwitch::staging:
            status_->stagingServerEnabled = on;
            // The other server's profiles: closing the page signs in again.
            kavloProfiles_.clear();
            mapping_.clear();
            profilesDropped_ = true;
            break;
    }
}

void KavloUIPresenter::newLoginVC() {
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    registrationVC_.reset();
    optForMigrationVC_.reset();
    loginVC_ = std::make_shared<LoginPresenter>([weak](const std::string& email, const std::string& md5) -> OptError {
        auto self = weak.lock();
        if (!self) return Error("KavloUI", 999);
        return self->loginWithEmail(email, md5);
    });
    setScreen(screen::kLogin);
}

void KavloUIPresenter::showProtectedBadgeByStatus() {
    if (!loginVC_) return;
    loginVC_->showProtectedBadge(status_ && status_->syncInProgress != -1);
}

void KavloUIPresenter::startupStatus(std::shared_ptr<ui::sorvel::KavloFilterStatus> status, OptError error) {
    if (error || !status) return;
    status_ = std::move(status);
    log::info("Status = ", integerOf(status_->loginProgress));
    if (!loginVC_) return;
    showProtectedBadgeByStatus();
    const auto& args = deps_.args;
    if (automaticSignInDone_ || !args.userEmail || !args.userPassword) return;
    automaticSignInDone_ = true;
    loginVC_->setEmailAndPassword(*args.userEmail, *args.userPassword);
    userEmail_ = args.userEmail;
    userPassword_ = args.userPassword;
    loginVC_->showErrorMessage(std::string(text::kPleaseWaitDots));
    // The hash as it came: never hashed again.
    (void)loginWithEmail(*args.userEmail, *args.userPassword);
}

// --- Signing in ----------------------------------------------------------------------------------

OptError KavloUIPresenter::loginWithEmail(const std::string& email, const std::string& md5) {
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    deps_.port->login(email, md5, [weak, email, md5](auto profiles, auto mapping, OptError error) {
        if (auto self = weak.lock()) self->loginResult(email, md5, std::move(profiles), std::move(mapping), error);
    });
    return std::nullopt;
}

void KavloUIPresenter::loginResult(const std::string& email, const std::string& md5,
                                   std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping,
                                   OptError error) {
    const bool retried = std::exchange(retryAfterSwitch_, false);
    if (error) {
        if (loginVC_) loginVC_->resetLoginStatusIndicators();
        LoginErrorOutcome outcome = loginErrorText(*error);
        std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
        if (outcome.switchService) {
            log::info(text::kServiceNotRunning);
            if (retried) {
                // Switched once already and still nobody answers: say so instead of looping.
                outcome.text = text::kServiceNotRunning;
            } else {
                deps_.executor->post([weak, email, md5] {
                    if (auto self = weak.lock()) self->loadServiceUp(email, md5);
                });
            }
        }
        deps_.executor->post([weak, text = std::move(outcome.text)] {
            auto self = weak.lock();
            if (self && self->loginVC_) self->loginVC_->showErrorMessage(text);
        });
        return;
    }
    kavloProfiles_ = std::move(profiles);
    mapping_ = std::move(mapping);
    userEmail_ = email;
    userPassword_ = md5;
    if (loginVC_) loginVC_->loginSuccess();
    if (deps_.checkForCertificateTrust) deps_.checkForCertificateTrust();
    // The status last received decides; none reads 0.
    const std::int64_t progress = status_ ? integerOf(status_->loginProgress) : 0;
    if (progress != 100) {
        openRegistrationVC();
    } else if (status_ && status_->migrationStatus == "dravik") {
        openOptMigrationVC();
    } else {
        openUserSelectVC();
    }
}

void KavloUIPresenter::loadServiceUp(const std::string& email, const std::string& md5) {
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    deps_.helper->run(apps::HelperAction::useOlderService, {}, deps_.executor, {}, [weak, email, md5](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log::error(error->localizedDescription());
            log::error("Load Failed!");
            if (self->loginVC_) {
                self->loginVC_->showErrorMessage(
                    std::string(text::kServiceNotStarted).append(error->localizedDescription()));
            }
            return;
        }
        log::info("Load Success!");
        // The service needs a moment to listen; the GUI thread keeps running meanwhile.
        self->deps_.executor->postAfter(self->deps_.serviceSwitchWait, [weak, email, md5] {
            auto self = weak.lock();
            if (!self || !self->loginVC_) return;
            // The e-mail and hash of the attempt that failed: after an automatic sign-in the
            // password field holds the hash, which must not be hashed again.
            self->loginVC_->showErrorMessage(std::string(text::kLoggingInPleaseWait));
            self->retryAfterSwitch_ = true;
            (void)self->loginWithEmail(email, md5);
        });
    });
}

// --- Status --------------------------------------------------------------------------------------

void KavloUIPresenter::statusChangeNotificationReceived() {
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    deps_.port->status(deps_.ownUid, [weak](std::shared_ptr<ui::sorvel::KavloFilterStatus> status, OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error || !status) {
            log::error("ERRRORRR - ", error ? error->localizedDescription() : std::string("no status"));
            return;
        }
        self->status_ = std::move(status);
        auto registration = self->registrationVC_;
        if (!registration) return;
        const std::int64_t progress = integerOf(self->status_->loginProgress);
        registration->setProgress(static_cast<double>(progress));
        if (self->status_->lastSyncErrorCode) {
            registration->showErrorMessage(registrationErrorText(integerOf(self->status_->lastSyncErrorCode)));
            return;
        }
        if (auto title = registrationStepTitle(progress)) registration->showTitleMessage(*title);
    });
}

// --- Screens -------------------------------------------------------------------------------------

void KavloUIPresenter::openRegistrationVC() {
    loginVC_.reset();
    header_.backVisible = false;
    header_.title = text::kRegisteringThisMac;
    header_.subtitle = std::string();
    header_.settingsVisible = false;
    header_.logoVisible = false;
    header_.textAtLeft = true;
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    RegistrationPresenter::Delegate delegate;
    delegate.tryAgainPressed = [weak] {
        if (auto self = weak.lock()) self->tryAgainPressed();
    };
    delegate.allSetToGoPressed = [weak] {
        if (auto self = weak.lock()) self->allSetToGoPressed();
    };
    registrationVC_ = std::make_shared<RegistrationPresenter>(std::move(delegate), deps_.registrationBarWidth);
    registrationVC_->showTitleMessage(text::kStageGathering);
    notifyHeader();
    setScreen(screen::kRegistration);
}

void KavloUIPresenter::openOptMigrationVC() {
    header_.rowVisible = false;
    loginVC_.reset();
    registrationVC_.reset();
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    OptForMigrationPresenter::Delegate delegate;
    delegate.didPressUpdateNow = [weak] {
        if (auto self = weak.lock()) self->didPressUpdateNow();
    };
    delegate.didPressDoItLater = [weak] {
        if (auto self = weak.lock()) self->didPressDoItLater();
    };
    optForMigrationVC_ = std::make_shared<OptForMigrationPresenter>(std::move(delegate));
    header_.backVisible = false;
    header_.title = text::kSelectUser;
    header_.subtitle = text::kChooseUser;
    header_.settingsVisible = true;
    header_.logoVisible = false;
    header_.textAtLeft = true;
    notifyHeader();
    setScreen(screen::kOptForMigration);
}

void KavloUIPresenter::openUserSelectVC() {
    loginVC_.reset();
    registrationVC_.reset();
    optForMigrationVC_.reset();
    header_.rowVisible = true;
    header_.backVisible = false;
    header_.title = text::kSelectUser;
    header_.subtitle = text::kChooseUser;
    header_.settingsVisible = true;
    header_.logoVisible = false;
    header_.textAtLeft = true;
    notifyHeader();
    setScreen(screen::kUserSelect);
}

void KavloUIPresenter::tryAgainPressed() {
    registrationVC_.reset();
    // The header keeps the registration state; no badge call.
    newLoginVC();
}

void KavloUIPresenter::allSetToGoPressed() { openUserSelectVC(); }

void KavloUIPresenter::didPressDoItLater() {
    log::info("UI didPressDoItLater!");
    optForMigrationVC_.reset();
    header_.rowVisible = true;
    openUserSelectVC();
}

void KavloUIPresenter::didPressUpdateNow() {
    log::info("UI didPressUpdateNow!");
    startMigrationToNewApp();
}

void KavloUIPresenter::setChooserOpen(std::function<void()> cancel) {
    cancelChooser_ = std::move(cancel);
    header_.backVisible = static_cast<bool>(cancelChooser_) || settingsOpen_;
    notifyHeader();
}

void KavloUIPresenter::titleButtonPressed() {
    if (cancelChooser_) {
        auto cancel = std::exchange(cancelChooser_, nullptr);
        cancel();
        header_.backVisible = settingsOpen_;
        notifyHeader();
        return;
    }
    if (settingsOpen_) doneWithSettings();
}

void KavloUIPresenter::settingsButtonPressed() {
    if (screen_ != screen::kUserSelect || settingsOpen_) return;
    settingsOpen_ = true;
    header_.backVisible = true;
    notifyHeader();
    setScreen(screen::kUserSelect);
}

void KavloUIPresenter::doneWithSettings() {
    if (!settingsOpen_) return;
    if (profilesDropped_) {
        sessionExpired();
        return;
    }
    settingsOpen_ = false;
    header_.backVisible = static_cast<bool>(cancelChooser_);
    notifyHeader();
    setScreen(screen::kUserSelect);
}

void KavloUIPresenter::sessionExpired() {
    settingsOpen_ = false;
    cancelChooser_ = nullptr;
    profilesDropped_ = false;
    kavloProfiles_.clear();
    mapping_.clear();
    header_ = HeaderState{};
    notifyHeader();
    newLoginVC();
    showProtectedBadgeByStatus();
    loginVC_->showErrorMessage(std::string(text::kSessionExpired));
}

// --- Privileged runs -----------------------------------------------------------------------------

void KavloUIPresenter::didPressUninstall(UninstallObserver observer) {
    if (uninstallRun_) return;
    uninstallSent_ = false;
    if (observer.started) observer.started();
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    auto shared = std::make_shared<UninstallObserver>(std::move(observer));
    uninstallRun_ = deps_.helper->run(
        apps::HelperAction::uninstall, {}, deps_.executor,
        [weak, shared](int step) {
            auto self = weak.lock();
            if (!self) return;
            if (shared->progress) shared->progress(step);
            // Once, when the prompt was answered and the helper waits: the service checks the
            // computer out while it still runs. The helper goes on when told either way.
            if (step != 1 || std::exchange(self->uninstallSent_, true)) return;
            self->deps_.port->uninstall([weak](OptError error) {
                auto self = weak.lock();
                if (!self) return;
                if (error) log::error("the check-out was not sent: ", error->localizedDescription());
                if (self->uninstallRun_) self->uninstallRun_->send(error ? "failed\n" : "sent\n");
            });
        },
        [weak, shared](OptError error) {
            auto self = weak.lock();
            if (self) self->uninstallRun_.reset();
            if (error) {
                log::error("uninstallFailed ", error->localizedDescription());
                if (shared->failed) shared->failed(error->localizedDescription());
                return;
            }
            log::info("uninstallDone");
            if (shared->done) shared->done();
        });
}

void KavloUIPresenter::startMigrationToNewApp() {
    if (moving_) return;
    moving_ = true;
    // Read now, as the sign-in left them.
    std::vector<std::string> arguments{"-u", userEmail_.value_or(""), "-p", "-"};
    for (const auto& [uuid, entry] : mapping_) {
        if (!entry || !entry->kavloProfile || entry->kavloProfile->identifier.empty()) continue;
        arguments.push_back(uuid);
        arguments.push_back(entry->kavloProfile->identifier);
    }
    const std::string input = userPassword_.value_or("") + "\n";
    std::weak_ptr<KavloUIPresenter> weak = weak_from_this();
    deps_.helper->run(apps::HelperAction::toNewer, {}, deps_.executor, {}, [weak, arguments, input](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        self->moving_ = false;
        auto offer = self->optForMigrationVC_;
        if (error) {
            // Nothing was handed over: this edition keeps running.
            log::error("the move failed: ", error->localizedDescription());
            if (offer) offer->moveFailed(std::string(text::kMoveFailed).append(error->localizedDescription()));
            return;
        }
        log::info("the move succeeded");
        if (!self->deps_.start || !self->deps_.start(self->deps_.newerApplication, arguments, input)) {
            if (offer) offer->moveFailed(text::kNewerNotStarted);
            return;
        }
        if (self->deps_.quit) self->deps_.quit();
    });
}

}  // namespace kavlo::sorvel
