#include <gtest/gtest.h>

#include "ZoltManager/Private/ZoltConfiguration.h"
#include "ZoltManager/Private/ZoltRequest.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/Shared/ZoltAdditions.h"
#include "ZoltManager/tests/zolt_test_support.h"
#include "platform/value/Json.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/ChildProcess.h"

namespace zolt {
namespace {

using APIType = ZoltRequest::APIType;
using kavlo::standin::RestStandin;

// Python's own JSON writer re-makes the signed text from the wire body's "String" object, and
// Python's hmac checks the checksum over it.
constexpr const char* kPythonCheck = R"PY(
import sys, json, hmac, hashlib
wire = sys.stdin.buffer.read().decode("utf-8")
token, key = sys.argv[1], sys.argv[2]
env = json.loads(wire)["qorRequest"]
signed = json.dumps(env["String"], separators=(",", ":"), sort_keys=True, ensure_ascii=False)
mac = hmac.new(token.encode(), (token + signed + key).encode(), hashlib.sha256).hexdigest()
out = {"signed": signed, "checksumOK": hmac.compare_digest(mac, env["Checksum"]),
       "escapedInWire": signed.replace("/", "\\/") in wire, "stringIsObject": isinstance(env["String"], dict)}
sys.stdout.buffer.write(json.dumps(out, ensure_ascii=False).encode("utf-8"))
)PY";

class ZoltRequestTest : public ::testing::Test {
protected:
    ZoltConfiguration configuration(std::optional<std::string> sessionToken = std::nullopt) {
        ZoltConfiguration c;
        c.basePath = "https://api.test/api/v2/";
        c.clock = clock;
        ZoltSession::Transport t;
        t.clock = clock;
        c.session = std::make_shared<ZoltSession>(std::weak_ptr<ZoltManager>(), c.basePath, t);
        if (sessionToken) c.session->setAuthToken(sessionToken);
        c.wsClient = WSClient("B7C19F0A3D86E", "hash/1", "1.0");
        c.wsApi = WSApi("2", "5.1");
        c.clientKey = test::testSecrets().defaultClientKey;
        c.loginToken = test::testSecrets().loginToken;
        return c;
    }

    static void addCallMembers(ZoltRequest& r) {
        r.httpBodyParameters().add(kavlo::Dictionary{{"name", "Kid's Mac/Air \xc3\xa9"}, {"url", "https://x.test/a/b"}},
                                   "Device");
        r.httpBodyParameters().add(kavlo::Array{1, 2.5, true, nullptr, "a/b"}, "list");
    }

    std::shared_ptr<kavlo::ManualClock> clock = std::make_shared<kavlo::ManualClock>(1.7e9);
};

TEST_F(ZoltRequestTest, EnvelopeIsSignedOverThePlainSlashTextAndSentEscaped) {
    struct Case {
        const char* name;
        APIType type;
        std::optional<std::string> sessionToken;
        std::string expectedToken;
        std::vector<std::string> blocks;
    };
    const std::string placeholder = test::testSecrets().loginToken;
    const Case cases[] = {
        {"login", APIType::login, std::nullopt, placeholder, {"Client", "Session", "api"}},
        {"noauth", APIType::noauth, std::nullopt, placeholder, {"api"}},
        // Before any login an authenticated call carries the empty token: an HMAC with an empty key.
        {"auth, no session token", APIType::auth, std::nullopt, "", {"Client", "Session", "api"}},
        {"auth", APIType::auth, std::string("sess-9f/2"), "sess-9f/2", {"Client", "Session", "api"}},
    };
    ASSERT_FALSE(kavlo::test::findProgram("python3").empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZoltConfiguration conf = configuration(c.sessionToken);
        ZoltRequest request(conf, c.type);
        std::vector<std::string> blocks;
        for (const auto& [k, v] : request.httpBodyParameters().allValues()) blocks.push_back(k);
        EXPECT_EQ(blocks, c.blocks);
        ASSERT_EQ(request.token(), c.expectedToken);
        if (auto* session = request.httpBodyParameters().value("Session")) {
            EXPECT_EQ(*session, kavlo::Value(kavlo::Dictionary{{"token", c.expectedToken}}));
        }
        addCallMembers(request);

        const auto body = request.getHttpBody("device/register");
        ASSERT_TRUE(body);
        const auto signedText = request.signedText();
        ASSERT_TRUE(signedText);
        // The signed text keeps "/" plain; the wire has none unescaped.
        EXPECT_NE(signedText->find("Mac/Air"), std::string::npos);
        EXPECT_NE(body->find("Mac\\/Air"), std::string::npos);
        EXPECT_EQ(body->find("Mac/Air"), std::string::npos);
        EXPECT_EQ(RestStandin::signedText(*body), *signedText);

        kavlo::test::ChildOptions o;
        o.input = *body;
        o.env["PYTHONIOENCODING"] = "utf-8";
        auto run = kavlo::test::ChildProcess::run({"python3", "-c", kPythonCheck, c.expectedToken, conf.clientKey}, o);
        ASSERT_TRUE(run.succeeded()) << run.describe();
        auto verdict = kavlo::Json::parse(run.out);
        ASSERT_TRUE(verdict) << run.out;
        EXPECT_EQ(verdict.value.boolFor("checksumOK"), true);
        EXPECT_EQ(verdict.value.boolFor("escapedInWire"), true);
        EXPECT_EQ(verdict.value.boolFor("stringIsObject"), true);
        ASSERT_TRUE(verdict.value.stringFor("signed"));
        EXPECT_EQ(*verdict.value.stringFor("signed"), *signedText);
    }
}

TEST_F(ZoltRequestTest, MissingRecordsAreNullAndAMissingPathOrEmptyBodyGivesNoBody) {
    ZoltConfiguration conf = configuration();
    conf.wsClient.reset();
    conf.wsApi.reset();
    ZoltRequest request(conf, APIType::auth);
    ASSERT_TRUE(request.httpBodyParameters().value("Client"));
    EXPECT_TRUE(request.httpBodyParameters().value("Client")->isNull());
    const auto body = request.getHttpBody("device/list");
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("\"Client\":null"), std::string::npos);
    EXPECT_NE(body->find("\"api\":null"), std::string::npos);

