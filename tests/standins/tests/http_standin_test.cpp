#include <gtest/gtest.h>

#include <thread>

#include "tests/standins/HttpStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using kavlo::standin::HttpStandin;
using kavlo::test::pkiFile;

namespace {

std::unique_ptr<httplib::SSLClient> clientFor(const HttpStandin& s) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", s.port());
    c->set_ca_cert_path(pkiFile("ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(std::chrono::seconds(30));
    return c;
}

void reply(std::string text, httplib::Response& res) { res.set_content(std::move(text), "text/plain"); }

TEST(HttpStandin, RoutesPickTheExactPathThenTheLongestPrefix) {
    HttpStandin s(HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key")));
    ASSERT_TRUE(s.start());
    s.get("/a/*", [](const httplib::Request&, httplib::Response& r) { reply("a-prefix", r); });
    s.get("/a/b/*", [](const httplib::Request&, httplib::Response& r) { reply("ab-prefix", r); });
    s.get("/a/b/exact", [](const httplib::Request&, httplib::Response& r) { reply("exact", r); });
    s.post("/a/b/exact", [](const httplib::Request& q, httplib::Response& r) { reply("posted " + q.body, r); });
    // Registered while serving, and replacing an earlier handler.
    s.get("/late", [](const httplib::Request&, httplib::Response& r) { reply("first", r); });
    s.get("/late", [](const httplib::Request&, httplib::Response& r) { reply("second", r); });

    auto c = clientFor(s);
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/a/b/exact", 200, "exact"},     {"GET", "/a/b/exact?x=1", 200, "exact"},
        {"GET", "/a/b/other", 200, "ab-prefix"}, {"GET", "/a/other", 200, "a-prefix"},
        {"GET", "/elsewhere", 404, nullptr},     {"POST", "/a/b/exact", 200, "posted data"},
        {"POST", "/a/other", 404, nullptr},      {"GET", "/late", 200, "second"},
        {"HEAD", "/a/b/exact", 200, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        httplib::Result r = std::string(k.method) == "POST"   ? c->Post(k.target, "data", "text/plain")
                            : std::string(k.method) == "HEAD" ? c->Head(k.target)
                                                              : c->Get(k.target);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status);
        if (k.body) {
            EXPECT_EQ(r->body, k.body);
        }
    }
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[1].target, "/a/b/exact?x=1");
    EXPECT_EQ(seen[1].path, "/a/b/exact");
    EXPECT_EQ(seen[5].body, "data");
    EXPECT_FALSE(seen[5].clientCertificate);
    for (const auto& [name, value] : seen[0].headers) EXPECT_NE(name, "REMOTE_ADDR") << "not a field on the wire";

    s.setForcedStatus(503, "down");
    auto forced = c->Get("/a/b/exact");
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->status, 503);
    EXPECT_EQ(forced->body, "down");
}

TEST(HttpStandin, LargeBodiesArriveWhole) {
    HttpStandin s(HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key")));
    ASSERT_TRUE(s.start());
    const std::uint64_t sizes[] = {0, 1, 65536, 65537, 3 * 1024 * 1024 + 5};
    auto c = clientFor(s);
    for (std::uint64_t size : sizes) {
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " sized"));
            std::string path = "/big" + std::to_string(size) + (chunked ? "c" : "s");
            s.largeBody(path, size, chunked);
            auto r = c->Get(path.c_str());
            ASSERT_TRUE(r) << httplib::to_string(r.error());
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body.size(), size);
            EXPECT_EQ(r->body.find_first_not_of('x'), std::string::npos);
            EXPECT_EQ(r->has_header("Content-Length"), !chunked);
        }
    }
}

// A server with a record limit keeps the newest requests, in arrival order.
TEST(HttpStandin, ARecordLimitKeepsTheNewestRequests) {
    HttpStandin::Options o = HttpStandin::plain();
    o.recordLimit = 3;
    HttpStandin s(o);
    ASSERT_TRUE(s.start());
    httplib::Client c("127.0.0.1", s.port());
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(c.Get("/r" + std::to_string(i)));
    std::vector<std::string> paths;
    for (const auto& r : s.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/r3", "/r4", "/r5"}));
}

TEST(HttpStandin, RedirectsNameTheirTarget) {
    HttpStandin s(HttpStandin::plain());
    ASSERT_TRUE(s.start());
    s.redirect("/old", "/new", 307);
    httplib::Client c("127.0.0.1", s.port());
    auto r = c.Get("/old");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->get_header_value("Location"), "/new");
}

TEST(HttpStandin, StopCutsADelayedAnswerShort) {
    HttpStandin s(HttpStandin::plain());
    ASSERT_TRUE(s.start());
    s.setDelay(std::chrono::hours(1));
    s.get("/", [](const httplib::Request&, httplib::Response& r) { reply("late", r); });
    std::thread client([port = s.port()] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::hours(2));
        auto r = c.Get("/");
        if (r) {
            EXPECT_EQ(r->status, 503);
        }
    });
    EXPECT_TRUE(kavlo::test::eventually([&] { return s.requestCount() > 0; }));
    s.stop();  // would wait out the hour if the delay ignored stop()
    client.join();
    EXPECT_EQ(s.requestCount(), 1u);
}

TEST(HttpStandin, RefusesToStartWithoutItsCertificate) {
    HttpStandin s(HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("untrusted.key")));  // key of another cert
    EXPECT_FALSE(s.start());
    EXPECT_EQ(s.port(), 0);
}

}  // namespace
