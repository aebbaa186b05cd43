#include "KavloWebServices/Private/XMLAdditions.h"

#include <cstdint>

#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"

namespace kws {

namespace {

std::string_view upToZero(std::string_view text) {
    std::size_t zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

bool isNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

}  // namespace

std::optional<std::string> XMLAdditions::MD5String(std::string_view text) {
    std::string_view bytes = upToZero(text);
    if (bytes.empty()) return std::nullopt;
    return kavlo::crypto::hexEncode(kavlo::crypto::md5(bytes), kavlo::crypto::HexCase::Upper);
}

std::optional<std::string> XMLAdditions::SHA256String(std::string_view text) {
    std::string_view bytes = upToZero(text);
    if (bytes.empty()) return std::nullopt;
    return kavlo::crypto::hexEncode(kavlo::crypto::sha256(bytes), kavlo::crypto::HexCase::Lower);
}

std::string XMLAdditions::HMACSHA256(std::string_view message, std::string_view key) {
    return kavlo::crypto::hexEncode(kavlo::crypto::hmacSha256(key, message), kavlo::crypto::HexCase::Lower);
}

std::string XMLAdditions::replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string XMLAdditions::stringByEscapingXML(std::string_view text) {
    std::string s = replaceAll(text, "&", "&amp;");
    s = replaceAll(s, "\"", "&quot;");
    s = replaceAll(s, "'", "&apos;");
    s = replaceAll(s, "<", "&lt;");
    return replaceAll(s, ">", "&gt;");
}

std::string XMLAdditions::stringByUnescapingXML(std::string_view text) {
    std::string s = replaceAll(text, "&quot;", "\"");
    s = replaceAll(s, "&apos;", "'");
    s = replaceAll(s, "&lt;", "<");
    s = replaceAll(s, "&gt;", ">");
    return replaceAll(s, "&amp;", "&");
}

std::string XMLAdditions::stringByStrippingElement(std::string_view text, std::string_view element) {
    if (element.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) break;
        std::size_t nameAt = lt + 1;
        if (nameAt < text.size() && text[nameAt] == '/') ++nameAt;
        std::size_t nameEnd = nameAt + element.size();
        bool match =
            text.compare(nameAt, element.size(), element) == 0 && nameEnd < text.size() && isNameEnd(text[nameEnd]);
        std::size_t gt = match ? text.find('>', nameEnd) : std::string_view::npos;
        if (!match || gt == std::string_view::npos) {
            out.append(text.substr(pos, lt + 1 - pos));
            pos = lt + 1;
            continue;
        }
        out.append(text.substr(pos, lt - pos));
        pos = gt + 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::string XMLAdditions::stringByStrippingCRNL(std::string_view text) {
    std::string s = replaceAll(text, "&#xD;", "");
    s = replaceAll(s, "&#xA;", "");
    return replaceAll(s, "\r", "");
}

std::string XMLAdditions::stringByUnescapingAND(std::string_view text) { return replaceAll(text, "&amp;", "&"); }

std::string XMLAdditions::stringByEscapingAND(std::string_view text) { return replaceAll(text, "&", "&amp;"); }

std::string XMLAdditions::utf8(std::uint32_t cp) {
    std::string out;
    if (cp >= 0xD800 && cp <= 0xDFFF) return out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string XMLAdditions::stringByDecodingXMLEntities(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        pos = amp;
        bool named = false;
        for (const auto& [entity, c] : kNamed) {
            if (kavlo::ascii::startsWithIgnoringCase(text.substr(pos), entity)) {
                out += c;
                pos += entity.size();
                named = true;
                break;
            }
        }
        if (named) continue;
        if (pos + 1 < text.size() && text[pos + 1] == '#') {
            std::size_t at = pos + 2;
            bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
            if (hex) ++at;
            std::uint64_t value = 0;
            std::size_t digits = 0;
            while (at < text.size()) {
                int d =
                    hex ? kavlo::ascii::hexValue(text[at]) : (kavlo::ascii::isDigit(text[at]) ? text[at] - '0' : -1);
                if (d < 0) break;
                if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
                ++at;
                ++digits;
            }
            std::string decoded = (digits > 0 && value > 0 && value <= 0x10FFFF)
                                      ? utf8(static_cast<std::uint32_t>(value))
                                      : std::string();
            if (!decoded.empty()) {
                out += decoded;
                if (at < text.size() && text[at] == ';') ++at;
                pos = at;
                continue;
            }
        }
        // Not an entity we decode: keep it, up to and including the next ";".
        std::size_t semi = text.find(';', pos + 1);
        std::size_t end = semi == std::string_view::npos ? text.size() : semi + 1;
        out.append(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

}  // namespace kws