    EXPECT_FALSE(request.getHttpBody(std::nullopt));
    request.setHttpBodyParameters({});
    EXPECT_FALSE(request.getHttpBody("device/list"));
    // Without a body the request still goes out, as a bodiless POST.
    auto prepared = request.prepareRequest("https://api.test/api/v2/device/list", std::nullopt, HttpMethod::post);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->body.empty());
    EXPECT_FALSE(request.prepareRequest(std::nullopt, std::nullopt, HttpMethod::post));
}

TEST_F(ZoltRequestTest, QueryFormReplacesTheQueryWithOneSignedItem) {
    const ZoltConfiguration conf = configuration("tok");
    ZoltRequest request(conf, APIType::auth);
    const std::string url = "https://api.test/api/v2/device/list?old=1#frag";
    EXPECT_EQ(request.addURLQueryParameters(url), url);

    request.urlQueryParameters().add("c/d", "a/b");
    const std::string made = request.addURLQueryParameters(url);
    const std::string prefix = "https://api.test/api/v2/device/list?qorRequest=";
    ASSERT_EQ(made.substr(0, prefix.size()), prefix);
    ASSERT_EQ(made.substr(made.size() - 5), "#frag");
    const auto decoded = fromBase64(made.substr(prefix.size(), made.size() - prefix.size() - 5));
    ASSERT_TRUE(decoded);
    const std::string j1 = "{\"a\\/b\":\"c\\/d\"}";
    EXPECT_EQ(*decoded,
              "{\"a\\/b\":\"c\\/d\", \"checksum\":\"" + RestStandin::checksum("tok", j1, conf.clientKey) + "\"}");
}

TEST_F(ZoltRequestTest, DiagnosticCopyShowsNoCredential) {
    test::LogCapture log;
    ZoltConfiguration conf = configuration("sess-secret-77");
    conf.logLevel = kavlo::log::kAll;
    ZoltRequest request(conf, APIType::auth);
    request.httpBodyParameters().add(
        kavlo::Dictionary{
            {"email", "parent@example.com"}, {"password", "hunter2/x"}, {"note", "mail me at kid@example.com"}},
        "User");
    ASSERT_TRUE(request.getHttpBody("user/update"));
    ASSERT_TRUE(log.find("qorRequest"));
    for (const std::string& secret :
         {std::string("hunter2"), std::string("parent@example.com"), std::string("kid@example.com"),
          std::string("sess-secret-77"), conf.clientKey, std::string("B7C19F0A3D86E"), std::string("hash/1")}) {
        EXPECT_EQ(log.find(secret), std::nullopt) << secret;
    }
}

}  // namespace
}  // namespace zolt
