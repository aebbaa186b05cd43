#include "apps/control/core/SignInPresenter.h"

#include <cmath>

#include "apps/common/core/Validators.h"
#include "apps/control/core/ScreenIds.h"
#include "client/KavloAdditions.h"
#include "platform/log/Log.h"

namespace kavlo::control {

const CarouselPage kCarouselPages[2] = {
    {"Manage your child's device usage!", "landingImage2.png",
     "Set screen time limits.\nBlock inappropriate web content.\nCollaborate with your child to set daily usage "
     "limits."},
    {"Keep yourself up to date", "landingImage3.png",
     "Know your child\u2019s social media whereabouts.\nTalk to an expert when you feel out of place.\nAccess "
     "humongous data on parenting the kids of today."},
};

namespace {

std::string valueText(const Value& v) {
    if (auto i = v.asInteger()) return std::to_string(*i);
    if (auto* s = v.asString()) return *s;
    if (auto d = v.asNumber()) return std::to_string(*d);
    return {};
}

bool isProgress100(const std::optional<Value>& progress) {
    if (!progress) return false;
    if (auto d = progress->asNumber()) return *d == 100;
    if (auto* s = progress->asString()) return *s == "100";
    return false;
}

bool hasBothArguments(const std::optional<ui::LoginArguments>& args) {
    return args && args->userEmail && args->userPassword;
}

}  // namespace

std::string emailSentText(const std::string& address) { return text::kEmailSentTo + address; }

template <class F>
auto SignInPresenter::guarded(F f) {
    return [weak = weak_from_this(), f = std::move(f)](auto&&... args) mutable {
        if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
    };
}

std::shared_ptr<SignInPresenter> SignInPresenter::create(SignInDependencies deps, SignInView* view,
                                                         std::optional<ui::LoginArguments> args) {
    return std::shared_ptr<SignInPresenter>(new SignInPresenter(std::move(deps), view, std::move(args)));
}

SignInPresenter::SignInPresenter(SignInDependencies deps, SignInView* view, std::optional<ui::LoginArguments> args)
    : deps_(std::move(deps)), view_(view), args_(std::move(args)) {}

void SignInPresenter::render() {
    if (view_) view_->render(state_);
}

void SignInPresenter::viewDidLoad() {
    if (deps_.notifications) {
        fieldClicked_ = deps_.notifications->observeOwnUser(
            apps::kFieldClickedNotification, guarded([](SignInPresenter& self, const Notification& note) {
                self.whichClickedNotificationReceived(note.object);
            }));
    }
    state_.progressShown = false;
    state_.tryAgainShown = false;
    render();
}

void SignInPresenter::viewWillAppear() {
    state_.loginTitle = text::kLogin;
    state_.message.reset();
    state_.passwordSecure = true;
    render();
    if (hasBothArguments(args_)) {
        if (view_) view_->setCredentialFields(*args_->userEmail, *args_->userPassword);
        if (deps_.notifications) {
            statusUIChanged_ = deps_.notifications->observeService(
                apps::kStatusUIChangedNotification,
                guarded([](SignInPresenter& self, const Notification&) { self.statusChangeNotificationReceived(); }));
        }
        state_.progressShown = true;
        state_.loginShown = false;
        state_.loginEnabled = false;
        state_.message = text::kLoggingIn;
        render();
        startRegistration();
    }
    updateInterface();
}

void SignInPresenter::updateInterface() {
    deps_.control->status(
        deps_.ownUid, guarded([](SignInPresenter& self, std::shared_ptr<ui::KavloFilterStatus> status, OptError error) {
            if (error || !status) return;
            self.status_ = status;
            self.deps_.app->status = status;
            log::info("Status = ", status->loginProgress ? valueText(*status->loginProgress) : "");
            self.enableSignUpAccount(status->syncInProgress == -1);
        }));
}

void SignInPresenter::enableSignUpAccount(bool enable) {
    state_.heading = enable ? text::kHeadingSetUp : text::kHeadingSignIn;
    state_.signUpShown = enable;
    state_.loginTitle = enable ? text::kLogin : text::kSignInTitle;
    render();
}

void SignInPresenter::showErrorMessage(std::optional<std::string> message) {
    state_.message = std::move(message);
    render();
}

void SignInPresenter::loginPressed(const std::string& email, const std::string& password) {
    showErrorMessage(text::kLoggingIn);
    if (apps::trimBlanks(email).empty() || apps::trimBlanks(password).empty()) {
        showErrorMessage(text::kRequired);
        return;
    }
    const std::string hash = ui::MD5String(password).value_or("");
    deps_.control->firstLogin(email, hash,
                              guarded([email, hash](SignInPresenter& self, ui::LoginReply reply, OptError error) {
                                  if (error && error->code == kOtherEditionCode) {
                                      self.deps_.navigator->show(ScreenRequest::migration(email, hash));
                                      return;
                                  }
                                  if (error) {
                                      log::info("VC Error - ", error->localizedDescription());
                                      self.showErrorMessage(error->localizedDescription());
                                      return;
                                  }
                                  AppState& app = *self.deps_.app;
                                  app.kavloProfiles = std::move(reply.profiles);
                                  app.mapping = std::move(reply.mapping);
                                  app.parentModeMapping = std::move(reply.parentMode);
                                  app.userEmail = apps::trimBlanks(email);
                                  app.userPassword = hash;
                                  app.userName = std::move(reply.accountName);
                                  self.openNextScreen();
                              }));
}

void SignInPresenter::openNextScreen() {
    // By the status this screen holds; it is not asked again.
    std::string next = screen::kDataDisclosureAgreement;
    if (status_ && isProgress100(status_->loginProgress)) {
        next = vcToBeOpened_ == std::optional<std::string>("parentmode") ? screen::kEnablingParentMode : screen::kHome;
    }
    deps_.navigator->show(ScreenRequest(next));
    if (deps_.trust) deps_.trust->checkForCertificateTrust();
}

void SignInPresenter::revealPasswordToggled() {
    state_.passwordSecure = !state_.passwordSecure;
    render();
}

void SignInPresenter::startRegistration() {
    if (!hasBothArguments(args_)) return;
    deps_.control->migrateLogin(*args_->userEmail, *args_->userPassword,
                                guarded([](SignInPresenter& self, ui::LoginReply reply, OptError error) {
                                    if (error) {
                                        log::info("Login Error - ", error->localizedDescription());
                                        self.stopWithTryAgain(error->localizedDescription());
                                        return;
                                    }
                                    self.applyHandOverReply(std::move(reply));
                                }));
}

void SignInPresenter::applyHandOverReply(ui::LoginReply reply) {
    AppState& app = *deps_.app;
    app.kavloProfiles = reply.profiles;
    ui::KavloMapping mapping = std::move(reply.mapping);
    const auto uids = deps_.localAccountUids ? deps_.localAccountUids() : std::map<std::string, std::string>{};
    // The local accounts' uids go into the entries the reply gave for them.
    for (auto& [uuid, entry] : mapping) {
        auto it = uids.find(uuid);
        if (entry && it != uids.end()) entry->uid = it->second;
    }
    const auto& pairs = args_->userMappingArray;
    // A last entry without a partner is ignored.
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const std::string& uuid = pairs[i];
        const std::string& profileId = pairs[i + 1];
        for (const auto& profile : reply.profiles) {
            if (!profile || profile->identifier != profileId) continue;
            auto entry = std::make_shared<ui::KavloProfileUID>();
            entry->kavloProfile = profile;
            if (auto it = uids.find(uuid); it != uids.end()) entry->uid = it->second;
            mapping[uuid] = entry;
        }
    }
    app.mapping = std::move(mapping);
    app.parentModeMapping = std::move(reply.parentMode);
    app.userEmail = apps::trimBlanks(*args_->userEmail);
    app.userPassword = *args_->userPassword;
    // The service now sets the computer up and says so with each statusUIChanged.
}

