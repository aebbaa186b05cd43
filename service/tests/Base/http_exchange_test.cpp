#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/URL.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/HTTPExchange.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/RawStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::RawStandin;
namespace fs = std::filesystem;

namespace {

using Failure = HTTPExchangeFailure;

// Every completion, in order, with the thread it ran on.
class Recorder {
public:
    HTTPExchange::Completion completion(DispatchQueuePtr queue) {
        return [this, queue](HTTPExchangeResult result) {
            std::lock_guard<std::mutex> lock(mutex_);
            onExecutor_.push_back(queue->isCurrent());
            results_.push_back(std::make_shared<HTTPExchangeResult>(std::move(result)));
            cv_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }
    std::shared_ptr<HTTPExchangeResult> at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < results_.size() ? results_[i] : nullptr;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.clear();
        onExecutor_.clear();
    }
    bool allOnExecutor() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::all_of(onExecutor_.begin(), onExecutor_.end(), [](bool b) { return b; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<HTTPExchangeResult>> results_;
    std::vector<bool> onExecutor_;
};

using test::eventually;
constexpr auto kPatience = std::chrono::seconds(15);  // a wait that should end at once

RawStandin::Options tlsOptions(const std::string& chain = "server-chain.pem", const std::string& key = "server.key") {
    RawStandin::Options o;
    o.tls = true;
    o.certificateChainFile = test::pkiFile(chain);
    o.keyFile = test::pkiFile(key);
    return o;
}

std::string withLength(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HTTPExchangeTest : public ::testing::TestWithParam<bool> {
protected:
    HTTPExchangeTest() : raw(GetParam() ? tlsOptions() : RawStandin::Options{}) {}

    void TearDown() override {
        exchange.reset();
        queue->sync([] {});
        raw.stop();
    }

    void serve(RawStandin::Handler handler) {
        raw.setHandler(std::move(handler));
        if (raw.port() == 0) {
            ASSERT_TRUE(raw.start());
        }
    }
    std::shared_ptr<HTTPExchange> makeExchange() {
        HTTPExchangeOptions o;
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        return HTTPExchange::create(queue, o);
    }
    HTTPExchangeRequest request(const std::string& url, const std::string& method = "GET") {
        auto parsed = URL::parse(url);
        EXPECT_TRUE(parsed) << url;
        HTTPExchangeRequest r;
        if (!parsed) return r;
        r.message = HTTPMessage::initRequestWithMethod(method, *parsed, kHTTPVersion1_1);
        r.message.setHeaderField("Host", parsed->authority());
        r.sink = HTTPBodySink::memory(4096);
        return r;
    }
    void send(HTTPExchangeRequest r) {
        if (!exchange) exchange = makeExchange();
        exchange->send(std::move(r), recorder.completion(queue));
    }
    // The only completion: waited for, then every time-out left run out on the clock and the
    // queue drained, so a second one would show.
    std::shared_ptr<HTTPExchangeResult> onlyResult() {
        EXPECT_TRUE(recorder.waitFor(1)) << "no completion";
        clock->advance(10000);
        queue->sync([] {});
        EXPECT_EQ(recorder.count(), 1u);
        EXPECT_TRUE(recorder.allOnExecutor());
        auto r = recorder.at(0);
        return r ? r : std::make_shared<HTTPExchangeResult>();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueuePtr queue = DispatchQueue::create("exchange");
    RawStandin raw;
    Recorder recorder;
    std::shared_ptr<HTTPExchange> exchange;
};

// ---- what the raw stand-in's answers end in, over plain and TLS

struct AnswerCase {
    const char* name;
    RawStandin::Handler handler;
    Failure failure;
    int code;                    // 0: no error
    std::optional<bool> header;  // the reply's header came whole (none: a reset may beat it)
    std::string body;
    HTTPBodyFraming::Failure framing = HTTPBodyFraming::Failure::kNone;
};

TEST_P(HTTPExchangeTest, EachAnswerEndsInOneCompletion) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    const std::vector<AnswerCase> cases = {
        {"good", RawStandin::respond(RawStandin::kOk), Failure::kNone, 0, true, "ok"},
        {"drip", RawStandin::slowDrip(chunked, 3, 1), Failure::kNone, 0, true, "hello world"},
        {"to the close", RawStandin::respond("HTTP/1.1 200 OK\r\n\r\nall of it"), Failure::kNone, 0, true, "all of it"},
        {"bad status", RawStandin::badStatusLine(), Failure::kBadHeader, urlerror::kBadServerResponse, false, ""},
        {"broken chunks", RawStandin::brokenChunking(), Failure::kBadBody, urlerror::kBadServerResponse, true, "",
         HTTPBodyFraming::Failure::kBadChunkSize},
        {"close mid-body", RawStandin::closeMidBody(), Failure::kConnection, urlerror::kNetworkConnectionLost, true, "",
         HTTPBodyFraming::Failure::kTruncated},
        {"close at once", RawStandin::closeAtOnce(), Failure::kConnection, urlerror::kNetworkConnectionLost, false, ""},
        {"reset mid to-close body",
         [](RawStandin::Conn& c) {
             if (!c.readRequest()) return;
             c.send("HTTP/1.1 200 OK\r\n\r\npart");
             c.reset();
         },
         Failure::kConnection, urlerror::kNetworkConnectionLost, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.reset();
        exchange.reset();
        serve(c.handler);
        send(request(raw.url("/x")));
        const auto r = onlyResult();
        EXPECT_EQ(r->failure, c.failure);
        EXPECT_EQ(r->error ? r->error->code : 0, c.code);
        if (r->error) {
            EXPECT_EQ(r->error->domain, kURLErrorDomain);
        }
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->framingFailure, c.framing);
        if (c.header) {
            EXPECT_EQ(r->response.has_value(), *c.header);
        }
    }
}

// Silence ends at the overall time-out on the clock, not a moment before.
TEST_P(HTTPExchangeTest, StallAndSilenceEndAtTheOverallTimeOut) {
    for (auto handler : {RawStandin::stallMidHeader(), RawStandin::neverAnswer()}) {
        recorder.reset();
        exchange.reset();
        serve(handler);
        auto r = request(raw.url("/x"));
        r.timeout = 100;
        r.stepTimeouts.write = r.stepTimeouts.statusLine = r.stepTimeouts.headerLine = -1;
        const auto requests = raw.requests().size();
        send(std::move(r));
        // Connected and written: only the overall timer is left.
        ASSERT_TRUE(
            eventually([&] { return raw.requests().size() == requests + 1 && clock->pendingCount() == 1; }, kPatience));
        clock->advance(99);
        queue->sync([] {});
        EXPECT_EQ(recorder.count(), 0u);
        clock->advance(1);
        const auto result = onlyResult();
        EXPECT_EQ(result->failure, Failure::kTimedOut);
        ASSERT_TRUE(result->error);
        EXPECT_EQ(result->error->code, urlerror::kTimedOut);
    }
}

TEST_P(HTTPExchangeTest, StatusLineTimeOutEndsASilentServerBeforeTheOverallOne) {
    serve(RawStandin::neverAnswer());
    auto r = request(raw.url("/x"));
    r.timeout = 120;
    r.stepTimeouts.write = -1;
    r.stepTimeouts.statusLine = 60;
    send(std::move(r));
    // The overall timer and the status-line read's.
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1 && clock->pendingCount() == 2; }, kPatience));
    clock->advance(59);
    queue->sync([] {});
    EXPECT_EQ(recorder.count(), 0u);
    clock->advance(1);
    const auto result = onlyResult();
    EXPECT_EQ(result->failure, Failure::kConnection);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->code, urlerror::kTimedOut);
}

