#pragma once

// Text helpers of the applications.

#include <optional>
#include <string>
#include <string_view>

namespace kavlo::ui {

// The password hash the login commands carry: 32 upper-case hexadecimal digits of the MD5 of
// the text's bytes up to its first zero byte; none when that leaves nothing.
std::optional<std::string> MD5String(std::string_view text);

}  // namespace kavlo::ui
