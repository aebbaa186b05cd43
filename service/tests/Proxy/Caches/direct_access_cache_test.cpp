#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/HTTPMessage.h"
#include "common/URL.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;

namespace {

// A request as a redirected browser sends it: origin-form target and a Host field.
HTTPMessage browserRequest(const std::string& host, const std::string& target) {
    HTTPMessage m = HTTPMessage::initEmptyRequest();
    EXPECT_TRUE(m.appendData("GET " + target + " HTTP/1.1\r\n"));
    EXPECT_TRUE(m.appendData("Host: " + host + "\r\n"));
    EXPECT_TRUE(m.appendData("User-Agent: test\r\n"));
    EXPECT_TRUE(m.appendData("\r\n"));
    EXPECT_TRUE(m.isHeaderComplete());
    return m;
}

HTTPMessage requestFor(const std::string& url) {
    std::optional<URL> parsed = URL::parse(url);
    EXPECT_TRUE(parsed) << url;
    return HTTPMessage::initRequestWithMethod("GET", *parsed, "HTTP/1.1");
}

// The filter server's direct-access answer; no field when `accessRedirect` is none.
HTTPMessage answer(std::optional<std::string> accessRedirect) {
    HTTPMessage m = HTTPMessage::initResponseWithStatusCode(302, "Found", "HTTP/1.1");
    if (accessRedirect) {
        EXPECT_TRUE(m.setHeaderField("Kavlo-Access-Redirect", *accessRedirect));
    }
    return m;
}

class DirectAccessCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    KavloDirectAccessCache cache_{clock_};
};

}  // namespace

TEST(DirectAccessCacheBaseDomainTest, LastTwoLabelsInLowerCase) {
    struct Case {
        const char* host;
        std::optional<std::string> base;
    };
    const std::vector<Case> cases = {
        {"a.b.c", "b.c"},
        {"b.c", "b.c"},
        {"a.b.c.d", "c.d"},
        {"WWW.Example.COM", "example.com"},
        {"www.example.co.uk", "co.uk"},
        {"10.0.0.1", "0.1"},
        {"localhost", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {".b", std::nullopt},
        {"b.", std::nullopt},
        {"a.b.", std::nullopt},
        {"a..b", std::nullopt},
        {"::1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KavloDirectAccessCache::baseDomain(c.host), c.base) << '"' << c.host << '"';
    }
}

// The server's "max-age=60" alone: the request's own URL is the rule for 60 s. It covers longer
// URLs containing it, without regard to case; then it lapses, and the next purge removes it.
TEST_F(DirectAccessCacheTest, OwnUrlRuleLivesForItsMaxAge) {
    HTTPMessage request = browserRequest("www.example.com", "/news/a.b?id=7");
    const AbsoluteTime stored = clock_->absoluteNow();
    cache_.cacheRequest(request, answer("max-age=60"));

    auto rules = cache_.directAccessRules("example.com");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].regex, "http://www.example.com/news/a.b?id=7");
    EXPECT_TRUE(rules[0].literal);
    EXPECT_DOUBLE_EQ(rules[0].expiry, stored + 60);

    struct Case {
        const char* url;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"http://www.example.com/news/a.b?id=7", true},
        {"http://www.example.com/news/a.b?id=7&page=2", true},
        {"HTTP://WWW.EXAMPLE.COM/NEWS/A.B?ID=7", true},
        // Taken literally: "." and "?" are not pattern syntax here.
        {"http://www.example.com/news/aXb?id=7", false},
        {"http://www.example.com/news/a.id=7", false},
        {"http://www.example.com/news/", false},
        {"http://other.example.com/news/a.b?id=7", false},
        {"http://www.example.org/news/a.b?id=7", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cache_.isCachedRequest(requestFor(c.url)), c.direct) << c.url;
    EXPECT_TRUE(cache_.isCachedRequest(browserRequest("www.example.com", "/news/a.b?id=7")));

    clock_->advance(59.5);
    EXPECT_TRUE(cache_.isCachedRequest(request));
    clock_->advance(0.5);
    EXPECT_FALSE(cache_.isCachedRequest(request)) << "lapsed at its expiry";
    EXPECT_EQ(cache_.directAccessRules("example.com").size(), 1u) << "kept until the purge";
    cache_.sync();
    EXPECT_TRUE(cache_.directAccessRules("example.com").empty());
    EXPECT_TRUE(cache_.baseDomains().empty());
}

