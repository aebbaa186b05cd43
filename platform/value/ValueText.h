#pragma once

// Text forms shared by the property-list and JSON code: Base64, plist dates, reals, integers.
// Internal to platform/value; callers outside use PropertyList and Json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

namespace kavlo {

class ValueText {
public:
    // Standard alphabet with padding, one line.
    static std::string base64(const std::uint8_t* bytes, std::size_t size);
    static std::string base64(const Data& data) { return base64(data.data(), data.size()); }
    // Standard alphabet; white space anywhere is skipped, padding may be left out.
    static std::optional<Data> fromBase64(std::string_view text);

    // "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (rounded down). Dates outside years
    // 1..9999 are clamped to that range; NaN is written as the epoch.
    static std::string dateText(Date date);
    // Reads "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z" (the trailing parts may be left out).
    static std::optional<Date> parseDate(std::string_view text);

    // Shortest text that reads back as the same double; "nan", "inf", "-inf".
    static std::string realText(double d);
    // Decimal reals with optional sign and exponent, and nan / inf / infinity in any case.
    // Values out of the double range are refused.
    static std::optional<double> parseReal(std::string_view text);

    // Decimal or "0x" hexadecimal, optional sign; anything outside int64 is refused.
    static std::optional<std::int64_t> parseInteger(std::string_view text);
};

}  // namespace kavlo
