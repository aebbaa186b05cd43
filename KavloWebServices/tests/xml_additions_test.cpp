#include <gtest/gtest.h>

#include "KavloWebServices/Private/XMLAdditions.h"

using kws::XMLAdditions;

namespace {

TEST(XMLAdditions, DigestsUseTheirOwnLetterCaseAndGiveNothingForEmptyText) {
    EXPECT_EQ(XMLAdditions::MD5String("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(XMLAdditions::SHA256String("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes stop at the first zero byte.
    EXPECT_EQ(XMLAdditions::MD5String(std::string_view("abc\0def", 7)), XMLAdditions::MD5String("abc"));
    EXPECT_EQ(XMLAdditions::MD5String(""), std::nullopt);
    EXPECT_EQ(XMLAdditions::SHA256String(""), std::nullopt);
    // RFC 4231 test case 2.
    EXPECT_EQ(XMLAdditions::HMACSHA256("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(XMLAdditions, EscapingEscapesEachCharacterOnceAndUnescapingUndoesIt) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"a<b", "a&lt;b"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
        {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
        // Text that already looks escaped is escaped once more, and comes back as it was.
        {"&lt;", "&amp;lt;"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XMLAdditions::stringByEscapingXML(c.text), c.escaped) << c.text;
        EXPECT_EQ(XMLAdditions::stringByUnescapingXML(c.escaped), c.text) << c.text;
    }
}

TEST(XMLAdditions, StrippingRemovesOnlyTheNamedElementsTags) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"<String>inner</String>", "inner"},
        {"<a><String attr=\"1\">x</String><String/></a>", "<a>x</a>"},
        // An element whose name merely begins with the name keeps its tags.
        {"<Strings>x</Strings><String>y</String>", "<Strings>x</Strings>y"},
        {"no tags", "no tags"},
        {"<String", "<String"},
    };
    for (const auto& c : cases) EXPECT_EQ(XMLAdditions::stringByStrippingElement(c.in, "String"), c.out) << c.in;
}

TEST(XMLAdditions, StrippingCRNLKeepsLineFeeds) {
    EXPECT_EQ(XMLAdditions::stringByStrippingCRNL("a\r\nb&#xD;&#xA;c\r"), "a\nbc");
}

TEST(XMLAdditions, AmpersandSteps) {
    EXPECT_EQ(XMLAdditions::stringByEscapingAND("a&b&amp;"), "a&amp;b&amp;amp;");
    EXPECT_EQ(XMLAdditions::stringByUnescapingAND("a&amp;b&amp;amp;"), "a&b&amp;");
}

TEST(XMLAdditions, DecodingEntities) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        // White space is kept, before and after entities.
        {"a &amp; b", "a & b"},
        {"  lead &lt; trail  ", "  lead < trail  "},
        {"\n&gt;\n", "\n>\n"},
        {"&#65;&#x42;&#x43", "ABC"},
        {"&#65 x", "A x"},
        {"&AMP;&Lt;&QUOT;&#X44;", "&<\"D"},
        // Above U+FFFF: the whole code point, as UTF-8.
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#xE9;", "\xC3\xA9"},
        // Other sequences stay as written.
        {"&nbsp;x", "&nbsp;x"},
        {"&#;x", "&#;x"},
        {"&#xZZ;", "&#xZZ;"},
        {"&#x110000;", "&#x110000;"},
        {"&#xD800;", "&#xD800;"},
        {"a & b", "a & b"},
        {"  no entity", "  no entity"},
    };
    for (const auto& c : cases) EXPECT_EQ(XMLAdditions::stringByDecodingXMLEntities(c.in), c.out) << c.in;
}

}  // namespace
