#include "service/KavloService/Accounts/ValueReading.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/base/AsciiText.h"

namespace kavlo {

std::int64_t integerValue(const Value& value) {
    if (auto i = value.asInteger()) return *i;
    if (auto b = value.asBool()) return *b ? 1 : 0;
    if (auto r = value.asReal()) {
        if (std::isnan(*r)) return 0;
        if (*r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (*r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*r);
    }
    const std::string* s = value.asString();
    if (s == nullptr) return 0;
    return ascii::leadingInteger(*s);
}

std::string textValue(const Value* value) {
    if (value == nullptr) return {};
    if (const std::string* s = value->asString()) return *s;
    if (auto b = value->asBool()) return *b ? "1" : "0";
    if (auto i = value->asInteger()) return std::to_string(*i);
    if (auto r = value->asReal()) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, *r);
        return std::string(buf, res.ptr);
    }
    return {};
}

}  // namespace kavlo