// ---- the memory cap

TEST_P(HTTPExchangeTest, MemorySinkHoldsUpToItsCap) {
    const std::string atCap(1000, 'm');
    struct Case {
        const char* name;
        std::string reply;
        int code;
    };
    const std::vector<Case> cases = {
        {"length at the cap", withLength(atCap), 0},
        {"length over the cap", withLength(atCap + "x"), urlerror::kDataLengthExceedsMaximum},
        {"to-close over the cap", "HTTP/1.1 200 OK\r\n\r\n" + atCap + "x", urlerror::kDataLengthExceedsMaximum},
        {"chunks over the cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + atCap + "\r\n1\r\nx\r\n0\r\n\r\n",
         urlerror::kDataLengthExceedsMaximum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.reset();
        exchange.reset();
        serve(RawStandin::respond(c.reply));
        auto r = request(raw.url("/x"));
        r.sink = HTTPBodySink::memory(1000);
        send(std::move(r));
        const auto result = onlyResult();
        EXPECT_EQ(result->error ? result->error->code : 0, c.code);
        EXPECT_EQ(result->body, c.code ? std::string() : atCap);
    }
}

// ---- the file sink

TEST_P(HTTPExchangeTest, FileSinkStreamsTheBodyAndLeavesTheCommitToTheCaller) {
    test::TempRoot root;
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    const std::string target = (root.path() / "package.pkg").string();
    for (const std::string& reply : {withLength(body), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}) {
        recorder.reset();
        exchange.reset();
        serve(RawStandin::respond(reply));
        auto r = request(raw.url("/package"));
        r.sink = HTTPBodySink::file(target, body.size(), 0640);
        r.pieceSize = 65536;
        std::uint64_t pieces = 0, largest = 0;
        r.onBody = [&](std::string_view piece, const HTTPBodyFraming&) -> OptError {
            ++pieces;
            largest = std::max<std::uint64_t>(largest, piece.size());
            return std::nullopt;
        };
        send(std::move(r));
        auto result = onlyResult();
        ASSERT_FALSE(result->error) << result->error->localizedDescription();
        EXPECT_TRUE(result->body.empty());
        EXPECT_EQ(result->bodyBytes, body.size());
        // Streamed in bounded pieces, and nothing at the target until the caller commits.
        EXPECT_GT(pieces, 1u);
        EXPECT_LE(largest, 65536u);
        EXPECT_FALSE(fs::exists(target));
        ASSERT_TRUE(result->file);
        ASSERT_FALSE(result->file->commit());
        EXPECT_EQ(test::readFile(target), body);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::remove(target);
    }
}

TEST_P(HTTPExchangeTest, FileSinkFailuresLeaveNoFile) {
    test::TempRoot root;
    const fs::path folder = root.path() / "updates";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::string reply;
        std::string path;
        Failure failure;
        int code;
    };
    const std::vector<Case> cases = {
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(5000, 'p'),
         (folder / "a.pkg").string(), Failure::kConnection, urlerror::kNetworkConnectionLost},
        {"over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'p'), (folder / "a.pkg").string(),
         Failure::kBadBody, urlerror::kDataLengthExceedsMaximum},
        {"no such folder", withLength("abc"), (folder / "missing" / "a.pkg").string(), Failure::kSink,
         urlerror::kCannotCreateFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.reset();
        exchange.reset();
        serve(RawStandin::respond(c.reply));
        auto r = request(raw.url("/package"));
        r.sink = HTTPBodySink::file(c.path, 10000);
        send(std::move(r));
        auto result = onlyResult();
        EXPECT_EQ(result->failure, c.failure);
        EXPECT_EQ(result->error ? result->error->code : 0, c.code);
        EXPECT_FALSE(result->file);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// A header check that says no ends the exchange before a body byte reaches the sink.
TEST_P(HTTPExchangeTest, RefusedHeaderOpensNoSink) {
    test::TempRoot root;
    serve(RawStandin::respond("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"));
    auto r = request(raw.url("/package"));
    r.sink = HTTPBodySink::file((root.path() / "a.pkg").string(), 10000);
    r.onHeader = [](const HTTPMessage& response, const HTTPBodyFraming&) -> OptError {
        if (response.statusCode() != 200) return Error("Test", response.statusCode());
        return std::nullopt;
    };
    send(std::move(r));
    const auto result = onlyResult();
    EXPECT_EQ(result->failure, Failure::kRefused);
    EXPECT_EQ(result->error, Error("Test", 404));
    ASSERT_TRUE(result->response);
    EXPECT_EQ(result->response->statusCode(), 404);
    EXPECT_TRUE(fs::is_empty(root.path()));
}

// ---- replies that end at their header, whatever they announce

TEST_P(HTTPExchangeTest, HeadAnd204And304EndAtTheHeader) {
    struct Case {
        const char* method;
        std::string reply;
        int status;
    };
    const std::vector<Case> cases = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200},
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        recorder.reset();
        exchange.reset();
        // The server keeps the connection: only the framing can end these.
        serve(RawStandin::respond(c.reply, true));
        send(request(raw.url("/x"), c.method));
        const auto result = onlyResult();
        ASSERT_FALSE(result->error) << result->error->code;
        EXPECT_EQ(result->response->statusCode(), c.status);
        EXPECT_TRUE(result->body.empty());
    }
}

