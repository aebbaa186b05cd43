#pragma once

// The sign-in screen ("ViewController") without its widgets: the heading mode from the status
// reply, the typed sign-in and the choice of the next screen, the hand-over sign-in started with
// launch arguments, the remembered "kavlo.field.clicked", password reveal, the carousel's page, and
// the password-reset group swapped in its place. The view renders the state and hands in what
// the fields hold; every command goes through the ControlPort and its completion does nothing once
// the screen is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apps/common/core/Notifications.h"
#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"
#include "client/LoginArguments.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kHeadingSetUp = "Login to begin setup";
inline constexpr const char* kHeadingSignIn = "Sign in";
inline constexpr const char* kLogin = "Login";
inline constexpr const char* kSignInTitle = "Sign in";
inline constexpr const char* kLoggingIn = "Logging In... Please Wait...";
inline constexpr const char* kRequired = "Email and Password are required";
inline constexpr const char* kSessionExpired = "Session Expired";
inline constexpr const char* kDeviceTaken = "Registration Failed! Device registered to another account.";
inline constexpr const char* kNotAuthorized = "Not Authorized";
inline constexpr const char* kEmailRequired = "Email is required.";
inline constexpr const char* kInvalidEmail = "Invalid email format.";
inline constexpr const char* kResetFailed = "Could not send password reset link!";
inline constexpr const char* kForgotPassword = "Forgot password?";
inline constexpr const char* kSignUp = "Sign Up ";
inline constexpr const char* kTryAgain = "Try Again";
inline constexpr const char* kEmailSentTo = "Email has been sent to your email ID\n";
}  // namespace text

struct CarouselPage {
    const char* mainText;
    const char* image;
    const char* description;
};
extern const CarouselPage kCarouselPages[2];

struct SignInViewState {
    // Before the first status reply: the screen's own texts.
    std::string heading = text::kHeadingSetUp;
    bool signUpShown = true;  // noAccountText and signUpButtonProperty
    std::string loginTitle = text::kLogin;
    std::optional<std::string> message;  // errorMessageLabel, hidden when none
    bool progressShown = false;
    bool loginShown = true;
    bool loginEnabled = true;
    bool tryAgainShown = false;  // shown and enabled together
    bool resetGroup = false;     // the reset group in place of the sign-in group
    bool backShown = false;      // the toolbar's back button
    bool passwordSecure = true;  // the masked field is the one in use
    int page = 1;                // the carousel's
};

class SignInView {
public:
    virtual ~SignInView() = default;
    virtual void render(const SignInViewState& state) = 0;
    // The hand-over puts its e-mail and hash into the fields.
    virtual void setCredentialFields(const std::string& email, const std::string& password) = 0;
};

struct SignInDependencies {
    std::shared_ptr<ControlPort> control;
    AppState* app = nullptr;
    Navigator* navigator = nullptr;
    CertificateTrust* trust = nullptr;                  // may be null
    apps::NotificationSource* notifications = nullptr;  // may be null
    // Local accounts: UUID to decimal uid.
    std::function<std::map<std::string, std::string>()> localAccountUids;
    std::int64_t ownUid = 0;
};

class SignInPresenter : public std::enable_shared_from_this<SignInPresenter> {
public:
    // `args` only from the shell's first screen; every later sign-in screen has none.
    static std::shared_ptr<SignInPresenter> create(SignInDependencies deps, SignInView* view,
                                                   std::optional<ui::LoginArguments> args = std::nullopt);

    const SignInViewState& state() const { return state_; }
    const std::optional<std::string>& vcToBeOpened() const { return vcToBeOpened_; }

    void viewDidLoad();
    void viewWillAppear();
    void updateInterface();
    void enableSignUpAccount(bool enable);
    void showErrorMessage(std::optional<std::string> message);

    // The fields' texts as typed.
    void loginPressed(const std::string& email, const std::string& password);
    void revealPasswordToggled();
    void tryAgainPressed();
    void whichClickedNotificationReceived(const std::string& object);
    void statusChangeNotificationReceived();
    // The carousel's visible x origin and width when a scroll ended.
    void scrollViewDidEndScrolling(double x, double width);
    void scrolledToPage(int page);

    void forgotPasswordPressed();
    void sendLinkClicked(const std::string& email);
    void goBack();

    // "[A-Z0-9a-z._%+-]+@([A-Za-z0-9-]+\.)+[A-Za-z]{2,4}" against the whole address.
    static bool isValidEmail(const std::string& address);
    // The reset form's check of the trimmed address; none when it may be sent.
    static std::optional<std::string> validateForgotPasswordInput(const std::string& email);

private:
    SignInPresenter(SignInDependencies deps, SignInView* view, std::optional<ui::LoginArguments> args);
    void render();
    void stopWithTryAgain(std::string message);
    void startRegistration();
    void applyHandOverReply(ui::LoginReply reply);
    void updateMapping();
    void openNextScreen();
    template <class F>
    auto guarded(F f);

    SignInDependencies deps_;
    SignInView* view_;
    std::optional<ui::LoginArguments> args_;
    SignInViewState state_;
    std::shared_ptr<ui::KavloFilterStatus> status_;
    std::optional<std::string> vcToBeOpened_;
    apps::Subscription fieldClicked_;
    apps::Subscription statusUIChanged_;
};

// "Email has been sent to your email ID\n" and the address.
std::string emailSentText(const std::string& address);

}  // namespace kavlo::control
