#pragma once

// A fixture for tests against the REST stand-in: the stand-in over HTTPS from the test CA, a
// manager of the test's own set up for it on a test clock, and one account to log in with.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/ZoltManager.h"
#include "ZoltManager/tests/zolt_test_support.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace zolt::test {

using kavlo::standin::RestStandin;

inline constexpr const char* kEmail = "parent@example.com";
inline constexpr const char* kPassword = "9f8e/7d6c5b4a";  // the service's hash of it, as sent
inline constexpr const char* kClientKey = "ckey123";
inline constexpr const char* kShared = "SHAREDSESSIONLESSTOKEN0123456";

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        RestStandin::Options o;
        o.server = kavlo::standin::HttpStandin::https(kavlo::test::pkiFile("server-chain.pem"),
                                                      kavlo::test::pkiFile("server.key"));
        o.server.requestsPerConnection = requestsPerConnection;
        o.clientKey = kClientKey;
        o.loginToken = test::testSecrets().loginToken;
        o.sessionlessToken = kShared;
        o.clock = clock;
        // Longer than the client's 14 minutes, so the client's own lapse is what the tests see
        // unless they end the server's sessions.
        o.sessionLifetime = 3600;
        o.accounts = {{kEmail, kPassword}};
        standin = std::make_unique<RestStandin>(o);
        ASSERT_TRUE(standin->start());

        kavlo::URLSessionConfig config;
        config.name = "ZoltTest";
        config.extraCAFile = kavlo::test::pkiFile("ca.pem");
        ZoltEnvironment env;
        env.secrets = test::testSecrets();
        env.clock = clock;
        env.urlSession = std::make_shared<kavlo::URLSession>(config);
        manager->setEnvironment(env);
        setUpManager(kavlo::log::kError | kavlo::log::kWarn);
    }

    void TearDown() override {
        if (standin) standin->stop();
        EXPECT_EQ(standin->rejectedCount(), 0) << standin->lastRejection();
    }

    void setUpManager(unsigned logLevel) {
        manager->setup(standin->baseURL(), "B7C19F0A3D86E", "1.0", kClientKey, "hash", "2", "5.1", kShared, logLevel);
    }

    ZoltResults login(const kavlo::Dictionary& data = {{"email", kEmail}, {"password", kPassword}}) {
        test::Recorder r;
        manager->login(data, r.completion(0));
        EXPECT_TRUE(r.waitFor(1));
        return r.result(0);
    }

    ZoltResults perform(const ZoltOperation& op, kavlo::Dictionary data = {}) {
        test::Recorder r;
        manager->perform(op, std::move(data), r.completion(0));
        EXPECT_TRUE(r.waitFor(1));
        return r.result(0);
    }

    std::shared_ptr<ZoltSession> session() const { return manager->session(); }

    // Waits until the session holds `n` requests for a new login.
    bool waitHeld(std::size_t n) const {
        return kavlo::test::eventually([&] { return session()->pendingCount() >= n; }, std::chrono::seconds(10));
    }

    // Set before SetUp: answers per kept-alive connection (0: the server's default).
    std::size_t requestsPerConnection = 0;
    std::shared_ptr<kavlo::ManualClock> clock = std::make_shared<kavlo::ManualClock>(1.7e9);
    std::unique_ptr<RestStandin> standin;
    std::shared_ptr<ZoltManager> manager = ZoltManager::create();
};

}  // namespace zolt::test
