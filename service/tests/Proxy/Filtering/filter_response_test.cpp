// The filter responder against the real filter-server stand-in (HTTPS, test CA), a real origin
// site and raw servers for broken answers, with a test client connection collecting what it
// writes. Whole-path tests through the listeners are in filter_path_test.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/Filtering/FilterDecision.h"
#include "service/tests/support/FilterPathWorld.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/TcpSockets.h"

using namespace kavlo;
using namespace kavlo::test;
using standin::FilterStandin;
using standin::OriginStandin;
using standin::RawStandin;
using PageMode = FilterStandin::PageMode;

namespace {

class FilterResponseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.start()); }
    void TearDown() override { closeResponder(); }

    ManualClock& manualClock() { return static_cast<ManualClock&>(*world.clock); }

    // A new client connection whose first request is `request`, with `body` handed over right
    // after it (as the connection does, on its queue, before the responder's first step runs).
    void open(const HTTPMessage& request, HTTPFilterResponseContextPtr context = nullptr,
              const std::vector<Data>& body = {}) {
        closeResponder();
        connection = std::make_shared<CollectingConnection>();
        onQueue(strand, [&] {
            responder = HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse")
                            .create(request, connection, strand, context ? context : world.context);
            for (const Data& piece : body) responder->appendRequestData(piece);
        });
    }
    // A request the direct-access cache sends straight to its site (a rule for its own URL).
    HTTPMessage directRequest(const std::string& method, const std::string& target, const std::string& host) {
        HTTPMessage request = FilterPathWorld::request(method, target, host);
        HTTPMessage answer = HTTPMessage::initResponseWithStatusCode(302, "Found", kHTTPVersion1_1);
        answer.setHeaderField("Kavlo-Access-Redirect", "max-age=600");
        world.cache->cacheRequest(request, answer);
        return request;
    }
    // The next request on the same connection.
    void next(const HTTPMessage& request, const std::vector<Data>& body = {}) {
        connection->clear();
        onQueue(strand, [&] {
            responder->resetWithNewRequest(request);
            for (const Data& piece : body) responder->appendRequestData(piece);
        });
    }
    void append(const Data& piece) {
        onQueue(strand, [&] { responder->appendRequestData(piece); });
    }
    void closeResponder() {
        if (!responder) return;
        onQueue(strand, [&] {
            responder->setDelegate({});
            responder->cleanup();
        });
        responder.reset();
    }
    HTTPFilterResponse& filterResponder() { return static_cast<HTTPFilterResponse&>(*responder); }

    std::string originHost() const { return world.origin.hostPort(); }
    std::string originAddress(const std::string& path) const { return world.origin.url(path); }
    std::string filteredPage(const std::string& path) const {
        return FilterStandin::defaultPageBody(originAddress(path));
    }

    // Advances the manual clock until the connection closes (a time-out fired), bounded.
    bool advanceUntilClosed(double step) {
        for (int i = 0; i < 40; ++i) {
            if (connection->closes() > 0) return true;
            manualClock().advance(step);
            connection->waitFor([&] { return connection->closesLocked() > 0; }, std::chrono::seconds(1));
        }
        return connection->closes() > 0;
    }

    FilterPathWorld world;
    ExecutorPtr strand = IoContext::shared()->makeStrand();
    std::shared_ptr<CollectingConnection> connection;
    HTTPResponsePtr responder;
};

// ---- The decision order ------------------------------------------------------------------------

enum class Outcome { kFiltered, kDirect, kPage };

struct DecisionCase {
    const char* name;
    // Prepares the world and the request; may give the responder a context of its own.
    std::function<HTTPFilterResponseContextPtr(FilterPathWorld&, HTTPMessage&)> setUp;
    Outcome outcome;
    int status = 200;           // kPage: the page's status
    const char* codeText = "";  // kPage: its code text
};

