#pragma once

// The applications' record of a child profile, as the login replies list it (the service's
// record of the same name is a different, larger type).

#include <memory>
#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace kavlo::ui {

struct KavloProfile {
    std::string identifier;                     // "identifier"; a profile without one is dropped
    std::optional<std::string> name;            // "name"
    std::optional<std::string> thumbnailURL;    // "thumbnailurl": the picture at the web service
    std::optional<std::string> thumbnail;       // "thumbnail": the picture file the service keeps
    std::optional<Value> age;                   // "age", the number as the reply gives it
    std::optional<std::string> filteringLevel;  // "filteringlevel", only when the service sends it
};

using KavloProfilePtr = std::shared_ptr<KavloProfile>;

}  // namespace kavlo::ui