// A URL holding "[" would not even compile as a pattern, so it could never have matched.
TEST_F(DirectAccessCacheTest, OwnUrlWithPatternSyntaxMatchesItself) {
    for (const char* target : {"/search?q=(a", "/list?ids[]=1&ids[]=2", "/p?x=*+$^|\\"}) {
        HTTPMessage request = browserRequest("shop.example.net", target);
        cache_.cacheRequest(request, answer("max-age=60"));
        EXPECT_TRUE(cache_.isCachedRequest(request)) << target;
    }
}

// How the access-redirect field becomes a rule: parts split at ",", keys without regard to
// case, parts without a usable "=" skipped, later parts winning, lenient numbers.
TEST_F(DirectAccessCacheTest, AccessRedirectFieldIsReadPartByPart) {
    const std::string url = "http://www.example.com/video?x=y&b=1";
    struct Case {
        const char* field;
        std::string pattern;  // "" for the request's own URL
        double lifetime;
    };
    const std::vector<Case> cases = {
        {"max-age=60", "", 60},
        {"MAX-AGE=60", "", 60},
        {" Max-Age = 45 ,\tmatch = example\\.com/vid ", "example\\.com/vid", 45},
        {"max-age", "", 600},
        {"match=", "", 600},
        {"match=,max-age=5", "", 5},
        {"max-age=,match", "", 600},
        {"=60", "", 600},
        {"max-age=abc", "", 0},
        {"max-age= -30", "", -30},
        {"max-age=+45s", "", 45},
        {"max-age=10,max-age=20", "", 20},
        {"match=zzz,match=b=1", "b=1", 600},
        {"match=x=y", "x=y", 600},
        {"other=1, ,,", "", 600},
        {"", "", 600},
        {"max-age=99999999999999999999999", "", 9223372036854775807.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        KavloDirectAccessCache cache(clock_);
        cache.cacheRequest(requestFor(url), answer(std::string(c.field)));
        auto rules = cache.directAccessRules("example.com");
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].regex, c.pattern.empty() ? url : c.pattern);
        EXPECT_EQ(rules[0].literal, c.pattern.empty());
        EXPECT_DOUBLE_EQ(rules[0].expiry, clock_->absoluteNow() + c.lifetime);
        // Born expired when its max-age does not read as a positive number.
        EXPECT_EQ(cache.isCachedRequest(requestFor(url)), c.lifetime > 0);
    }
}

TEST_F(DirectAccessCacheTest, NothingIsStoredWithoutFieldUrlOrBaseDomain) {
    cache_.cacheRequest(requestFor("http://www.example.com/"), answer(std::nullopt));
    cache_.cacheRequest(browserRequest("localhost", "/"), answer("max-age=60"));
    cache_.cacheRequest(browserRequest("localhost:8080", "/x"), answer("match=.*"));
    cache_.cacheRequest(browserRequest("[::1]", "/"), answer("max-age=60"));
    HTTPMessage noHost = HTTPMessage::initEmptyRequest();
    ASSERT_TRUE(noHost.appendData("GET /x HTTP/1.0\r\n\r\n"));
    cache_.cacheRequest(noHost, answer("max-age=60"));
    cache_.cacheRequest(HTTPMessage(), answer("max-age=60"));
    EXPECT_TRUE(cache_.baseDomains().empty());
    EXPECT_FALSE(cache_.isCachedRequest(browserRequest("localhost", "/")));
    EXPECT_FALSE(cache_.isCachedRequest(noHost));
}

