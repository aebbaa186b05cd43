#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/regex/Regex.h"

using namespace kavlo;

namespace {

struct MatchCase {
    const char* pattern;
    unsigned options;
    std::string text;
    bool found;  // search
    bool whole;  // matchesWhole
    const char* why;
};

TEST(Regex, SearchAndWholeMatch) {
    const std::vector<MatchCase> cases = {
        {"example\\.com", Regex::kCaseInsensitive, "http://WWW.Example.COM/a", true, false,
         "case folded, found inside"},
        {"example\\.com", Regex::kNone, "http://WWW.Example.COM/a", false, false, "case kept without the option"},
        {"example.com", Regex::kNone, "exampleXcom", true, true, "an unquoted dot is any character"},
        {"^/path$", Regex::kNone, "/path", true, true, "anchors"},
        {"^b$", Regex::kNone, "a\nb\nc", false, false, "anchors hold the whole text by default"},
        {"^b$", Regex::kMultiline, "a\nb\nc", true, false, "anchors at line ends with the option"},
        {"a.c", Regex::kNone, "a\nc", false, false, "dot stops at a line break"},
        {"a.c", Regex::kDotMatchesLineBreaks, "a\nc", true, true, "dot takes it with the option"},
        {"a.b?", Regex::kLiteral, "xa.b?y", true, false, "literal text"},
        {"a.b?", Regex::kLiteral, "axb", false, false, "literal text has no syntax"},
        {"^ü.$", Regex::kNone, "üß", true, true, "UTF-8 text, one character per code point"},
        {"ÄRGER", Regex::kCaseInsensitive, "kein ärger", true, false, "case folding beyond ASCII"},
        {"^.$", Regex::kNone, "\xF0\x9F\x98\x80", true, true, "a character outside the BMP is one character"},
        {"^$", Regex::kNone, "", true, true, "empty text"},
        {"x", Regex::kNone, "", false, false, "empty text, no match"},
        {"", Regex::kNone, "anything", true, false, "empty pattern is found everywhere"},
    };
    for (const auto& c : cases) {
        Regex r(c.pattern, c.options);
        ASSERT_TRUE(r.isValid()) << c.why << ": " << r.errorText();
        RegexStatus status = RegexStatus::kFailed;
        EXPECT_EQ(r.search(c.text, &status), c.found) << c.why;
        EXPECT_EQ(status, RegexStatus::kOk) << c.why;
        EXPECT_EQ(r.matchesWhole(c.text), c.whole) << c.why;
    }
}

TEST(Regex, InvalidPatternMatchesNothing) {
    for (const char* p : {"*.example.com", "(", "[a-", "a{2,1}", "\\", "(?<name"}) {
        Regex r(p, Regex::kCaseInsensitive);
        EXPECT_FALSE(r.isValid()) << p;
        EXPECT_NE(r.errorText().find("U_REGEX_"), std::string::npos) << p << ": " << r.errorText();
        RegexStatus status = RegexStatus::kOk;
        EXPECT_FALSE(r.search("*.example.com", &status)) << p;
        EXPECT_EQ(status, RegexStatus::kInvalidPattern) << p;
        EXPECT_FALSE(r.matchesWhole(p)) << p;
        EXPECT_FALSE(r.firstMatch(p).has_value()) << p;
        EXPECT_EQ(r.replaceAll("keep me", "x"), "keep me") << p;
    }
    Regex none;
    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.search(""));
}

TEST(Regex, FirstMatchGivesGroupsAndByteOffsets) {
    // A two-byte character before the match: offsets count bytes, not characters.
    auto m = Regex("(b+)(x)?(c)").firstMatch("äbbc bc");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->start, 2u);
    EXPECT_EQ(m->end, 5u);
    ASSERT_EQ(m->groups.size(), 4u);
    EXPECT_EQ(m->group(0), "bbc");
    EXPECT_EQ(m->group(1), "bb");
    EXPECT_FALSE(m->groups[2].has_value()) << "a group that took no part";
    EXPECT_EQ(m->group(2), "");
    EXPECT_EQ(m->group(3), "c");
    EXPECT_EQ(m->group(9), "");

    EXPECT_FALSE(Regex("z").firstMatch("abc").has_value());

    // Look-behind and look-ahead around a greedy group that stays on its line.
    Regex ip(R"((?<="My-IP" : ")(.*)(?="))");
    auto found = ip.firstMatch("{\n  \"My-IP\" : \"203.0.113.7\",\n  \"x\" : \"y\"\n}");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->group(1), "203.0.113.7");
}

