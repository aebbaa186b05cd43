#include "KavloWebServices/Shared/WSObject.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kws {

std::string WSNumber::text() const {
    if (isInteger()) return std::to_string(integer);
    if (std::isnan(real)) return "nan";
    if (std::isinf(real)) return real > 0 ? "inf" : "-inf";
    char buffer[64];
    std::to_chars_result r{};
    if (type == Type::Float) {
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(real));
    } else {
        r = std::to_chars(buffer, buffer + sizeof buffer, real);
    }
    if (r.ec != std::errc()) return "0";
    return std::string(buffer, r.ptr);
}

WSObject WSObject::find(std::string_view key) const {
    const WSObjectDictionary* d = asDictionary();
    if (!d) return {};
    auto it = d->find(key);
    return it == d->end() ? WSObject() : it->second;
}

std::string WSObject::stringValue(std::string_view fallback) const {
    const std::string* s = asString();
    return s ? *s : std::string(fallback);
}

const char* WSObject::kindName(Kind kind) {
    switch (kind) {
        case Kind::Absent: return "absent";
        case Kind::Null: return "null";
        case Kind::String: return "string";
        case Kind::Number: return "number";
        case Kind::Data: return "data";
        case Kind::Array: return "array";
        case Kind::Dictionary: return "dictionary";
        case Kind::Record: return "record";
    }
    return "?";
}

}  // namespace kws
