#pragma once

// What a screen asks the shell for: another screen, with what that screen is handed.

#include <optional>
#include <string>
#include <utility>

#include "client/SystemUser.h"

namespace kavlo::control {

namespace text {
// The button label many screens share.
inline constexpr const char* kContinue = "Continue";
}  // namespace text

struct ScreenRequest {
    ScreenRequest() = default;
    explicit ScreenRequest(std::string id) : identifier(std::move(id)) {}
    static ScreenRequest expiredSignIn();
    static ScreenRequest migration(std::string email, std::string password);
    static ScreenRequest emailSent(std::string address);

    std::string identifier;
    // The hand-over screen's credentials (the e-mail as typed and the password's hash).
    std::optional<std::string> userEmail;
    std::optional<std::string> userPassword;
    // The e-mail-sent screen's address.
    std::optional<std::string> userEnteredEmail;
    // A new sign-in screen in the "Sign in" mode showing "Session Expired".
    bool sessionExpired = false;
    // The about screen: never move on to the update screen; open the side menu once shown.
    bool shouldNotGoToUpdate = false;
    bool shouldShowSideMenu = false;
    // The update screen's version (display form) and package path.
    std::optional<std::string> updateVersion;
    std::optional<std::string> updatePath;
    // The account a screen works on (the profile choice, adding a child, the reassign flow).
    std::optional<ui::SystemUser> systemUser;
    // The account-selection screen's account whose profile was just confirmed.
    std::optional<ui::SystemUser> lastMappedSystemUser;
    // The add-child screen's opener.
    std::optional<std::string> cameFromViewController;
};

class Navigator {
public:
    virtual ~Navigator() = default;
    virtual void show(const ScreenRequest& request) = 0;
};

// Whether the service's root certificate is trusted system-wide, and the request to trust it.
class CertificateTrust {
public:
    virtual ~CertificateTrust() = default;
    virtual void checkForCertificateTrust() = 0;
};

}  // namespace kavlo::control
