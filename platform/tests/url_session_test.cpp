#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSession.h"
#include "tests/standins/HttpStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using kavlo::standin::HttpStandin;
using kavlo::test::pkiFile;

namespace {

struct Outcome {
    std::optional<URLResponse> response;
    OptError error;
    bool onQueue = false;  // ran on the completion queue
};

// Collects a task's completions; the fixture checks at the end that there was exactly one.
class Recorder {
public:
    explicit Recorder(DispatchQueuePtr queue) : queue_(std::move(queue)) {}

    URLCompletion completion() {
        return [this](std::optional<URLResponse> response, OptError error) {
            std::lock_guard lock(mutex_);
            calls_.push_back(Outcome{std::move(response), std::move(error), queue_->isCurrent()});
            cv_.notify_all();
        };
    }
    // Waits for the first completion (a guard against hangs, not a time limit under test).
    Outcome wait() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !calls_.empty(); })) {
            ADD_FAILURE() << "no completion";
            return {};
        }
        return calls_.front();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    DispatchQueuePtr queue_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Outcome> calls_;
};

using test::eventually;

std::string text(const Value* v) { return v && v->asString() ? *v->asString() : std::string(); }

std::string info(const Error& e, const char* key) {
    auto it = e.userInfo.find(key);
    return it == e.userInfo.end() ? std::string() : text(&it->second);
}

// A TCP listener on loopback that answers each connection with canned bytes and closes: the
// broken answers cpp-httplib cannot give.
class RawReplier {
public:
    explicit RawReplier(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawReplier() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // The bytes of the last request's head, as they came.
    std::string lastRequest() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                last_ = in;
            }
            ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string reply_;
    mutable std::mutex mutex_;
    std::string last_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Echoes the request: its method and body back, each request field as "X-Seen-<name>".
void echo(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-Reply-Case", "Mixed");
    res.headers.emplace("X-Multi", "first");
    res.headers.emplace("X-Multi", "second");
    res.set_content(req.body, "application/octet-stream");
}

class URLSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue = DispatchQueue::create("url-test");
        good = std::make_unique<HttpStandin>(HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key")));
        ASSERT_TRUE(good->start());
        good->route("GET", "/echo", echo);
        good->route("POST", "/echo", echo);
        good->route("PUT", "/echo", echo);
        good->route("DELETE", "/echo", echo);
        session = makeSession();
    }

    void TearDown() override {
        // Ending the session ends every task; draining the queue runs every completion posted.
        session.reset();
        queue->sync([] {});
        for (const auto& r : recorders) EXPECT_EQ(r->count(), 1u) << "a task completed other than once";
    }

    std::unique_ptr<URLSession> makeSession(URLSessionConfig config = {}) {
        if (config.extraCAFile.empty()) config.extraCAFile = pkiFile("ca.pem");
        config.name = "url-test";
        return std::make_unique<URLSession>(std::move(config));
    }

    Recorder& recorder() {
        recorders.push_back(std::make_unique<Recorder>(queue));
        return *recorders.back();
    }

    URLSessionTaskPtr start(URLSession& s, URLRequest request, Recorder& r) {
        return s.start(std::move(request), queue, r.completion());
    }

    Outcome run(URLRequest request, URLSession* s = nullptr) {
        Recorder& r = recorder();
        start(s ? *s : *session, std::move(request), r);
        return r.wait();
    }

    static URLRequest get(std::string url) {
        URLRequest r;
        r.url = std::move(url);
        return r;
    }

    DispatchQueuePtr queue;
    std::unique_ptr<HttpStandin> good;
    std::unique_ptr<URLSession> session;
    std::vector<std::unique_ptr<Recorder>> recorders;
};

// ---- the good path -------------------------------------------------------------------------

