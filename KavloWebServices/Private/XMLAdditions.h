#pragma once

// Text operations of the XML client: hex digests, the keyed digest that signs request bodies,
// and XML escaping, unescaping, stripping and entity decoding. Plain functions of their input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kws {

class XMLAdditions {
public:
    // MD5 of the text's bytes up to its first zero byte, 32 upper-case hex digits; none for "".
    static std::optional<std::string> MD5String(std::string_view text);
    // SHA-256 likewise, 64 lower-case hex digits; none for "".
    static std::optional<std::string> SHA256String(std::string_view text);
    // HMAC-SHA256 of the message keyed with the key's bytes, 64 lower-case hex digits.
    static std::string HMACSHA256(std::string_view message, std::string_view key);

    // The five XML characters as entities ("&" first, so each is escaped once).
    static std::string stringByEscapingXML(std::string_view text);
    // The five entities back to their characters ("&amp;" last, so it undoes the escaping once).
    static std::string stringByUnescapingXML(std::string_view text);
    // Every start, end and empty-element tag of the element of exactly that name removed.
    static std::string stringByStrippingElement(std::string_view text, std::string_view element);
    // "&#xD;", then "&#xA;", then carriage returns removed; line feeds stay.
    static std::string stringByStrippingCRNL(std::string_view text);
    static std::string stringByUnescapingAND(std::string_view text);
    static std::string stringByEscapingAND(std::string_view text);
    // The five named entities (any case) and numeric ones (decimal, or "x" and hex, the ";"
    // optional) decoded, white space kept; a code point above U+FFFF becomes its UTF-8 bytes.
    // Other "&" sequences stay as written.
    static std::string stringByDecodingXMLEntities(std::string_view text);

    // Every occurrence of `from` replaced by `to`, left to right.
    static std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
    // UTF-8 bytes of a code point; empty for a surrogate or a value past U+10FFFF.
    static std::string utf8(std::uint32_t codePoint);
};

}  // namespace kws