void SignInPresenter::statusChangeNotificationReceived() {
    deps_.control->status(
        deps_.ownUid, guarded([](SignInPresenter& self, std::shared_ptr<ui::KavloFilterStatus> status, OptError error) {
            if (error || !status) {
                const std::int64_t code = error ? error->code : 0;
                const std::string description = error ? error->localizedDescription() : std::string();
                log::info("Error Occured - ", code, " ", description);
                self.stopWithTryAgain("Registration status failed with Error - " + std::to_string(code) + " " +
                                      description);
                return;
            }
            if (status->lastSyncErrorCode) {
                const std::string code = valueText(*status->lastSyncErrorCode);
                std::string message = "Registration failed - " + code;
                log::info("errStr error = ", message);
                if (code == "608") {
                    message = text::kDeviceTaken;
                    log::info("Registration Failed! Device registered to another account");
                } else if (code == "615") {
                    message = text::kNotAuthorized;
                    log::info(message);
                }
                self.stopWithTryAgain(message);
                return;
            }
            if (isProgress100(status->loginProgress)) self.updateMapping();
        }));
}

void SignInPresenter::updateMapping() {
    deps_.control->updateMapping(deps_.app->mapping.value_or(ui::KavloMapping{}),
                                 guarded([](SignInPresenter& self, OptError error) {
                                     if (!error) {
                                         self.state_.progressShown = false;
                                         self.render();
                                         self.deps_.navigator->show(ScreenRequest(screen::kHome));
                                         if (self.deps_.trust) self.deps_.trust->checkForCertificateTrust();
                                         return;
                                     }
                                     if (error->code == kSessionGoneCode) {
                                         self.deps_.app->forgetSession();
                                         self.deps_.navigator->show(ScreenRequest::expiredSignIn());
                                         return;
                                     }
                                     self.stopWithTryAgain("Error Code:" + std::to_string(error->code) +
                                                           " Profile Mapping Error. Please contact support.");
                                 }));
}

