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
#include "service/KavloService/Base/HTTPExchange.h"
#include "service/KavloService/Host/KavloUpdate.h"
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
    HTTPExchangeFailure failure = HTTPExchangeFailure::kNone;
};

// The feed check's exchange as the updater makes it: its results, and the body's progress as
// (bytes so far, expected length; kChunked for a chunked body) after each piece.
class Recorder {
public:
    static constexpr std::uint64_t kChunked = UINT64_MAX;

    HTTPExchange::Completion completion() {
        return [this](HTTPExchangeResult result) {
            Result r;
            r.received = !result.error;
            r.failure = result.failure;
            if (result.error) r.error = *result.error;
            if (result.response) r.status = result.response->statusCode();
            if (r.received && !result.body.empty()) r.body = result.body;
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(std::move(r));
            cv_.notify_all();
        };
    }
    void watchProgress(HTTPExchangeRequest& r) {
        r.onBody = [this](std::string_view, const HTTPBodyFraming& framing) -> OptError {
            const std::uint64_t expected =
                framing.kind() == HTTPBodyFraming::Kind::kChunked ? kChunked : framing.contentLength();
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.emplace_back(framing.bodyBytesReceived(), expected);
            return std::nullopt;
        };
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
        write |= d == KavloUpdate::kFeedWriteTimeout;
        statusLine |= d == KavloUpdate::kFeedStatusLineTimeout;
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

class FeedExchangeTest : public ::testing::Test {
protected:
    void TearDown() override {
        exchange.reset();
        queue->sync([] {});
        raw.stop();
    }

    // Sends the feed request for `url` on the manual clock, trusting the test CA.
    void open(const std::string& url, const std::string& method = "GET") {
        auto parsed = URL::parse(url);
        ASSERT_TRUE(parsed) << url;
        KavloUpdateOptions o;
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        o.fetchTimeout = 120;
        o.limits = limits;
        o.maxPlist = 2 * 1024 * 1024;
        HTTPExchangeRequest r = KavloUpdate::feedRequest(*parsed, o);
        if (method != "GET") {
            HTTPMessage other = HTTPMessage::initRequestWithMethod(method, *parsed, kHTTPVersion1_1);
            for (const auto& field : r.message.allHeaderFields()) other.setHeaderField(field.name, field.value);
            r.message = std::move(other);
        }
        recorder.watchProgress(r);
        exchange = HTTPExchange::create(queue, HTTPExchangeOptions{clock, nullptr, o.caFile});
        exchange->send(std::move(r), recorder.completion());
    }
    void serve(RawStandin::Handler handler) {
        raw.setHandler(std::move(handler));
        if (raw.port() == 0) {
            ASSERT_TRUE(raw.start());
        }
    }
    // Lets everything queued so far run.
    void drain() {
        queue->sync([] {});
    }
    Result onlyResult() {
        EXPECT_TRUE(recorder.waitForResult()) << "no result";
        drain();
        auto all = recorder.results();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Result{} : all.front();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueuePtr queue = DispatchQueue::create("kavloUpdateQueue");
    Recorder recorder;
    HTTPHeaderLimits limits{1024, 32, 2 * 1024 * 1024};
    RawStandin raw;
    std::shared_ptr<HTTPExchange> exchange;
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

class FramingTest : public FeedExchangeTest, public ::testing::WithParamInterface<FramingCase> {};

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

TEST_F(FeedExchangeTest, WritesTheRequest) {
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    open(raw.url("/kavlo/macosx/ProductionUpdateInfo.plist?x=1"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received) << r.error.code;
    ASSERT_EQ(raw.requests().size(), 1u);
    const std::string sent = raw.requests()[0];
    EXPECT_EQ(sent.rfind("GET /kavlo/macosx/ProductionUpdateInfo.plist?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) + "\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nAccept: text/plain\r\n"), std::string::npos) << sent;
}

TEST_F(FeedExchangeTest, LengthBodyIsReadInBoundedPiecesWithProgress) {
    const std::string body(1200000, 'p');
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Length: 1200000\r\n\r\n" + body, true));
    open(raw.url("/big"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.body, body);
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(recorder.progress(), (std::vector<P>{{524288, 1200000}, {1048576, 1200000}, {1200000, 1200000}}));
}

TEST_F(FeedExchangeTest, ChunkedProgressCarriesTheChunkedMarker) {
    serve(RawStandin::respond("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
                              true));
    open(raw.url("/chunks"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.body, std::string("abcdef"));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    const auto marker = Recorder::kChunked;
    EXPECT_EQ(recorder.progress(), (std::vector<P>{{4, marker}, {6, marker}}));
}

// ---- failures: the exchange's own error, and exactly one result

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

class FailureTest : public FeedExchangeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsWithTheExchangesError) {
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
    EXPECT_NE(r.failure, HTTPExchangeFailure::kNone);
    EXPECT_EQ(r.error.domain, kURLErrorDomain);
    EXPECT_FALSE(r.error.localizedDescription().empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- time-outs on the clock

TEST_F(FeedExchangeTest, SilentServerFailsAfterTheStatusLineTimeOut) {
    serve(RawStandin::neverAnswer());
    open(raw.url("/feed"));
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    // The server can have the request before the socket hears its write ended: until then the
    // write time-out is armed and moving the clock would fire that one instead.
    ASSERT_TRUE(eventually([&] { return statusLineWaitArmed(*clock); }, kPatience));
    clock->advance(59);
    drain();
    EXPECT_TRUE(recorder.results().empty());
    clock->advance(1);
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.failure, HTTPExchangeFailure::kConnection);
    EXPECT_EQ(r.error.code, urlerror::kTimedOut);
}

TEST_F(FeedExchangeTest, StalledBodyEndsByTheOverallTimeOut) {
    serve([](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n");
        conn.holdUntilClosed();
    });
    open(raw.url("/feed"));
    ASSERT_TRUE(eventually([&] { return !recorder.progress().empty(); }, kPatience));
    clock->advance(119);
    drain();
    EXPECT_TRUE(recorder.results().empty());
    clock->advance(1);
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.failure, HTTPExchangeFailure::kTimedOut);
    EXPECT_EQ(r.error.code, urlerror::kTimedOut);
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

class TlsTest : public FeedExchangeTest, public ::testing::WithParamInterface<TlsCase> {};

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
        EXPECT_EQ(r.failure, HTTPExchangeFailure::kConnection);
        EXPECT_TRUE(tls.requests().empty()) << "a request went to an unverified server";
    }
    exchange.reset();
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsTest, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeedExchangeTest, HttpsAgainstCppHttplib) {
    HttpStandin server(HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key")));
    server.largeBody("/chunked", 300000, true);
    ASSERT_TRUE(server.start());
    open(server.url("/chunked", "localhost"));
    const Result r = onlyResult();
    ASSERT_TRUE(r.received) << r.error.code;
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, std::string(300000, 'x'));
    exchange.reset();
}

TEST_F(FeedExchangeTest, RefusedConnectionFails) {
    test::RefusedPort refused;
    open("http://127.0.0.1:" + std::to_string(refused.port()) + "/feed");
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.failure, HTTPExchangeFailure::kConnection);
    EXPECT_EQ(r.error.code, urlerror::kCannotConnectToHost);
}

TEST_F(FeedExchangeTest, UnsupportedSchemeFailsWithTheFacilitysError) {
    open("ftp://127.0.0.1/feed");
    const Result r = onlyResult();
    EXPECT_FALSE(r.received);
    EXPECT_EQ(r.error.domain, kURLErrorDomain);
}

// ---- lifetime

// The updater lets go of its exchange when it ends: the socket closes and the check ends once,
// cancelled.
TEST_F(FeedExchangeTest, ReleasedExchangeClosesItsSocketAndEndsCancelled) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    serve([closed](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.holdUntilClosed();
        *closed = true;
    });
    open(raw.url("/feed"));
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    exchange.reset();
    EXPECT_TRUE(eventually([&] { return closed->load(); }, kPatience)) << "the socket stayed open";
    const Result r = onlyResult();
    EXPECT_EQ(r.failure, HTTPExchangeFailure::kCancelled);
    EXPECT_EQ(r.error.code, urlerror::kCancelled);
}

}  // namespace
