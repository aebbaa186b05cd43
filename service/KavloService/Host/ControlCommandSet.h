#pragma once

// The control commands one edition's service serves: per command its name, the service's own
// index, its handler, and whether it needs a body and the login token and renews the token's
// lapse. The control responder is handed the set through its context; a name outside the set is
// closed without a reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

class HTTPUIResponse;
class HTTPUIResponseContext;
class KavloUser;

class ControlCommandSet {
public:
    // A reply dictionary or an error. Called once, on any queue.
    using Completion = std::function<void(std::optional<Dictionary> reply, OptError error)>;
    // Params are none for the commands without a body.
    using Handler = std::function<void(HTTPUIResponse& response, const Dictionary* params, Completion completion)>;

    struct Command {
        std::string name;
        int index = -1;  // internal: only the name travels between the applications and the service
        Handler handler;
        bool needsBody = true;
        bool needsToken = false;
        bool renewsLapse = false;
    };

    // The reply of a successful sign-in, with the connection's new token.
    using LoginReply = std::function<Dictionary(const KavloUser& user, const std::string& token, bool firstLogin)>;
    // The "status" reply, with the redirector's last error.
    using StatusReply = std::function<Dictionary(const HTTPUIResponseContext& context, const Dictionary* params,
                                                 std::int64_t driverLastError)>;

    // Commands in the order names are compared; empty builders: the newer edition's.
    explicit ControlCommandSet(std::vector<Command> commands, LoginReply loginReply = {}, StatusReply statusReply = {})
        : commands_(std::move(commands)), loginReply_(std::move(loginReply)), statusReply_(std::move(statusReply)) {}

    const LoginReply& loginReply() const { return loginReply_; }
    const StatusReply& statusReply() const { return statusReply_; }

    const std::vector<Command>& commands() const { return commands_; }
    // The command for a name (already lower-cased), or none.
    const Command* commandForName(std::string_view name) const {
        for (const Command& command : commands_) {
            if (command.name == name) return &command;
        }
        return nullptr;
    }
    const Command* commandForIndex(int index) const {
        for (const Command& command : commands_) {
            if (command.index == index) return &command;
        }
        return nullptr;
    }

private:
    std::vector<Command> commands_;
    LoginReply loginReply_;
    StatusReply statusReply_;
};

using ControlCommandSetPtr = std::shared_ptr<const ControlCommandSet>;

}  // namespace kavlo