// ---- the exact request bytes

TEST_P(HTTPExchangeTest, ExactBytesGoOutByteForByte) {
    serve(RawStandin::respond(withLength("done")));
    const std::string bytes = "PUT /device/command HTTP/1.0\r\nhost: Example\r\nContent-Length: 5\r\n\r\nabcde";
    auto r = request(raw.url("/ignored"), "PUT");
    r.exactBytes = Data(bytes.begin(), bytes.end());
    send(std::move(r));
    const auto result = onlyResult();
    ASSERT_FALSE(result->error);
    EXPECT_EQ(result->body, "done");
    ASSERT_EQ(raw.requests().size(), 1u);
    EXPECT_EQ(raw.requests()[0], bytes);
}

// ---- one connection kept for the next request when the reply allows it

TEST_P(HTTPExchangeTest, KeptConnectionCarriesTheNextRequest) {
    struct Case {
        const char* name;
        std::string reply;
        bool keep;        // the request asks for it
        int connections;  // after three requests
    };
    const std::vector<Case> cases = {
        {"kept", withLength("one"), true, 1},
        {"not asked", withLength("one"), false, 3},
        {"reply says close", withLength("one", "Connection: close\r\n"), true, 3},
        {"HTTP/1.0 reply", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none", true, 3},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\none", true, 1},
        {"chunked kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin server(GetParam() ? tlsOptions() : RawStandin::Options{});
        server.setHandler(RawStandin::respond(c.reply, true));
        ASSERT_TRUE(server.start());
        Recorder results;
        auto ex = makeExchange();
        // All three queued at once: they run one at a time, in order.
        for (int i = 0; i < 3; ++i) {
            std::string path = "/";
            path += std::to_string(i);
            auto r = request(server.url(path));
            r.keepConnection = c.keep;
            ex->send(std::move(r), results.completion(queue));
        }
        ASSERT_TRUE(results.waitFor(3));
        for (std::size_t i = 0; i < 3; ++i) {
            const auto r = results.at(i);
            ASSERT_FALSE(r->error) << i << ": " << r->error->code;
            EXPECT_EQ(r->body, "one");
            EXPECT_EQ(r->reusedConnection, i > 0 && c.connections == 1) << i;
        }
        EXPECT_EQ(server.connectionCount(), c.connections);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(requests[i].rfind("GET /" + std::to_string(i) + " HTTP/1.1\r\n", 0), 0u) << requests[i];
        }
        ex.reset();
        queue->sync([] {});
    }
}

