#pragma once

// The REST stand-in over HTTPS (test CA) with one scripted account, a REST client of the test's
// own on a test clock, a bridge set up over it on a queue standing in for the main queue, and
// the facade over that bridge; plus a catcher of completions that counts every call.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "ZoltManager/ZoltManager.h"
#include "ZoltManager/tests/zolt_test_support.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WSManager/WSManager.h"
#include "service/KavloService/WebServices/WebServices.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

using standin::RestStandin;

// The first arguments of a completion, and how often it ran.
template <class... A>
class Catcher {
public:
    using Values = std::tuple<std::decay_t<A>...>;

    std::function<void(A...)> completion() {
        return [state = state_](A... args) {
            std::lock_guard lock(state->mutex);
            ++state->calls;
            if (!state->values) state->values.emplace(std::move(args)...);
            state->changed.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->calls > 0; });
    }
    int calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    Values values() const {
        std::lock_guard lock(state_->mutex);
        return *state_->values;
    }
    template <std::size_t I>
    auto get() const {
        return std::get<I>(values());
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        std::optional<Values> values;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline constexpr const char* kParentEmail = "parent@example.com";
inline constexpr const char* kParentPassword = "5f4dcc3b5aa765d61d8327deb882cf99";
inline constexpr const char* kRestClientKey = "Rk7m2Qx9Vb4Np6Ls1Tz8Wc3Yd5Fh0Ja";
inline constexpr const char* kSessionlessKey = "0A1B2C3D4E5F60718293A4B5C6D7E";
inline constexpr const char* kFixedChildName = "Kavlo Shared Device";
inline constexpr const char* kProfileHash = "6F1C2B3A-0000-4000-8000-00000000AB12";

class WebServicesWorld : public ::testing::Test {
protected:
    void SetUp() override {
        RestStandin::Options o;
        o.server = standin::HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key"));
        o.clientKey = kRestClientKey;
        o.loginToken = zolt::test::testSecrets().loginToken;
        o.sessionlessToken = kSessionlessKey;
        o.clock = clock;
        o.sessionLifetime = 3600;
        rest = std::make_unique<RestStandin>(o);
        rest->addAccount({.email = kParentEmail, .password = kParentPassword, .uuid = "acct-1"});
        ASSERT_TRUE(rest->start());

        mainQueue = DispatchQueue::create("testMain");
        bridge = WSManager::create(zolt::ZoltManager::create());
        ASSERT_TRUE(bridge->setUp(bridgeSettings(), restEnvironment(), mainQueue));

        device = std::make_shared<KavloDevice>(nullptr, std::make_shared<FakeDeviceInfo>());
        device->setProfileHash(kProfileHash);
        WebServicesOptions options;
        options.bridge = bridge;
        options.fixedManagedUserName = std::string(kFixedChildName);
        ws = std::make_shared<WebServices>(WebServiceSettings{"https://xml.invalid/", "B7C19F0A3D86E", "k"}, device,
                                           std::move(options));
    }

    void TearDown() override {
        if (rest) rest->stop();
        if (mainQueue) mainQueue->shutdown();
        EXPECT_EQ(rest->rejectedCount(), 0) << rest->lastRejection();
    }

    WSManagerSettings bridgeSettings() const {
        WSManagerSettings s;
        s.baseURL = rest->baseURL();
        s.clientID = "E4A1C09B7D352";
        s.clientKey = std::string(kRestClientKey);
        s.sessionlessKey = std::string(kSessionlessKey);
        return s;
    }

    zolt::ZoltEnvironment restEnvironment() const {
        URLSessionConfig config;
        config.name = "BridgeTest";
        config.extraCAFile = pkiFile("ca.pem");
        zolt::ZoltEnvironment env;
        env.secrets = zolt::test::testSecrets();
        env.clock = clock;
        env.urlSession = std::make_shared<URLSession>(config);
        return env;
    }

    // Signs the parent in through the facade; the session then serves the authenticated calls.
    std::optional<WSLoginInfo> signIn() {
        Catcher<OptError, std::optional<WSLoginInfo>> done;
        ws->loginAPIWithEmail(std::string(kParentEmail), std::string(kParentPassword), done.completion());
        EXPECT_TRUE(done.wait());
        EXPECT_FALSE(done.get<0>()) << done.get<0>()->localizedDescription();
        return done.get<1>();
    }

    // The "Request" object of the `index`th request on `path` (null when there is none).
    Value requestOf(const std::string& path, std::size_t index = 0) const {
        const auto all = rest->received(path);
        return index < all.size() ? all[index].request : Value();
    }

    // Lets whatever is queued on the main queue run (a late second completion would show).
    void settle() {
        mainQueue->sync([] {});
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1.7e9);
    std::unique_ptr<RestStandin> rest;
    std::shared_ptr<DispatchQueue> mainQueue;
    std::shared_ptr<WSManager> bridge;
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<WebServices> ws;
};

// Expects a KavloError with `code` and `reason`, and for 402 the user data {"error_code": C}.
inline void expectKavloError(const OptError& error, std::int64_t code, const std::string& reason,
                             const std::optional<std::string>& errorCode = std::nullopt) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kKavloErrorDomain);
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->localizedDescription(), reason);
    const Value* data = KavloErrors::userData(*error);
    if (errorCode) {
        ASSERT_TRUE(data);
        ASSERT_TRUE(data->stringFor("error_code"));
        EXPECT_EQ(*data->stringFor("error_code"), *errorCode);
    } else {
        EXPECT_FALSE(data);
    }
}

}  // namespace kavlo::test
