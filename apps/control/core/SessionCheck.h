#pragma once

// What every signed-in screen does when it comes on screen until its own behaviour is built:
// asks the service for the status, and when the session is gone (the connection closed, or no
// connection could be made: the service stopped) forgets the sign-in and shows a new sign-in
// screen with "Session Expired".

#include <cstdint>
#include <memory>

#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"

namespace kavlo::control {

// Code 8 (the connection ended) and code 2 (none could be made) of the control client.
bool isSessionGone(const Error& error);

// What a screen does with a command's error: code 8 (of any domain) or no connection at all
// forgets the sign-in and shows a new sign-in screen with "Session Expired"; true then.
bool endIfSessionGone(const Error& error, AppState& app, Navigator& navigator);

class SessionCheck : public std::enable_shared_from_this<SessionCheck> {
public:
    static std::shared_ptr<SessionCheck> create(std::shared_ptr<ControlPort> control, AppState* app,
                                                Navigator* navigator, std::int64_t ownUid);
    void appeared();

private:
    SessionCheck(std::shared_ptr<ControlPort> control, AppState* app, Navigator* navigator, std::int64_t ownUid);

    std::shared_ptr<ControlPort> control_;
    AppState* app_;
    Navigator* navigator_;
    std::int64_t ownUid_;
};

// The service installs its root in the system's trust itself; when it is not there, the helper's
// "trust-root" action is asked to (the helper takes the service's own file).
class SystemCertificateTrust : public CertificateTrust {
public:
    // `hasRoot`: whether the root is in the system's trust now; `askHelper`: runs the helper, may
    // be empty.
    SystemCertificateTrust(std::function<bool()> hasRoot, std::function<void()> askHelper);
    void checkForCertificateTrust() override;

private:
    std::function<bool()> hasRoot_;
    std::function<void()> askHelper_;
};

}  // namespace kavlo::control