// A kept connection the server closes while idle: the next request connects anew.
TEST_P(HTTPExchangeTest, IdleKeptConnectionClosedByTheServerIsReplaced) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    serve([first](RawStandin::Conn& c) {
        if (!c.readRequest()) return;
        c.send(withLength("one"));
        if (first->exchange(false)) c.close();  // the first connection ends after its reply
    });
    for (int i = 0; i < 2; ++i) {
        auto r = request(raw.url("/x"));
        r.keepConnection = true;
        send(std::move(r));
        ASSERT_TRUE(recorder.waitFor(static_cast<std::size_t>(i + 1)));
        if (i == 0) {
            // The close reaches the idle socket before the next request goes.
            ASSERT_TRUE(eventually(
                [&] {
                    bool open = true;
                    queue->sync([&] { open = exchange->hasConnection(); });
                    return !open;
                },
                kPatience));
        }
    }
    EXPECT_FALSE(recorder.at(0)->error);
    ASSERT_FALSE(recorder.at(1)->error) << recorder.at(1)->error->code;
    EXPECT_FALSE(recorder.at(1)->reusedConnection);
    EXPECT_EQ(raw.connectionCount(), 2);
}

// ---- cancel and release

TEST_P(HTTPExchangeTest, CancelBeforeAndDuringTheExchange) {
    // Before: sent and cancelled at once.
    serve(RawStandin::neverAnswer());
    send(request(raw.url("/x")));
    exchange->cancel();
    auto result = onlyResult();
    EXPECT_EQ(result->failure, Failure::kCancelled);
    EXPECT_EQ(result->error->code, urlerror::kCancelled);

    // During: the request is out and the server silent; the socket is closed.
    recorder.reset();
    exchange.reset();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    serve([closed](RawStandin::Conn& c) {
        if (!c.readRequest()) return;
        c.holdUntilClosed();
        *closed = true;
    });
    const auto before = raw.requests().size();
    send(request(raw.url("/x")));
    send(request(raw.url("/queued")));
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == before + 1; }, kPatience));
    exchange->cancel();
    ASSERT_TRUE(recorder.waitFor(2));
    clock->advance(10000);
    queue->sync([] {});
    EXPECT_EQ(recorder.count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(recorder.at(i)->failure, Failure::kCancelled) << i;
    }
    EXPECT_TRUE(eventually([&] { return closed->load(); }, kPatience)) << "the socket stayed open";
    EXPECT_EQ(raw.requests().size(), before + 1) << "a cancelled request went out";
}

