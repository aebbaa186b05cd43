#include "service/KavloService/Accounts/ExemptedNetworkAddress.h"

#include <limits>

namespace kavlo {

namespace {

// One "%d" conversion: white space, an optional sign, at least one digit. An out-of-range number
// keeps its low 32 bits after saturating at 64 bits, as glibc's conversion does.
std::optional<std::int32_t> readField(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::size_t digits = 0;
    std::uint64_t n = 0;
    bool saturated = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) saturated = true;
        if (!saturated) n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    std::int64_t v;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (saturated || n > kMax + (negative ? 1 : 0)) {
        v = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    } else if (negative) {
        v = n == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
    } else {
        v = static_cast<std::int64_t>(n);
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

std::optional<std::uint32_t> ExemptedNetworkAddress::parseDotted(std::string_view text) {
    std::size_t at = 0;
    std::uint32_t fields[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        auto f = readField(text, at);
        if (!f) return std::nullopt;
        fields[i] = static_cast<std::uint32_t>(*f);
    }
    return (fields[0] << 24) | (fields[1] << 16) | (fields[2] << 8) | fields[3];
}

void ExemptedNetworkAddress::setNetworkAddress(std::optional<std::string_view> text) {
    address_ = 0;
    if (!text) return;
    if (auto v = parseDotted(*text)) address_ = *v;
}

void ExemptedNetworkAddress::setNetworkMask(std::optional<std::string_view> text) {
    mask_ = 0;
    if (!text) return;
    if (auto v = parseDotted(*text)) mask_ = *v;
}

bool ExemptedNetworkAddress::includesAddress(std::optional<std::string_view> text) const {
    if (address_ == 0 || mask_ == 0 || !text) return false;
    auto v = parseDotted(*text);
    if (!v) return false;
    return (static_cast<std::int64_t>(*v) & mask_) == address_;
}

}  // namespace kavlo
