#include "apps/control/core/KavloSetupPresenter.h"

#include "apps/control/core/ScreenIds.h"
#include "platform/log/Log.h"

namespace kavlo::control {

namespace {

std::optional<std::int64_t> integerOf(const std::optional<Value>& v) {
    if (!v) return std::nullopt;
    if (auto i = v->asInteger()) return *i;
    if (auto d = v->asReal()) return static_cast<std::int64_t>(*d);
    if (auto s = v->asString()) {
        try {
            return std::stoll(*s);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<KavloSetupPresenter> KavloSetupPresenter::create(KavloSetupDependencies deps,
                                                                 std::function<void()> render) {
    return std::shared_ptr<KavloSetupPresenter>(new KavloSetupPresenter(std::move(deps), std::move(render)));
}

KavloSetupPresenter::KavloSetupPresenter(KavloSetupDependencies deps, std::function<void()> render)
    : deps_(std::move(deps)), render_(std::move(render)) {}

template <class F>
auto KavloSetupPresenter::guarded(F f) {
    return [weak = weak_from_this(), f = std::move(f)](auto&&... args) mutable {
        if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
    };
}

void KavloSetupPresenter::setErrorText(std::string text, bool retry) {
    if (!text.empty()) errorShown_ = true;
    state_.inProgressShown = !errorShown_;
    state_.errorText = std::move(text);
    // Whatever failed, the parent has a way on.
    if (retry) state_.retryShown = true;
    if (render_) render_();
}

void KavloSetupPresenter::viewDidLoad() {
    setErrorText("", false);
    if (deps_.notifications) {
        statusUIChanged_ = deps_.notifications->observeService(
            apps::kStatusUIChangedNotification,
            guarded([](KavloSetupPresenter& self, const Notification&) { self.statusChangeNotificationReceived(); }));
    }
    deps_.control->login(deps_.app->userEmail.value_or(""), deps_.app->userPassword.value_or(""),
                         guarded([](KavloSetupPresenter& self, ui::LoginReply, OptError error) {
                             if (!error) return;
                             log::info("Registration Error - ", error->localizedDescription());
                             self.setErrorText(error->localizedDescription(), true);
                         }));
}

void KavloSetupPresenter::statusChangeNotificationReceived() {
    deps_.control->status(
        deps_.ownUid,
        guarded([](KavloSetupPresenter& self, std::shared_ptr<ui::KavloFilterStatus> status, OptError error) {
            if (error || !status) {
                const std::int64_t code = error ? error->code : 0;
                const std::string message = error ? error->localizedDescription() : std::string("Unknown");
                log::info("Error Occured - ", code, " ", message);
                self.setErrorText("Registration status failed with Error - " + std::to_string(code) + " " + message,
                                  true);
                return;
            }
            if (status->lastSyncErrorCode) {
                const auto code = integerOf(status->lastSyncErrorCode);
                std::string text = "Registration failed - " + (code ? std::to_string(*code) : std::string("?"));
                log::info("errStr error = ", text);
                self.state_.retryTitle = "Retry";
                if (code == 608) {
                    text = "Registration Failed! Device registered to another account.";
                    log::info("Registration Failed! Device registered to another account");
                    self.state_.retryTitle = "Login";
                } else if (code == 615) {
                    text = "Not Authorized";
                    log::info("Not Authorized");
                }
                self.setErrorText(text, true);
                return;
            }
            if (integerOf(status->loginProgress) == 100) self.updateMapping();
        }));
}

ui::KavloMapping KavloSetupPresenter::mappingToSend(const ui::KavloMapping& mapping,
                                                    const std::map<std::string, std::string>& localUids) {
    ui::KavloMapping out;
    for (const auto& [uuid, entry] : mapping) {
        if (!entry || !entry->uid) continue;
        auto it = localUids.find(uuid);
        if (it == localUids.end() || it->second != *entry->uid) {
            log::info("KavloSetup: a mapping entry for an account this computer does not list is not sent");
            continue;
        }
        out[uuid] = entry;
    }
    return out;
}

void KavloSetupPresenter::updateMapping() {
    const auto localUids = deps_.localAccountUids ? deps_.localAccountUids() : std::map<std::string, std::string>{};
    deps_.control->updateMapping(
        mappingToSend(deps_.app->mapping.value_or(ui::KavloMapping{}), localUids),
        guarded([](KavloSetupPresenter& self, OptError error) {
            if (!error) return self.deps_.navigator->show(ScreenRequest(screen::kKavloSetupSuccess));
            if (error->code == kSessionGoneCode) {
                self.deps_.app->forgetSession();
                return self.deps_.navigator->show(ScreenRequest::expiredSignIn());
            }
            self.setErrorText(
                "Error Code:" + std::to_string(error->code) + " Profile Mapping Error. Please contact support.", true);
        }));
}

void KavloSetupPresenter::retryPressed() { deps_.navigator->show(ScreenRequest(screen::kSignIn)); }

}  // namespace kavlo::control