TEST_P(HTTPExchangeTest, ReleasedExchangeStillCompletesOnce) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    serve([closed](RawStandin::Conn& c) {
        if (!c.readRequest()) return;
        c.holdUntilClosed();
        *closed = true;
    });
    send(request(raw.url("/x")));
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    exchange.reset();
    const auto result = onlyResult();
    EXPECT_EQ(result->failure, Failure::kCancelled);
    EXPECT_TRUE(eventually([&] { return closed->load(); }, kPatience));
}

// ---- redirects: the caller's hook sees each one and decides

TEST_P(HTTPExchangeTest, RedirectHookSeesEachRedirectAndDecides) {
    using Seen = std::vector<std::pair<int, std::string>>;  // status and target, as the hook saw them
    struct Case {
        const char* name;
        bool hook;
        std::size_t followUpTo;  // the hook follows this many, then stops
        int maxRedirects;
        Failure failure;
        int code;
        int status;  // of the reply handed back (0: none)
        std::string body;
        std::vector<std::string> paths;  // requested, in order
    };
    const std::vector<Case> cases = {
        {"followed to the end", true, 9, 10, Failure::kNone, 0, 200, "done", {"/a", "/b", "/c"}},
        {"stopped at the second", true, 1, 10, Failure::kNone, 0, 301, "moved", {"/a", "/b"}},
        {"stopped at once", true, 0, 10, Failure::kNone, 0, 302, "found", {"/a"}},
        {"no hook: the 3xx is the reply", false, 0, 10, Failure::kNone, 0, 302, "found", {"/a"}},
        {"over the cap", true, 9, 1, Failure::kRedirects, urlerror::kTooManyRedirects, 301, "", {"/a", "/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin server(GetParam() ? tlsOptions() : RawStandin::Options{});
        ASSERT_TRUE(server.start());
        // A relative Location first, then an absolute one.
        server.setHandler(RawStandin::byPath(
            {{"/a",
              RawStandin::respond("HTTP/1.1 302 Found\r\nLocation: b?q=1#frag\r\nContent-Length: 5\r\n\r\nfound")},
             {"/b", RawStandin::respond("HTTP/1.1 301 Moved\r\nLocation: " + server.url("/c") +
                                        "\r\nContent-Length: 5\r\n\r\nmoved")}},
            RawStandin::respond(withLength("done"))));
        recorder.reset();
        exchange = makeExchange();
        auto r = request(server.url("/a"));
        r.maxRedirects = c.maxRedirects;
        Seen seen;  // on the executor only
        if (c.hook) {
            r.onRedirect = [&seen, &c](const HTTPMessage& reply, const URL& target) {
                seen.emplace_back(reply.statusCode(), target.absoluteString());
                return seen.size() <= c.followUpTo;
            };
        }
        send(std::move(r));
        const auto result = onlyResult();
        EXPECT_EQ(result->failure, c.failure);
        EXPECT_EQ(result->error ? result->error->code : 0, c.code);
        EXPECT_EQ(result->response ? result->response->statusCode() : 0, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->redirects,
                  static_cast<int>(std::min<std::size_t>(
                      {c.paths.size() - 1, c.followUpTo, static_cast<std::size_t>(c.maxRedirects)})));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.paths.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].rfind("GET " + c.paths[i], 0), 0u) << requests[i];
        }
        if (c.hook) {
            const Seen offered = {{302, server.url("/b?q=1")}, {301, server.url("/c")}};
            const std::size_t asked = std::min(offered.size(), c.followUpTo + 1);
            const Seen expected(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(asked));
            EXPECT_EQ(seen, expected);
        }
        if (c.failure == Failure::kNone) {
            ASSERT_TRUE(result->url);
            EXPECT_EQ(result->url->path(), c.paths.back().substr(0, 2));
        }
        exchange.reset();
        queue->sync([] {});
    }
}