TEST_F(URLSessionTest, RequestsReachTheServerAsGivenAndAnswersComeBackWhole) {
    struct Case {
        std::string method;
        std::string wireMethod;
        std::string body;
    };
    std::string binary("a=b\0c\r\n", 7);
    std::string big(2 * 1024 * 1024, 'b');  // past libcurl's "Expect: 100-continue" threshold
    const Case cases[] = {
        {"GET", "GET", ""},         {"post", "POST", "payload"}, {"POST", "POST", binary}, {"POST", "POST", ""},
        {"Put", "PUT", "put body"}, {"DELETE", "DELETE", ""},    {"POST", "POST", big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
        good->clearRequests();
        URLRequest req = get(good->url("/echo?q=1"));
        req.method = c.method;
        req.body = c.body;
        req.headers.add("X-Custom", "Value With Spaces");
        req.headers.add("Content-Type", "application/octet-stream");  // the stand-in caps form bodies
        Outcome o = run(req);
        ASSERT_FALSE(o.error) << o.error->localizedDescription() << " " << info(*o.error, kURLErrorCurlMessageKey);
        ASSERT_TRUE(o.response);
        EXPECT_TRUE(o.onQueue);
        EXPECT_EQ(o.response->statusCode, 200);
        EXPECT_TRUE(o.response->body == c.body) << "the body came back changed";
        EXPECT_EQ(o.response->url, good->url("/echo?q=1"));
        // Response fields: names as sent, found in any case, repeated ones in order.
        ASSERT_NE(o.response->headers.value("x-reply-case"), nullptr);
        EXPECT_EQ(*o.response->headers.value("X-REPLY-CASE"), "Mixed");
        bool nameKept = false;
        for (const auto& [name, value] : o.response->headers.fields()) nameKept = nameKept || name == "X-Reply-Case";
        EXPECT_TRUE(nameKept);
        EXPECT_EQ(o.response->headers.values("x-multi"), (std::vector<std::string>{"first", "second"}));

        auto seen = good->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.wireMethod);
        EXPECT_EQ(seen[0].target, "/echo?q=1");
        EXPECT_TRUE(seen[0].body == c.body) << "the body arrived changed";
        EXPECT_EQ(seen[0].header("X-Custom"), "Value With Spaces");
        EXPECT_EQ(seen[0].header("Expect"), "") << "no 100-continue wait on large bodies";
    }
}

TEST_F(URLSessionTest, HeaderFieldsGoOnTheWireInTheirOrder) {
    RawReplier raw("HTTP/1.1 204 No Content\r\n\r\n");
    URLRequest req = get("http://127.0.0.1:" + std::to_string(raw.port()) + "/p?q");
    req.headers.add("X-Zulu", "1");
    req.headers.add("X-Dup", "one");
    req.headers.add("Accept", "text/plain");
    req.headers.add("X-Empty", "");
    req.headers.add("X-Dup", "two");
    req.headers.add("x-lower", "kept");
    Outcome o = run(req);
    ASSERT_TRUE(o.response) << o.error->code;
    EXPECT_EQ(o.response->statusCode, 204);
    const std::string head = raw.lastRequest();
    EXPECT_EQ(head.rfind("GET /p?q HTTP/1.1\r\n", 0), 0u) << head;
    const char* order[] = {"\r\nX-Zulu: 1\r\n", "\r\nX-Dup: one\r\n", "\r\nAccept: text/plain\r\n",
                           "\r\nX-Empty:",      "\r\nX-Dup: two\r\n", "\r\nx-lower: kept\r\n"};
    std::size_t at = 0;
    for (const char* field : order) {
        std::size_t found = head.find(field, at);
        ASSERT_NE(found, std::string::npos) << field << " missing or out of order in\n" << head;
        at = found + 1;
    }
    EXPECT_EQ(head.find("Accept: */*"), std::string::npos) << "a given field replaces libcurl's own";
}

TEST_F(URLSessionTest, HeadAnswersWithHeadersOnly) {
    good->route("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100000, 'z'), "text/plain");
    });
    URLRequest req = get(good->url("/big"));
    req.method = "HEAD";
    req.maxResponseSize = 10;  // the announced length is no body
    Outcome o = run(req);
    ASSERT_TRUE(o.response) << o.error->localizedDescription();
    EXPECT_EQ(o.response->statusCode, 200);
    EXPECT_TRUE(o.response->body.empty());
    ASSERT_NE(o.response->headers.value("content-length"), nullptr);
    EXPECT_EQ(*o.response->headers.value("content-length"), "100000");
    EXPECT_EQ(good->requests().at(0).method, "HEAD");
}

