#include "apps/control-sorvel/core/OptForMigrationPresenter.h"

#include "platform/log/Log.h"

namespace kavlo::sorvel {

void OptForMigrationPresenter::updateNowPressed() {
    if (!state_.buttonsShown) return;
    state_.dravikIconVisible = false;
    state_.heading = text::kOfferPleaseWait;
    state_.subheadingVisible = false;
    state_.buttonsShown = false;
    state_.error.reset();
    notify();
    log::info("updateNowPressed!");
    if (delegate_.didPressUpdateNow) delegate_.didPressUpdateNow();
}

void OptForMigrationPresenter::doItLaterPressed() {
    if (!state_.buttonsShown) return;
    log::info("doItLaterPressed!");
    if (delegate_.didPressDoItLater) delegate_.didPressDoItLater();
}

void OptForMigrationPresenter::moveFailed(const std::string& message) {
    state_ = OptForMigrationViewState{};
    state_.error = message;
    notify();
}

}  // namespace kavlo::sorvel