// A followed redirect sends the request anew: a 303 as a GET without its body, and to another
// origin without the credentials; a 307 to the same origin keeps method, body and fields.
TEST_P(HTTPExchangeTest, FollowedRedirectRewritesTheRequestAsBrowsersDo) {
    RawStandin other(GetParam() ? tlsOptions() : RawStandin::Options{});
    other.setHandler(RawStandin::respond(withLength("landed")));
    ASSERT_TRUE(other.start());
    struct Case {
        const char* name;
        std::string reply;
        bool sameOrigin;
        std::string startLine;
        bool keepsBodyAndCredentials;
    };
    const std::vector<Case> cases = {
        {"303 elsewhere",
         "HTTP/1.1 303 See Other\r\nLocation: " + other.url("/landing") + "\r\nContent-Length: 0\r\n\r\n", false,
         "GET /landing HTTP/1.1\r\n", false},
        {"307 here", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n", true,
         "POST /again HTTP/1.1\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStandin server(GetParam() ? tlsOptions() : RawStandin::Options{});
        server.setHandler(
            RawStandin::byPath({{"/post", RawStandin::respond(c.reply)}}, RawStandin::respond(withLength("landed"))));
        ASSERT_TRUE(server.start());
        recorder.reset();
        exchange = makeExchange();
        auto r = request(server.url("/post"), "POST");
        r.message.setHeaderField("Authorization", "Bearer secret");
        r.message.setHeaderField("Cookie", "session=1");
        r.message.setHeaderField("Content-Type", "text/plain");
        r.message.setHeaderField("Content-Length", "4");
        r.message.setBody(Data{'b', 'o', 'd', 'y'});
        r.onRedirect = [](const HTTPMessage&, const URL&) { return true; };
        send(std::move(r));
        const auto result = onlyResult();
        ASSERT_FALSE(result->error) << result->error->code;
        EXPECT_EQ(result->body, "landed");
        EXPECT_EQ(result->redirects, 1);

        RawStandin& target = c.sameOrigin ? server : other;
        const auto requests = target.requests();
        ASSERT_FALSE(requests.empty());
        const std::string& sent = requests.back();
        EXPECT_EQ(sent.rfind(c.startLine, 0), 0u) << sent;
        const std::string host = "Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n";
        EXPECT_NE(sent.find(host), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Host:"), sent.rfind("Host:")) << "one Host field: " << sent;
        EXPECT_EQ(sent.find("Authorization: Bearer secret") != std::string::npos, c.keepsBodyAndCredentials) << sent;
        EXPECT_EQ(sent.find("Cookie: session=1") != std::string::npos, c.keepsBodyAndCredentials) << sent;
        EXPECT_EQ(sent.size() > 4 && sent.compare(sent.size() - 4, 4, "body") == 0, c.keepsBodyAndCredentials) << sent;
        EXPECT_EQ(sent.find("Content-Length") != std::string::npos, c.keepsBodyAndCredentials) << sent;
        exchange.reset();
        queue->sync([] {});
    }
}

// A Location that gives no http or https URL ends the exchange; the hook is not asked.
TEST_P(HTTPExchangeTest, RedirectToNoUsableURLIsABadReply) {
    for (const char* location : {"ftp://files.example/x", "http://", "//"}) {
        SCOPED_TRACE(location);
        recorder.reset();
        exchange.reset();
        serve(RawStandin::respond(std::string("HTTP/1.1 302 Found\r\nLocation: ") + location +
                                  "\r\nContent-Length: 0\r\n\r\n"));
        auto r = request(raw.url("/x"));
        bool asked = false;
        r.onRedirect = [&asked](const HTTPMessage&, const URL&) { return asked = true; };
        send(std::move(r));
        const auto result = onlyResult();
        EXPECT_EQ(result->failure, Failure::kBadHeader);
        EXPECT_EQ(result->error ? result->error->code : 0, urlerror::kBadServerResponse);
        EXPECT_FALSE(asked);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, HTTPExchangeTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "tls" : "plain"); });

// ---- what never starts, and TLS that is not verified

TEST(HTTPExchangeStart, BadAddressesCompleteWithoutAConnection) {
    auto queue = DispatchQueue::create("exchange");
    auto exchange = HTTPExchange::create(queue);
    Recorder recorder;
    HTTPExchangeRequest none;  // no URL at all
    exchange->send(none, recorder.completion(queue));
    auto url = URL::parse("ftp://127.0.0.1/x");
    ASSERT_TRUE(url);
    HTTPExchangeRequest ftp;
    ftp.message = HTTPMessage::initRequestWithMethod("GET", *url, kHTTPVersion1_1);
    exchange->send(ftp, recorder.completion(queue));
    ASSERT_TRUE(recorder.waitFor(2));
    queue->sync([] {});
    EXPECT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.at(0)->failure, Failure::kNotStarted);
    EXPECT_EQ(recorder.at(0)->error->code, urlerror::kBadURL);
    EXPECT_EQ(recorder.at(1)->failure, Failure::kNotStarted);
    EXPECT_EQ(recorder.at(1)->error->code, urlerror::kUnsupportedURL);
    EXPECT_TRUE(recorder.allOnExecutor());
}

