#pragma once

// The control commands the older application's account strip and settings page send, as those
// screens see them. The application implements it over its control client; tests give a fake.
// Every completion runs on the GUI thread, exactly once; it may run before the call returns (a
// client without a connection answers at once).

#include <cstdint>
#include <functional>

#include "client/KavloProfileUID.h"
#include "platform/base/Error.h"

namespace kavlo::sorvel {

using CommandDone = std::function<void(OptError error)>;

class SorvelCommands {
public:
    virtual ~SorvelCommands() = default;
    // "map" with the whole mapping; every entry the caller hands over carries a uid.
    virtual void map(const ui::KavloMapping& mapping, CommandDone done) = 0;
    virtual void setNotifierState(bool show, CommandDone done) = 0;               // "notifierstate"
    virtual void setAutoUpdateCheckState(bool enabled, CommandDone done) = 0;     // "autoupdatecheck"
    virtual void setAutoUpdateDownloadState(bool enabled, CommandDone done) = 0;  // "autoupdatedownload"
    virtual void setSendDiagnosticsState(bool send, CommandDone done) = 0;        // "senddiagnostics"
    virtual void setStagingState(bool enabled, CommandDone done) = 0;             // "usestaging"
};

// A command that fails with this code (in any domain) found the control connection gone: the
// session has ended and the application goes back to sign-in.
inline constexpr std::int64_t kSessionEndedCode = 8;

inline bool sessionEnded(const OptError& error) { return error && error->code == kSessionEndedCode; }

}  // namespace kavlo::sorvel
