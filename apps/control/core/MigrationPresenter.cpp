#include "apps/control/core/MigrationPresenter.h"

#include "platform/log/Log.h"

namespace kavlo::control {

std::shared_ptr<MigrationPresenter> MigrationPresenter::create(MigrationDependencies deps, MigrationView* view) {
    return std::shared_ptr<MigrationPresenter>(new MigrationPresenter(std::move(deps), view));
}

MigrationPresenter::MigrationPresenter(MigrationDependencies deps, MigrationView* view)
    : deps_(std::move(deps)), view_(view) {}

void MigrationPresenter::render() {
    if (view_) view_->render(state_);
}

void MigrationPresenter::viewDidLoad() { render(); }

void MigrationPresenter::continueButtonAction() {
    if (running_) return;
    running_ = true;
    state_.text = text::kPleaseWait;
    state_.continueShown = false;
    state_.error.reset();
    render();
    std::weak_ptr<MigrationPresenter> weak = weak_from_this();
    deps_.helper->run(apps::HelperAction::toOlder, {}, deps_.executor, {}, [weak](OptError error) {
        if (auto self = weak.lock()) self->helperEnded(std::move(error));
    });
}

void MigrationPresenter::helperEnded(OptError error) {
    running_ = false;
    if (error) {
        log::error("uninstallFailed ", error->localizedDescription());
        state_.text = text::kMigrationExplanation;
        state_.error = text::kHandOverFailed + error->localizedDescription();
        state_.continueShown = true;
        render();
        return;
    }
    log::info("uninstallDone");
    // The hash never goes on the command line: "-p -" reads it from standard input.
    const std::vector<std::string> arguments{"-u", deps_.userEmail, "-p", "-"};
    if (!deps_.start || !deps_.start(deps_.olderApplication, arguments, deps_.userPassword + "\n")) {
        state_.error = text::kOlderNotStarted;
        render();
        return;
    }
    if (deps_.quit) deps_.quit();
}

}  // namespace kavlo::control
