#pragma once

// One queued control command: its index, its finished request and the caller's completion.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/HTTPMessage.h"
#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo::ui {

// The completion of a command: the reply's "response" dictionary (or none) and an error (or
// none). Called exactly once.
using UICompletion = std::function<void(std::optional<Dictionary> response, OptError error)>;

struct UIConnectionContext {
    int command = 0;
    // Built once when queued and sent unchanged, also when sent again after a 201 reply.
    HTTPMessage commandRequest;
    // 1 once queued again after a 201 reply.
    std::int64_t attemptCount = 0;
    // None for the connection's own "initialize" and "keepalive".
    UICompletion completionHandler;
};

}  // namespace kavlo::ui
