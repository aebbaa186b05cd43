#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/TextLines.h"

using namespace kavlo;

namespace {

using Lines = std::vector<std::string_view>;

TEST(TextLines, SplitsAtEveryBreakAndKeepsTheEmptyLinesBetween) {
    struct Case {
        std::string_view text;
        Lines lines;
        const char* why;
    } cases[] = {
        {"", {""}, "an empty text is one empty line"},
        {"a", {"a"}, "no break"},
        {"a\n", {"a", ""}, "a final break ends in an empty line"},
        {"a\r\nb", {"a", "", "b"}, "CR and LF are a break each"},
        {"a\x0B"
         "b\x0C"
         "c",
         {"a", "b", "c"},
         "VT and FF"},
        {"a\xC2\x85"
         "b",
         {"a", "b"},
         "NEL is two bytes"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         {"a", "b", "c"},
         "line and paragraph separators are three bytes"},
        {"a\xC2", {"a\xC2"}, "a NEL cut off at the end is no break"},
        {"a\xE2\x80", {"a\xE2\x80"}, "a separator cut off at the end is no break"},
        {"a\xE2\x80\xA7"
         "b",
         {"a\xE2\x80\xA7"
          "b"},
         "U+2027 is no break"},
        {"\xC3\xA9\n\xC3\xA9", {"\xC3\xA9", "\xC3\xA9"}, "other UTF-8 passes through whole"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitLines(c.text), c.lines) << c.why;
    }
}

TEST(TextLines, StrictUTF8) {
    struct Case {
        std::string_view text;
        bool valid;
        const char* why;
    } cases[] = {
        {"", true, "empty"},
        {"plain ASCII", true, "ASCII"},
        {"caf\xC3\xA9", true, "two bytes"},
        {"\xED\x9F\xBF", true, "U+D7FF, just below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000, just above the surrogates"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xC3\x28", false, "a lead byte without its continuation"},
        {"\xC3", false, "a sequence cut off at the end"},
        {"abc\xE2\x80", false, "a three-byte sequence cut off at the end"},
        {"\xC0\xAF", false, "overlong two bytes"},
        {"\xE0\x80\xAF", false, "overlong three bytes"},
        {"\xF0\x80\x80\xAF", false, "overlong four bytes"},
        {"\xED\xA0\x80", false, "a surrogate"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\x80", false, "a lone continuation byte"},
        {"\xF8\x88\x80\x80\x80", false, "a five-byte form"},
        {"\xFF", false, "0xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isStrictUTF8(c.text), c.valid) << c.why;
    }
}

}  // namespace
