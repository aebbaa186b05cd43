// The service's wiring: the three listener configurations as registered on a real server, the
// intercept list built from a real account, and the filter server's addresses from the system
// resolver.

#include "service/KavloService/Host/ServiceWiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

class ServiceWiringTest : public ::testing::Test {
protected:
    ServiceWiringTest() {
        LocalAccountsSources sources = test::localAccountsUnder(root_, "5f3e2d1c0b0a09080706050403020100");
        test::writeTextFile(sources.groupFile, "sudo:x:27:\n");
        test::writeTextFile(
            sources.passwdFile,
            "a:x:501:20::/home/a:/bin/bash\nb:x:502:20::/home/b:/bin/bash\nc:x:503:20::/home/c:/bin/bash\n");
        store_ = test::openStore(root_);
        auto device = std::make_shared<KavloDevice>(store_, std::make_shared<FakeDeviceInfo>());
        user_ = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, nullptr, LocalAccounts::create(sources));
    }
    ~ServiceWiringTest() override { store_->flush(); }

    KavloProfilePtr profile(const std::string& id) {
        auto p = std::make_shared<KavloProfile>();
        p->setIdentifier(id);
        p->setName(id);
        return p;
    }

    test::TempRoot root_;
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloUser> user_;
};

TEST_F(ServiceWiringTest, TheInterceptListSkipsUsersWhoseNetworkIsExemptAndAddsTheExtraPorts) {
    EXPECT_TRUE(ServiceWiring::interceptList(*user_, std::string("203.0.113.7"), {8080}).empty())
        << "nobody mapped, nobody redirected";

    auto home = profile("home-exempt");
    home->setExemptedNetworks({ExemptedNetworkAddress(0xCB007100, 0xFFFFFF00)});  // 203.0.113.0/24
    auto plain = profile("plain");
    auto gone = profile("gone");
    user_->setProfiles(KavloUser::ProfileStore{{"home-exempt", home}, {"plain", plain}, {"gone", gone}});
    user_->setKavloProfile(std::string("home-exempt"), 501, std::nullopt);
    user_->setKavloProfile(std::string("plain"), 502, std::nullopt);
    user_->setKavloProfile(std::string("gone"), 503, std::nullopt);
    // 503's profile leaves the account; the user stays mapped and is still redirected.
    user_->setProfiles(KavloUser::ProfileStore{{"home-exempt", home}, {"plain", plain}});

    auto entries = [](std::int64_t uid, std::vector<int> extra) {
        InterceptDataList l{{uid, 80, 60080}, {uid, 443, 60443}};
        for (int p : extra) l.push_back({uid, p, 60080});
        return l;
    };
    struct Case {
        const char* what;
        std::optional<std::string> publicIP;
        std::vector<int> extraPorts;
        std::vector<std::int64_t> redirected;
    };
    const Case cases[] = {
        {"on the exempt network", std::string("203.0.113.7"), {8080, 8443}, {502, 503}},
        {"elsewhere", std::string("198.51.100.1"), {8080}, {501, 502, 503}},
        {"address not known", std::nullopt, {}, {501, 502, 503}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        InterceptDataList expected;
        for (auto uid : k.redirected) {
            auto e = entries(uid, k.extraPorts);
            expected.insert(expected.end(), e.begin(), e.end());
        }
        EXPECT_EQ(ServiceWiring::interceptList(*user_, k.publicIP, k.extraPorts), expected);
    }
    EXPECT_EQ(ServiceWiring::exemptProcessList(4242), (InterceptDataList{{4242, -1, -1}}));
}

TEST_F(ServiceWiringTest, TheFilterServersAddressesComeFromTheResolver) {
    auto literal = ServiceWiring::exemptDestinations("https://127.0.0.1:8443/kavlo2/filter.php");
    ASSERT_TRUE(literal);
    ASSERT_FALSE(literal->ipv4.empty());
    // Every resolver result is kept (one per socket type without hints), first octet on top.
    for (const auto& e : literal->ipv4) EXPECT_EQ(e, (InterceptData{0x7F000001, -1, -1}));
    EXPECT_TRUE(literal->ipv6.empty());

    auto v6 = ServiceWiring::exemptDestinations("https://[::1]/kavlo2/filter.php");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->ipv4.empty()) << "an IPv6-only host gives no IPv4 exemption";
    ASSERT_FALSE(v6->ipv6.empty());
    IPv6Address loopback{};
    loopback[15] = 1;
    EXPECT_EQ(v6->ipv6.front(), loopback);

    EXPECT_FALSE(ServiceWiring::exemptDestinations("https://filter.kavlo.invalid/kavlo2/filter.php"));
    EXPECT_FALSE(ServiceWiring::exemptDestinations("not an address"));
}

