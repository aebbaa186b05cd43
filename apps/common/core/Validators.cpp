#include "apps/common/core/Validators.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

#include "platform/regex/Regex.h"

namespace kavlo::apps {

std::string trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

bool isValidEmail(std::string_view address) {
    static const Regex pattern("[A-Z0-9a-z\\._%+-]+@([A-Za-z0-9-]+\\.)+[A-Za-z]{2,4}");
    return pattern.matchesWhole(address);
}

bool isPartialNumberValid(NumberField field, std::string_view partial) {
    if (partial.empty()) return true;
    // Saturates like a 32-bit integer parse; only "is it 0" and the small upper bounds matter.
    std::int64_t value = 0;
    std::size_t characters = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(partial.data());
    const auto length = static_cast<std::int32_t>(partial.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return false;
        ++characters;
        value = value * 10 + u_charDigitValue(c);
        if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
    }
    switch (field) {
        case NumberField::age: return value != 0;
        case NumberField::hours: return characters <= 2 && value <= 23 && value != 0;
        case NumberField::minutes: return characters <= 2 && value <= 59 && value != 0;
    }
    return false;
}

}  // namespace kavlo::apps

namespace kavlo::apps {

bool isAlphanumericText(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        const std::int32_t mask = U_GET_GC_MASK(c);
        if (!(mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))) return false;
    }
    return true;
}

std::size_t utf16Length(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t units = 0;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        units += (c > 0xffff) ? 2 : 1;
    }
    return units;
}

}  // namespace kavlo::apps
