#pragma once

// The parsed reply of "status".

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace kavlo::ui {

struct KavloFilterStatus {
    bool filteringEnabled = false;  // the account asked about is filtered
    std::optional<std::string> filteringProfileInUse;
    bool networkExempted = false;
    bool userpermissionrequired = false;
    bool hotspot = false;  // not reported by the service; stays false
    std::optional<std::string> serviceVersion;
    std::optional<std::string> driverVersion;
    std::optional<std::string> syncTime;  // seconds since 2001 as "%f" text
    std::int64_t syncStatusCode = 0;      // 0 after a good sync, else the sync error's code
    std::int64_t syncInProgress = 0;      // 1 while a login runs, -1 account not usable
    std::optional<std::string> syncStatusMessage;
    bool notifierEnabled = false;
    bool checkUpdatesEnabled = false;
    bool downloadUpdatesEnabled = false;
    bool sendDiagnosticsEnabled = false;
    bool stagingServerEnabled = false;
    std::optional<Value> loginProgress;      // the number as the reply gives it
    std::optional<Value> lastSyncErrorCode;  // none when there was no sync error
    // The whole "response" dictionary as it came ("filter", "sync", "update", "settings", …), for
    // the screens that read more than the fields above.
    Dictionary reply;
};

}  // namespace kavlo::ui
