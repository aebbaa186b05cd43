#include "client/KavloAdditions.h"

#include "common/KavloDigest.h"

namespace kavlo::ui {

std::optional<std::string> MD5String(std::string_view text) {
    return kavlo::MD5String(text.substr(0, text.find('\0')));
}

}  // namespace kavlo::ui