TEST_F(URLSessionTest, ErrorStatusesAreAnswersNotErrors) {
    good->setForcedStatus(503, "busy");
    Outcome o = run(get(good->url("/echo")));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->statusCode, 503);
    EXPECT_EQ(o.response->body, "busy");
}

TEST_F(URLSessionTest, HostNameFormsOfTheGoodCertificatePass) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Outcome o = run(get(good->url("/echo", host)));
        ASSERT_TRUE(o.response) << info(*o.error, kURLErrorCurlMessageKey);
        EXPECT_EQ(o.response->statusCode, 200);
    }
}

// ---- trust ---------------------------------------------------------------------------------

TEST_F(URLSessionTest, CertificateFailuresAreToldApart) {
    HttpStandin wrongHost(HttpStandin::https(pkiFile("wrong-host-chain.pem"), pkiFile("wrong-host.key")));
    HttpStandin untrusted(HttpStandin::https(pkiFile("untrusted-chain.pem"), pkiFile("untrusted.key")));
    ASSERT_TRUE(wrongHost.start());
    ASSERT_TRUE(untrusted.start());
    auto systemOnly = makeSession([] {
        URLSessionConfig c;
        c.extraCAFile = "/nonexistent/ca.pem";  // unreadable: the system store alone
        return c;
    }());

    struct Case {
        const char* name;
        HttpStandin* server;
        URLSession* session;
        const char* failure;
    };
    const Case cases[] = {
        {"names another host", &wrongHost, session.get(), "host-mismatch"},
        {"chains to an unrelated CA", &untrusted, session.get(), "untrusted-chain"},
        {"chains to an anchor this session lacks", good.get(), systemOnly.get(), "untrusted-chain"},
    };
    std::vector<Error> errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(get(c.server->url("/echo", "localhost")), c.session);
        ASSERT_TRUE(o.error);
        EXPECT_FALSE(o.response);
        EXPECT_EQ(o.error->domain, kURLErrorDomain);
        EXPECT_EQ(o.error->code, urlerror::kServerCertificateUntrusted);
        EXPECT_EQ(info(*o.error, kURLErrorCertificateFailureKey), c.failure);
        EXPECT_FALSE(info(*o.error, kURLErrorCurlMessageKey).empty());
        EXPECT_TRUE(o.error->localizedFailureReason().has_value());
        EXPECT_EQ(c.server->requestCount(), 0u) << "nothing may be sent before the peer is verified";
        errors.push_back(*o.error);
    }
    EXPECT_NE(errors[0].localizedFailureReason(), errors[1].localizedFailureReason());
    systemOnly.reset();
}

