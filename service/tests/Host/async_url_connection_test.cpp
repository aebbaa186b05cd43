#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/URL.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Host/AsyncURLConnection.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/HttpStandin.h"
#include "tests/standins/RawStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::HttpStandin;
using standin::RawStandin;

namespace {

struct Result {
    bool received = false;
    int status = 0;
    std::optional<std::string> body;
    Error error;
    std::shared_ptr<void> userData;
};

class Recorder : public AsyncURLConnectionDelegate {
public:
    void asyncURLConnectionDidReceiveURLResponse(AsyncURLConnection& connection, const HTTPMessage& response,
                                                 const std::optional<Data>& data) override {
        Result r;
        r.received = true;
        r.status = response.statusCode();
        if (data) r.body = std::string(data->begin(), data->end());
        r.userData = connection.userData();
        add(std::move(r));
    }
    void asyncURLConnectionDidFailWithError(AsyncURLConnection& connection, const Error& error) override {
        Result r;
        r.error = error;
        r.userData = connection.userData();
        add(std::move(r));
    }
    void asyncURLConnectionDidLoadDataOfLength(AsyncURLConnection&, std::uint64_t length,
                                               std::uint64_t expected) override {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.emplace_back(length, expected);
    }

    bool waitForResult(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return !results_.empty(); });
    }
    std::vector<Result> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }

private:
    void add(Result r) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(std::move(r));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Result> results_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

using test::eventually;
constexpr auto kPatience = std::chrono::seconds(15);  // a wait that should end at once

// The request's write time-out is gone and the status line's is armed (neither has run down).
bool statusLineWaitArmed(const ManualClock& clock) {
    bool write = false, statusLine = false;
    for (double d : clock.pendingDelays()) {
        write |= d == AsyncURLConnection::kWriteTimeout;
        statusLine |= d == AsyncURLConnection::kStatusLineTimeout;
    }
    return statusLine && !write;
}

RawStandin::Options tlsRaw(const std::string& chain, const std::string& key) {
    RawStandin::Options o;
    o.tls = true;
    o.certificateChainFile = test::pkiFile(chain);
    o.keyFile = test::pkiFile(key);
    return o;
}

class AsyncURLConnectionTest : public ::testing::Test {
protected:
    void TearDown() override {
        connection.reset();
        raw.stop();
    }

