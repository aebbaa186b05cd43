#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/AsciiText.h"

using namespace kavlo;

namespace {

TEST(AsciiText, CaseChangesOnlyTheAsciiLetters) {
    EXPECT_EQ(ascii::lowercased("Content-LENGTH: 12"), "content-length: 12");
    EXPECT_EQ(ascii::uppercased("abc-xyz 09"), "ABC-XYZ 09");
    // Bytes above 0x7F (UTF-8, Latin-1) stay as they are.
    EXPECT_EQ(ascii::lowercased("\xC3\x89T\xC9"), "\xC3\x89t\xC9");
    EXPECT_EQ(ascii::uppercased("\xC3\xA9t\xE9"), "\xC3\xA9T\xE9");
    EXPECT_EQ(ascii::lowercased(""), "");
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(ascii::isAlpha(ch), letter) << c;
        if (!letter) {
            EXPECT_EQ(ascii::toLower(ch), ch) << c;
            EXPECT_EQ(ascii::toUpper(ch), ch) << c;
        }
    }
}

TEST(AsciiText, CaseDoesNotFollowTheLocale) {
    // In a Turkish locale the C library lower-cases "I" to a dotless i; protocol text must not.
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous ? previous : "C";
    const bool turkish = std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9") || std::setlocale(LC_CTYPE, "tr_TR.UTF-8");
    EXPECT_EQ(ascii::lowercased("TITLE"), "title");
    EXPECT_TRUE(ascii::iequals("I", "i"));
    std::setlocale(LC_CTYPE, saved.c_str());
    if (!turkish) GTEST_LOG_(INFO) << "no Turkish locale installed; checked under " << saved;
}

TEST(AsciiText, ComparesIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of the comparison
    };
    const Case cases[] = {
        {"", "", 0},          {"Host", "host", 0}, {"HOST", "hOsT", 0}, {"host", "hosts", -1},
        {"hosts", "Host", 1}, {"a", "B", -1},      {"Z", "a", 1},  // "z" after "a", though 'Z' < 'a' as bytes
        {"", "a", -1},        {"\xE9", "\xC9", 1},                 // not letters here: compared as bytes
        {"\x7F", "\x80", -1}, {"[", "a", -1},  // '[' sits between the cases: compared after lower-casing
    };
    for (const auto& c : cases) {
        const int got = ascii::compareIgnoringCase(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.order) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(ascii::iequals(c.a, c.b), c.order == 0) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
    EXPECT_TRUE(ascii::startsWithIgnoringCase("Transfer-Encoding", "TRANSFER-"));
    EXPECT_FALSE(ascii::startsWithIgnoringCase("Trans", "transfer"));
    EXPECT_TRUE(ascii::startsWithIgnoringCase("x", ""));
    EXPECT_TRUE(ascii::endsWithIgnoringCase("gzip, CHUNKED", "chunked"));
    EXPECT_FALSE(ascii::endsWithIgnoringCase("ed", "chunked"));
}

TEST(AsciiText, Trims) {
    struct Case {
        const char* text;
        const char* all;  // both ends, white space
        const char* leading;
        const char* trailing;
        const char* blanks;  // both ends, spaces and tabs only
    };
    const Case cases[] = {
        {"", "", "", "", ""},
        {"   ", "", "", "", ""},
        {"a", "a", "a", "a", "a"},
        {" \t a b \t ", "a b", "a b \t ", " \t a b", "a b"},
        {"\r\n\v\fx\r\n", "x", "x\r\n", "\r\n\v\fx", "\r\n\v\fx\r\n"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // no-break space is not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::trim(c.text), c.all) << '"' << c.text << '"';
        EXPECT_EQ(ascii::trimLeading(c.text), c.leading) << '"' << c.text << '"';
        EXPECT_EQ(ascii::trimTrailing(c.text), c.trailing) << '"' << c.text << '"';
        EXPECT_EQ(ascii::trim(c.text, ascii::kSpacesAndTabs), c.blanks) << '"' << c.text << '"';
    }
    for (int c = 0; c < 256; ++c) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        EXPECT_EQ(ascii::isSpace(static_cast<char>(c)), space) << c;
    }
}

TEST(AsciiText, ParsesStrictDecimals) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> refused;  // no sign allowed
        std::optional<std::int64_t> allowed;  // with Sign::kAllowed
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"007", 7, 7},
        {"12345", 12345, 12345},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"-9223372036854775808", std::nullopt, INT64_MIN},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"-1", std::nullopt, -1},
        {"+1", std::nullopt, 1},
        {"+-1", std::nullopt, std::nullopt},
        {"-+1", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1a", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\xD9\xA1", std::nullopt, std::nullopt},  // an Arabic-Indic digit one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::parseDecimal<std::int64_t>(c.text), c.refused) << '"' << c.text << '"';
        EXPECT_EQ(ascii::parseDecimal<std::int64_t>(c.text, ascii::Sign::kAllowed), c.allowed) << '"' << c.text << '"';
    }
    // The type's own range, and no minus for unsigned types even when signs are allowed.
    EXPECT_EQ(ascii::parseDecimal<std::uint8_t>("255"), std::optional<std::uint8_t>(255));
    EXPECT_EQ(ascii::parseDecimal<std::uint8_t>("256"), std::nullopt);
    EXPECT_EQ(ascii::parseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ascii::parseDecimal<std::uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(ascii::parseDecimal<std::uint32_t>("-0", ascii::Sign::kAllowed), std::nullopt);
    EXPECT_EQ(ascii::parseDecimal<std::uint32_t>("+7", ascii::Sign::kAllowed), 7u);
    EXPECT_EQ(ascii::parseDecimal<int>("-2147483648", ascii::Sign::kAllowed), INT32_MIN);
    EXPECT_EQ(ascii::parseDecimal<int>("2147483648"), std::nullopt);
}

TEST(AsciiText, ReadsLeadingIntegersLeniently) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    const Case cases[] = {
        {"42", 42},
        {"  -12abc", -12},
        {"\t\n\v\f\r 7", 7},
        {"+5", 5},
        {"007x", 7},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"1 2", 1},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999", INT64_MIN},
        {"\xA0"
         "12",
         0},  // a no-break space is not white space here
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::leadingInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(AsciiText, HexDigits) {
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(ascii::hexValue(ch), expected) << c;
        EXPECT_EQ(ascii::isHexDigit(ch), expected >= 0) << c;
    }
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(ascii::hexValue(ascii::hexDigit(v)), static_cast<int>(v));
        EXPECT_EQ(ascii::hexValue(ascii::hexDigit(v, ascii::Case::kUpper)), static_cast<int>(v));
    }
    EXPECT_EQ(ascii::hexDigit(0x1A), 'a');  // only the low four bits
    EXPECT_EQ(ascii::toHex(std::string("\x00\x7F\x80\xFF", 4)), "007f80ff");
    EXPECT_EQ(ascii::toHex("\xAB\x01", ascii::Case::kUpper), "AB01");
    EXPECT_EQ(ascii::toHex(""), "");
}

}  // namespace
