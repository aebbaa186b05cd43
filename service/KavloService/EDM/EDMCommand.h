#pragma once

// One device-management command as the server sends it in a reply, {"CommandUUID", "Command":
// {"RequestType", ...}}, turned into the result the client sends back. What a command asks of
// the client (the device's details, the application and profile lists, installing or removing
// a profile, a forced sync) is done through `EDMCommandActions`, so the reading can be tried
// with the side effects stubbed.

#include <functional>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

struct EDMCommandActions {
    std::function<Dictionary()> deviceInformation;
    std::function<Array()> profileList;
    // The command's "Payload" (any kind, or none); an error when it is not installed.
    std::function<OptError(const Value* payload)> installProfile;
    // The command's "Identifier" when it is a text, else null.
    std::function<void(const std::string* identifier)> removeProfile;
    std::function<void(const Value& command)> forceSync;
};

// The result: "CommandUUID" and "UDID" when known, "Status" "Acknowledged", and what the
// command asked for; a command that was not carried out (no or an unknown "RequestType", a
// profile that is not installed) has "Status" "Error" with an "ErrorChain" instead.
Dictionary edmCommandResult(const Dictionary& command, const std::optional<std::string>& udid,
                            const EDMCommandActions& actions);

}  // namespace kavlo
