#pragma once

// The client's identity, sent as the "Client" block of login and session requests and as the
// "client" member of the sessionless "Session" block.

#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace zolt {

class WSClient {
public:
    WSClient() = default;
    // Fills the record only when every argument is present; otherwise every field stays unset,
    // so a record is never partly filled.
    WSClient(std::optional<std::string> clientID, std::optional<std::string> sessionHash,
             std::optional<std::string> version);

    const std::optional<std::string>& clientID() const { return clientID_; }
    void setClientID(std::optional<std::string> v) { clientID_ = std::move(v); }
    const std::optional<std::string>& sessionHash() const { return sessionHash_; }
    void setSessionHash(std::optional<std::string> v) { sessionHash_ = std::move(v); }
    const std::optional<std::string>& version() const { return version_; }
    void setVersion(std::optional<std::string> v) { version_ = std::move(v); }

    // {"identity", "session_hash", "version"}; a field that is unset is left out.
    kavlo::Dictionary dictionary() const;

private:
    std::optional<std::string> clientID_;
    std::optional<std::string> sessionHash_;
    std::optional<std::string> version_;
};

}  // namespace zolt