// A connectivity monitor whose stored state says: public address, captive portal.
HTTPFilterResponseContextPtr withConnectivity(FilterPathWorld& w, const std::string& publicIP, bool captive) {
    Dictionary record{{KavloConnection::kPublicIPKey, Value(publicIP)},
                      {KavloConnection::kCaptivePortalKey, Value(static_cast<std::int64_t>(captive ? 1 : 0))}};
    w.store->updateSecureDictionary(record, KavloConnection::kConnectionKey);
    KavloConnectionOptions o;
    o.protocol = w.protocol;
    o.reachability = std::make_shared<FakeReachability>();
    o.clock = w.clock;
    o.caFile = pkiFile("ca.pem");
    auto connection = KavloConnection::create(w.device, w.user, w.store, w.settings, nullptr, o);
    if (captive) {
        // The portal state is never restored: one fetch finds it, with the probe answered by a
        // page that is not the filter server's and the verified request failing its handshake.
        const std::string filterURL = w.settings->filterURL();
        w.settings->setIpfetchURL("http://" + w.origin.hostPort());
        w.settings->setFilterURL("https://" + w.origin.hostPort());
        connection->sync();
        test::eventually([&] { return connection->inCaptivePortal(); }, std::chrono::seconds(30));
        connection->taskQueue()->sync([] {});
        w.settings->setFilterURL(filterURL);
        EXPECT_TRUE(connection->inCaptivePortal());
    }
    return w.makeContext(std::move(connection));
}

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public FilterResponseTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, FirstApplyingRuleDecides) {
    const DecisionCase& c = GetParam();
    HTTPMessage request = FilterPathWorld::request("GET", "/x", originHost());
    HTTPFilterResponseContextPtr context = c.setUp(world, request);
    open(request, context);
    ASSERT_TRUE(connection->waitForReply()) << connection->header();
    switch (c.outcome) {
        case Outcome::kFiltered:
            EXPECT_EQ(connection->status(), 200) << connection->header();
            EXPECT_EQ(connection->body(), filteredPage("/x"));
            EXPECT_EQ(world.filter.pageRequests().size(), 1u);
            EXPECT_EQ(world.origin.requestCount(), 0u);
            break;
        case Outcome::kDirect:
            EXPECT_EQ(connection->status(), 200) << connection->header();
            EXPECT_EQ(connection->body(), OriginStandin::pageBody("/x"));
            EXPECT_TRUE(world.filter.pageRequests().empty());
            break;
        case Outcome::kPage:
            EXPECT_EQ(connection->status(), c.status) << connection->header();
            EXPECT_NE(connection->body().find(c.codeText), std::string::npos) << connection->body();
            EXPECT_TRUE(world.filter.pageRequests().empty());
            EXPECT_EQ(world.origin.requestCount(), 0u);
            EXPECT_EQ(connection->closes(), 0u) << "an error page keeps the connection";
            break;
    }
    EXPECT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();
}

