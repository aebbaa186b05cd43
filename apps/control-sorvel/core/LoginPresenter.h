#pragma once

// The sign-in screen ("LoginViewController") without its widgets: the form's validation, the
// lower-case MD5 of the password as typed, the title and error lines, the protected badge, the
// status area, and the Log In button's press-and-release pair. It sends no command itself: the
// flow controller is its delegate.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"

namespace kavlo::sorvel {

namespace text {
inline constexpr const char* kLoggingInPleaseWait = "Logging In... Please Wait...";
inline constexpr const char* kFieldsRequired = "Email and Password are required";
inline constexpr const char* kLoggingIn = "Logging In";
inline constexpr const char* kLoggedIn = "Logged In Successfully";
inline constexpr const char* kSettingUp = "Setting Up";
inline constexpr const char* kRegisteringDevice = "Registering Device";
}  // namespace text

// A label or indicator of the status area.
struct StatusItem {
    std::string text;
    bool visible = false;
    bool animating = false;
};

struct LoginViewState {
    std::string email;
    std::string password;
    // None: the line is hidden (and empty).
    std::optional<std::string> titleStatusMessage;
    std::optional<std::string> errorStatusMessage;
    // The protected presentation (badge shown, the form 18 up) or the plain one (label shown).
    bool protectedBadge = false;
    int loginContentY = 0;
    StatusItem loggingIn, settingUp, registeringDevice;
    StatusItem loggingInProgress, settingUpProgress, registeringDeviceProgress;
    bool pleaseWaitVisible = false;
    bool mainProgressVisible = false;
    double mainProgress = 0;
    bool loginButtonPressed = false;  // painted in the pressed colour
    enum class Focus { email, password } focus = Focus::email;
};

// Spaces (every Unicode space separator) and tabs removed from both ends; line ends stay.
std::string trimSpacesAndTabs(std::string_view text);
// 32 lower-case hexadecimal digits.
std::string passwordDigest(std::string_view password);

class LoginPresenter {
public:
    // The delegate's "loginWithEmail:md5Password:": none when it took the request. Empty: no
    // delegate (nothing is sent).
    using Delegate = std::function<OptError(const std::string& email, const std::string& md5)>;

    explicit LoginPresenter(Delegate delegate);

    const LoginViewState& state() const { return state_; }
    // Called after every change.
    std::function<void()> changed;

    void showTitleMessage(std::optional<std::string> message);
    void showErrorMessage(std::optional<std::string> message);
    void showProtectedBadge(bool shown);
    void setEmailAndPassword(const std::string& email, const std::string& password);
    void resetLoginStatusIndicators();
    void loginSuccess();

    // What the widgets report.
    void emailEdited(const std::string& text);
    void passwordEdited(const std::string& text);
    // The user starts editing a field: both lines are cleared.
    void textShouldBeginEditing();
    void enterPressedOnEmailField();
    void enterPressedOnPasswordField();
    void loginPressed();
    void loginReleased();

    // None when both fields hold more than spaces and tabs.
    std::optional<std::string> validateInput() const;

private:
    void notify();

    Delegate delegate_;
    LoginViewState state_;
};

}  // namespace kavlo::sorvel
