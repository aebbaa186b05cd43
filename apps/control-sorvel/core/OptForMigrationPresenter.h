#pragma once

// The offer to move this computer to the newer edition ("OptForMigrationViewController") without
// its widgets: update now (the buttons go at once, "Please wait.......") or do it later. When the
// move fails the screen stays, says why and offers both buttons again.

#include <functional>
#include <optional>
#include <string>

namespace kavlo::sorvel {

namespace text {
inline constexpr const char* kOfferHeading = "A new Kavlo is ready for this Mac";
inline constexpr const char* kOfferExplanation = "Move to the new edition now: your children keep their profiles.";
inline constexpr const char* kOfferPleaseWait = "Please wait.......";
}  // namespace text

struct OptForMigrationViewState {
    bool dravikIconVisible = true;
    std::string heading = text::kOfferHeading;
    bool subheadingVisible = true;
    bool buttonsShown = true;  // shown and enabled together
    std::optional<std::string> error;
};

class OptForMigrationPresenter {
public:
    struct Delegate {
        std::function<void()> didPressUpdateNow;
        std::function<void()> didPressDoItLater;
    };
    explicit OptForMigrationPresenter(Delegate delegate) : delegate_(std::move(delegate)) {}

    const OptForMigrationViewState& state() const { return state_; }
    std::function<void()> changed;

    void updateNowPressed();
    void doItLaterPressed();
    // The move did not happen: the offer again, with the reason.
    void moveFailed(const std::string& message);

private:
    void notify() {
        if (changed) changed();
    }
    Delegate delegate_;
    OptForMigrationViewState state_;
};

}  // namespace kavlo::sorvel
