#pragma once

// The hand-over screen ("MigrationTransitionViewController") without its widgets: Continue runs
// the helper's "to-older" (the older edition's service and notifier take over), and only when
// that succeeded starts the older control application with "-u" e-mail "-p -" and the password
// hash on its standard input, then quits. A refused prompt or a failed run stops there: this
// edition keeps running and the screen says why, with Continue offered again.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/core/HelperRunner.h"
#include "apps/control/core/Screens.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kMigrationExplanation =
    "Your account uses the classic edition of Kavlo. Continue to switch this computer over to it; "
    "you will be signed in there.";
inline constexpr const char* kPleaseWait = "Please Wait......";
inline constexpr const char* kHandOverFailed = "The switch to the classic edition failed: ";
inline constexpr const char* kOlderNotStarted =
    "The classic edition is now active, but its application could not be started. Open it from the "
    "applications menu.";
}  // namespace text

struct MigrationViewState {
    std::string text = text::kMigrationExplanation;
    bool continueShown = true;  // shown and enabled together
    std::optional<std::string> error;
};

class MigrationView {
public:
    virtual ~MigrationView() = default;
    virtual void render(const MigrationViewState& state) = 0;
};

struct MigrationDependencies {
    std::shared_ptr<apps::HelperRunner> helper;
    ExecutorPtr executor;
    std::string olderApplication;
    // Starts a program that outlives this one, with its standard input; false when it did not start.
    std::function<bool(const std::string& path, const std::vector<std::string>& arguments, const std::string& input)>
        start;
    std::function<void()> quit;
    std::string userEmail;     // as typed
    std::string userPassword;  // the password's hash
};

class MigrationPresenter : public std::enable_shared_from_this<MigrationPresenter> {
public:
    static std::shared_ptr<MigrationPresenter> create(MigrationDependencies deps, MigrationView* view);

    const MigrationViewState& state() const { return state_; }
    void viewDidLoad();
    void continueButtonAction();

private:
    MigrationPresenter(MigrationDependencies deps, MigrationView* view);
    void render();
    void helperEnded(OptError error);

    MigrationDependencies deps_;
    MigrationView* view_;
    MigrationViewState state_;
    bool running_ = false;
};

}  // namespace kavlo::control
