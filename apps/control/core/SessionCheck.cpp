#include "apps/control/core/SessionCheck.h"

#include "apps/control/core/ScreenIds.h"
#include "client/UIErrors.h"
#include "platform/log/Log.h"

namespace kavlo::control {

bool isSessionGone(const Error& error) {
    return error.domain == ui::kUIErrorDomain &&
           (error.code == ui::uierror::kConnectionClosed || error.code == ui::uierror::kNotConnected);
}

bool endIfSessionGone(const Error& error, AppState& app, Navigator& navigator) {
    if (error.code != ui::uierror::kConnectionClosed && !isSessionGone(error)) return false;
    app.forgetSession();
    navigator.show(ScreenRequest::expiredSignIn());
    return true;
}

std::shared_ptr<SessionCheck> SessionCheck::create(std::shared_ptr<ControlPort> control, AppState* app,
                                                   Navigator* navigator, std::int64_t ownUid) {
    return std::shared_ptr<SessionCheck>(new SessionCheck(std::move(control), app, navigator, ownUid));
}

SessionCheck::SessionCheck(std::shared_ptr<ControlPort> control, AppState* app, Navigator* navigator,
                           std::int64_t ownUid)
    : control_(std::move(control)), app_(app), navigator_(navigator), ownUid_(ownUid) {}

void SessionCheck::appeared() {
    control_->status(ownUid_, [weak = weak_from_this()](std::shared_ptr<ui::KavloFilterStatus>, OptError error) {
        auto self = weak.lock();
        if (!self || !error || !isSessionGone(*error)) return;
        self->app_->forgetSession();
        self->navigator_->show(ScreenRequest::expiredSignIn());
    });
}

SystemCertificateTrust::SystemCertificateTrust(std::function<bool()> hasRoot, std::function<void()> askHelper)
    : hasRoot_(std::move(hasRoot)), askHelper_(std::move(askHelper)) {}

void SystemCertificateTrust::checkForCertificateTrust() {
    if (hasRoot_ && hasRoot_()) return;
    log::info("Certificate not present in Keychian!");
    if (askHelper_) askHelper_();
}

}  // namespace kavlo::control
