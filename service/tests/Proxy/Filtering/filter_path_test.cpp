// The whole filtering path on the plain listener: a real client (curl, or a raw socket for
// keep-alive checks) talking to the listener as a redirected browser does (Host field, path
// target), the real server, connection and peer identification, the filter responder, the
// filter-server stand-in and an origin site.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerIdentification.h"
#include "service/tests/support/FilterPathWorld.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"

using namespace kavlo;
using namespace kavlo::test;
using standin::FilterStandin;
using standin::OriginStandin;
using standin::RawStandin;
using PageMode = FilterStandin::PageMode;

namespace {

// The tests run as root: curl and the test process are uid 0.
constexpr std::int64_t kTestUid = 0;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CurlReply {
    int status = 0;
    std::string body;
    bool ok = false;
    std::string describe;
};

class FilterPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.start());
        world.mapUid(kTestUid);
        config->setProcessInfoHeader(true);
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(world.context);
        server = HTTPServer::create();
        ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, config).has_value());
        ASSERT_FALSE(server->start().has_value());
        port = static_cast<std::uint16_t>(config->port());
    }
    void TearDown() override { server.reset(); }

    ManualClock& manualClock() { return static_cast<ManualClock&>(*world.clock); }

    std::vector<std::string> curlArgs(const std::string& path, const std::string& method = "GET") {
        std::vector<std::string> args = {
            "curl", "-s", "--max-time",    "20", "-H", "Host: " + world.origin.hostPort(), "-o",
            "-",    "-w", "\n%{http_code}"};
        if (method == "HEAD") args.push_back("-I");
        args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        return args;
    }
    static CurlReply parse(const ChildResult& r) {
        CurlReply reply;
        reply.describe = r.describe();
        reply.ok = r.started && !r.timedOut;
        const auto cut = r.out.rfind('\n');
        if (cut == std::string::npos) return reply;
        reply.status = std::atoi(r.out.c_str() + cut + 1);
        reply.body = r.out.substr(0, cut);
        return reply;
    }
    CurlReply curl(const std::string& path) { return parse(ChildProcess::run(curlArgs(path))); }

    FilterPathWorld world;
    HTTPConfigurationPtr config = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server;
    std::uint16_t port = 0;
};

TEST_F(FilterPathTest, CurlGetsTheFilterServersPage) {
    CurlReply r = curl("/hello?x=1");
    ASSERT_TRUE(r.ok) << r.describe;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, FilterStandin::defaultPageBody(world.origin.url("/hello?x=1")));
    EXPECT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();
    ASSERT_EQ(world.filter.pageRequests().size(), 1u);
    // The identity of the real client process reached the filter server.
    EXPECT_NE(world.filter.pageRequests()[0].request.header("Kavlo-Client-Process").find("curl"), std::string::npos);
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

// A client connection that ends gives its filter connection to the next one: each request
// still reaches the filter server and gets its own page, whether the kept connection was still
// open or the filter server had closed it meanwhile (then a new one is opened).
TEST_F(FilterPathTest, NextClientConnectionTakesTheKeptFilterConnection) {
    const auto& pool = world.context->filterPool();
    // A connection that could not be handed back (under load the client can be gone before the
    // last write was done) is a missed reuse, not a fault: some must be kept, and never more
    // than one at a time, since each request finds the one kept before it.
    int kept = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/kept/" + std::to_string(i);
        CurlReply r = curl(path);
        ASSERT_TRUE(r.ok) << r.describe;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, FilterStandin::defaultPageBody(world.origin.url(path)));
        if (test::eventually([&] { return pool->idleCount() == 1; })) ++kept;
        EXPECT_LE(pool->idleCount(), 1u);
    }
    EXPECT_GE(kept, 1);
    EXPECT_EQ(world.filter.pageRequests().size(), 3u);
    EXPECT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();
}

