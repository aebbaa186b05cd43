#pragma once

// A child profile paired with a local account. The applications' mapping goes from an account's
// UUID to one of these; "map" sends it back to the service.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/KavloProfile.h"

namespace kavlo::ui {

struct KavloProfileUID {
    KavloProfilePtr kavloProfile;
    // The account's user id in decimal; none in a mapping read from a login reply until the
    // application fills it from the local accounts.
    std::optional<std::string> uid;
};

using KavloProfileUIDPtr = std::shared_ptr<KavloProfileUID>;
// Account UUID -> profile and user id.
using KavloMapping = std::map<std::string, KavloProfileUIDPtr>;

}  // namespace kavlo::ui
