#pragma once

// JSON <-> Value. Integers, reals and booleans stay apart; no exception escapes.

#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

struct JsonResult {
    Value value;
    OptError error;
    explicit operator bool() const { return !error; }
};

class Json {
public:
    // Parses one JSON text (objects become dictionaries, null becomes Value()). Integers stay
    // integers, reals (anything with a fraction or exponent) reals; an integer above the int64
    // range becomes a real. A later duplicate key wins. Depth (nested arrays and objects) and
    // size are capped; text that is not UTF-8 is refused; a refusal is an error, never a crash.
    static JsonResult parse(std::string_view text, std::size_t maxBytes = 16 * 1024 * 1024, unsigned maxDepth = 256);
    // Serialises; data becomes its Base64 text and a date its seconds since 2001 (neither has a
    // JSON form). Keys come out sorted; reals always carry a fraction or exponent ("1.0"), so
    // they read back as reals; NaN and infinities (no JSON form) become null. Bytes that are
    // not UTF-8 become U+FFFD. `pretty` indents by two spaces.
    static std::string serialize(const Value& value, bool pretty = false);
};

// Error domain and code of refused JSON text.
inline constexpr const char* kJsonErrorDomain = "NSCocoaErrorDomain";
inline constexpr int kJsonReadCorruptError = 3840;

}  // namespace kavlo