// A long page from a filter server over TLS, its records ending at odd places, crosses the
// listener byte for byte; the kept-alive client's next request on its connection gets its own
// page after it, so nothing of one reply was taken for the other.
TEST_F(FilterPathTest, LongTlsFilterReplyArrivesIntactAndTheConnectionServesTheNextRequest) {
    const std::string body = positionedBody(12 * 1024 * 1024 + 4099);
    RawStandin raw(tlsRawOptions());
    raw.setHandler(longOrShortReplies(body));
    ASSERT_TRUE(raw.start());
    world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));

    const std::string longFile = world.root.under("/long.out").string();
    const std::string shortFile = world.root.under("/short.out").string();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const ChildResult r = ChildProcess::run({"curl", "-s", "--max-time", "60", "-H", "Host: " + world.origin.hostPort(),
                                             "-w", "%{http_code} %{num_connects}\n", "-o", longFile, base + "/long",
                                             "-o", shortFile, base + "/short"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(r.out, "200 1\n200 0\n") << "both replies, the second on the same client connection";
    EXPECT_TRUE(readFile(longFile) == body) << "the long page differs from what the filter server sent";
    EXPECT_EQ(readFile(shortFile), "short");
    EXPECT_EQ(raw.connectionCount(), 1) << "the long reply did not leave the filter connection usable";
}

TEST_F(FilterPathTest, AccessRedirectThenTheRuleServesWithoutTheFilterServer) {
    FilterStandin::PageScript redirect(PageMode::kAccessRedirect);
    redirect.accessRule = "max-age=600,match=" + world.origin.url("/free");
    world.filter.setPage(world.origin.url("/free"), redirect);
    CurlReply first = curl("/free/a");
    ASSERT_TRUE(first.ok) << first.describe;
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, OriginStandin::pageBody("/free/a"));
    CurlReply second = curl("/free/b");
    EXPECT_EQ(second.body, OriginStandin::pageBody("/free/b"));
    EXPECT_EQ(world.filter.pageRequests().size(), 1u) << "the second went direct";
    EXPECT_EQ(world.origin.requestCount(), 2u);
}

TEST_F(FilterPathTest, BlockPageAndErrorPages) {
    world.filter.setPage(world.origin.url("/blocked"), FilterStandin::PageScript(PageMode::kBlock));
    CurlReply blocked = curl("/blocked");
    EXPECT_EQ(blocked.status, 200);
    EXPECT_EQ(blocked.body, FilterStandin::blockPageBody(world.origin.url("/blocked")));

    world.user->setCurrentDeviceStatus(2);
    CurlReply inactive = curl("/any");
    EXPECT_EQ(inactive.status, 402);
    EXPECT_NE(inactive.body.find("Code: 507"), std::string::npos);

    world.user->setCurrentDeviceStatus(1);
    world.unmapAll();
    CurlReply unmapped = curl("/any");
    EXPECT_EQ(unmapped.status, 401);
    EXPECT_NE(unmapped.body.find("Code: 500"), std::string::npos);
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

// A blocking HTTP/1.1 client on one TCP connection.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // One reply: the status and the body (none for HEAD, 1xx, 204, 304); status 0 on a close.
    std::pair<int, std::string> reply(bool head) {
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) return {0, {}};
        }
        const auto end = buffer_.find("\r\n\r\n") + 4;
        const std::string header = buffer_.substr(0, end);
        buffer_.erase(0, end);
        const int status = std::atoi(header.c_str() + 9);
        std::size_t length = 0;
        if (auto at = header.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(header.substr(at + 16));
        if (head || status == 304 || status == 204) length = 0;
        while (buffer_.size() < length) {
            if (!fill()) return {0, {}};
        }
        std::string body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return {status, body};
    }

    // The peer closed with nothing after the last reply (a time-out is no close).
    bool closedAfterReply() {
        char byte = 0;
        return buffer_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    bool fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

TEST_F(FilterPathTest, HeadAndNotModifiedLeaveTheKeepAliveConnectionUsable) {
    // The site is reached directly (a live rule covers it), so its own HEAD and 304 replies
    // cross the path.
    HTTPMessage probe = FilterPathWorld::request("GET", "/", world.origin.hostPort());
    HTTPMessage answer = HTTPMessage::initResponseWithStatusCode(302, "Found", kHTTPVersion1_1);
    answer.setHeaderField("Kavlo-Access-Redirect", "max-age=600,match=" + world.origin.url("/"));
    world.cache->cacheRequest(probe, answer);

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    const std::string host = "Host: " + world.origin.hostPort() + "\r\n";
    ASSERT_TRUE(client.send("HEAD /page HTTP/1.1\r\n" + host + "\r\n"));
    auto head = client.reply(true);
    EXPECT_EQ(head.first, 200);
    ASSERT_TRUE(client.send("GET /not-modified HTTP/1.1\r\n" + host + "If-None-Match: \"v1\"\r\n\r\n"));
    EXPECT_EQ(client.reply(false).first, 304);
    ASSERT_TRUE(client.send("GET /last HTTP/1.1\r\n" + host + "\r\n"));
    auto last = client.reply(false);
    EXPECT_EQ(last.first, 200);
    EXPECT_EQ(last.second, OriginStandin::pageBody("/last"));
    EXPECT_TRUE(world.filter.pageRequests().empty());
}

// A client asking to close names its own hop: the filter server never sees the field or those
// it lists, the client's connection still ends after its reply, and the filter connection goes
// on to serve a later client connection.
TEST_F(FilterPathTest, ClientsConnectionFieldsStayOnItsHop) {
    constexpr std::size_t kMaxClients = 8;
    std::set<std::string> filterConnections;
    std::size_t clients = 0;
    while (clients < kMaxClients && filterConnections.size() == clients) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        const std::string path = "/close/" + std::to_string(clients);
        ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: " + world.origin.hostPort() +
                                "\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nX-End: 2\r\n\r\n"));
        const auto reply = client.reply(false);
        EXPECT_EQ(reply.first, 200);
        EXPECT_EQ(reply.second, FilterStandin::defaultPageBody(world.origin.url(path)));
        EXPECT_TRUE(client.closedAfterReply()) << "the client asked to close";
        ++clients;
        const auto requests = world.filter.pageRequests();
        ASSERT_EQ(requests.size(), clients) << world.filter.lastRejection();
        const standin::RecordedRequest& seen = requests.back().request;
        EXPECT_EQ(seen.header("Connection"), "");
        EXPECT_EQ(seen.header("X-Hop"), "");
        EXPECT_EQ(seen.header("X-End"), "2");
        filterConnections.insert(seen.header("REMOTE_PORT"));
        // The next client finds the filter connection once this one has handed it back.
        test::eventually([&] { return world.context->filterPool()->idleCount() == 1; });
    }
    EXPECT_LT(filterConnections.size(), clients) << "no filter connection served a second client connection";
}

