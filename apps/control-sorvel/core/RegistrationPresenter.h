#pragma once

// The registration progress screen ("RegistrationViewController") without its widgets: stage,
// step, percentage and bar width from the service's login progress, the stage table, and the
// error and success states. Passive: every change comes from the flow controller.

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace kavlo::sorvel {

namespace text {
inline constexpr const char* kRegistered = "Successfully Registered this Mac!";
inline constexpr const char* kStageGathering = "Gathering Device Details";
inline constexpr const char* kStageFiltering = "Setting Up Filtering";
inline constexpr const char* kStageRegistering = "Registering with Kavlo";
}  // namespace text

struct RegistrationViewState {
    std::string registrationTitle;
    std::string errorMessage;
    bool errorVisible = false;
    bool tryAgainVisible = false;
    bool tryAgainPressed = false;  // painted in the pressed colour
    bool allSetToGoVisible = false;
    bool barVisible = false;  // the bar and its track together
    double barWidth = 0;      // of `initialWidth`, unclamped
    std::string stepText;     // "Step %d"
    bool stepVisible = true;
    std::string percentText;  // "%d%%"
    bool percentVisible = true;
    std::array<bool, 3> iconActive{true, false, false};
    // Which indicator strip has the current-stage colour; none: all white.
    std::optional<int> currentStrip = 0;
};

class RegistrationPresenter {
public:
    struct Delegate {
        std::function<void()> tryAgainPressed;
        std::function<void()> allSetToGoPressed;
    };

    // `initialWidth`: the bar's full width.
    RegistrationPresenter(Delegate delegate, double initialWidth);

    const RegistrationViewState& state() const { return state_; }
    double initialWidth() const { return initialWidth_; }
    std::function<void()> changed;

    void setProgress(double percent);
    void showTitleMessage(const std::string& message);
    void showErrorMessage(const std::string& message);
    void successfullyRegisteredDevice();

    void tryAgainPressedDown();
    void tryAgainReleased();
    void allSetToGoButtonPressed();

    // The stage of a progress value: its whole part over 33.33, truncated.
    static int stageOf(double percent);

private:
    void notify();

    Delegate delegate_;
    double initialWidth_;
    RegistrationViewState state_;
};

}  // namespace kavlo::sorvel