const DecisionCase kDecisionCases[] = {
    {"ForwardedByDefault", [](FilterPathWorld&, HTTPMessage&) { return HTTPFilterResponseContextPtr(); },
     Outcome::kFiltered},
    {"NoProfileComesBeforeEveryDirectRule",
     [](FilterPathWorld& w, HTTPMessage& r) {
         w.unmapAll();
         r.setProcessName(std::nullopt);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kPage, 401, "Code: 500"},
    {"CredentialsRejected",
     [](FilterPathWorld& w, HTTPMessage&) {
         w.user->setSyncError(Error::make("KavloError", 104, "rejected"));
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kPage, 401, "Code: 505"},
    {"SyncFailingFor48Hours",
     [](FilterPathWorld& w, HTTPMessage&) {
         w.user->setSyncError(Error::make("KavloError", 110, "no network"));
         w.user->setFailingSince(w.clock->absoluteNow() - 172800);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kPage, 401, "Code: 505"},
    {"SyncFailingJustUnder48HoursIsFiltered",
     [](FilterPathWorld& w, HTTPMessage&) {
         w.user->setSyncError(Error::make("KavloError", 110, "no network"));
         w.user->setFailingSince(w.clock->absoluteNow() - 172790);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kFiltered},
    {"FailingSinceIgnoredWithoutSyncError",
     [](FilterPathWorld& w, HTTPMessage&) {
         w.user->setFailingSince(1);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kFiltered},
    {"InactiveDeviceEvenForAnUnknownProcess",
     [](FilterPathWorld& w, HTTPMessage& r) {
         w.user->setCurrentDeviceStatus(2);
         r.setProcessName(std::nullopt);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kPage, 402, "Code: 507"},
    // A process that could not be named is filtered under its user's profile.
    {"UnknownProcessIsFiltered",
     [](FilterPathWorld&, HTTPMessage& r) {
         r.setProcessName(std::nullopt);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kFiltered},
    {"CachedRuleGoesDirect",
     [](FilterPathWorld& w, HTTPMessage& r) {
         HTTPMessage answer = HTTPMessage::initResponseWithStatusCode(302, "Found", kHTTPVersion1_1);
         answer.setHeaderField("Kavlo-Access-Redirect", "max-age=60");
         w.cache->cacheRequest(r, answer);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kDirect},
    {"CaptivePortalGoesDirect",
     [](FilterPathWorld& w, HTTPMessage&) { return withConnectivity(w, "198.51.100.1", true); }, Outcome::kDirect},
    {"ExemptNetworkGoesDirect",
     [](FilterPathWorld& w, HTTPMessage&) {
         ExemptedNetworkAddress network;
         network.setNetworkAddress("203.0.113.0");
         network.setNetworkMask("255.255.255.0");
         w.profile->setExemptedNetworks({network});
         return withConnectivity(w, "203.0.113.7", false);
     },
     Outcome::kDirect},
    {"OtherNetworkIsFiltered",
     [](FilterPathWorld& w, HTTPMessage&) {
         ExemptedNetworkAddress network;
         network.setNetworkAddress("203.0.113.0");
         network.setNetworkMask("255.255.255.0");
         w.profile->setExemptedNetworks({network});
         return withConnectivity(w, "198.51.100.1", false);
     },
     Outcome::kFiltered},
    {"FilterRequestCannotBeBuilt",
     [](FilterPathWorld& w, HTTPMessage&) {
         w.profile->setToken(std::nullopt);
         return HTTPFilterResponseContextPtr();
     },
     Outcome::kPage, 500, "Code: 501"},
};

INSTANTIATE_TEST_SUITE_P(Rules, DecisionTest, ::testing::ValuesIn(kDecisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilterResponseIntranet, OnlyWholePrivateIPv4Literals) {
    struct Case {
        std::optional<std::string> host;
        bool intranet;
    };
    const Case cases[] = {
        {"10.1.2.3", true},
        {"172.31.255.255", true},
        {"192.168.0.1", true},
        {"172.16.0.0", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"11.0.0.1", false},
        {"192.169.0.1", false},
        {"example.com", false},
        {std::nullopt, false},
        {"", false},
        {"10.1.2", false},
        // A name that merely begins like an address is a name.
        {"10.1.2.3.example.com", false},
        {"10.1.2.3x", false},
        {"10.1.2.256", false},
        {"10.1.2.3.", false},
        {"+10.1.2.3", false},
        {"10.0001.2.3", false},
        // Leading zeros are octal to a resolver: "012.1.2.3" is 10.1.2.3, "010.1.2.3" a public 8.1.2.3.
        {"010.1.2.3", false},
        {"012.1.2.3", false},
        {"192.168.01.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isIntranetAddress(c.host), c.intranet) << c.host.value_or("(none)");
    }
}

// IPv4 literals a resolver reads otherwise than they look ("010.1.2.3" is 8.1.2.3, "012.1.2.3"
// the private 10.1.2.3) are refused with a page: neither the intranet rule nor a direct-access
// rule decides on them, and the filter server never sees them.
TEST_F(FilterResponseTest, AmbiguousIPv4LiteralsAreRefused) {
    const std::vector<std::string> hosts = {"010.1.2.3",
                                            "012.1.2.3",
                                            "0x0a.1.2.3",
                                            "10.1.2.0x3",
                                            "127.1",
                                            "2130706433",
                                            "0x7f.1:" + std::to_string(world.origin.port())};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        HTTPMessage request = directRequest("GET", "/x", host);
        open(request);
        ASSERT_TRUE(connection->waitForReply()) << connection->header();
        EXPECT_EQ(connection->status(), 500) << connection->header();
        EXPECT_NE(connection->body().find("Code: 501"), std::string::npos) << connection->body();
    }
    EXPECT_TRUE(world.filter.pageRequests().empty());
    EXPECT_EQ(world.origin.requestCount(), 0u);
    // The plain spelling of a private address still goes direct.
    EXPECT_TRUE(isIntranetAddress(std::string("10.1.2.3")));
}

// An absolute target names the host: the Host field sent on is replaced by its authority, so
// the filter server and the site see the host the decision was made on.
TEST_F(FilterResponseTest, AbsoluteTargetReplacesTheHostField) {
    // Filtered: the filter server sees the target's host (its stand-in refuses a Host that
    // does not name the site of Kavlo-Url).
    open(FilterPathWorld::request("GET", originAddress("/abs"), "blocked.example"));
    ASSERT_TRUE(connection->waitForReply()) << connection->header();
    EXPECT_EQ(connection->body(), filteredPage("/abs"));
    const auto seen = world.filter.pageRequests();
    ASSERT_EQ(seen.size(), 1u) << world.filter.lastRejection();
    EXPECT_EQ(seen[0].address, originAddress("/abs"));
    EXPECT_EQ(seen[0].request.header("Host"), originHost());
    EXPECT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();

    // Direct: the site gets the same host.
    RawStandin site;
    site.setHandler(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(site.start());
    const std::string siteHost = "127.0.0.1:" + std::to_string(site.port());
    HTTPMessage request = FilterPathWorld::request("GET", "http://" + siteHost + "/abs", "blocked.example");
    HTTPMessage answer = HTTPMessage::initResponseWithStatusCode(302, "Found", kHTTPVersion1_1);
    answer.setHeaderField("Kavlo-Access-Redirect", "max-age=600");
    world.cache->cacheRequest(request, answer);
    open(request);
    ASSERT_TRUE(connection->waitForReply()) << connection->header();
    EXPECT_EQ(connection->body(), "ok");
    const auto raw = site.requests();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_NE(raw[0].find("\r\nHost: " + siteHost + "\r\n"), std::string::npos) << raw[0];
    EXPECT_EQ(raw[0].find("blocked.example"), std::string::npos) << raw[0];
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

// ---- Forwarding ----------------------------------------------------------------------------------

TEST_F(FilterResponseTest, FilterRequestCarriesEveryFieldTheServerChecks) {
    world.filter.expectClientProcess(kBrowser);
    open(FilterPathWorld::request("GET", "/a/../b?q=1", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    ASSERT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();
    auto seen = world.filter.pageRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, originAddress("/b?q=1"));
    EXPECT_EQ(seen[0].request.header("Host"), originHost());
    EXPECT_EQ(seen[0].request.header("User-Clicked"), "1") << "the first request of a connection is a click";
    EXPECT_EQ(seen[0].request.header("User-Agent"), "test");
}

TEST_F(FilterResponseTest, KeepAliveRequestsShareOneFilterConnection) {
    // A raw filter server that keeps its connection and counts them.
    RawStandin raw;
    raw.setHandler([](RawStandin::Conn& c) {
        if (!c.readRequest()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
    });
    ASSERT_TRUE(raw.start());
    world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
    open(FilterPathWorld::request("GET", "/one", originHost()));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    next(FilterPathWorld::request("GET", "/two", originHost()));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    EXPECT_EQ(connection->body(), "page");
    EXPECT_EQ(raw.connectionCount(), 1);
    ASSERT_EQ(raw.requests().size(), 2u);
    // The second came within 7 s of the first reply: not a click.
    EXPECT_EQ(raw.requests()[1].find("User-Clicked"), std::string::npos);
}

TEST_F(FilterResponseTest, LongReplyOverTlsGoesOnPieceByPieceAsTheClientTakesItAndKeepsTheConnection) {
    // A filter server over TLS whose first reply is long and cut at odd places; the next one on
    // the same connection is short, so a read past the first reply's end would show.
    const std::string body = positionedBody(5 * 1024 * 1024 + 777);
    RawStandin raw(tlsRawOptions());
    raw.setHandler(longOrShortReplies(body));
    ASSERT_TRUE(raw.start());
    world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
    open(FilterPathWorld::request("GET", "/long", originHost()));
    connection->holdWrites(true);

    // A slow client: each piece waits for it, and the next one is read only once it took this.
    std::size_t released = 0;
    for (;;) {
        ASSERT_TRUE(connection->waitFor([&] {
            return connection->pendingLocked() > 0 || connection->finishedLocked();
        })) << "the relay stalled after "
            << released << " pieces";
        const std::size_t before = connection->body().size();
        if (!connection->releaseOne(strand)) break;  // the last piece comes without a completion
        ++released;
        ASSERT_TRUE(connection->waitFor([&] {
            return connection->pendingLocked() > 0 || connection->finishedLocked() > 0 ||
                   connection->closesLocked() > 0;
        }));
        EXPECT_LE(connection->body().size() - before, HTTPFilterResponse::kReadSlice) << "more than a slice at once";
    }
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    EXPECT_EQ(connection->maxPending(), 1u) << "a piece was read before the client took the one before";
    EXPECT_GE(released, body.size() / HTTPFilterResponse::kReadSlice);
    EXPECT_EQ(connection->closes(), 0u);
    const std::string got = connection->body();
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the relayed body differs from what the filter server sent";

    connection->holdWrites(false);
    next(FilterPathWorld::request("GET", "/short", originHost()));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    EXPECT_EQ(connection->body(), "short");
    EXPECT_EQ(raw.connectionCount(), 1) << "the long reply did not leave its connection usable";
}

TEST_F(FilterResponseTest, IdleFilterConnectionClosingDoesNotCloseTheClient) {
    RawStandin raw;
    raw.setHandler(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"));  // then closes
    ASSERT_TRUE(raw.start());
    world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
    open(FilterPathWorld::request("GET", "/one", originHost()));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    // The server's close between requests only drops the upstream connection: once the service
    // has closed its end, the disconnect was posted to the responder's strand; two turns of the
    // strand later it has been handled.
    const auto port = static_cast<unsigned>(raw.port());
    ASSERT_TRUE(test::eventually([&] {
        for (const test::TcpSocket& s : test::tcpSockets()) {
            if (s.remotePort == port && (s.state == test::kTcpEstablished || s.state == test::kTcpCloseWait))
                return false;
        }
        return true;
    })) << "the service kept its end of the closed filter connection";
    onQueue(strand, [] {});
    onQueue(strand, [] {});
    EXPECT_EQ(connection->closes(), 0u);
    next(FilterPathWorld::request("GET", "/two", originHost()));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    EXPECT_EQ(connection->body(), "page");
    EXPECT_EQ(raw.connectionCount(), 2);
}

TEST_F(FilterResponseTest, BlockPageIsRelayed) {
    world.filter.setPage(originAddress("/bad"), {PageMode::kBlock});
    open(FilterPathWorld::request("GET", "/bad", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), FilterStandin::blockPageBody(originAddress("/bad")));
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

TEST_F(FilterResponseTest, InvalidSessionReplyIsStillRelayed) {
    world.filter.setPage(originAddress("/s"), {PageMode::kInvalidSession, "session page"});
    open(FilterPathWorld::request("GET", "/s", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), "session page");
}

// ---- Access redirects -----------------------------------------------------------------------------

TEST_F(FilterResponseTest, AccessRedirectFetchesTheOriginAndCachesTheRule) {
    FilterStandin::PageScript redirect{PageMode::kAccessRedirect};
    redirect.accessRule = "max-age=60,match=" + originAddress("/free");
    world.filter.setPage(originAddress("/free"), redirect);
    open(FilterPathWorld::request("GET", "/free/1", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->status(), 200) << "the browser never sees the 302";
    EXPECT_EQ(connection->body(), OriginStandin::pageBody("/free/1"));
    EXPECT_EQ(world.filter.pageRequests().size(), 1u);

    // A new connection: the rule sends it direct without asking the filter server.
    open(FilterPathWorld::request("GET", "/free/2", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), OriginStandin::pageBody("/free/2"));
    EXPECT_EQ(world.filter.pageRequests().size(), 1u);
    // The rule lapses: the filter server is asked again.
    manualClock().advance(61);
    open(FilterPathWorld::request("GET", "/free/3", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(world.filter.pageRequests().size(), 2u);
}

TEST_F(FilterResponseTest, AccessRedirectSendsTheHeldBodyAgain) {
    world.filter.setPage(originAddress("/echo"), {PageMode::kAccessRedirect});
    const std::string payload(300000, 'p');
    open(FilterPathWorld::request("POST", "/echo", originHost(), std::string(kBrowser), kChildUid,
                                  "Content-Length: 300000\r\n"),
         nullptr, {bytesOf(payload.substr(0, 100000)), bytesOf(payload.substr(100000))});
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), payload);
    ASSERT_EQ(world.filter.pageRequests().size(), 1u);
    EXPECT_EQ(world.filter.pageRequests()[0].request.body, payload);
}

TEST_F(FilterResponseTest, BodyOfASignallingReplyIsNotTakenForTheNextReply) {
    // The access redirect carries a body it should not have; the filter connection is dropped,
    // so the next forwarded request on this connection still gets its own page.
    FilterStandin::PageScript redirect{PageMode::kAccessRedirect, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG"};
    world.filter.setPage(originAddress("/free"), redirect);
    open(FilterPathWorld::request("GET", "/free", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), OriginStandin::pageBody("/free"));
    next(FilterPathWorld::request("GET", "/other", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), filteredPage("/other"));
}

TEST_F(FilterResponseTest, BodyCutAt2MiBIsNotReplayedWithoutIt) {
    world.filter.setPage(originAddress("/echo"), {PageMode::kAccessRedirect});
    const std::size_t total = 3 * 1024 * 1024;
    open(FilterPathWorld::request("POST", "/echo", originHost(), std::string(kBrowser), kChildUid,
                                  "Content-Length: " + std::to_string(total) + "\r\n"));
    // Wait until the header went upstream: from then on pieces are written as they come.
    ASSERT_TRUE(eventually(
        [&] {
            bool sent = false;
            onQueue(strand, [&] { sent = filterResponder().requestSent(); });
            return sent;
        },
        std::chrono::seconds(30)));
    const Data piece(64 * 1024, 'b');
    for (std::size_t n = 0; n < total; n += piece.size()) append(piece);
    ASSERT_TRUE(connection->waitForClose());
    EXPECT_EQ(connection->status(), 500);
    EXPECT_NE(connection->body().find("Code: 502"), std::string::npos);
    EXPECT_EQ(world.origin.requestCount(), 0u) << "never replayed without its body";
}

TEST_F(FilterResponseTest, MoreThan2MiBBeforeTheConnectionIsUpGetsPage2) {
    std::vector<Data> body(40, Data(64 * 1024, 'b'));  // 2.5 MiB, all before the first step
    open(FilterPathWorld::request("POST", "/up", originHost(), std::string(kBrowser), kChildUid,
                                  "Content-Length: 2621440\r\n"),
         nullptr, body);
    ASSERT_TRUE(connection->waitForClose());
    EXPECT_EQ(connection->status(), 500);
    EXPECT_NE(connection->body().find("Code: 502"), std::string::npos);
    EXPECT_TRUE(world.filter.pageRequests().empty());
}

// ---- Reply framing and rewriting -------------------------------------------------------------

struct FramingCase {
    const char* name;
    const char* method;
    std::string reply;       // what the site sends
    bool serverCloses;       // and then closes (else it keeps the connection)
    std::string expectBody;  // what the client gets after the header
    bool expectFinished;     // the reply ended by its framing
    bool expectClose;
    int expectStatus;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public FilterResponseTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, ReplyIsRelayedAsFramed) {
    const FramingCase& c = GetParam();
    RawStandin raw;
    raw.setHandler(RawStandin::respond(c.reply, !c.serverCloses));
    ASSERT_TRUE(raw.start());
    const std::string host = "127.0.0.1:" + std::to_string(raw.port());
    open(directRequest(c.method, "/f", host));
    ASSERT_TRUE(
        connection->waitFor([&] { return connection->finishedLocked() > 0 || connection->closesLocked() > 0; }));
    if (c.expectClose) {
        ASSERT_TRUE(connection->waitForClose());
    }
    EXPECT_EQ(connection->status(), c.expectStatus) << connection->header();
    EXPECT_EQ(connection->finished() > 0, c.expectFinished);
    if (c.expectStatus != 502) {
        EXPECT_EQ(connection->body(), c.expectBody);
    }
    EXPECT_EQ(connection->closes() > 0, c.expectClose);
}

const FramingCase kFramingCases[] = {
    {"Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", true, false, 200},
    {"ZeroLength", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "", true, false, 200},
    {"ChunkedAnyCaseKeepsItsFraming", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "5\r\nhello\r\n0\r\n\r\n",
     true, false, 200},
    {"ChunkedWithTrailer", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", false,
     "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true, false, 200},
    {"ReadToCloseEndsWithTheClose", "GET", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nuntil the end", true,
     "until the end", true, true, 200},
    {"HeadEndsAtItsHeader", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, "", true, false, 200},
    {"NotModifiedEndsAtItsHeader", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", false, "", true, false,
     304},
    {"NoContentEndsAtItsHeader", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, "", true, false, 204},
    {"InterimReplyIsSkipped", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     false, "ok", true, false, 200},
    {"ContentLengthNotANumberGetsPage4", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false, "", false,
     true, 502},
    {"BrokenChunkSizeCloses", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", false, "",
     false, true, 200},
    {"CutShortCloses", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true, "", false, true, 200},
    {"UnparsableHeaderGetsPage3", "GET", "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n", false, "", false, true, 502},
};

INSTANTIATE_TEST_SUITE_P(Replies, FramingTest, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilterResponseTest, HeadAndNotModifiedLeaveTheUpstreamConnectionUsable) {
    RawStandin raw;
    raw.setHandler([](RawStandin::Conn& c) {
        auto request = c.readRequest();
        if (!request) return;
        if (request->rfind("HEAD", 0) == 0) c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        else if (request->find("/nm ") != std::string::npos)
            c.send("HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n");
        else c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
    });
    ASSERT_TRUE(raw.start());
    const std::string host = "127.0.0.1:" + std::to_string(raw.port());
    open(directRequest("HEAD", "/h", host));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    next(directRequest("GET", "/nm", host));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    EXPECT_EQ(connection->status(), 304);
    next(directRequest("GET", "/last", host));
    ASSERT_TRUE(connection->waitFor([&] { return connection->finishedLocked() > 0; }));
    EXPECT_EQ(connection->body(), "last");
    EXPECT_EQ(raw.connectionCount(), 1);
    EXPECT_EQ(connection->closes(), 0u);
}

TEST_F(FilterResponseTest, AlternativeProtocolOffersAreCleared) {
    // From the site in direct access and from the filter server alike.
    open(directRequest("GET", "/alt-svc", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->field("Alt-Svc"), "clear");
    EXPECT_EQ(connection->field("Alternate-Protocol"), "80:http");

    FilterStandin::PageScript page{PageMode::kPage};
    page.headers = {{"Alt-Svc", "h3=\":443\""}, {"Set-Cookie", "a=1"}};
    world.filter.setPage(originAddress("/p"), page);
    open(FilterPathWorld::request("GET", "/p", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->field("Alt-Svc"), "clear");
    EXPECT_EQ(connection->field("Set-Cookie"), "a=1");
}

TEST_F(FilterResponseTest, TlsRequestGoesDirectOverVerifiedTls) {
    HTTPMessage request = directRequest("GET", "/secure", world.secureOrigin.hostPort());
    request.setSslRequest(true);
    open(request);
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), OriginStandin::pageBody("/secure"));
    ASSERT_EQ(world.secureOrigin.requestCount(), 1u);
}

TEST_F(FilterResponseTest, TlsRequestIsAnnouncedAsHttps) {
    HTTPMessage request = FilterPathWorld::request("GET", "/secure", world.secureOrigin.hostPort());
    request.setSslRequest(true);
    open(request);
    ASSERT_TRUE(connection->waitForReply());
    ASSERT_EQ(world.filter.pageRequests().size(), 1u);
    EXPECT_EQ(world.filter.pageRequests()[0].address, "https://" + world.secureOrigin.hostPort() + "/secure");
}

// ---- A misbehaving filter server -------------------------------------------------------------

class MisbehavingFilterTest : public FilterResponseTest, public ::testing::WithParamInterface<standin::Misbehaviour> {};

TEST_P(MisbehavingFilterTest, ClientGetsAPageOrACloseAndOthersAreServed) {
    RawStandin raw;
    raw.setHandler(standin::misbehave(GetParam()));
    ASSERT_TRUE(raw.start());
    world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
    open(FilterPathWorld::request("GET", "/x", originHost()));
    // Silence ends with the 60 s and 30 s header waits, on the test clock.
    ASSERT_TRUE(eventually([&] { return !raw.requests().empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(advanceUntilClosed(31));
    const int status = connection->status();
    EXPECT_TRUE(status == 0 || status == 502 || status == 200) << connection->header().substr(0, 200);
    if (status == 502) {
        EXPECT_NE(connection->body().find("Code: 503"), std::string::npos);
    }
    EXPECT_LE(connection->header().size(), 64u * 1024) << "nothing past the line limit reaches the client";

    // Another connection is served meanwhile.
    world.settings->setFilterURL(world.filter.filterURL());
    open(FilterPathWorld::request("GET", "/y", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    EXPECT_EQ(connection->body(), filteredPage("/y"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MisbehavingFilterTest, ::testing::ValuesIn(standin::allMisbehaviours()),
                         [](const auto& info) { return std::string(standin::misbehaviourName(info.param)); });

TEST_F(FilterResponseTest, OversizedReplyHeadersGetPage3) {
    for (auto kind : {standin::Misbehaviour::kHugeHeaderLine, standin::Misbehaviour::kManyHeaderLines}) {
        RawStandin raw;
        raw.setHandler(standin::misbehave(kind));
        ASSERT_TRUE(raw.start());
        world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
        open(FilterPathWorld::request("GET", "/x", originHost()));
        ASSERT_TRUE(connection->waitForClose()) << standin::misbehaviourName(kind);
        EXPECT_EQ(connection->status(), 502) << standin::misbehaviourName(kind);
        EXPECT_NE(connection->body().find("Code: 503"), std::string::npos);
    }
}

// ---- Tunnels -------------------------------------------------------------------------------------

TEST_F(FilterResponseTest, TunnelRelaysBothWaysWithBackPressure) {
    // A site as the tunnel's far end; its large page crosses the tunnel as raw bytes.
    OriginStandin::Options o = OriginStandin::plain();
    o.largeBytes = 100ull * 1024 * 1024;
    OriginStandin big(o);
    ASSERT_TRUE(big.start());
    HTTPMessage tunnel = HTTPMessage::initRequestWithMethod(
        "GET", *URL::parse("https://127.0.0.1:" + std::to_string(big.port())), kHTTPVersion1_1);
    tunnel.setTunneledRequest(true);
    // Even with the account failing: the tunnel rule comes first.
    world.user->setCurrentDeviceStatus(2);
    open(tunnel, nullptr,
         {bytesOf("GET /large HTTP/1.1\r\nHost: " + big.hostPort() + "\r\nConnection: close\r\n\r\n")});

    // A slow client first: while its write is pending, nothing more is read.
    connection->holdWrites(true);
    ASSERT_TRUE(connection->waitFor([&] { return connection->pendingLocked() > 0; }));
    // The site keeps sending: once the service's end holds bytes unread while the site's end has
    // a backlog of a quarter mebibyte, the service has stopped reading rather than fallen behind.
    const auto port = static_cast<unsigned>(big.port());
    ASSERT_TRUE(test::eventually(
        [&] {
            bool unread = false;
            bool backlog = false;
            for (const test::TcpSocket& s : test::tcpSockets()) {
                if (s.remotePort == port && s.receiveQueue > 0) unread = true;
                if (s.localPort == port && s.sendQueue >= 256 * 1024) backlog = true;
            }
            return unread && backlog;
        },
        std::chrono::seconds(30)))
        << "the tunnel's far end did not back up";
    EXPECT_EQ(connection->maxPending(), 1u);
    connection->holdWrites(false);
    connection->releaseOne(strand);

    const std::uint64_t expected = 100ull * 1024 * 1024;
    ASSERT_TRUE(connection->waitFor([&] { return connection->closesLocked() > 0; }, std::chrono::seconds(100)));
    const std::string received = connection->body();
    const auto headerEnd = received.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(received.compare(0, 15, "HTTP/1.1 200 OK"), 0);
    ASSERT_EQ(received.size() - headerEnd - 4, expected);
    EXPECT_EQ(received.find_first_not_of('x', headerEnd + 4), std::string::npos);
    EXPECT_EQ(connection->headers(), 0u) << "a tunnel writes no header of its own";
}

TEST_F(FilterResponseTest, WebSocketGoesDirectAfterPermissionAndBecomesATunnel) {
    RawStandin site;
    site.setHandler([](RawStandin::Conn& c) {
        auto request = c.readRequest();
        if (!request) return;
        c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nserver-frame");
        c.holdUntilClosed();
    });
    ASSERT_TRUE(site.start());
    const std::string host = "127.0.0.1:" + std::to_string(site.port());
    world.filter.setPage("http://" + host + "/ws", {PageMode::kWebSocketPermission});
    open(FilterPathWorld::request("GET", "/ws", host, std::string(kBrowser), kChildUid,
                                  "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"));
    ASSERT_TRUE(connection->waitFor([&] { return connection->hasHeaderLocked(); }));
    EXPECT_EQ(connection->status(), 101);
    ASSERT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();
    ASSERT_EQ(world.filter.pageRequests().size(), 1u);
    EXPECT_EQ(world.filter.pageRequests()[0].request.header("Kavlo-Upgrade"), "WebSocket");
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_NE(site.requests()[0].find("Upgrade: WebSocket\r\n"), std::string::npos)
        << "the site gets the client's own request";

    // The connection turns into a tunnel on the same direct socket.
    connection->clear();
    HTTPMessage empty;
    empty.setTunneledRequest(true);
    onQueue(strand, [&] { responder->resetWithNewRequest(empty); });
    ASSERT_TRUE(connection->waitFor([&] { return connection->bodySizeLocked() >= 12; }));
    EXPECT_EQ(connection->body(), "server-frame");
}

// ---- Status notification ------------------------------------------------------------------------

TEST_F(FilterResponseTest, StatusChangeClosesConnectionsOfUnmappedUsersOnly) {
    open(FilterPathWorld::request("GET", "/a", originHost()));
    ASSERT_TRUE(connection->waitForReply());
    auto mapped = connection;
    EXPECT_EQ(world.context->statusObserverCount(), 1u);
    // A close would be posted to the strand by the time statusChanged returns.
    world.context->statusChanged();
    onQueue(strand, [] {});
    EXPECT_EQ(mapped->closes(), 0u);

    world.unmapAll();
    world.context->statusChanged();
    ASSERT_TRUE(mapped->waitForClose());

    closeResponder();
    EXPECT_EQ(world.context->statusObserverCount(), 0u) << "cleanup leaves the list";
}

}  // namespace
