#pragma once

// The library's diagnostics. Requests and answers are traced at debug level only, and only
// when set-up's level mask allows it; what they show is masked first: tokens, passwords,
// identities, hashes, keys, e-mail addresses, filter tokens and dashboard addresses never
// reach the log. A traced text is written as it stands, never used as a format.

#include <string>
#include <string_view>

#include "platform/base/Value.h"
#include "platform/log/Log.h"

namespace zolt::trace {

inline constexpr std::string_view kMask = "********";

// Writes when `levelMask` (set-up's) and the process log both let the level through.
void write(unsigned levelMask, kavlo::log::Level level, std::string_view text);
inline bool enabled(unsigned levelMask, kavlo::log::Level level) {
    return (levelMask & level) != 0 && kavlo::log::enabled(level);
}

// A member whose value is never shown, by its name (any case).
bool isSecretKey(std::string_view key);
// The value with every secret member (and every text holding an e-mail address) masked.
kavlo::Value masked(const kavlo::Value& value);
// JSON bytes parsed, masked and written back (indented when `pretty`); empty when they are not
// a JSON object or array.
std::string maskedJSON(std::string_view bytes, bool pretty = true);
// A header value for a trace: masked for credentials and cookies.
std::string headerValue(std::string_view name, std::string_view value);

}  // namespace zolt::trace