TEST_F(DirectAccessCacheTest, SamePatternReplacesTheRuleAndItsExpiry) {
    HTTPMessage request = requestFor("http://cdn.example.com/app.js");
    cache_.cacheRequest(request, answer("max-age=600, match=cdn\\.example\\.com/"));
    clock_->advance(100);
    cache_.cacheRequest(requestFor("http://cdn.example.com/other.js"),
                        answer("max-age=10, match=cdn\\.example\\.com/"));
    auto rules = cache_.directAccessRules("example.com");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_DOUBLE_EQ(rules[0].expiry, clock_->absoluteNow() + 10);
    clock_->advance(10);
    EXPECT_FALSE(cache_.isCachedRequest(request)) << "the shorter expiry replaced the longer one";

    // A different pattern is a rule of its own.
    cache_.cacheRequest(request, answer("max-age=60"));
    cache_.cacheRequest(request, answer("max-age=60, match=\\.js$"));
    EXPECT_EQ(cache_.directAccessRules("example.com").size(), 3u);
    EXPECT_TRUE(cache_.isCachedRequest(requestFor("http://img.example.com/lib.JS")));
}

// A pattern that does not compile matches nothing: "matches everything" would unfilter the
// whole base domain. The domain's other rules keep working.
TEST_F(DirectAccessCacheTest, InvalidServerPatternMatchesNothing) {
    for (const char* pattern : {"*", "*.example.com", "(", "[a-", "x\\"}) {
        cache_.cacheRequest(requestFor("http://www.example.com/page"), answer(std::string("match=") + pattern));
    }
    EXPECT_TRUE(cache_.directAccessRules("example.com").empty());
    EXPECT_FALSE(cache_.isCachedRequest(requestFor("http://www.example.com/page")));
    EXPECT_FALSE(cache_.isCachedRequest(requestFor("http://example.com/")));

    cache_.cacheRequest(requestFor("http://www.example.com/page"), answer("match=/pa(g)e"));
    EXPECT_TRUE(cache_.isCachedRequest(requestFor("http://www.example.com/page")));
}

// A server pattern with catastrophic backtracking is stopped by the time limit, counts as no
// match, and does not keep the domain's other rules from answering.
TEST_F(DirectAccessCacheTest, PathologicalPatternStopsAtItsTimeLimit) {
    const std::string host = "www.example.com";
    const std::string target = "/" + std::string(30, 'a') + "!";
    cache_.cacheRequest(browserRequest(host, "/start"), answer("match=(a+)+$"));
    EXPECT_FALSE(cache_.isCachedRequest(browserRequest(host, target)));
    EXPECT_EQ(cache_.patternLimitHits(), 1u);

    cache_.cacheRequest(browserRequest(host, target), answer("max-age=60"));
    EXPECT_TRUE(cache_.isCachedRequest(browserRequest(host, target)));
    EXPECT_TRUE(cache_.isCachedRequest(browserRequest(host, "/aaa"))) << "harmless text still matches";
}

TEST_F(DirectAccessCacheTest, AllowedNamesAreTrimmedDeduplicatedAndGrouped) {
    cache_.cacheAllowedSNIDomainList(
        {"www.example.com", "", "  \r\n", "example.com\r\n", "www.example.com", "localhost", "\t*.cdn.example.net ",
         "mail.example.org\n", "www.example.com\n", "."},
        "P1");
    EXPECT_EQ(cache_.baseDomains(), (std::vector<std::string>{"example.com", "example.net", "example.org"}));
    EXPECT_EQ(cache_.allowedSNINames("example.com", "P1"),
              (std::vector<std::string>{"www.example.com", "example.com"}));
    EXPECT_EQ(cache_.allowedSNINames("example.net", "P1"), std::vector<std::string>{"*.cdn.example.net"});
    EXPECT_EQ(cache_.allowedSNINames("example.org", "P1"), std::vector<std::string>{"mail.example.org"});
    EXPECT_TRUE(cache_.allowedSNINames("example.com", "P2").empty());
}