TEST_F(ServiceWiringTest, CapsAndReserveFollowTheDescriptorLimitAndAnExplicitSettingAboveItIsLowered) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    log::resetSinks();
    log::addCallbackSink([&](log::Level, const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    struct SinkRemover {
        ~SinkRemover() { log::resetSinks(); }
    } sinkRemover;
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::int64_t limit;
        std::int64_t reserve;
        int ceiling;
        std::size_t perUid;
        std::size_t controlPerUid;
        std::vector<std::string> lowered;  // the settings a line names
    };
    const Case cases[] = {
        {"a systemd hard limit: the defaults hold", {}, 524288, 256, 262016, 1024, 64, {}},
        {"1024: one user takes a quarter of what lies below 384", {}, 1024, 256, 384, 24, 64, {}},
        {"1024 with the old explicit settings",
         {{"KAVLO_MAX_CONNECTIONS_PER_UID", "1024"}, {"KAVLO_CONTROL_FD_RESERVE", "256"}},
         1024,
         256,
         384,
         24,
         64,
         {"KAVLO_MAX_CONNECTIONS_PER_UID=1024 is lowered to 24"}},
        {"a cap of 0 (none) is a fair one",
         {{"KAVLO_MAX_CONNECTIONS_PER_UID", "0"}, {"KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID", "0"}},
         4096,
         256,
         1920,
         120,
         64,
         {"KAVLO_MAX_CONNECTIONS_PER_UID=0 is lowered to 120",
          "KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID=0 is lowered to 64"}},
        {"smaller explicit settings stay", {{"KAVLO_MAX_CONNECTIONS_PER_UID", "10"}}, 1024, 256, 384, 10, 64, {}},
        {"a reserve over a quarter of a small limit",
         {{"KAVLO_CONTROL_FD_RESERVE", "500"}},
         256,
         64,
         96,
         6,
         16,
         {"KAVLO_CONTROL_FD_RESERVE=500 is lowered to 64"}},
        {"a reserve of 0 stays 0", {{"KAVLO_CONTROL_FD_RESERVE", "0"}}, 1024, 0, 512, 32, 16, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }
        const auto shares = ServiceWiring::descriptorShares(Deployment(c.settings), c.limit);
        EXPECT_EQ(shares.limit, c.limit);
        EXPECT_EQ(shares.controlReserve, c.reserve);
        EXPECT_EQ(shares.ceiling, c.ceiling);
        EXPECT_EQ(shares.perUid, c.perUid);
        EXPECT_EQ(shares.controlPerUid, c.controlPerUid);
        std::lock_guard lock(linesMutex);
        EXPECT_EQ(lines.size(), c.lowered.size()) << ::testing::PrintToString(lines);
        for (const auto& expected : c.lowered) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(expected) != std::string::npos; }))
                << expected << " in " << ::testing::PrintToString(lines);
        }
    }
}

TEST_F(ServiceWiringTest, TheThreeListenersAreRegisteredOnLoopbackWithTheirOwnConfigurations) {
    Deployment deployment({{"KAVLO_MAX_HEADER_LINE", "4096"}});
    auto filterContext = std::make_shared<HTTPResponseContext>();
    auto controlContext = std::make_shared<HTTPUIResponseContext>();
    ServiceWiring::FilteringParts parts;
    parts.filterContext = filterContext;
    auto listeners = ServiceWiring::listenerConfigurations(parts, controlContext, deployment, nullptr);
    ASSERT_TRUE(listeners.plain && listeners.tls && listeners.control);

    struct Expect {
        const HTTPConfigurationPtr& configuration;
        std::int64_t port;
        bool processInfoHeader;
        bool sslConnection;
        const char* responseClass;
        HTTPResponseContextPtr context;
    };
    const Expect expected[] = {
        {listeners.plain, 60080, true, false, "HTTPFilterResponse", filterContext},
        {listeners.tls, 60443, true, true, "HTTPFilterResponse", filterContext},
        {listeners.control, 60440, true, false, "HTTPUIResponse", controlContext},
    };
    auto server = HTTPServer::create();
    ServiceWiring::registerListeners(*server, listeners);
    EXPECT_EQ(server->listenerCount(), 3u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.port);
        EXPECT_EQ(e.configuration->port(), e.port);
        EXPECT_EQ(e.configuration->interface(), std::optional<std::string>("localhost"));
        EXPECT_EQ(e.configuration->processInfoHeader(), e.processInfoHeader);
        EXPECT_EQ(e.configuration->sslConnection(), e.sslConnection);
        EXPECT_EQ(e.configuration->responseClass().name(), e.responseClass);
        EXPECT_EQ(e.configuration->responseContext(), e.context);
        EXPECT_EQ(e.configuration->headerLimits().maxLineLength, 4096u);
    }
    EXPECT_EQ(listeners.control->appControlList(), nullptr);
    EXPECT_EQ(listeners.control->sslManager(), nullptr);

    // Without the filter responder's context only the control listener is registered.
    auto controlOnly = ServiceWiring::listenerConfigurations({}, controlContext, deployment, nullptr);
    EXPECT_FALSE(controlOnly.plain);
    EXPECT_FALSE(controlOnly.tls);
    auto second = HTTPServer::create();
    ServiceWiring::registerListeners(*second, controlOnly);
    EXPECT_EQ(second->listenerCount(), 1u);
}

}  // namespace
}  // namespace kavlo