TEST_F(URLSessionTest, TrustIsTheSystemBundlePlusTheExtraAnchors) {
    // The "system bundle" is pointed at test anchors, so both sources can be told apart.
    HttpStandin otherCA(HttpStandin::https(pkiFile("untrusted-chain.pem"), pkiFile("untrusted.key")));
    ASSERT_TRUE(otherCA.start());
    otherCA.route("GET", "/echo", echo);
    struct Case {
        const char* name;
        bool useSystem;
        std::string system;
        std::string extra;
        bool testCATrusted;
        bool otherCATrusted;
    };
    const Case cases[] = {
        {"both sources count", true, pkiFile("other-ca.pem"), pkiFile("ca.pem"), true, true},
        {"system bundle alone", true, pkiFile("other-ca.pem"), "", false, true},
        {"extra anchors alone", false, pkiFile("other-ca.pem"), pkiFile("ca.pem"), true, false},
        {"nothing trusted", false, pkiFile("other-ca.pem"), "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        URLSessionConfig config;
        config.useSystemTrust = c.useSystem;
        config.systemCABundle = c.system;
        config.extraCAFile = c.extra.empty() ? "/nonexistent" : c.extra;
        auto s = makeSession(config);
        for (auto [server, trusted] : {std::pair{good.get(), c.testCATrusted}, std::pair{&otherCA, c.otherCATrusted}}) {
            Outcome o = run(get(server->url("/echo", "localhost")), s.get());
            if (trusted) {
                ASSERT_TRUE(o.response) << o.error->code << " " << info(*o.error, kURLErrorCurlMessageKey);
                EXPECT_EQ(o.response->statusCode, 200);
            } else {
                ASSERT_TRUE(o.error);
                EXPECT_EQ(o.error->code, urlerror::kServerCertificateUntrusted);
            }
        }
        s.reset();
    }
}

TEST_F(URLSessionTest, ClientIdentityIsPresentedWhenConfigured) {
    HttpStandin::Options o = HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key"));
    o.clientCAFile = pkiFile("ca.pem");
    HttpStandin strict(o);
    ASSERT_TRUE(strict.start());
    strict.route("GET", "/", echo);

    struct Case {
        const char* name;
        std::optional<URLClientIdentity> identity;
        int code;  // 0: answered
    };
    const Case cases[] = {
        {"PEM", URLClientIdentity{pkiFile("client.pem"), pkiFile("client.key"), "PEM", ""}, 0},
        {"PKCS#12", URLClientIdentity{pkiFile("client.p12"), "", "P12", "test"}, 0},
        {"none", std::nullopt, urlerror::kClientCertificateRequired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        URLSessionConfig config;
        config.clientIdentity = c.identity;
        auto s = makeSession(config);
        strict.clearRequests();
        Outcome out = run(get(strict.url("/")), s.get());
        if (c.code == 0) {
            ASSERT_TRUE(out.response) << out.error->code << " " << info(*out.error, kURLErrorCurlMessageKey);
            EXPECT_EQ(out.response->statusCode, 200);
            ASSERT_EQ(strict.requestCount(), 1u);
            EXPECT_TRUE(strict.requests()[0].clientCertificate);
        } else {
            ASSERT_TRUE(out.error);
            EXPECT_EQ(out.error->code, c.code) << info(*out.error, kURLErrorCurlMessageKey);
            EXPECT_EQ(strict.requestCount(), 0u);
        }
        s.reset();
    }
}

// ---- limits --------------------------------------------------------------------------------

TEST_F(URLSessionTest, TotalTimeOutEndsASlowAnswer) {
    good->setDelay(std::chrono::seconds(20));
    URLRequest req = get(good->url("/echo"));
    req.timeout = 0.3;
    Outcome o = run(req);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, urlerror::kTimedOut);
    EXPECT_EQ(o.error->domain, kURLErrorDomain);
}

TEST_F(URLSessionTest, ResponseSizeCapStopsLargeBodies) {
    const std::uint64_t cap = 64 * 1024;
    good->largeBody("/exact", cap);
    good->largeBody("/sized", 4 * 1024 * 1024);
    good->largeBody("/chunked", 4 * 1024 * 1024, true);
    good->largeBody("/chunked-exact", cap, true);
    struct Case {
        const char* path;
        bool viaSessionDefault;
        int code;  // 0: answered in full
    };
    const Case cases[] = {
        {"/exact", false, 0},
        {"/chunked-exact", false, 0},
        {"/sized", false, urlerror::kDataLengthExceedsMaximum},
        {"/chunked", false, urlerror::kDataLengthExceedsMaximum},
        {"/chunked", true, urlerror::kDataLengthExceedsMaximum},
        {"/exact", true, 0},
    };
    URLSessionConfig capped;
    capped.maxResponseSize = cap;
    auto cappedSession = makeSession(capped);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.viaSessionDefault ? " (session cap)" : " (request cap)"));
        URLRequest req = get(good->url(c.path));
        if (!c.viaSessionDefault) req.maxResponseSize = cap;
        Outcome o = run(req, c.viaSessionDefault ? cappedSession.get() : session.get());
        if (c.code == 0) {
            ASSERT_TRUE(o.response) << o.error->code;
            EXPECT_EQ(o.response->body.size(), cap);
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->code, c.code) << info(*o.error, kURLErrorCurlMessageKey);
        }
    }
    cappedSession.reset();
}

// ---- redirects -----------------------------------------------------------------------------

TEST_F(URLSessionTest, RedirectsAreNotFollowedUnlessAsked) {
    good->redirect("/old", "/echo", 301);
    Outcome o = run(get(good->url("/old")));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->statusCode, 301);
    ASSERT_NE(o.response->headers.value("location"), nullptr);
    EXPECT_EQ(*o.response->headers.value("location"), "/echo");
    EXPECT_EQ(o.response->url, good->url("/old"));
    EXPECT_EQ(good->requestCount(), 1u);
}

