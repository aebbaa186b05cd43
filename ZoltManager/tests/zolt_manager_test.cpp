#include <gtest/gtest.h>

#include "ZoltManager/Private/API.h"
#include "ZoltManager/Private/ZoltConfiguration.h"
#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/ZoltManager.h"
#include "ZoltManager/tests/zolt_test_support.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/doubles/ManualClock.h"

namespace zolt {
namespace {

using CE = ZoltResults::CustomError;

constexpr const char* kBase = "https://127.0.0.1:9/api/v2/";

class ZoltManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZoltEnvironment env;
        env.secrets = test::testSecrets();
        env.clock = clock;
        env.reachabilityForHost = [this](const std::string& host) {
            hosts.push_back(host);
            return reachability;
        };
        manager->setEnvironment(env);
    }
    void setUpFully(std::optional<std::string> clientKey = "ckey123",
                    std::optional<std::string> sessionless = "shared") {
        manager->setup(kBase, "B7C19F0A3D86E", "1.0", std::move(clientKey), "hash", "2", "5.1", std::move(sessionless),
                       kavlo::log::kAll);
    }

    std::shared_ptr<kavlo::ManualClock> clock = std::make_shared<kavlo::ManualClock>(1.7e9);
    std::shared_ptr<kavlo::FakeReachability> reachability = std::make_shared<kavlo::FakeReachability>();
    std::vector<std::string> hosts;
    std::shared_ptr<ZoltManager> manager = ZoltManager::create();
};

TEST_F(ZoltManagerTest, SetupWithoutBaseUrlChangesNothing) {
    test::LogCapture log;
    const auto before = manager->configuration();
    manager->setup(std::nullopt, "id", "1.0", "key", "hash", "2", "5.1", "token", kavlo::log::kAll);
    EXPECT_EQ(manager->configuration(), before);
    EXPECT_FALSE(manager->basePath());
    EXPECT_FALSE(manager->session());
    EXPECT_EQ(before->clientKey, test::testSecrets().defaultClientKey);
    EXPECT_EQ(before->sessionlessToken, test::testSecrets().sessionlessToken);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(hosts.empty());
}

TEST_F(ZoltManagerTest, SetupTakesItsTextsOrTheBuiltInKeys) {
    struct Case {
        std::optional<std::string> clientKey;
        std::optional<std::string> sessionless;
        std::string expectedKey;
        std::string expectedSessionless;
    };
    const auto s = test::testSecrets();
    const Case cases[] = {
        {"ckey123", "shared", "ckey123", "shared"},
        // Absent: the default client key, and the fallback token (not the one that stood before).
        {std::nullopt, std::nullopt, s.defaultClientKey, s.fallbackSessionlessToken},
    };
    for (const Case& c : cases) {
        setUpFully(c.clientKey, c.sessionless);
        auto conf = manager->configuration();
        EXPECT_EQ(conf->clientKey, c.expectedKey);
        EXPECT_EQ(conf->sessionlessToken, c.expectedSessionless);
        EXPECT_EQ(conf->loginToken, s.loginToken);
    }
    EXPECT_NE(s.fallbackSessionlessToken, s.sessionlessToken);
    // The monitor watches the route to the server's host.
    EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

    // A record missing one text is left wholly unset.
    manager->setup(kBase, "id", std::nullopt, std::nullopt, "hash", "2", std::nullopt, std::nullopt, 0);
    EXPECT_EQ(manager->wsClient()->dictionary(), kavlo::Dictionary{});
    EXPECT_EQ(manager->wsApi()->dictionary(), kavlo::Dictionary{});
}

TEST_F(ZoltManagerTest, SecondSetupStartsAFreshSession) {
    setUpFully();
    auto first = manager->session();
    first->loginSucceeded("tok", WSUser("a@b.test", "pw"), true);
    manager->setup("https://127.0.0.1:10/v3/", "id", "1.0", "k", "h", "2", "5.1", "t", 0);
    auto second = manager->session();
    ASSERT_NE(first, second);
    EXPECT_EQ(*manager->basePath(), "https://127.0.0.1:10/v3/");
    EXPECT_EQ(*second->basePath(), "https://127.0.0.1:10/v3/");
    EXPECT_FALSE(second->authToken());
    EXPECT_EQ(second->wsUser()->email(), std::nullopt);
    // The first session is unchanged for calls that still hold it.
    EXPECT_EQ(first->authToken(), "tok");
}

TEST_F(ZoltManagerTest, SetupIsRefusedWhenABuiltInKeyItNeedsIsMissing) {
    ZoltEnvironment env;
    env.clock = clock;
    env.secrets = test::testSecrets();
    env.secrets.loginToken.clear();
    env.secrets.defaultClientKey.clear();
    manager->setEnvironment(env);
    test::LogCapture log;
    manager->setup(kBase, "id", "1.0", std::nullopt, "hash", "2", "5.1", "t", kavlo::log::kAll);
    EXPECT_FALSE(manager->basePath());
    auto line = log.find("set-up refused");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("KAVLO_REST_LOGIN_TOKEN"), std::string::npos);
    EXPECT_NE(line->find("KAVLO_REST_DEFAULT_CLIENT_KEY"), std::string::npos);
    // Set-up gave a sessionless token, so the fallback is not needed.
    EXPECT_EQ(line->find("FALLBACK"), std::string::npos);
}