TEST(HTTPExchangeTls, UnverifiedServersGetNoRequest) {
    for (const auto& [chain, key] : {std::pair<const char*, const char*>{"untrusted-chain.pem", "untrusted.key"},
                                     {"wrong-host-chain.pem", "wrong-host.key"}}) {
        SCOPED_TRACE(chain);
        RawStandin server(tlsOptions(chain, key));
        ASSERT_TRUE(server.start());
        auto queue = DispatchQueue::create("exchange");
        HTTPExchangeOptions o;
        o.caFile = test::pkiFile("ca.pem");
        auto exchange = HTTPExchange::create(queue, o);
        Recorder recorder;
        auto url = URL::parse(server.url("/x"));
        HTTPExchangeRequest r;
        r.message = HTTPMessage::initRequestWithMethod("GET", *url, kHTTPVersion1_1);
        exchange->send(r, recorder.completion(queue));
        ASSERT_TRUE(recorder.waitFor(1));
        queue->sync([] {});
        EXPECT_EQ(recorder.count(), 1u);
        EXPECT_EQ(recorder.at(0)->failure, Failure::kConnection);
        EXPECT_TRUE(recorder.at(0)->error);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HTTPExchangeRedirect, LocationResolvesAgainstTheURLThatAnswered) {
    const auto base = URL::parse("https://filter.example:8443/dir/page?x=1");
    ASSERT_TRUE(base);
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://portal.test/login", "http://portal.test/login"},
        {"  https://other.example/a#frag ", "https://other.example/a"},
        {"//cdn.example/p", "https://cdn.example/p"},
        {"/top?y=2", "https://filter.example:8443/top?y=2"},
        {"next", "https://filter.example:8443/dir/next"},
        {"../up", "https://filter.example:8443/up"},
        {"?only=query", "https://filter.example:8443/dir/?only=query"},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"http://", std::nullopt},
    };
    for (const auto& [location, expected] : cases) {
        SCOPED_TRACE(location);
        const auto target = HTTPExchange::redirectTarget(*base, location);
        EXPECT_EQ(target ? std::optional<std::string>(target->absoluteString()) : std::nullopt, expected);
    }
}

}  // namespace
