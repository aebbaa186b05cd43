#include "service/KavloService/Host/UICommandText.h"

#include <limits>

#include "platform/base/AsciiText.h"

namespace kavlo::uiparams {

namespace {

// The length of a Unicode space separator (or tab) that starts `text`, 0 when none does.
std::size_t spaceAt(std::string_view text) {
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned b0 = byte(0);
    if (b0 == 0x20 || b0 == 0x09) return 1;
    if (b0 == 0xC2 && byte(1) == 0xA0) return 2;                     // U+00A0
    if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF)) {
        return byte(2) >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+202F
    }
    if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of a space separator (or tab) that ends `text`, 0 when none does.
std::size_t spaceBefore(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        std::string_view tail = text.substr(text.size() - n);
        if (spaceAt(tail) == n) return n;
    }
    return 0;
}

}  // namespace

bool switchValue(const Value* value) {
    if (!value) return false;
    if (auto b = value->asBool()) return *b;
    if (auto i = value->asInteger()) return *i != 0;
    if (auto r = value->asReal()) return *r != 0;
    if (const std::string* text = value->asString()) {
        std::size_t i = 0;
        while (i < text->size() && ascii::isSpace((*text)[i])) ++i;
        if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
        while (i < text->size() && (*text)[i] == '0') ++i;
        if (i >= text->size()) return false;
        const char c = (*text)[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

std::optional<std::int64_t> decimalIntegerFromText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && ascii::isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number, whose range is one larger.
    std::int64_t value = 0;
    bool digits = false;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
        digits = true;
    }
    if (!digits) return std::nullopt;
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    for (std::size_t n; (n = spaceAt(text)) != 0;) text.remove_prefix(n);
    for (std::size_t n; (n = spaceBefore(text)) != 0;) text.remove_suffix(n);
    return text;
}

std::int64_t numberParam(const Dictionary& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) return 0;
    if (auto i = it->second.asInteger()) return *i;
    if (it->second.isReal()) {
        const double r = *it->second.asReal();
        if (r > -9.2e18 && r < 9.2e18) return static_cast<std::int64_t>(r);
        return 0;
    }
    if (const std::string* text = it->second.asString()) return decimalIntegerFromText(*text).value_or(0);
    return 0;
}

std::optional<std::string> lastPathComponent(const std::optional<std::string>& url) {
    if (!url || url->empty()) return std::nullopt;
    std::string path = *url;
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return last;
}

std::optional<std::int64_t> requestedUid(const Dictionary* params, std::string* uidText) {
    if (!params) return std::nullopt;
    auto macuser = params->find("macuser");
    if (macuser == params->end()) return std::nullopt;
    const std::string* text = macuser->second.stringFor("uid");
    if (!text) return std::nullopt;
    auto uid = decimalIntegerFromText(*text);
    if (uid) *uidText = *text;
    return uid;
}

}  // namespace kavlo::uiparams