TEST(ZoltBuiltInSecrets, ComeFromTheDeploymentSettings) {
    const auto s = test::testSecrets();
    kavlo::Deployment full({{"KAVLO_REST_DEFAULT_CLIENT_KEY", s.defaultClientKey},
                            {"KAVLO_REST_SESSIONLESS_TOKEN", s.sessionlessToken},
                            {"KAVLO_REST_FALLBACK_SESSIONLESS_TOKEN", s.fallbackSessionlessToken},
                            {"KAVLO_REST_LOGIN_TOKEN", s.loginToken}});
    const auto read = BuiltInSecrets::fromDeployment(full);
    EXPECT_EQ(read.defaultClientKey, s.defaultClientKey);
    EXPECT_EQ(read.sessionlessToken, s.sessionlessToken);
    EXPECT_EQ(read.fallbackSessionlessToken, s.fallbackSessionlessToken);
    EXPECT_EQ(read.loginToken, s.loginToken);
    EXPECT_FALSE(BuiltInSecrets::require(full));

    kavlo::Deployment partial({{"KAVLO_REST_LOGIN_TOKEN", "REPLACE-ME"}});
    auto error = BuiltInSecrets::require(partial);
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("KAVLO_REST_LOGIN_TOKEN"), std::string::npos);
    EXPECT_TRUE(BuiltInSecrets::fromDeployment(partial).loginToken.empty());
}

TEST_F(ZoltManagerTest, SessionValidityCountsWholeSeconds) {
    struct Case {
        double updated;
        double now;
        bool valid;
    };
    const Case cases[] = {
        {1000.0, 1839.0, true},  {1000.0, 1840.0, false},
        {1000.9, 1840.1, false},  // 1840 - 1000: lapsed, though only 839.2 s passed
        {1000.9, 1839.99, true}, {1000.0, 1000.0, true},
    };
    setUpFully();
    auto session = manager->session();
    for (const Case& c : cases) {
        session->setSessionUpdatedTime(c.updated);
        clock->setWallTime(c.now);
        EXPECT_EQ(session->checkIfSessionValid(), c.valid) << c.updated << " " << c.now;
    }
}

constexpr const ZoltOperation& kRegister = operation("registerDevice");
constexpr const ZoltOperation& kUsage = operation("updateScreentimeUsage");

TEST_F(ZoltManagerTest, CallsThatCannotBeMadeCompleteAtOnceWithTheirError) {
    struct Case {
        const char* name;
        std::function<void(ZoltManager&)> arrange;
        const ZoltOperation* operation;
        std::optional<kavlo::Dictionary> data;
        CE expected;
    };
    const kavlo::Dictionary someData{{"device", kavlo::Dictionary{}}, {"email", "p@example.com"}};
    const Case cases[] = {
        {"before set-up", [](ZoltManager&) {}, &kRegister, someData, CE::failedToCreateRequest},
        {"no data", [this](ZoltManager&) { setUpFully(); }, &kRegister, std::nullopt, CE::failedToCreateRequest},
        {"sessionless without a text e-mail", [this](ZoltManager&) { setUpFully(); }, &kUsage,
         kavlo::Dictionary{{"email", 7}}, CE::failedToCreateRequest},
        {"base path and path make no URL",
         [](ZoltManager& m) { m.setup("https://bad host/", "i", "1", "k", "h", "2", "5", "t", 0); }, &kRegister,
         someData, CE::failedToCreateRequest},
        {"no network",
         [this](ZoltManager&) {
             setUpFully();
             reachability->setStatus(kavlo::Reachability::kNotReachable);
         },
         &kRegister, someData, CE::noInternetConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager = ZoltManager::create();
        SetUp();
        reachability->setStatus(kavlo::Reachability::kReachable);
        c.arrange(*manager);
        test::Recorder recorder;
        manager->perform(*c.operation, c.data, recorder.completion(1));
        // Completed before the call returned, once.
        ASSERT_EQ(recorder.calls(1), 1);
        EXPECT_EQ(recorder.result(1).customError(), c.expected);
        EXPECT_FALSE(recorder.result(1).data());
    }
    // The sign-in operations keep to the same rule.
    manager = ZoltManager::create();
    test::Recorder recorder;
    manager->login(kavlo::Dictionary{{"email", "a"}, {"password", "b"}}, recorder.completion(1));
    manager->logout(recorder.completion(2));
    EXPECT_EQ(recorder.calls(1), 1);
    EXPECT_EQ(recorder.calls(2), 1);
}

}  // namespace
}  // namespace zolt
