#pragma once

// ASCII text helpers for protocol text: header names, host names, keys of configuration files.
//
// Only the 26 ASCII letters change case, whatever the process's locale (the C library's
// tolower follows LC_CTYPE, and in a Turkish locale "I" is not the upper case of "i"); bytes of
// 0x80 and above are never letters, digits or white space here.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavlo::ascii {

// " \t\n\v\f\r": what isspace counts in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The optional white space of HTTP fields.
inline constexpr std::string_view kSpacesAndTabs = " \t";

constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
void lowercaseInPlace(std::string& text);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);
// <0, 0 or >0 as the lower-cased texts compare byte by byte (as unsigned bytes).
int compareIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix);

// Without the leading and trailing bytes found in `blanks`.
// The items with `separator` between each two ("a, b, c").
std::string joined(const std::vector<std::string>& items, std::string_view separator);

std::string_view trim(std::string_view text, std::string_view blanks = kWhiteSpace);
std::string_view trimLeading(std::string_view text, std::string_view blanks = kWhiteSpace);
std::string_view trimTrailing(std::string_view text, std::string_view blanks = kWhiteSpace);

// Whether a decimal number may carry a sign: "-" only for signed types, "+" for any.
enum class Sign { kRefused, kAllowed };

// A whole text of decimal digits as `Int`: no white space, no sign unless allowed, nothing
// after the digits, none when it does not fit.
template <typename Int>
std::optional<Int> parseDecimal(std::string_view text, Sign sign = Sign::kRefused) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    std::string_view digits = text;
    if (sign == Sign::kAllowed && !digits.empty() &&
        (digits.front() == '+' || (digits.front() == '-' && std::is_signed_v<Int>))) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !isDigit(digits.front())) return std::nullopt;
    // from_chars reads the "-" itself and never a "+".
    const char* begin = text.front() == '-' ? text.data() : digits.data();
    Int value{};
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The number a text starts with, read the lenient way a string's integer value is read: leading
// white space, an optional sign, then the digits up to the first other byte; 0 without digits.
// Saturates at the ends of the range instead of overflowing.
std::int64_t leadingInteger(std::string_view text);

// The value of a hexadecimal digit (either case), -1 for any other byte.
constexpr int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Case { kLower, kUpper };

// The digit of a value 0..15 (only its low four bits count).
constexpr char hexDigit(unsigned value, Case letterCase = Case::kLower) {
    const char* digits = letterCase == Case::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
    return digits[value & 0xF];
}

// Two digits a byte, high half first.
std::string toHex(std::string_view bytes, Case letterCase = Case::kLower);

}  // namespace kavlo::ascii
