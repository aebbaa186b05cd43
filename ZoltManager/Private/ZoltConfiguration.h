#pragma once

// What one set-up made, immutable once published: every call takes the current one as a
// shared snapshot, so a set-up that replaces it while calls run changes nothing under them.

#include <memory>
#include <optional>
#include <string>

#include "ZoltManager/Models/WSApi.h"
#include "ZoltManager/Models/WSClient.h"
#include "platform/dispatch/Clock.h"

namespace zolt {

class ZoltSession;

struct ZoltConfiguration {
    std::optional<std::string> basePath;
    std::shared_ptr<ZoltSession> session;
    std::optional<WSClient> wsClient;
    std::optional<WSApi> wsApi;
    // Secrets: mixed into checksums and tokens, never sent as they are, never logged.
    std::string clientKey;
    std::string sessionlessToken;
    std::string loginToken;
    unsigned logLevel = 0;
    kavlo::ClockPtr clock;  // never null
};

}  // namespace zolt
