#include "platform/value/ValueText.h"

#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kavlo {

namespace {

constexpr std::int64_t kUnixOfAbsoluteZero = 978307200;

// Proleptic Gregorian calendar <-> days since 1970-01-01.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

void appendDigits(std::string& out, std::int64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (auto n = r.ptr - buf; n < width; ++n) out.push_back('0');
    out.append(buf, r.ptr);
}

// Reads exactly `n` decimal digits.
bool takeDigits(std::string_view& s, std::size_t n, unsigned& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
}

bool takeChar(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::string ValueText::base64(const std::uint8_t* data, std::size_t size) {
    return crypto::base64Encode(crypto::ByteView(data, size));
}

std::optional<Data> ValueText::fromBase64(std::string_view text) {
    // Property lists written by other tools may leave out the padding; the decoder wants it.
    std::string padded;
    padded.reserve(text.size() + 3);
    std::size_t symbols = 0;
    bool padding = false;
    for (char ch : text) {
        if (ascii::isSpace(ch)) continue;
        padding = padding || ch == '=';
        padded.push_back(ch);
        ++symbols;
    }
    if (!padding) padded.append((4 - symbols % 4) % 4, '=');
    return crypto::base64Decode(padded);
}

std::string ValueText::dateText(Date date) {
    // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z relative to 2001.
    constexpr double kMin = -63113904000.0;
    constexpr double kMax = 252423993599.0;
    double a = date.absolute;
    if (std::isnan(a)) a = 0;
    a = std::floor(a);
    if (a < kMin) a = kMin;
    if (a > kMax) a = kMax;
    const std::int64_t unix = static_cast<std::int64_t>(a) + kUnixOfAbsoluteZero;
    std::int64_t days = unix / 86400;
    std::int64_t secs = unix % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string out;
    out.reserve(20);
    appendDigits(out, y, 4);
    out.push_back('-');
    appendDigits(out, m, 2);
    out.push_back('-');
    appendDigits(out, d, 2);
    out.push_back('T');
    appendDigits(out, secs / 3600, 2);
    out.push_back(':');
    appendDigits(out, secs / 60 % 60, 2);
    out.push_back(':');
    appendDigits(out, secs % 60, 2);
    out.push_back('Z');
    return out;
}

std::optional<Date> ValueText::parseDate(std::string_view text) {
    std::string_view s = ascii::trim(text);
    unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (!takeDigits(s, 4, year)) return std::nullopt;
    if (takeChar(s, '-')) {
        if (!takeDigits(s, 2, month)) return std::nullopt;
        if (takeChar(s, '-')) {
            if (!takeDigits(s, 2, day)) return std::nullopt;
            if (takeChar(s, 'T')) {
                if (!takeDigits(s, 2, hour)) return std::nullopt;
                if (takeChar(s, ':')) {
                    if (!takeDigits(s, 2, minute)) return std::nullopt;
                    if (takeChar(s, ':') && !takeDigits(s, 2, second)) return std::nullopt;
                }
            }
        }
    }
    if (!takeChar(s, 'Z') || !s.empty()) return std::nullopt;
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    const std::int64_t unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Date{static_cast<double>(unix - kUnixOfAbsoluteZero)};
}

std::string ValueText::realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::optional<double> ValueText::parseReal(std::string_view text) {
    std::string_view s = ascii::trim(text);
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (ascii::iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (ascii::iequals(body, "inf") || ascii::iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // from_chars would take these spellings itself, and "nan(...)" too: only digits from here.
    if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<std::int64_t> ValueText::parseInteger(std::string_view text) {
    std::string_view s = ascii::trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMaxPositive + 1) return std::nullopt;
        // -(2^63) has no positive counterpart; compute in unsigned space.
        return static_cast<std::int64_t>(~magnitude + 1);
    }
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace kavlo
