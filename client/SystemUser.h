#pragma once

// One local account as the control application shows it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/KavloProfile.h"

namespace kavlo::ui {

struct SystemUser {
    std::string name;              // as shown on the account tiles
    std::string uid;               // the numeric user id in decimal
    std::string uuid;              // the key of the mapping and of the "map" entries
    KavloProfilePtr kavloProfile;  // the profile the account is mapped to, or none
    bool admin = false;            // a member of the administrators' group
    std::int32_t type = 0;         // 0 administrator, 1 standard, 2 guest
    // The application's ready picture object (its toolkit's type), or none.
    std::shared_ptr<void> profileImage;
    // The account's own picture file, when it has one.
    std::optional<std::string> picturePath;
};

}  // namespace kavlo::ui