TEST_F(URLSessionTest, RedirectDecisionFollowsOrStops) {
    good->redirect("/old", "/echo", 302);
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "accepted" : "refused");
        good->clearRequests();
        std::vector<long> asked;
        bool askedOnQueue = false;
        URLRequest req = get(good->url("/old"));
        req.redirectHandler = [&](const URLResponse& redirect,
                                  const URLRequest& proposed) -> std::optional<URLRequest> {
            asked.push_back(redirect.statusCode);
            askedOnQueue = queue->isCurrent();
            EXPECT_EQ(proposed.url, good->url("/echo"));
            if (!follow) return std::nullopt;
            return proposed;
        };
        Outcome o = run(req);
        ASSERT_TRUE(o.response);
        EXPECT_EQ(asked, std::vector<long>{302});
        EXPECT_TRUE(askedOnQueue);
        if (follow) {
            EXPECT_EQ(o.response->statusCode, 200);
            EXPECT_EQ(o.response->url, good->url("/echo"));
            EXPECT_EQ(good->requestCount(), 2u);
        } else {
            EXPECT_EQ(o.response->statusCode, 302);
            EXPECT_EQ(o.response->url, good->url("/old"));
            EXPECT_EQ(good->requestCount(), 1u);
        }
    }
}

TEST_F(URLSessionTest, FollowedRedirectsRewriteTheRequestLikeABrowser) {
    HttpStandin other(HttpStandin::plain());
    ASSERT_TRUE(other.start());
    other.route("GET", "/landing", echo);
    other.route("POST", "/landing", echo);
    for (int status : {301, 302, 303, 307, 308}) {
        good->redirect("/r" + std::to_string(status), "/echo", status);
        good->redirect("/x" + std::to_string(status), other.url("/landing"), status);
    }
    struct Case {
        int status;
        bool crossOrigin;
        const char* method;  // after the redirect
        bool keepsBody;
    };
    const Case cases[] = {
        {301, false, "GET", false}, {302, false, "GET", false}, {303, false, "GET", false}, {307, false, "POST", true},
        {308, false, "POST", true}, {307, true, "POST", true},  {302, true, "GET", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.crossOrigin ? " to another origin" : ""));
        good->clearRequests();
        other.clearRequests();
        URLRequest req = get(good->url((c.crossOrigin ? "/x" : "/r") + std::to_string(c.status)));
        req.method = "POST";
        req.body = "form=1";
        req.headers.add("Content-Type", "application/x-www-form-urlencoded");
        req.headers.add("Authorization", "Bearer not-for-others");
        req.allowedSchemes = {"https", "http"};
        req.redirectHandler = [](const URLResponse&, const URLRequest& proposed) { return proposed; };
        Outcome o = run(req);
        ASSERT_TRUE(o.response) << o.error->code;
        EXPECT_EQ(o.response->statusCode, 200);
        HttpStandin& target = c.crossOrigin ? other : *good;
        auto seen = target.requests();
        ASSERT_FALSE(seen.empty());
        const auto& last = seen.back();
        EXPECT_EQ(last.method, c.method);
        EXPECT_EQ(last.body, c.keepsBody ? "form=1" : "");
        EXPECT_EQ(last.header("Authorization").empty(), c.crossOrigin)
            << "credentials follow a redirect only within the origin";
    }
}

TEST_F(URLSessionTest, RedirectChainsAreCappedAndStayOnAllowedSchemes) {
    good->redirect("/loop", "/loop", 302);
    good->redirect("/to-file", "file:///etc/hostname", 302);
    good->redirect("/to-http", "http://127.0.0.1:1/", 302);
    struct Case {
        const char* path;
        int code;
        std::size_t requests;
    };
    const Case cases[] = {
        {"/loop", urlerror::kHTTPTooManyRedirects, 4},
        {"/to-file", urlerror::kUnsupportedURL, 1},
        {"/to-http", urlerror::kUnsupportedURL, 1},  // this request allows https only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        good->clearRequests();
        URLRequest req = get(good->url(c.path));
        req.allowedSchemes = {"https"};
        req.maxRedirects = 3;
        req.redirectHandler = [](const URLResponse&, const URLRequest& proposed) { return proposed; };
        Outcome o = run(req);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, c.code);
        EXPECT_EQ(good->requestCount(), c.requests);
    }
}