class MisbehavingFilterPathTest : public FilterPathTest, public ::testing::WithParamInterface<standin::Misbehaviour> {};

TEST_P(MisbehavingFilterPathTest, ClientGetsAPageOrACleanCloseAndTheServiceKeepsServing) {
    RawStandin raw;
    raw.setHandler(standin::misbehave(GetParam()));
    ASSERT_TRUE(raw.start());
    world.settings->setFilterURL(raw.url(FilterStandin::kFilterPath));

    ChildProcess client;
    ASSERT_TRUE(client.start(curlArgs("/x"))) << client.error();
    // The header waits run on the test clock: once the request is in, move it on until the client
    // is answered.
    std::optional<ChildResult> result;
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
        result = client.wait(std::chrono::seconds(60));
        answered = true;
    });
    EXPECT_TRUE(test::eventually(
        [&] {
            if (!answered && !raw.requests().empty()) manualClock().advance(31);
            return answered.load();
        },
        std::chrono::seconds(70)));
    waiter.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->timedOut) << "the client was left waiting";
    CurlReply r = parse(*result);
    // An error page (502), the part of the page that came, or nothing (status 000).
    EXPECT_TRUE(r.status == 502 || r.status == 200 || r.status == 0) << r.describe;

    world.settings->setFilterURL(world.filter.filterURL());
    CurlReply after = curl("/y");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, FilterStandin::defaultPageBody(world.origin.url("/y")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MisbehavingFilterPathTest, ::testing::ValuesIn(standin::allMisbehaviours()),
                         [](const auto& info) { return std::string(standin::misbehaviourName(info.param)); });

}  // namespace

