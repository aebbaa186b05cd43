#include "tests/standins/RawStandin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace kavlo::standin {
namespace {

using test::ChildProcess;
using test::ChildResult;
using test::pkiFile;

const std::string kGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A plain blocking client socket; every wait on it is bounded so a fault fails, not hangs.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Reads until the peer closes (true) or `limit` passes (false).
    bool readToClose(std::string& into, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return readUntil(into, std::string::npos, limit);
    }
    // Reads until `into` holds at least n bytes.
    bool readAtLeast(std::string& into, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return readUntil(into, n, limit);
    }
    // Whether the peer has closed or sent something by now, without waiting.
    bool readableNow() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    bool readUntil(std::string& into, std::size_t n, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (n == std::string::npos || into.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
            if (r <= 0) return n == std::string::npos;
            into.append(buffer, static_cast<std::size_t>(r));
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

using test::eventually;

RawStandin::Options tlsOptions() {
    RawStandin::Options o;
    o.tls = true;
    o.certificateChainFile = pkiFile("server-chain.pem");
    o.keyFile = pkiFile("server.key");
    return o;
}

// ---- each scripted answer, as a plain client sees it ----

struct AnswerCase {
    const char* name;
    RawStandin::Handler handler;
    std::string expected;  // every byte the client receives before the close
};

TEST(RawStandinTest, ScriptedAnswersArriveExactlyAndThenClose) {
    const std::string drip = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    const std::vector<AnswerCase> cases = {
        {"respond", RawStandin::respond("anything at all\r\n"), "anything at all\r\n"},
        {"default", nullptr, RawStandin::kOk},
        {"bad status line", RawStandin::badStatusLine(),
         "HTTP/1.1 abc Broken\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"broken chunking", RawStandin::brokenChunking(),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n"},
        {"close mid-body", RawStandin::closeMidBody(), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"},
        {"slow drip", RawStandin::slowDrip(drip, 7, 5), drip},
        {"close at once", RawStandin::closeAtOnce(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin s;
        if (c.handler) s.setHandler(c.handler);
        ASSERT_TRUE(s.start());
        Client client(s.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(kGet));
        std::string got;
        ASSERT_TRUE(client.readToClose(got));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(s.requests(), std::vector<std::string>{kGet});
        EXPECT_EQ(s.connectionCount(), 1);
    }
}

// ---- answers that hold the connection ----

struct HoldCase {
    const char* name;
    RawStandin::Handler handler;
    std::string sentBeforeHold;
};

// Held until the client closes its side: the handler is still running while the client waits,
// and ends once the client goes.
TEST(RawStandinTest, StallAndSilenceHoldTheConnectionUntilThePeerCloses) {
    const std::vector<HoldCase> cases = {
        {"stall mid-header", RawStandin::stallMidHeader(), "HTTP/1.1 200 OK\r\nContent-Type: text/pl"},
        {"never answer", RawStandin::neverAnswer(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin s;
        std::atomic<bool> returned{false};
        s.setHandler([&, h = c.handler](RawStandin::Conn& conn) {
            h(conn);
            returned = true;
        });
        ASSERT_TRUE(s.start());
        Client client(s.port());
        ASSERT_TRUE(client.send(kGet));
        std::string got;
        ASSERT_TRUE(client.readAtLeast(got, c.sentBeforeHold.size()));
        ASSERT_TRUE(eventually([&] { return s.requests().size() == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(got, c.sentBeforeHold);
        EXPECT_FALSE(client.readableNow()) << "closed or sent more instead of holding";
        EXPECT_FALSE(returned.load());
        client.shutdownWrite();
        EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(client.readToClose(got));
        EXPECT_EQ(got, c.sentBeforeHold);
    }
}

// A client that keeps a connection must not keep stop() or the destructor waiting; it sees the
// connection close.
TEST(RawStandinTest, StopEndsConnectionsThatClientsStillHold) {
    const std::vector<RawStandin::Handler> holders = {RawStandin::neverAnswer(), RawStandin::stallMidHeader(),
                                                      RawStandin::slowDrip(std::string(1000, 'x'), 1, 1000)};
    for (std::size_t i = 0; i < holders.size(); ++i) {
        SCOPED_TRACE(i);
        auto s = std::make_unique<RawStandin>();
        s->setHandler(holders[i]);
        ASSERT_TRUE(s->start());
        Client client(s->port());
        ASSERT_TRUE(client.send(kGet));
        ASSERT_TRUE(eventually([&] { return s->requests().size() == 1; }, std::chrono::seconds(10)));
        s.reset();
        std::string got;
        EXPECT_TRUE(client.readToClose(got));
    }
    // Also a client that connected and never sent a byte.
    RawStandin s;
    ASSERT_TRUE(s.start());
    Client idle(s.port());
    ASSERT_TRUE(eventually([&] { return s.connectionCount() == 1; }, std::chrono::seconds(10)));
    s.stop();
    std::string got;
    EXPECT_TRUE(idle.readToClose(got));
    EXPECT_EQ(got, "");
}

// ---- reading requests ----

TEST(RawStandinTest, RecordsRequestsWithBodiesWhateverTheirFraming) {
    const std::string post = "POST /in HTTP/1.1\r\nHost: h\r\ncontent-LENGTH: 11\r\n\r\nhello\r\n\r\nxy";
    const std::string get = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> writes;
    };
    std::vector<std::string> byteByByte;
    for (char ch : post + get) byteByByte.emplace_back(1, ch);
    const std::vector<Case> cases = {
        {"pipelined in one write", {post + get}},
        {"one byte at a time", byteByByte},
        {"split in the blank line and the body", {post.substr(0, 40), post.substr(40, 9), post.substr(49), get}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin s;
        s.setHandler(RawStandin::respond("HTTP/1.1 204 No Content\r\n\r\n", true));
        ASSERT_TRUE(s.start());
        Client client(s.port());
        for (const auto& w : c.writes) ASSERT_TRUE(client.send(w));
        std::string got;
        const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
        ASSERT_TRUE(client.readAtLeast(got, 2 * answer.size()));
        EXPECT_EQ(got, answer + answer);
        EXPECT_EQ(s.requests(), (std::vector<std::string>{post, get}));
        EXPECT_EQ(s.connectionCount(), 1);
    }
}

TEST(RawStandinTest, CountsConnectionsAndKeepsEachOnesHandler) {
    RawStandin s;
    s.setHandler(RawStandin::respond("first"));
    ASSERT_TRUE(s.start());
    Client early(s.port());
    ASSERT_TRUE(eventually([&] { return s.connectionCount() == 1; }, std::chrono::seconds(10)));
    s.setHandler(RawStandin::respond("second"));
    Client late(s.port());
    ASSERT_TRUE(late.send(kGet));
    ASSERT_TRUE(early.send(kGet));
    std::string a, b;
    ASSERT_TRUE(early.readToClose(a));
    ASSERT_TRUE(late.readToClose(b));
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "second");
    EXPECT_EQ(s.connectionCount(), 2);
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST(RawStandinTest, ByPathPicksTheHandlerForEachRequestOnAConnection) {
    RawStandin s;
    s.setHandler(RawStandin::byPath({{"/a", RawStandin::respond("A;", true)}, {"/end", RawStandin::respond("END")}},
                                    RawStandin::respond("other;", true)));
    ASSERT_TRUE(s.start());
    Client client(s.port());
    ASSERT_TRUE(
        client.send("GET /a?q=1 HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"
                    "GET /a HTTP/1.1\r\n\r\nGET /end HTTP/1.1\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(client.readToClose(got));
    EXPECT_EQ(got, "A;other;A;END");
    EXPECT_EQ(s.requests().size(), 4u);
}

// A handler that does not read the request ends the connection instead of being called forever.
TEST(RawStandinTest, AHandlerThatReadsNothingEndsTheConnection) {
    RawStandin s;
    std::atomic<int> calls{0};
    s.setHandler([&](RawStandin::Conn&) { ++calls; });
    ASSERT_TRUE(s.start());
    Client client(s.port());
    ASSERT_TRUE(client.send(kGet));
    std::string got;
    EXPECT_TRUE(client.readToClose(got));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(s.requests().empty());
}

TEST(RawStandinTest, ResetIsSeenAsAResetNotAClose) {
    RawStandin s;
    s.setHandler([](RawStandin::Conn& c) {
        if (c.readRequest()) c.reset();
    });
    ASSERT_TRUE(s.start());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
}

// ---- with a real client: curl over plain HTTP and TLS ----

ChildResult curl(const std::string& url, bool trustTestCA = true) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-o", "-"};
    if (trustTestCA) argv.insert(argv.end(), {"--cacert", pkiFile("ca.pem")});
    argv.push_back(url);
    return ChildProcess::run(argv);
}

TEST(RawStandinTest, CurlSeesBrokenAnswersAsErrors) {
    struct Case {
        const char* name;
        RawStandin::Handler handler;
        int curlExit;  // curl's documented exit codes
    };
    const std::vector<Case> cases = {
        {"well-formed", RawStandin::respond(RawStandin::kOk), 0},
        {"bad status line", RawStandin::badStatusLine(), 1},  // "unsupported HTTP version"
        {"bad status line without HTTP", RawStandin::badStatusLine("XTTP/1.1 200 OK"), 1},
        {"broken chunking", RawStandin::brokenChunking(), 56},
        {"close mid-body", RawStandin::closeMidBody(), 18},  // partial file
        {"close at once", RawStandin::closeAtOnce(), 52},    // empty reply
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over plain HTTP"));
            RawStandin s(tls ? tlsOptions() : RawStandin::Options{});
            s.setHandler(c.handler);
            ASSERT_TRUE(s.start());
            ChildResult r = curl(s.url("/x"));
            ASSERT_TRUE(r.started) << r.error;
            EXPECT_EQ(r.exitCode, c.curlExit) << r.describe();
            if (c.curlExit == 0) {
                EXPECT_EQ(r.out, "ok");
            }
            ASSERT_EQ(s.requests().size(), 1u);
            EXPECT_EQ(s.requests()[0].rfind("GET /x HTTP/1.1\r\n", 0), 0u) << s.requests()[0];
        }
    }
}

TEST(RawStandinTest, TlsServesTheTestChainAndSurvivesARefusedHandshake) {
    RawStandin s(tlsOptions());
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.url("/p"), "https://127.0.0.1:" + std::to_string(s.port()) + "/p");

    ChildResult refused = curl(s.url("/"), /*trustTestCA=*/false);
    EXPECT_EQ(refused.exitCode, 60) << refused.describe();  // peer certificate not trusted
    ChildResult ok = curl(s.url("/"));
    EXPECT_EQ(ok.exitCode, 0) << ok.describe();
    EXPECT_EQ(ok.out, "ok");
    EXPECT_EQ(s.connectionCount(), 2);
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST(RawStandinTest, StartFailsCleanlyWithoutAUsableCertificateOrAddress) {
    struct Case {
        const char* name;
        RawStandin::Options options;
    };
    RawStandin::Options missing = tlsOptions();
    missing.certificateChainFile = "/nonexistent/chain.pem";
    RawStandin::Options mismatched = tlsOptions();
    mismatched.keyFile = pkiFile("client.key");
    RawStandin::Options badHost;
    badHost.host = "not-an-address";
    const std::vector<Case> cases = {
        {"missing chain", missing}, {"key of another certificate", mismatched}, {"bad host", badHost}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin s(c.options);
        EXPECT_FALSE(s.start());
    }
    // A port in use.
    RawStandin first;
    ASSERT_TRUE(first.start());
    RawStandin::Options taken;
    taken.port = first.port();
    RawStandin second(taken);
    EXPECT_FALSE(second.start());
}

}  // namespace
}  // namespace kavlo::standin
