// The REST bridge: how a REST result reduces to one reply, the session hash, the one-time
// set-up, and that every call starts from the bridge's queue and completes once.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "service/tests/support/WebServicesWorld.h"

namespace kavlo {
namespace {

using test::Catcher;
using Answer = standin::RestStandin::Answer;
using Shape = WSManager::ReplyShape;
using CE = zolt::ZoltResults::CustomError;

zolt::ZoltResults answer(std::int64_t status, std::optional<std::string> body, OptError error = std::nullopt) {
    zolt::ZoltResponse response;
    response.setHttpStatusCode(status);
    return zolt::ZoltResults(std::move(body), response, std::move(error));
}

Dictionary errorReply(const std::string& code, const std::string& error) {
    return Dictionary{{"status", Dictionary{{"code", code}, {"error", error}}}};
}

class WSManagerTest : public test::WebServicesWorld {};

TEST_F(WSManagerTest, ResultsReduceToOneReply) {
    const std::string body = R"({"qorResponse": {"status": {"code": "000", "error": "OK"}, "device": {"uuid": "d"}}})";
    const Dictionary qor{{"status", Dictionary{{"code", "000"}, {"error", "OK"}}},
                         {"device", Dictionary{{"uuid", "d"}}}};
    const Error timedOut{kURLErrorDomain, urlerror::kTimedOut, {}};
    struct Case {
        const char* name;
        zolt::ZoltResults results;
        Shape shape;
        Dictionary reply;
        const char* logLine;
    };
    const Case cases[] = {
        {"200: qorResponse", answer(200, body), Shape::qorResponse, qor, nullptr},
        {"200: its status", answer(200, body), Shape::statusObject, Dictionary{{"code", "000"}, {"error", "OK"}},
         nullptr},
        {"200: flat shape", answer(200, body), Shape::qorResponseFlat, qor, nullptr},
        {"200 garbage", answer(200, "<html>"), Shape::qorResponse, {}, "Error decoding : "},
        {"200 array",
         answer(200, "[1, 2]"),
         Shape::qorResponse,
         {},
         "Could not cast JSON content as a Dictionary<String, Any>"},
        {"200 no body", answer(200, std::nullopt), Shape::statusObject, {}, "Error decoding : "},
        {"200 without qorResponse", answer(200, R"({"x": 1})"), Shape::qorResponse, {}, nullptr},
        {"200 status not an object",
         answer(200, R"({"qorResponse": {"status": "000"}})"),
         Shape::statusObject,
         {},
         nullptr},
        {"500 without error", answer(500, "{}"), Shape::qorResponse, errorReply("500", "Contact Support"), nullptr},
        {"500 with error", answer(500, "{}", timedOut), Shape::statusObject,
         errorReply("500", timedOut.localizedDescription()), nullptr},
        {"transport failure", answer(0, std::nullopt, timedOut), Shape::qorResponse,
         errorReply("0", timedOut.localizedDescription()), nullptr},
        {"no response", zolt::ZoltResults(CE::noInternetConnection), Shape::qorResponse,
         errorReply("-1", "No internet connection. Try again"), nullptr},
        {"flat 500", answer(500, "{}"), Shape::qorResponseFlat,
         Dictionary{{"status", 500}, {"error", "Contact Support"}}, nullptr},
        {"flat no response", zolt::ZoltResults(CE::failedToCreateRequest), Shape::qorResponseFlat,
         Dictionary{{"status", -1}, {"error", "Unable to create the URLRequest object"}}, nullptr},
        // The hook's operations form no reply of their own: the facade sees no code.
        {"hook 500", answer(500, "{}"), Shape::statusObjectHook, {}, nullptr},
        {"hook no response", zolt::ZoltResults(CE::noInternetConnection), Shape::qorResponseHook, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zolt::test::LogCapture logs;
        EXPECT_EQ(Value(bridge->reduce(c.results, c.shape)), Value(c.reply));
        if (c.logLine) {
            EXPECT_TRUE(logs.find(c.logLine));
        }
    }
}

TEST_F(WSManagerTest, EveryStartPresentsAFreshLowerCaseSessionHash) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string hash = bridge->sessionHash();
    EXPECT_TRUE(std::regex_match(hash, uuid)) << hash;
    EXPECT_NE(WSManager::createProfileHash(), WSManager::createProfileHash());

    // Travels in the "Client" block of an authenticated request, unchanged within the run.
    ASSERT_TRUE(signIn());
    Catcher<Dictionary> listed;
    bridge->listAllDevices(listed.completion());
    ASSERT_TRUE(listed.wait());
    const Value client = *requestOf("device/list").find("Client");
    EXPECT_EQ(*client.stringFor("session_hash"), hash);
    EXPECT_EQ(*client.stringFor("identity"), "E4A1C09B7D352");
    EXPECT_EQ(*client.stringFor("version"), "2.0");
    EXPECT_EQ(bridge->sessionHash(), hash);

    auto next = WSManager::create(zolt::ZoltManager::create());
    ASSERT_TRUE(next->setUp(bridgeSettings(), restEnvironment(), mainQueue));
    EXPECT_NE(next->sessionHash(), hash);
}

TEST_F(WSManagerTest, SetUpHappensOnceAndLogsNoSecret) {
    zolt::test::LogCapture logs;
    auto fresh = WSManager::create(zolt::ZoltManager::create());
    EXPECT_FALSE(fresh->isSetUp());
    ASSERT_TRUE(fresh->setUp(bridgeSettings(), restEnvironment(), mainQueue));
    const auto configured = fresh->webservices()->configuration();
    WSManagerSettings other = bridgeSettings();
    other.baseURL = "https://elsewhere.invalid/api/v2/";
    EXPECT_FALSE(fresh->setUp(other, restEnvironment(), mainQueue));
    EXPECT_EQ(fresh->webservices()->configuration(), configured);
    EXPECT_EQ(fresh->webservices()->basePath(), rest->baseURL());

    std::size_t setUps = 0;
    const zolt::BuiltInSecrets secrets = zolt::test::testSecrets();
    for (const std::string& line : logs.lines()) {
        if (line.find("WSManager: REST client for " + rest->baseURL()) != std::string::npos) ++setUps;
        for (const std::string& secret : {std::string(test::kRestClientKey), std::string(test::kSessionlessKey),
                                          secrets.defaultClientKey, secrets.loginToken, secrets.sessionlessToken}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    EXPECT_EQ(setUps, 1u);
    EXPECT_TRUE(logs.find("client key set, sessionless key set"));
}

TEST_F(WSManagerTest, CallsStartFromTheBridgesQueueOnly) {
    // While the queue is busy nothing goes out; once it runs, every call goes out and completes
    // once. (The library sends each call on a connection of its own, so the server may see them
    // in either order, and a list that arrives before the login has no session to answer for.)
    std::promise<void> release;
    mainQueue->post([gate = release.get_future().share()] { gate.wait(); });
    Catcher<Dictionary> login;
    Catcher<Dictionary> devices;
    bridge->login(Dictionary{{"email", test::kParentEmail}, {"password", test::kParentPassword}}, login.completion());
    bridge->listAllDevices(devices.completion());
    EXPECT_EQ(rest->receivedCount(), 0u);
    EXPECT_EQ(login.calls() + devices.calls(), 0);
    release.set_value();

    ASSERT_TRUE(login.wait());
    ASSERT_TRUE(devices.wait());
    EXPECT_EQ(*WebServices::replyCode(login.get<0>()), "000");
    std::set<std::string> paths;
    for (const auto& r : rest->received()) paths.insert(r.apiPath);
    EXPECT_TRUE(paths.count("login") && paths.count("device/list"));
    settle();
    EXPECT_EQ(login.calls(), 1);
    EXPECT_EQ(devices.calls(), 1);
}

TEST_F(WSManagerTest, TheOfferedCallsReachTheirPathsAndShapes) {
    ASSERT_TRUE(signIn());
    Catcher<Dictionary> settings;
    bridge->getSettingsStatus(Dictionary{{"managed_user", Dictionary{{"uuid", "kid-1"}}}}, settings.completion());
    ASSERT_TRUE(settings.wait());
    EXPECT_EQ(*WebServices::replyCode(settings.get<0>()), "000");
    EXPECT_EQ(*requestOf("filter/contents/update/info").find("managed_user")->stringFor("uuid"), "kid-1");

    rest->script("device/list", {.answer = Answer::status, .httpStatus = 502, .body = "{}", .times = 1});
    Catcher<Dictionary> devices;
    bridge->listAllDevices(devices.completion());
    ASSERT_TRUE(devices.wait());
    EXPECT_EQ(Value(devices.get<0>()), Value(Dictionary{{"status", 502}, {"error", "Contact Support"}}));

    rest->script("device/supervise/update", {.answer = Answer::status, .httpStatus = 500, .body = "{}", .times = 1});
    Catcher<Dictionary> supervised;
    bridge->updateSuperviseStatus(Dictionary{{"uuid", "dev-1"}, {"is_supervised", "1"}}, supervised.completion());
    ASSERT_TRUE(supervised.wait());
    EXPECT_TRUE(supervised.get<0>().empty());
    settle();
    EXPECT_EQ(devices.calls() + supervised.calls() + settings.calls(), 3);
}

}  // namespace
}  // namespace kavlo