namespace {

// From a filtered child's account (uid 65534), the ways around the filter on the plain
// listener: an IPv4 literal spelt as the resolver reads otherwise, an absolute target with
// another Host, and a peer whose process or user cannot be found. None reaches the site
// unfiltered; what is let through, the filter server saw with the host it was decided on.
class ChildBypassTest : public FilterPathTest {
protected:
    static constexpr std::int64_t kChild = 65534;
    void SetUp() override {
        FilterPathTest::SetUp();
        world.mapUid(kChild);
    }
    CurlReply childCurl(const std::vector<std::string>& extra, const std::string& path) {
        std::vector<std::string> args = {"curl", "-s", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        ChildOptions child;
        child.uid = static_cast<uid_t>(kChild);
        child.gid = 65534;
        return parse(ChildProcess::run(args, child));
    }
};

TEST_F(ChildBypassTest, AmbiguousAddressLiteralIsRefused) {
    // The direct-access cache would let the plain spelling's private address through.
    for (const char* host : {"010.1.2.3", "012.1.2.3", "0x7f.1"}) {
        CurlReply r = childCurl({"-H", std::string("Host: ") + host}, "/x");
        ASSERT_TRUE(r.ok) << r.describe;
        EXPECT_EQ(r.status, 500) << host;
    }
    EXPECT_TRUE(world.filter.pageRequests().empty());
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

TEST_F(ChildBypassTest, AbsoluteTargetIsTheHostTheFilterSees) {
    CurlReply r = childCurl({"--request-target", world.origin.url("/abs"), "-H", "Host: blocked.example"}, "/abs");
    ASSERT_TRUE(r.ok) << r.describe;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, FilterStandin::defaultPageBody(world.origin.url("/abs")));
    const auto seen = world.filter.pageRequests();
    ASSERT_EQ(seen.size(), 1u) << world.filter.lastRejection();
    EXPECT_EQ(seen[0].request.header("Host"), world.origin.hostPort());
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

// A filter server that blocks names exactly must see the one spelling of a name: another
// spelling (a trailing dot, capitals) would be a way past its rule.
TEST_F(ChildBypassTest, ATrailingDotOrCapitalsReachTheFilterServerAsTheCanonicalName) {
    const std::string blocked = "http://blocked.example/page";
    world.filter.setPage(blocked, FilterStandin::PageScript(PageMode::kBlock));
    struct Case {
        const char* what;
        std::vector<std::string> curl;
    };
    const Case cases[] = {
        {"Host field with a dot", {"-H", "Host: BLOCKED.example."}},
        {"absolute target with a dot",
         {"--request-target", "http://BLOCKED.example./page", "-H", "Host: BLOCKED.example."}},
        {"absolute target with a dot, another Host",
         {"--request-target", "http://blocked.example./page", "-H", "Host: 127.0.0.1"}},
    };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CurlReply r = childCurl(c.curl, "/page");
        ASSERT_TRUE(r.ok) << r.describe;
        EXPECT_EQ(r.body, FilterStandin::blockPageBody(blocked));
        const auto seen = world.filter.pageRequests();
        ASSERT_EQ(seen.size(), ++asked) << world.filter.lastRejection();
        EXPECT_EQ(seen.back().address, blocked);
        EXPECT_EQ(seen.back().request.header("Host"), "blocked.example");
    }
    EXPECT_EQ(world.filter.rejectedCount(), 0) << world.filter.lastRejection();
}

TEST_F(ChildBypassTest, UnidentifiedPeersAreFilteredOrClosed) {
    const auto noProcesses = world.root.under("/no-proc");
    std::filesystem::create_directories(noProcesses);
    // The process cannot be found: filtered under the child's profile, with no identity.
    config->setPeerIdentification(
        std::make_shared<PeerIdentification>(std::make_shared<PeerLookup>(noProcesses.string(), true),
                                             std::make_shared<RunningApplications>(noProcesses.string())));
    CurlReply filtered = childCurl({"-H", "Host: " + world.origin.hostPort()}, "/who");
    ASSERT_TRUE(filtered.ok) << filtered.describe;
    EXPECT_EQ(filtered.body, FilterStandin::defaultPageBody(world.origin.url("/who")));
    const auto seen = world.filter.pageRequests();
    ASSERT_EQ(seen.size(), 1u) << world.filter.lastRejection();
    EXPECT_EQ(seen[0].request.header("Kavlo-Client-Process"), "");

    // Nor the user: closed unanswered.
    config->setPeerIdentification(
        std::make_shared<PeerIdentification>(std::make_shared<PeerLookup>(noProcesses.string(), false),
                                             std::make_shared<RunningApplications>(noProcesses.string())));
    CurlReply closed = childCurl({"-H", "Host: " + world.origin.hostPort()}, "/who");
    EXPECT_EQ(closed.status, 0) << closed.body;
    EXPECT_EQ(world.filter.pageRequests().size(), 1u);
    EXPECT_EQ(world.origin.requestCount(), 0u);
}

}  // namespace