// Listed names cover themselves and the names under them, label by label; "*.x" covers the
// names under x only; other text is a pattern, one that does not compile covering nothing.
TEST_F(DirectAccessCacheTest, ServerNameMatchesListedNamesLabelAligned) {
    cache_.cacheAllowedSNIDomainList({"example.com", "*.cdn.example.net", "mail.example.org", "api[0-9]+.example.io",
                                      "(broken.example.info", "*example.biz"},
                                     "P1");
    struct Case {
        const char* serverName;
        const char* profile;
        bool tunnel;
    };
    const std::vector<Case> cases = {
        {"example.com", "P1", true},
        {"a.b.example.com", "P1", true},
        {"EXAMPLE.Com", "P1", true},
        {"example.com", "P2", false},
        {"img.cdn.example.net", "P1", true},
        {"a.IMG.CDN.example.net", "P1", true},
        {"cdn.example.net", "P1", false},
        {"xcdn.example.net", "P1", false},
        {"example.net", "P1", false},
        {"mail.example.org", "P1", true},
        {"imap.mail.example.org", "P1", true},
        {"xmail.example.org", "P1", false},
        {"example.org", "P1", false},
        {"api12.example.io", "P1", true},
        {"API3.example.io", "P1", true},
        {"api.example.io", "P1", false},
        {"broken.example.info", "P1", false},
        {"www.example.info", "P1", false},
        {"www.example.biz", "P1", false},
        {"localhost", "P1", false},
        {"", "P1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache_.isDirectAccessSNI(c.serverName, c.profile), c.tunnel) << c.serverName << " " << c.profile;
    }
}

// An address on the list is only itself: no suffix of an address names other addresses.
TEST_F(DirectAccessCacheTest, ListedAddressesMatchOnlyThemselves) {
    cache_.cacheAllowedSNIDomainList({"1.2.3.4", "*.2.3.4", "example.com"}, "P1");
    struct Case {
        const char* serverName;
        bool tunnel;
    };
    const Case cases[] = {
        {"1.2.3.4", true},  {"11.2.3.4", false},         {"0.1.2.3.4", false},
        {"5.2.3.4", false}, {"evil-example.com", false}, {"www.example.com", true},
    };
    for (const Case& c : cases) EXPECT_EQ(cache_.isDirectAccessSNI(c.serverName, "P1"), c.tunnel) << c.serverName;
}

// A new list replaces the profile's names everywhere, also under base domains it no longer
// names; other profiles' names and every rule stay.
TEST_F(DirectAccessCacheTest, NewListReplacesOnlyThatProfilesNames) {
    cache_.cacheRequest(requestFor("http://www.example.com/x"), answer("max-age=60"));
    cache_.cacheAllowedSNIDomainList({"www.example.com", "old.example.net"}, "P1");
    cache_.cacheAllowedSNIDomainList({"www.example.com", "other.example.org"}, "P2");
    EXPECT_EQ(cache_.directAccessRules("example.com").size(), 1u) << "names added beside the rules";

    cache_.cacheAllowedSNIDomainList({"new.example.com"}, "P1");
    EXPECT_EQ(cache_.allowedSNINames("example.com", "P1"), std::vector<std::string>{"new.example.com"});
    EXPECT_EQ(cache_.allowedSNINames("example.com", "P2"), std::vector<std::string>{"www.example.com"});
    EXPECT_EQ(cache_.allowedSNINames("example.org", "P2"), std::vector<std::string>{"other.example.org"});
    EXPECT_EQ(cache_.baseDomains(), (std::vector<std::string>{"example.com", "example.org"}))
        << "example.net held only P1's old name";
    EXPECT_FALSE(cache_.isDirectAccessSNI("old.example.net", "P1"));
    EXPECT_FALSE(cache_.isDirectAccessSNI("www.example.com", "P1"));
    EXPECT_TRUE(cache_.isDirectAccessSNI("www.example.com", "P2"));
    EXPECT_TRUE(cache_.isCachedRequest(requestFor("http://www.example.com/x")));

    cache_.cacheAllowedSNIDomainList({}, "P2");
    EXPECT_EQ(cache_.baseDomains(), std::vector<std::string>{"example.com"});
}

TEST_F(DirectAccessCacheTest, RemovingAProfileDropsEntriesLeftEmpty) {
    cache_.cacheAllowedSNIDomainList({"a.example.com", "b.example.net"}, "P1");
    cache_.cacheAllowedSNIDomainList({"b.example.net"}, "P2");
    cache_.cacheRequest(requestFor("http://a.example.com/"), answer("max-age=60"));

    cache_.removeSNICacheForProfileID("P1");
    EXPECT_EQ(cache_.baseDomains(), (std::vector<std::string>{"example.com", "example.net"}));
    EXPECT_TRUE(cache_.allowedSNINames("example.com", "P1").empty());
    EXPECT_FALSE(cache_.isDirectAccessSNI("a.example.com", "P1"));
    EXPECT_TRUE(cache_.isDirectAccessSNI("b.example.net", "P2"));

    cache_.removeSNICacheForProfileID("P2");
    EXPECT_EQ(cache_.baseDomains(), std::vector<std::string>{"example.com"}) << "kept for its rule";
    cache_.removeSNICacheForProfileID("unknown");
    EXPECT_TRUE(cache_.isCachedRequest(requestFor("http://a.example.com/")));
}

// The purge removes lapsed rules only, and an entry only when nothing is left in it.
TEST_F(DirectAccessCacheTest, PurgeRemovesLapsedRulesAndEmptyEntries) {
    cache_.cacheRequest(requestFor("http://a.example.com/short"), answer("max-age=30"));
    cache_.cacheRequest(requestFor("http://a.example.com/long"), answer("max-age=90"));
    cache_.cacheRequest(requestFor("http://b.example.net/short"), answer("max-age=30"));
    cache_.cacheRequest(requestFor("http://c.example.org/short"), answer("max-age=30"));
    cache_.cacheAllowedSNIDomainList({"c.example.org"}, "P1");

    clock_->advance(30);
    cache_.sync();
    EXPECT_EQ(cache_.baseDomains(), (std::vector<std::string>{"example.com", "example.org"}));
    auto rules = cache_.directAccessRules("example.com");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].regex, "http://a.example.com/long");
    EXPECT_TRUE(cache_.directAccessRules("example.org").empty());
    EXPECT_TRUE(cache_.isDirectAccessSNI("c.example.org", "P1")) << "the names outlive the rule";
}

TEST_F(DirectAccessCacheTest, PurgeRunsEveryThirtySeconds) {
    EXPECT_EQ(cache_.nextSyncInterval(), 0) << "never purged";
    bool asked = false;
    cache_.setRequestUpdateBlock([&](SyncProtocol*) { asked = true; });
    cache_.sync();
    EXPECT_DOUBLE_EQ(cache_.lastSyncTime(), clock_->absoluteNow());
    EXPECT_DOUBLE_EQ(cache_.nextSyncInterval(), 30);
    clock_->advance(12);
    EXPECT_DOUBLE_EQ(cache_.nextSyncInterval(), 18);
    clock_->advance(18);
    EXPECT_EQ(cache_.nextSyncInterval(), 0);
    clock_->advance(100);
    EXPECT_EQ(cache_.nextSyncInterval(), 0);
    cache_.sync();
    clock_->setWallTime(clock_->wallNow() - 3600);
    EXPECT_DOUBLE_EQ(cache_.nextSyncInterval(), 30) << "a clock set back waits one interval at most";
    EXPECT_FALSE(asked);
}