    // Starts a request for `url` with a Host field, on the manual clock, trusting the test CA.
    void open(const std::string& url, const std::string& method = "GET", std::shared_ptr<void> userData = nullptr,
              ExecutorPtr queue = nullptr) {
        auto parsed = URL::parse(url);
        ASSERT_TRUE(parsed) << url;
        HTTPMessage request = HTTPMessage::initRequestWithMethod(method, *parsed, kHTTPVersion1_1);
        request.setHeaderField("Host", parsed->authority());
        request.setHeaderField("Accept", "text/plain");
        AsyncURLConnectionOptions o;
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        o.timeout = 120;
        o.limits = limits;
        connection = AsyncURLConnection::create(std::move(request), recorder, queue ? queue : delegateQueue,
                                                std::move(userData), o);
    }
    void serve(RawStandin::Handler handler) {
        raw.setHandler(std::move(handler));
        if (raw.port() == 0) {
            ASSERT_TRUE(raw.start());
        }
    }
    // Lets everything queued so far run.
    void drain() {
        connection->taskQueue()->sync([] {});
        delegateQueue->sync([] {});
    }
    Result onlyResult() {
        EXPECT_TRUE(recorder->waitForResult()) << "no result";
        drain();
        auto all = recorder->results();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Result{} : all.front();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    DispatchQueuePtr delegateQueue = DispatchQueue::create("delegate");
    HTTPHeaderLimits limits{1024, 32, 2 * 1024 * 1024};
    RawStandin raw;
    std::shared_ptr<AsyncURLConnection> connection;
};

// ---- what a well-formed reply gives

struct FramingCase {
    const char* name;
    const char* method;
    std::string reply;
    bool closeAfter;  // false: the server keeps the connection, so only framing can end the body
    int status;
    std::optional<std::string> body;
};

const std::string k26(26, 'z');

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

const FramingCase kFramingCases[] = {
    {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
    {"length_zero_has_no_body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, std::nullopt},
    {"no_length_reads_to_close", "GET", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nread to the end", true, 200,
     "read to the end"},
    {"no_length_empty_at_close", "GET", "HTTP/1.1 200 OK\r\n\r\n", true, 200, std::nullopt},
    {"chunked_extension_and_trailers", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + k26 +
         "\r\n5\r\nhello\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n",
     false, 200, k26 + "hello"},
    {"chunked_in_any_case", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
     200, "abc"},
    {"status_404_is_delivered", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, 404,
     "not found"},
    {"head_ends_at_header", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, 200, std::nullopt},
    {"status_204_ends_at_header", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, std::nullopt},
};

class FramingTest : public AsyncURLConnectionTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, DeliversTheWholeReplyOnce) {
    const auto& c = GetParam();
    serve(RawStandin::respond(c.reply, !c.closeAfter));
    open(raw.url("/feed"), c.method);
    const Result r = onlyResult();
    ASSERT_TRUE(r.received) << r.error.domain << " " << r.error.code;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Replies, FramingTest, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncURLConnectionTest, WritesTheRequestAndHandsBackTheUserData) {
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto marker = std::make_shared<std::string>("1");
    // No delegate queue given: the connection makes its own.
    open(raw.url("/kavlo/macosx/ProductionUpdateInfo.plist?x=1"), "get", marker, nullptr);
    ASSERT_TRUE(recorder->waitForResult());
    const auto results = recorder->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].userData, marker);
    ASSERT_EQ(raw.requests().size(), 1u);
    const std::string sent = raw.requests()[0];
    EXPECT_EQ(sent.rfind("GET /kavlo/macosx/ProductionUpdateInfo.plist?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) + "\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nAccept: text/plain\r\n"), std::string::npos) << sent;
}

TEST_F(AsyncURLConnectionTest, LengthBodyIsReadInBoundedPiecesWithProgress) {
    const std::string body(1200000, 'p');
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 1200000\r\n\r\n" + body, true));
    open(raw.url("/big"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.body, body);
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(recorder->progress(), (std::vector<P>{{524288, 1200000}, {1048576, 1200000}, {1200000, 1200000}}));
}

TEST_F(AsyncURLConnectionTest, ChunkedProgressCarriesTheChunkedMarker) {
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
                              true));
    open(raw.url("/chunks"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.body, std::string("abcdef"));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    const auto marker = AsyncURLConnection::kChunkedLength;
    EXPECT_EQ(recorder->progress(), (std::vector<P>{{4, marker}, {6, marker}}));
}

// ---- failures: the request's host as domain, code 1000, and exactly one result

struct FailureCase {
    const char* name;
    std::string reply;
    bool reset = false;  // end with a reset instead of an orderly close
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"bad_status_line", "HTTP/1.1 abc Broken\r\n\r\n"},
    {"content_length_not_a_number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n12abc"},
    {"chunk_size_not_hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
    {"chunk_not_followed_by_crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n"},
    {"closed_mid_length_body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this"},
    {"closed_mid_chunked_body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly"},
    {"reset_mid_to_close_body", "HTTP/1.1 200 OK\r\n\r\npart of it", true},
    {"closed_mid_header", "HTTP/1.1 200 OK\r\nContent-Le"},
    {"length_over_the_cap", "HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n"},
    {"to_close_body_over_the_cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(2 * 1024 * 1024 + 1, 'b')},
    {"header_line_over_the_limit", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(2000, 'l') + "\r\n\r\n"},
};

class FailureTest : public AsyncURLConnectionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsWithTheHostAndCode1000) {
    const auto& c = GetParam();
    const std::string reply = c.reply;
    const bool reset = c.reset;
    serve([reply, reset](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.send(reply);
        if (reset) {
            conn.reset();
        } else {
            conn.close();
        }
    });
    open(raw.url("/feed"));
    const Result r = onlyResult();
    EXPECT_FALSE(r.received) << "status " << r.status;
    EXPECT_EQ(r.error.domain, "127.0.0.1");
    EXPECT_EQ(r.error.code, AsyncURLConnection::kFailureCode);
    // Beyond the host and the code only the cause, for the caller's log line.
    EXPECT_EQ(r.error.userInfo.size(), 1u);
    const auto reason = r.error.userInfo.find(kLocalizedFailureReasonKey);
    ASSERT_NE(reason, r.error.userInfo.end());
    ASSERT_TRUE(reason->second.asString());
    EXPECT_FALSE(reason->second.asString()->empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- time-outs on the clock

TEST_F(AsyncURLConnectionTest, SilentServerFailsAfterTheStatusLineTimeOut) {
    serve(RawStandin::neverAnswer());
    open(raw.url("/feed"));
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    // The server can have the request before the socket hears its write ended: until then the
    // write time-out is armed and moving the clock would fire that one instead.
    ASSERT_TRUE(eventually([&] { return statusLineWaitArmed(*clock); }, kPatience));
    clock->advance(59);
    drain();
    EXPECT_TRUE(recorder->results().empty());
    clock->advance(1);
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.error.domain, "127.0.0.1");
    EXPECT_EQ(r.error.code, 1000);
}

TEST_F(AsyncURLConnectionTest, StalledBodyEndsByTheOverallTimeOut) {
    serve([](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n");
        conn.holdUntilClosed();
    });
    open(raw.url("/feed"));
    ASSERT_TRUE(eventually([&] { return !recorder->progress().empty(); }, kPatience));
    clock->advance(119);
    drain();
    EXPECT_TRUE(recorder->results().empty());
    clock->advance(1);
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.error.code, 1000);
}

// ---- TLS is verified

struct TlsCase {
    const char* name;
    const char* chain;
    const char* key;
    bool succeeds;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

const TlsCase kTlsCases[] = {
    {"test_ca_server", "server-chain.pem", "server.key", true},
    {"chain_from_another_ca", "untrusted-chain.pem", "untrusted.key", false},
    {"certificate_for_another_host", "wrong-host-chain.pem", "wrong-host.key", false},
};

class TlsTest : public AsyncURLConnectionTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTest, HttpsChecksChainAndName) {
    const auto& c = GetParam();
    RawStandin tls(tlsRaw(c.chain, c.key));
    tls.setHandler(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"));
    ASSERT_TRUE(tls.start());
    open(tls.url("/feed"));
    const Result r = onlyResult();
    EXPECT_EQ(r.received, c.succeeds);
    if (c.succeeds) {
        EXPECT_EQ(r.body, std::string("secret"));
    } else {
        EXPECT_EQ(r.error.code, 1000);
        EXPECT_TRUE(tls.requests().empty()) << "a request went to an unverified server";
    }
    connection.reset();
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsTest, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncURLConnectionTest, HttpsAgainstCppHttplib) {
    HttpStandin server(HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key")));
    server.largeBody("/chunked", 300000, true);
    ASSERT_TRUE(server.start());
    open(server.url("/chunked", "localhost"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received) << r.error.code;
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, std::string(300000, 'x'));
    connection.reset();
}

TEST_F(AsyncURLConnectionTest, RefusedConnectionFails) {
    test::RefusedPort refused;
    open("http://127.0.0.1:" + std::to_string(refused.port()) + "/feed");
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.error.domain, "127.0.0.1");
    EXPECT_EQ(r.error.code, 1000);
}

TEST_F(AsyncURLConnectionTest, UnsupportedSchemeFailsWithTheFacilitysError) {
    open("ftp://127.0.0.1/feed");
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.error.domain, kURLErrorDomain);
}

// ---- lifetime

TEST_F(AsyncURLConnectionTest, ReleasedConnectionClosesWithoutAResult) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    serve([closed](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.holdUntilClosed();
        *closed = true;
    });
    open(raw.url("/feed"));
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    connection.reset();
    EXPECT_TRUE(eventually([&] { return closed->load(); }, kPatience)) << "the socket stayed open";
    delegateQueue->sync([] {});
    EXPECT_TRUE(recorder->results().empty());
}

TEST_F(AsyncURLConnectionTest, GoneDelegateGetsNothing) {
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    std::weak_ptr<Recorder> watch = recorder;
    open(raw.url("/feed"));
    recorder.reset();
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    // The connection still ends cleanly on its own queue.
    ASSERT_TRUE(eventually([&] { return connection->responseContentLengthReceived() == 2; }, kPatience));
    connection->taskQueue()->sync([] {});
    delegateQueue->sync([] {});
    EXPECT_TRUE(watch.expired());
}

}  // namespace