// ---- cancel and end ------------------------------------------------------------------------

TEST_F(URLSessionTest, CancelEndsATaskOnceWhereverItIs) {
    good->setDelay(std::chrono::seconds(20));
    Recorder& inFlight = recorder();
    auto task = start(*session, get(good->url("/echo")), inFlight);
    ASSERT_TRUE(eventually([&] { return good->requestCount() == 1; }, std::chrono::seconds(30)));
    std::thread([task] { task->cancel(); }).join();
    Outcome o = inFlight.wait();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, urlerror::kCancelled);
    EXPECT_TRUE(o.onQueue);
    task->cancel();  // again: nothing more

    // Cancelled right after start.
    Recorder& early = recorder();
    start(*session, get(good->url("/echo")), early)->cancel();
    ASSERT_TRUE(early.wait().error);
    EXPECT_EQ(early.wait().error->code, urlerror::kCancelled);

    // After completion a cancel changes nothing.
    good->setDelay(std::chrono::milliseconds(0));
    Recorder& done = recorder();
    auto finished = start(*session, get(good->url("/echo")), done);
    ASSERT_TRUE(done.wait().response);
    finished->cancel();
}

TEST_F(URLSessionTest, CancelWhileTheRedirectDecisionIsPending) {
    good->redirect("/old", "/echo", 302);
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, release = false;
    URLRequest req = get(good->url("/old"));
    req.redirectHandler = [&](const URLResponse&, const URLRequest& proposed) {
        std::unique_lock lock(m);
        asked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::optional<URLRequest>(proposed);
    };
    Recorder& r = recorder();
    auto task = start(*session, req, r);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
    }
    task->cancel();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    Outcome o = r.wait();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, urlerror::kCancelled);
    session.reset();
    queue->sync([] {});
    EXPECT_EQ(good->requestCount(), 1u) << "the cancelled task must not follow the redirect";
}

TEST_F(URLSessionTest, EndingTheSessionCancelsWhatRuns) {
    good->setDelay(std::chrono::seconds(20));
    Recorder& r = recorder();
    start(*session, get(good->url("/echo")), r);
    ASSERT_TRUE(eventually([&] { return good->requestCount() == 1; }, std::chrono::seconds(30)));
    session.reset();
    Outcome o = r.wait();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, urlerror::kCancelled);
}

