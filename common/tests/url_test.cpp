#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "common/URL.h"

using namespace kavlo;

namespace {

struct Parsed {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    const char* absolute;  // the text it writes back
    const char* originForm;
};

TEST(URLTest, ParsesAbsoluteURLsIntoTheirParts) {
    const Parsed cases[] = {
        {"http://h/a?b=1", "http", "h", std::nullopt, "/a", "b=1", std::nullopt, "http://h/a?b=1", "/a?b=1"},
        // The scheme is lower-cased; the host keeps its case.
        {"HTTPS://Example.COM:8443/P#frag", "https", "Example.COM", 8443, "/P", std::nullopt, "frag",
         "https://Example.COM:8443/P#frag", "/P"},
        // No path: the origin form still starts with "/".
        {"http://h", "http", "h", std::nullopt, "", std::nullopt, std::nullopt, "http://h", "/"},
        {"http://h?x=1", "http", "h", std::nullopt, "", "x=1", std::nullopt, "http://h?x=1", "/?x=1"},
        // An empty query is kept as such.
        {"http://h/?", "http", "h", std::nullopt, "/", "", std::nullopt, "http://h/?", "/?"},
        // IPv6 literals lose their brackets in host() and regain them in the text.
        {"http://[::1]:60440/initialize", "http", "::1", 60440, "/initialize", std::nullopt, std::nullopt,
         "http://[::1]:60440/initialize", "/initialize"},
        {"https://[2001:db8::7]/", "https", "2001:db8::7", std::nullopt, "/", std::nullopt, std::nullopt,
         "https://[2001:db8::7]/", "/"},
        // Escapes, odd visible characters and raw UTF-8 in the path are kept byte for byte.
        {"http://h/a%20b/%zz|{}?q=%41&r=\xC3\xBC", "http", "h", std::nullopt, "/a%20b/%zz|{}", "q=%41&r=\xC3\xBC",
         std::nullopt, "http://h/a%20b/%zz|{}?q=%41&r=\xC3\xBC", "/a%20b/%zz|{}?q=%41&r=\xC3\xBC"},
        // "?" inside the query and the fragment is data.
        {"http://h/p?a?b#c?d", "http", "h", std::nullopt, "/p", "a?b", "c?d", "http://h/p?a?b#c?d", "/p?a?b"},
        {"http://my_host.example./x", "http", "my_host.example.", std::nullopt, "/x", std::nullopt, std::nullopt,
         "http://my_host.example./x", "/x"},
        {"http://10.0.0.1:65535/", "http", "10.0.0.1", 65535, "/", std::nullopt, std::nullopt, "http://10.0.0.1:65535/",
         "/"},
        {"git+ssh://h/r", "git+ssh", "h", std::nullopt, "/r", std::nullopt, std::nullopt, "git+ssh://h/r", "/r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
        EXPECT_EQ(url->absoluteString(), c.absolute);
        EXPECT_EQ(url->originForm(), c.originForm);
        EXPECT_EQ(URL::parse(url->absoluteString()), url);
    }
}

TEST(URLTest, RefusesMalformedOrAmbiguousText) {
    const std::string cases[] = {
        "",
        "h/p",
        "/p",
        "http:/h/p",
        "http:h",
        "://h/",
        "1http://h/",
        "ht tp://h/",
        "http://",
        "http:///p",
        "http://?q",
        // Ports: empty, zero, too large, not a number.
        "http://h:/",
        "http://h:0/",
        "http://h:65536/",
        "http://h:123456/",
        "http://h:8o/",
        "http://h:-1/",
        "http://h:80:81/",
        // User information makes one host look like another.
        "http://user@h/",
        "http://good.example:x@evil.example/",
        "http://good.example\\@evil.example/",
        // Hosts: white space, escapes, empty labels, non-ASCII, sub-delimiters.
        "http://h h/",
        "http://ex%41mple.com/",
        "http://a..b/",
        "http://.a/",
        "http://./",
        "http://h\xC3\xBC/",
        "http://a,b/",
        "http://a;b/",
        // IPv6 literals: unclosed, trailing junk, zone, not an address, unbracketed.
        "http://[::1/",
        "http://[::1]x/",
        "http://[::1]:/",
        "http://[fe80::1%25eth0]/",
        "http://[g::1]/",
        "http://[1:2:3]/",
        "http://[]/",
        "http://::1/",
        // White space and control bytes anywhere else.
        "http://h/a b",
        "http://h/a\tb",
        "http://h/a\r\nX-Injected: 1",
        "http://h/?a b",
        "http://h/#a b",
        "http://h/\x7f",
        std::string("http://h/a\0b", 12),
        " http://h/",
        "http://h/ ",
        "http://h/a#b#c",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(URL::parse(text));
    }
}

TEST(URLTest, StandardisingResolvesDotSegmentsOnlyInThePath) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a/../b", "http://h/b"},
        {"http://h/a/./b", "http://h/a/b"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/a/b/.", "http://h/a/b/"},
        {"http://h/..", "http://h/"},
        {"http://h/../../a", "http://h/a"},
        {"http://h/a/b/../../../c", "http://h/c"},
        // Escaped dots are dots to the servers that get the request.
        {"http://h/a/%2e%2E/b", "http://h/b"},
        {"http://h/a/.%2e", "http://h/"},
        {"http://h/a/%2E./b", "http://h/b"},
        {"http://h/a/%2e/b", "http://h/a/b"},
        // An empty segment is a segment.
        {"http://h/a//../b", "http://h/a/b"},
        {"http://h/a//b", "http://h/a//b"},
        // Names that merely contain dots are not dot segments.
        {"http://h/..a/b./.../c", "http://h/..a/b./.../c"},
        {"http://h/a/%2e%2e%2e", "http://h/a/%2e%2e%2e"},
        // Query and fragment are left alone.
        {"http://h/a/../b?x=/../y#/./z", "http://h/b?x=/../y#/./z"},
        {"http://h", "http://h"},
        {"http://h/", "http://h/"},
        {"http://h:81/a/", "http://h:81/a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto url = URL::parse(c.in);
        ASSERT_TRUE(url);
        const URL standard = url->standardized();
        EXPECT_EQ(standard.absoluteString(), c.out);
        EXPECT_EQ(standard.standardized(), standard);
        EXPECT_EQ(standard.host(), url->host());
        EXPECT_EQ(standard.port(), url->port());
    }
}

TEST(URLTest, TheCanonicalHostLosesOneTrailingDotAndIsLowerCase) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://BLOCKED.example./Path?Q=A", "http://blocked.example/Path?Q=A"},
        {"https://Blocked.Example.:8443/", "https://blocked.example:8443/"},
        {"http://blocked.example/", "http://blocked.example/"},
        {"http://LOCALHOST./x", "http://localhost/x"},
        {"http://10.1.2.3/", "http://10.1.2.3/"},
        {"http://[FE80::1]:81/", "http://[fe80::1]:81/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto url = URL::parse(c.in);
        ASSERT_TRUE(url);
        const URL canonical = url->withCanonicalHost();
        EXPECT_EQ(canonical.absoluteString(), c.out);
        EXPECT_EQ(canonical.withCanonicalHost(), canonical);
        EXPECT_EQ(canonical.path(), url->path());
    }
}

TEST(URLTest, DefaultPortFollowsTheScheme) {
    const struct {
        const char* text;
        std::uint16_t port;
    } cases[] = {
        {"http://h/", 80}, {"HTTP://h/", 80},        {"https://h/", 443},   {"HttpS://h/", 443},
        {"ftp://h/", 0},   {"http://h:8080/", 8080}, {"https://h:80/", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->portOrDefault(), c.port);
    }
}

TEST(URLTest, HostFieldTextParsesAsHostAndOptionalPort) {
    const struct {
        const char* text;
        std::optional<HostPort> expected;
    } cases[] = {
        {"h", HostPort{"h", std::nullopt}},
        {"Example.com:8080", HostPort{"Example.com", 8080}},
        {"[::1]", HostPort{"::1", std::nullopt}},
        {"[::1]:60440", HostPort{"::1", 60440}},
        {"127.0.0.1:1", HostPort{"127.0.0.1", 1}},
        {"", std::nullopt},
        {"h:", std::nullopt},
        {":80", std::nullopt},
        {"h:80:80", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]80", std::nullopt},
        {"h h", std::nullopt},
        {"u@h", std::nullopt},
        {"h/p", std::nullopt},
        {"h:0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(URL::parseHostPort(c.text), c.expected);
    }
}

TEST(URLTest, OriginFormTargetWithAHostMakesAnAbsoluteURL) {
    const auto url = URL::fromOriginForm("http", "h:8080", "/a?b=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "h");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->path(), "/a");
    EXPECT_EQ(url->query(), "b=1");
    EXPECT_EQ(url->absoluteString(), "http://h:8080/a?b=1");

    EXPECT_EQ(URL::fromOriginForm("http", "[::1]", "/")->absoluteString(), "http://[::1]/");
    EXPECT_FALSE(URL::fromOriginForm("http", "h", "a"));
    EXPECT_FALSE(URL::fromOriginForm("http", "h", "/a#f"));
    EXPECT_FALSE(URL::fromOriginForm("http", "h:x", "/"));
    EXPECT_FALSE(URL::fromOriginForm("", "h", "/"));
}

TEST(URLTest, OriginFormIsAPathWithAnOptionalQuery) {
    const struct {
        std::string target;
        bool ok;
    } cases[] = {
        {"/", true},          {"/a/b?c=d", true}, {"/a?b?c", true},  {"//x", true},
        {"/?", true},         {"", false},        {"a/b", false},    {"*", false},
        {"/a#f", false},      {"/a b", false},    {"/a?b c", false}, {std::string("/\0", 2), false},
        {"http://h/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.target));
        EXPECT_EQ(URL::isOriginForm(c.target), c.ok);
    }
}

TEST(URLTest, LastPathComponentIgnoresOneTrailingSlash) {
    const struct {
        const char* text;
        const char* last;
    } cases[] = {
        {"http://localhost:60440/initialize", "initialize"},
        {"http://localhost:60440/a/GetStatus/", "GetStatus"},
        {"http://h/a/b?c/d", "b"},
        {"http://h/", "/"},
        {"http://h", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(URL::parse(c.text)->lastPathComponent(), c.last);
    }
}

}  // namespace

TEST(HostIsInDomain, WholeLabelsCaseDotsAndAddresses) {
    struct Case {
        const char* host;
        const char* domain;
        bool in;     // this domain or under it
        bool below;  // strictly under it
    };
    const Case cases[] = {
        {"example.com", "example.com", true, false},
        {"www.example.com", "example.com", true, true},
        {"a.b.example.com", "example.com", true, true},
        {"WWW.Example.COM", "example.com", true, true},
        {"www.example.com", "EXAMPLE.com", true, true},
        {"evil-example.com", "example.com", false, false},
        {"evilexample.com", "example.com", false, false},
        {"example.com.evil.net", "example.com", false, false},
        {"com", "example.com", false, false},
        {"example.co", "example.com", false, false},
        // One trailing dot on either side, never two.
        {"example.com.", "example.com", true, false},
        {"www.example.com.", "example.com", true, true},
        {"www.example.com", "example.com.", true, true},
        {"example.com.", "example.com.", true, false},
        {"example.com..", "example.com", false, false},
        {".", ".", false, false},
        // Addresses are only themselves.
        {"1.2.3.4", "1.2.3.4", true, false},
        {"11.2.3.4", "1.2.3.4", false, false},
        {"1.2.3.4", "2.3.4", false, false},
        {"10.0.0.1", "0.0.1", false, false},
        {"127.0.0.1.", "127.0.0.1", true, false},
        {"::1", "::1", true, false},
        {"[::1]", "::1", true, false},
        {"[FE80::1]", "[fe80::1]", true, false},
        {"a::1", "::1", false, false},
        {"[::1]", "example.com", false, false},
        {"www.example.com", "[::1]", false, false},
        // Nothing is in an empty domain, and an empty host is in none.
        {"", "example.com", false, false},
        {"example.com", "", false, false},
        {"", "", false, false},
        {"example.com", ".", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostIsInDomain(c.host, c.domain), c.in) << '"' << c.host << "\" in \"" << c.domain << '"';
        EXPECT_EQ(hostIsInDomain(c.host, c.domain, DomainMatch::kBelowOnly), c.below)
            << '"' << c.host << "\" below \"" << c.domain << '"';
    }
}

TEST(DottedQuad, OnlyThePlainSpelling) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> address;
    };
    const Case cases[] = {
        {"0.0.0.0", 0u},
        {"1.2.3.4", 0x01020304u},
        {"10.0.0.1", 0x0A000001u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {".1.2.3.4", std::nullopt},
        {"1..2.3", std::nullopt},
        {"010.0.0.1", std::nullopt},  // octal 8.0.0.1 to a resolver
        {"10.01.2.3", std::nullopt},
        {"0x0A.0.0.1", std::nullopt},
        {"10.0001.2.3", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"167772161", std::nullopt},  // one number is an address to inet_aton, not here
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDottedQuad(c.text), c.address) << '"' << c.text << '"';
}

namespace kavlo {
namespace {

// The resolver's reading, checked against the C library's own inet_aton on every form; the
// plain spelling is the only one that is not ambiguous.
TEST(ResolverIPv4, ReadsEveryLiteralAsTheSystemResolverDoes) {
    const char* texts[] = {
        "1.2.3.4",    "010.1.2.3",  "012.1.2.3",   "0x0A.1.2.3", "0X0a.0.0.1",  "10.1.2.0x3",   "1.2.3.0x4",
        "0x7f.1",     "127.1",      "127.0.1",     "0x7f000001", "2130706433",  "017700000001", "0",
        "0x",         "00",         "1.2.3.4.5",   "1..2.3",     ".1.2.3",      "1.2.3.",       "08.1.2.3",
        "09",         "0xg",        "1.256.3.4",   "1.2.65536",  "1.2.65535",   "1.16777216",   "1.16777215",
        "4294967296", "4294967295", "0x100000000", "256.1",      "example.com", "cafe",         "0xcafe",
        "1.2.3.4x",   "+1.2.3.4",   "-1",          "",           "1.2.3.09",    "192.168.01.1",
    };
    for (const char* text : texts) {
        in_addr expected{};
        const bool system = ::inet_aton(text, &expected) != 0;
        const auto ours = parseResolverIPv4(text);
        ASSERT_EQ(ours.has_value(), system) << '"' << text << '"';
        if (ours) {
            EXPECT_EQ(*ours, ntohl(expected.s_addr)) << '"' << text << '"';
        }
        EXPECT_EQ(isAmbiguousIPv4Literal(text), system && !parseDottedQuad(text)) << '"' << text << '"';
        if (system) {
            EXPECT_TRUE(hostIsAddressLiteral(text)) << '"' << text << '"';
        }
    }
    EXPECT_EQ(parseResolverIPv4("010.1.2.3"), 0x08010203u);
    EXPECT_TRUE(isAmbiguousIPv4Literal("010.1.2.3"));
    EXPECT_FALSE(isAmbiguousIPv4Literal("10.1.2.3"));
    EXPECT_FALSE(isAmbiguousIPv4Literal("example.com"));
    // A hex last part makes a name an address: never "under" another.
    EXPECT_FALSE(hostIsInDomain("1.2.3.0x4", "2.3.0x4"));
}

}  // namespace
}  // namespace kavlo
