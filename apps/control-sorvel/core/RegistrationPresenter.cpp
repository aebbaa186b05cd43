#include "apps/control-sorvel/core/RegistrationPresenter.h"

#include <cmath>
#include <limits>

namespace kavlo::sorvel {

namespace {

// The whole part of a percentage, kept inside what an int holds (the service's number is not
// trusted to be sane).
int wholePart(double percent) {
    if (!std::isfinite(percent)) return 0;
    const double t = std::trunc(percent);
    if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

}  // namespace

RegistrationPresenter::RegistrationPresenter(Delegate delegate, double initialWidth)
    : delegate_(std::move(delegate)), initialWidth_(initialWidth) {}

void RegistrationPresenter::notify() {
    if (changed) changed();
}

int RegistrationPresenter::stageOf(double percent) {
    return wholePart(static_cast<double>(wholePart(percent)) / 33.33);
}

void RegistrationPresenter::setProgress(double percent) {
    if (!std::isfinite(percent)) percent = 0;
    state_.errorMessage.clear();
    state_.errorVisible = false;
    state_.barVisible = true;
    state_.tryAgainVisible = false;
    const int stage = stageOf(percent);
    if (percent < 100) state_.stepText = std::string("Step ").append(std::to_string(stage + 1));
    state_.percentText = std::to_string(wholePart(percent)) + "%";
    state_.barWidth = initialWidth_ * percent / 100;
    static const char* const kTitles[] = {text::kStageGathering, text::kStageFiltering, text::kStageRegistering};
    if (stage >= 0 && stage <= 2) {
        state_.registrationTitle = kTitles[stage];
        // Icons of later stages keep what they showed.
        for (int k = 0; k <= stage; ++k) state_.iconActive[static_cast<std::size_t>(k)] = true;
        state_.currentStrip = stage;
    }
    if (percent >= 100) {
        successfullyRegisteredDevice();
        return;
    }
    notify();
}

void RegistrationPresenter::showTitleMessage(const std::string& message) {
    state_.registrationTitle = message;
    notify();
}

void RegistrationPresenter::showErrorMessage(const std::string& message) {
    state_.stepVisible = false;
    state_.allSetToGoVisible = false;
    state_.percentVisible = false;
    state_.errorMessage = message;
    state_.errorVisible = true;
    state_.barVisible = false;
    state_.tryAgainVisible = true;
    notify();
}

void RegistrationPresenter::successfullyRegisteredDevice() {
    state_.registrationTitle = text::kRegistered;
    state_.currentStrip.reset();
    state_.allSetToGoVisible = true;
    state_.stepVisible = false;
    notify();
}

void RegistrationPresenter::tryAgainPressedDown() {
    state_.tryAgainPressed = true;
    notify();
}

void RegistrationPresenter::tryAgainReleased() {
    if (!state_.tryAgainPressed) return;
    state_.tryAgainPressed = false;
    notify();
    // The delegate may replace this screen: nothing of it is touched after the call.
    if (delegate_.tryAgainPressed) delegate_.tryAgainPressed();
}

void RegistrationPresenter::allSetToGoButtonPressed() {
    if (delegate_.allSetToGoPressed) delegate_.allSetToGoPressed();
}

}  // namespace kavlo::sorvel