void SignInPresenter::stopWithTryAgain(std::string message) {
    state_.message = std::move(message);
    state_.tryAgainShown = true;
    state_.progressShown = false;
    render();
}

void SignInPresenter::tryAgainPressed() {
    state_.message = text::kLoggingIn;
    state_.progressShown = true;
    state_.tryAgainShown = false;
    render();
    startRegistration();
}

void SignInPresenter::whichClickedNotificationReceived(const std::string& object) { vcToBeOpened_ = object; }

void SignInPresenter::scrollViewDidEndScrolling(double x, double width) {
    if (!(width > 0)) return;
    const auto index = static_cast<int>(std::round(x / width));
    scrolledToPage(index + 1);
}

void SignInPresenter::scrolledToPage(int page) {
    if (page != 1 && page != 2) return;
    state_.page = page;
    render();
}

void SignInPresenter::forgotPasswordPressed() {
    state_.message.reset();
    state_.backShown = true;
    state_.resetGroup = true;
    render();
}

bool SignInPresenter::isValidEmail(const std::string& address) { return apps::isValidEmail(address); }

std::optional<std::string> SignInPresenter::validateForgotPasswordInput(const std::string& email) {
    const std::string trimmed = apps::trimBlanks(email);
    if (trimmed.empty()) return std::string(text::kEmailRequired);
    if (!isValidEmail(trimmed)) return std::string(text::kInvalidEmail);
    return std::nullopt;
}

void SignInPresenter::sendLinkClicked(const std::string& email) {
    showErrorMessage(std::nullopt);
    if (auto problem = validateForgotPasswordInput(email)) {
        showErrorMessage(*problem);
        return;
    }
    const std::string trimmed = apps::trimBlanks(email);
    deps_.control->resetPassword(trimmed, guarded([trimmed](SignInPresenter& self, OptError error) {
                                     if (error) {
                                         self.showErrorMessage(std::string(text::kResetFailed));
                                         return;
                                     }
                                     self.deps_.navigator->show(ScreenRequest::emailSent(trimmed));
                                 }));
}

void SignInPresenter::goBack() {
    state_.backShown = false;
    state_.message.reset();
    state_.resetGroup = false;
    render();
}

}  // namespace kavlo::control
