#pragma once

// JSON <-> Value. Integers, reals and booleans stay apart; no exception escapes.

#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/value/Value.h"

namespace kavlo {

struct JsonResult {
    Value value;
    OptError error;
    explicit operator bool() const { return !error; }
};

class Json {
public:
    // Parses one JSON text (objects become dictionaries, null becomes Value()). Depth and size
    // are capped; a refusal is an error, never a crash.
    static JsonResult parse(std::string_view text, std::size_t maxBytes = 16 * 1024 * 1024,
                            unsigned maxDepth = 256);
    // Serialises; data becomes its Base64 text and a date its seconds since 2001 (neither has a
    // JSON form). Keys come out sorted.
    static std::string serialize(const Value& value, bool pretty = false);
};

}  // namespace kavlo