TEST(Regex, ReplaceAllWithGroupReferences) {
    struct Case {
        const char* pattern;
        unsigned options;
        std::string text;
        std::string replacement;
        std::string expected;
        RegexStatus status;
    };
    const std::vector<Case> cases = {
        // A comma that starts a further cookie is marked; one inside an Expires date stays.
        {",([^,;]*=)", Regex::kCaseInsensitive, "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT, b=2; Path=/, c=3",
         ";Kavlo-Set-Cookie-$1",
         "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT;Kavlo-Set-Cookie- b=2; Path=/;Kavlo-Set-Cookie- c=3",
         RegexStatus::kOk},
        {"(\\w+)@(\\w+)", Regex::kNone, "ann@host bob@box", "$2:$1", "host:ann box:bob", RegexStatus::kOk},
        {"o", Regex::kNone, "foo", "\\$", "f$$", RegexStatus::kOk},
        {"é", Regex::kNone, "café é", "e\xCC\x81", "cafe\xCC\x81 e\xCC\x81", RegexStatus::kOk},
        {"nothing", Regex::kNone, "text", "x", "text", RegexStatus::kOk},
        {"(a)", Regex::kNone, "banana", "$3", "banana", RegexStatus::kFailed},
    };
    for (const auto& c : cases) {
        RegexStatus status = RegexStatus::kInvalidPattern;
        EXPECT_EQ(Regex(c.pattern, c.options).replaceAll(c.text, c.replacement, &status), c.expected) << c.pattern;
        EXPECT_EQ(status, c.status) << c.pattern;
    }
}

TEST(Regex, EscapedTextMatchesOnlyItself) {
    const std::vector<std::string> texts = {
        "http://example.com/search?q=a+b", "http://[::1]:8080/x", "a|b", "(x){2}", "^$\\.*", "plain",
    };
    for (const auto& t : texts) {
        Regex r(Regex::escape(t));
        ASSERT_TRUE(r.isValid()) << t << ": " << r.errorText();
        EXPECT_TRUE(r.matchesWhole(t)) << t;
        EXPECT_FALSE(r.matchesWhole(t + "x")) << t;
    }
    // Why URLs must be quoted before use as a pattern.
    EXPECT_FALSE(Regex("http://example.com/search?q=a").search("http://example.com/search?q=a"));
    EXPECT_FALSE(Regex("http://example.com/list[1").isValid());
    EXPECT_FALSE(Regex("http://[::1]/").search("http://[::1]/"));
    EXPECT_FALSE(Regex(Regex::escape("a.c")).search("abc"));
}

class RegexLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::resetSinks();
        log::addCallbackSink([this](log::Level l, const std::string& m) {
            if (l == log::kWarn && m.rfind("Regex:", 0) == 0) warnings.push_back(m);
        });
    }
    void TearDown() override { log::resetSinks(); }
    std::vector<std::string> warnings;
};

TEST_F(RegexLimitTest, CatastrophicPatternStopsAtItsTimeLimit) {
    Regex r("(a+)+$");
    const std::string text = std::string(30, 'a') + "!";
    RegexStatus status = RegexStatus::kOk;
    EXPECT_FALSE(r.search(text, &status));
    EXPECT_EQ(status, RegexStatus::kTimedOut);
    EXPECT_FALSE(r.firstMatch(text, &status).has_value());
    EXPECT_EQ(status, RegexStatus::kTimedOut);
    EXPECT_EQ(r.replaceAll(text, "x", &status), text);
    EXPECT_EQ(status, RegexStatus::kTimedOut);

    // A copy shares the compiled pattern and its count; the warning comes once per pattern.
    Regex copy = r;
    EXPECT_FALSE(copy.search(text, &status));
    EXPECT_EQ(status, RegexStatus::kTimedOut);
    EXPECT_EQ(r.limitHits(), 4u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("(a+)+$"), std::string::npos);
    EXPECT_NE(warnings[0].find("time limit"), std::string::npos);

    // The same pattern on harmless text still answers.
    EXPECT_TRUE(r.search("aaa", &status));
    EXPECT_EQ(status, RegexStatus::kOk);
    EXPECT_EQ(r.limitHits(), 4u);
}

TEST_F(RegexLimitTest, DeepBacktrackingStopsAtItsStackLimit) {
    Regex r("(?:a|b)*c", Regex::kNone, Regex::Limits{1000, 64 * 1024});
    RegexStatus status = RegexStatus::kOk;
    EXPECT_FALSE(r.search(std::string(200000, 'a'), &status));
    EXPECT_EQ(status, RegexStatus::kStackOverflow);
    EXPECT_EQ(r.limitHits(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("stack limit"), std::string::npos);
    // Short input stays within the limit.
    EXPECT_TRUE(r.search("ababc", &status));
    EXPECT_EQ(status, RegexStatus::kOk);
}

}  // namespace
