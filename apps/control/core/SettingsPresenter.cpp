#include "apps/control/core/SettingsPresenter.h"

#include <algorithm>

#include "apps/control/core/SessionCheck.h"
#include "platform/log/Log.h"

namespace kavlo::control {

namespace {

bool flagOf(const ui::KavloFilterStatus& status, ServiceSwitch which) {
    switch (which) {
        case ServiceSwitch::notifier: return status.notifierEnabled;
        case ServiceSwitch::checkUpdates: return status.checkUpdatesEnabled;
        case ServiceSwitch::downloadUpdates: return status.downloadUpdatesEnabled;
        case ServiceSwitch::sendDiagnostics: return status.sendDiagnosticsEnabled;
    }
    return false;
}

void setFlag(ui::KavloFilterStatus& status, ServiceSwitch which, bool on) {
    switch (which) {
        case ServiceSwitch::notifier: status.notifierEnabled = on; break;
        case ServiceSwitch::checkUpdates: status.checkUpdatesEnabled = on; break;
        case ServiceSwitch::downloadUpdates: status.downloadUpdatesEnabled = on; break;
        case ServiceSwitch::sendDiagnostics: status.sendDiagnosticsEnabled = on; break;
    }
}

}  // namespace

std::shared_ptr<SettingsPresenter> SettingsPresenter::create(SettingsDependencies deps, SettingsView* view) {
    return std::shared_ptr<SettingsPresenter>(new SettingsPresenter(std::move(deps), view));
}

SettingsPresenter::SettingsPresenter(SettingsDependencies deps, SettingsView* view)
    : deps_(std::move(deps)), view_(view) {}

void SettingsPresenter::render() {
    if (view_) view_->render(state_);
}

int SettingsPresenter::progressForStep(int step) { return std::clamp(step, 0, 4) * 25; }

void SettingsPresenter::viewDidLoad() {
    const auto& status = deps_.app ? deps_.app->status : nullptr;
    for (int i = 0; i < kSwitchCount; ++i)
        state_.switches[i] = status && flagOf(*status, static_cast<ServiceSwitch>(i));
    render();
}

void SettingsPresenter::switchPressed(ServiceSwitch which) {
    const int i = static_cast<int>(which);
    const bool wanted = !state_.switches[i];
    state_.switches[i] = wanted;
    render();
    std::weak_ptr<SettingsPresenter> weak = weak_from_this();
    deps_.control->setSwitch(which, wanted, [weak, which, wanted](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        const int i = static_cast<int>(which);
        if (error && isSessionGone(*error)) {
            if (self->deps_.app) self->deps_.app->forgetSession();
            if (self->deps_.navigator) self->deps_.navigator->show(ScreenRequest::expiredSignIn());
            return;
        }
        if (error) {
            // Back to where it was before this press, whatever came in between.
            self->state_.switches[i] = !wanted;
            self->render();
            return;
        }
        if (self->deps_.app) {
            if (!self->deps_.app->status) self->deps_.app->status = std::make_shared<ui::KavloFilterStatus>();
            setFlag(*self->deps_.app->status, which, wanted);
        }
    });
}

void SettingsPresenter::uninstallKavloPressed() {
    log::info("Uninstall Kavlo Pressed!");
    if (running_) return;
    state_.overlayShown = true;
    state_.confirmationShown = true;
    render();
}

void SettingsPresenter::confirmationNoPressed() {
    log::info("No!");
    confirmationClosePressed();
}

void SettingsPresenter::confirmationClosePressed() {
    if (running_) return;
    state_.overlayShown = false;
    state_.confirmationShown = false;
    state_.homeButtonsShown = true;
    state_.userBlueShown = true;
    render();
}

void SettingsPresenter::confirmationContinueAnywayPressed() {
    log::info("Continue Anyway!");
    if (running_ || !state_.confirmationShown) return;
    running_ = true;
    ++generation_;
    uninstallSent_ = false;
    checkOutSucceeded_.reset();
    helperResult_.reset();
    // uninstallStarted
    state_.homeButtonsShown = false;
    state_.userBlueShown = false;
    state_.confirmationShown = false;
    state_.uninstallShown = true;
    state_.closeShown = false;
    state_.progressShown = true;
    state_.heading = text::kUninstalling;
    state_.detail.reset();
    state_.progress = 5;
    render();
    std::weak_ptr<SettingsPresenter> weak = weak_from_this();
    run_ = deps_.helper->run(
        apps::HelperAction::uninstall, {}, deps_.executor,
        [weak](int step) {
            if (auto self = weak.lock()) self->helperStep(step);
        },
        [weak](OptError error) {
            if (auto self = weak.lock()) self->helperEnded(std::move(error));
        });
}

void SettingsPresenter::helperStep(int step) {
    if (!running_ || helperResult_) return;
    state_.progressShown = true;
    state_.progress = progressForStep(step);
    render();
    if (step != 1 || uninstallSent_) return;
    // The service still runs at this step: it checks the computer out, then the helper goes on.
    uninstallSent_ = true;
    std::weak_ptr<SettingsPresenter> weak = weak_from_this();
    deps_.control->uninstall([weak](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) log::error("the service did not check this computer out: ", error->localizedDescription());
        self->checkOutSucceeded_ = !error;
        if (self->run_) self->run_->send(error ? "failed\n" : "sent\n");
        self->finishIfDone();
    });
}

void SettingsPresenter::helperEnded(OptError error) {
    if (!running_) return;
    if (error) log::error("the removal failed: ", error->localizedDescription());
    helperResult_ = std::move(error);
    finishIfDone();
    if (!running_ || !deps_.executor) return;
    // The service was stopped by now; a check-out still unanswered is not waited for forever.
    std::weak_ptr<SettingsPresenter> weak = weak_from_this();
    deps_.executor->postAfter(kCheckOutWait, [weak, generation = generation_] {
        auto self = weak.lock();
        if (!self || !self->running_ || self->generation_ != generation || self->checkOutSucceeded_) return;
        log::error("the service did not answer \"uninstall\"");
        self->checkOutSucceeded_ = false;
        self->finishIfDone();
    });
}

void SettingsPresenter::finishIfDone() {
    if (!running_ || !helperResult_) return;
    // A check-out still out is waited for; once the helper failed before its first step none
    // was ever sent.
    if (uninstallSent_ && !checkOutSucceeded_) return;
    running_ = false;
    run_.reset();
    const OptError& helperError = *helperResult_;
    const bool succeeded = !helperError && uninstallSent_ && checkOutSucceeded_.value_or(false);
    state_.heading = succeeded ? text::kUninstallComplete : text::kUninstallFailed;
    if (helperError) state_.detail = helperError->localizedDescription();
    else if (!succeeded) state_.detail = text::kCheckOutFailed;
    else state_.detail = text::kRemoved;
    state_.progressShown = false;
    state_.closeShown = true;
    render();
}

void SettingsPresenter::uninstallPopUpClosePressed() {
    if (running_) return;
    if (state_.heading == text::kUninstallFailed) {
        state_.uninstallShown = false;
        state_.confirmationShown = false;
        state_.overlayShown = false;
        state_.detail.reset();
        state_.homeButtonsShown = true;
        state_.userBlueShown = true;
        render();
        return;
    }
    if (deps_.quit) deps_.quit();
}

}  // namespace kavlo::control
