#pragma once

// The API and application version, sent as the "api" block of every request.

#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace zolt {

class WSApi {
public:
    WSApi() = default;
    // Fills the record only when both arguments are present.
    WSApi(std::optional<std::string> version, std::optional<std::string> appVersion);

    const std::optional<std::string>& version() const { return version_; }
    void setVersion(std::optional<std::string> v) { version_ = std::move(v); }
    const std::optional<std::string>& appVersion() const { return appVersion_; }
    void setAppVersion(std::optional<std::string> v) { appVersion_ = std::move(v); }

    // {"version", "app_version"}; a field that is unset is left out.
    kavlo::Dictionary dictionary() const;

private:
    std::optional<std::string> version_;
    std::optional<std::string> appVersion_;
};

}  // namespace zolt
