#pragma once

// The account credentials the session keeps in memory for its own re-login. Never written to
// storage, never logged.

#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace zolt {

class WSUser {
public:
    WSUser() = default;
    // Fills the record only when both arguments are present.
    WSUser(std::optional<std::string> email, std::optional<std::string> password);

    const std::optional<std::string>& email() const { return email_; }
    void setEmail(std::optional<std::string> v) { email_ = std::move(v); }
    const std::optional<std::string>& password() const { return password_; }
    void setPassword(std::optional<std::string> v) { password_ = std::move(v); }

    // {"email", "password"}; a field that is unset is left out.
    kavlo::Dictionary dictionary() const;

private:
    std::optional<std::string> email_;
    std::optional<std::string> password_;
};

}  // namespace zolt