TEST_F(URLSessionTest, ManyConcurrentTasksEachCompleteOnce) {
    good->route("GET", "/n", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    constexpr int kTasks = 24;
    std::vector<Recorder*> rs;
    std::vector<URLSessionTaskPtr> tasks;
    std::vector<std::thread> starters;
    std::mutex m;
    for (int i = 0; i < kTasks; ++i) rs.push_back(&recorder());
    for (int i = 0; i < kTasks; ++i) {
        starters.emplace_back([&, i] {
            auto t = start(*session, get(good->url("/n?i=" + std::to_string(i))), *rs[i]);
            if (i % 3 == 0) t->cancel();
            std::lock_guard lock(m);
            tasks.push_back(t);
        });
    }
    for (auto& t : starters) t.join();
    for (int i = 0; i < kTasks; ++i) {
        Outcome o = rs[i]->wait();
        if (o.response) {
            EXPECT_EQ(o.response->body, std::to_string(i));
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(i % 3, 0);
            EXPECT_EQ(o.error->code, urlerror::kCancelled);
        }
    }
}

// ---- refusals before any I/O ---------------------------------------------------------------

TEST_F(URLSessionTest, RefusedRequestsDoNoIO) {
    RawReplier listener("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpStandin plain(HttpStandin::plain());
    ASSERT_TRUE(plain.start());
    plain.route("GET", "/", echo);
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/file";
    const std::string gopher = "gopher://127.0.0.1:" + std::to_string(listener.port()) + "/";
    struct Case {
        std::string url;
        std::vector<std::string> allowed;
        std::string method;
        HTTPHeaders headers;
        int code;
    };
    const std::vector<std::string> web{"http", "https"};
    const std::vector<Case> cases = {
        {"file:///etc/hostname", web, "GET", {}, urlerror::kUnsupportedURL},
        {ftp, web, "GET", {}, urlerror::kUnsupportedURL},
        {ftp, {"ftp", "http"}, "GET", {}, urlerror::kUnsupportedURL},  // never more than http(s)
        {gopher, web, "GET", {}, urlerror::kUnsupportedURL},
        {plain.url("/"), {"https"}, "GET", {}, urlerror::kUnsupportedURL},
        {"not a url", web, "GET", {}, urlerror::kBadURL},
        {plain.url("/"), web, "GET X", {}, urlerror::kBadURL},
        {plain.url("/"), web, "GET", {{"X-Inject", "a\r\nEvil: 1"}}, urlerror::kBadURL},
        {plain.url("/"), web, "GET", {{"Bad Name", "v"}}, urlerror::kBadURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method);
        URLRequest req = get(c.url);
        req.allowedSchemes = c.allowed;
        req.method = c.method;
        req.headers = c.headers;
        req.timeout = 5;
        Outcome o = run(req);
        ASSERT_TRUE(o.error);
        EXPECT_FALSE(o.response);
        EXPECT_EQ(o.error->code, c.code);
        EXPECT_TRUE(o.onQueue);
    }
    session.reset();
    EXPECT_EQ(listener.accepted(), 0);
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(URLSessionTest, InheritedProxySettingsAreIgnored) {
    // A "proxy" that would answer for everything; the request must go direct.
    HttpStandin proxy(HttpStandin::plain());
    ASSERT_TRUE(proxy.start());
    proxy.route("GET", "*",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("proxied", "text/plain"); });
    HttpStandin target(HttpStandin::plain());
    ASSERT_TRUE(target.start());
    target.route("GET", "/",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    for (const char* var : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        setenv(var, proxy.baseURL().c_str(), 1);
    }
    auto s = makeSession();
    for (const std::string& url : {target.url("/"), good->url("/echo")}) {
        SCOPED_TRACE(url);
        Outcome o = run(get(url), s.get());
        ASSERT_TRUE(o.response) << o.error->code;
        EXPECT_EQ(o.response->statusCode, 200);
    }
    EXPECT_EQ(proxy.requestCount(), 0u);
    s.reset();
}

// ---- failures of the connection and of the answer ------------------------------------------

TEST_F(URLSessionTest, BrokenConnectionsAndAnswersMapToTheirCodes) {
    struct Case {
        const char* name;
        std::string reply;
        int code;
    };
    std::string manyFields = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (int i = 0; i < 20; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    manyFields += "\r\n";
    const Case cases[] = {
        {"closes without a reply", "", urlerror::kNetworkConnectionLost},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", urlerror::kNetworkConnectionLost},
        {"not HTTP", "hello there\r\n\r\n", urlerror::kBadServerResponse},
        {"too many header fields", manyFields, urlerror::kBadServerResponse},
    };
    URLSessionConfig config;
    config.maxHeaderFields = 8;
    auto s = makeSession(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplier raw(c.reply);
        Outcome o = run(get("http://127.0.0.1:" + std::to_string(raw.port()) + "/"), s.get());
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, c.code) << info(*o.error, kURLErrorCurlMessageKey);
        EXPECT_EQ(o.error->domain, kURLErrorDomain);
    }

    // Nobody listening.
    test::RefusedPort refused;
    Outcome o = run(get("http://127.0.0.1:" + std::to_string(refused.port()) + "/"), s.get());
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, urlerror::kCannotConnectToHost);
    s.reset();
}

TEST_F(URLSessionTest, OnlyTheFinalAnswersFieldsAreKept) {
    RawReplier raw(
        "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Folded: first\r\n  second\r\nX-Final: yes\r\n\r\nok");
    Outcome o = run(get("http://127.0.0.1:" + std::to_string(raw.port()) + "/"));
    ASSERT_TRUE(o.response) << o.error->code;
    EXPECT_EQ(o.response->body, "ok");
    EXPECT_FALSE(o.response->headers.contains("X-Early"));
    ASSERT_TRUE(o.response->headers.contains("x-final"));
    ASSERT_NE(o.response->headers.value("X-Folded"), nullptr);
    EXPECT_EQ(*o.response->headers.value("X-Folded"), "first second");
}

}  // namespace
