#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/URL.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/FilterStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::FilterStandin;
using Mode = FilterStandin::PublicIPMode;
using Script = FilterStandin::PublicIPScript;

namespace {

constexpr const char* kConstant = "q7Vb2LxT9mKd4RwZ";
constexpr const char* kPseudoHost = "command.test";
constexpr const char* kToken = "f3a9c1d2e4b5";
constexpr const char* kDeviceId = "8E1F3C2A-5B7D-4E9F-A1C3-D5E7F9B1C3A5";
constexpr const char* kAddress = "203.0.113.7";

using Events = std::vector<std::string>;

class Recorder : public KavloConnectionDelegate {
public:
    void didEnterCaptivePortal() override { add("enter"); }
    void didExitCaptivePortal() override { add("exit"); }
    void didDetectPublicIPChange() override { add("ipchange"); }
    void didConnectToInternet() override { add("connect"); }
    void didDisconnectFromInternet() override { add("disconnect"); }
    void didFetchKavloConnection() override { add("fetched"); }

    void updateRequested() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++updates_;
        cv_.notify_all();
    }
    int updates() {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_;
    }
    // Waits (bounded) until the connection has asked for a re-plan `count` times in all.
    bool waitForUpdates(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return updates_ >= count; });
    }
    Events take() {
        std::lock_guard<std::mutex> lock(mutex_);
        Events out;
        out.swap(events_);
        return out;
    }

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    Events events_;
    int updates_ = 0;
};

FilterStandin::Options standinOptions(bool tls) {
    FilterStandin::Options o;
    o.server = tls ? standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"))
                   : standin::HttpStandin::plain();
    o.proofConstant = kConstant;
    o.commandPseudoHost = kPseudoHost;
    o.deviceIdentifier = kDeviceId;
    o.tokens = {kToken};
    return o;
}

// The real account, device record, store and settings under a temporary root, against two
// filter stand-ins: the verified one (HTTPS, test CA) and the plain-http probe's, and a third
// server playing a captive portal's sign-in host.
class KavloConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(verified.start());
        ASSERT_TRUE(probe.start());
        portal.get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>Sign in</html>", "text/html");
        });
        ASSERT_TRUE(portal.start());

        auto world = test::makeFilterAccountWorld(openStore(), machine, clock, kDeviceId, verified.hostPort());
        store = world.store;
        device = world.device;
        user = world.user;
        settings = world.settings;
        setProfileToken(kToken);
        settings->setIpfetchURL(probe.filterURL());

        FilterServerConfig config;
        config.proofConstant = kConstant;
        config.commandPseudoHost = kPseudoHost;
        protocol = std::make_shared<FilterServerProtocol>(config, settings, user, clock);
        connection = makeConnection();
    }

    std::shared_ptr<PersistentData> openStore() { return test::openStore(root, clock); }

    std::shared_ptr<KavloConnection> makeConnection() {
        KavloConnectionOptions o;
        o.protocol = protocol;
        o.reachability = reachability;
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        o.requestTimeout = 2;
        o.resourceTimeout = 2;
        auto c = KavloConnection::create(device, user, store, settings, &recorder, o);
        c->setRequestUpdateBlock([this](SyncProtocol*) { recorder.updateRequested(); });
        return c;
    }

    void setProfileToken(std::optional<std::string> token) {
        user->setProfiles(KavloUser::ProfileStore{{"child-1", test::makeProfile("child-1", std::move(token))}});
    }

    // One sync, waited for; the delegate reports it made.
    Events fetch() {
        const int before = recorder.updates();
        connection->sync();
        EXPECT_TRUE(recorder.waitForUpdates(before + 1)) << "the fetch never ended";
        connection->taskQueue()->sync([] {});
        return recorder.take();
    }

    void script(Script verifiedAnswer, Script probeAnswer) {
        verified.setPublicIP(std::move(verifiedAnswer));
        probe.setPublicIP(std::move(probeAnswer));
    }
    static Script address(std::string a = kAddress) { return Script{Mode::kAddress, std::move(a), {}, 500, {}}; }
    static Script status(int s) { return Script{Mode::kStatus, {}, {}, s, {}}; }
    static Script mode(Mode m) { return Script{m, {}, {}, 500, {}}; }
    static Script body(std::string b) { return Script{Mode::kAddress, {}, {}, 500, std::move(b)}; }
    Script portalRedirect() const { return Script{Mode::kRedirect, {}, portal.url("/login", "localhost"), 500, {}}; }

    std::optional<Dictionary> stored() { return store->secureDictionaryForKey(KavloConnection::kConnectionKey); }
    std::optional<std::int64_t> errorCode() {
        auto e = connection->connectionError();
        return e ? std::optional<std::int64_t>(e->code) : std::nullopt;
    }

    test::TempRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1.7e9);
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>("127.0.0.1");
    FilterStandin verified{standinOptions(true)};
    FilterStandin probe{standinOptions(false)};
    standin::HttpStandin portal{standin::HttpStandin::plain()};
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<FilterServerProtocol> protocol;
    Recorder recorder;
    std::shared_ptr<KavloConnection> connection;
};

TEST_F(KavloConnectionTest, AddressIsFetchedOverVerifiedHttpsPersistedAndRestored) {
    EXPECT_FALSE(connection->publicIP());
    EXPECT_FALSE(stored());
    script(address(), address());

    EXPECT_EQ(fetch(), (Events{"ipchange", "fetched"}));
    EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
    EXPECT_FALSE(connection->inCaptivePortal());
    EXPECT_FALSE(connection->connectionError());
    // The same answer again is no change.
    EXPECT_EQ(fetch(), (Events{"fetched"}));

    // Both requests passed the server's checks (token, version fields, authentication hash).
    EXPECT_EQ(verified.rejectedCount(), 0) << verified.lastRejection();
    EXPECT_EQ(probe.rejectedCount(), 0) << probe.lastRejection();
    auto seen = verified.accepted();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/getpublicip");
    EXPECT_EQ(seen[0].token, kToken);
    EXPECT_EQ(seen[0].request.header("Accept"), "text/plain");
    EXPECT_EQ(seen[0].request.header("Kavlo-OSVersion"), "mac, " + device->osversion());
    EXPECT_EQ(probe.accepted().size(), 2u);

    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at(KavloConnection::kPublicIPKey), Value(std::string(kAddress)));
    EXPECT_EQ(record->at(KavloConnection::kSyncTimeKey).asNumber(), connection->lastSyncTime());
    EXPECT_EQ(record->at(KavloConnection::kCaptivePortalKey).asBool(), false);

    // A restart finds the address again before any fetch.
    connection.reset();
    store->flush();
    store = openStore();
    connection = makeConnection();
    EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
    EXPECT_FALSE(connection->inCaptivePortal());
}

// The probe travels over plain http: whatever address it names never reaches publicIP, which
// decides the network exemption.
TEST_F(KavloConnectionTest, PlainHttpAnswerNeverSetsTheAddress) {
    script(address(kAddress), address("198.51.100.9"));
    EXPECT_EQ(fetch(), (Events{"ipchange", "fetched"}));
    EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));

    // The verified server fails: the probe's (valid-looking) address changes nothing.
    script(status(503), address("198.51.100.9"));
    EXPECT_EQ(fetch(), Events{});
    EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
    EXPECT_EQ(errorCode(), kavloerror::kInvalidResponse);
}

// Behind a portal the verified request does not get through: here its TLS handshake meets a
// server without the filter server's certificate.
TEST_F(KavloConnectionTest, CaptivePortalIsEnteredOnlyWhenTheVerifiedRequestFails) {
    script(address(), address());
    fetch();
    ASSERT_FALSE(connection->inCaptivePortal());
    const std::string filterURL = settings->filterURL();
    const std::string withoutTheCertificate = "https://" + probe.hostPort();

    struct Case {
        const char* name;
        Script probeAnswer;
    };
    const std::vector<Case> portals = {
        {"redirect to the portal's host", portalRedirect()},
        {"the portal's sign-in page", mode(Mode::kSignInPage)},
    };
    for (const auto& c : portals) {
        SCOPED_TRACE(c.name);
        settings->setFilterURL(withoutTheCertificate);
        script(address(), c.probeAnswer);
        EXPECT_EQ(fetch(), Events{"enter"});
        EXPECT_TRUE(connection->inCaptivePortal());
        EXPECT_EQ(connection->nextSyncInterval(), KavloConnection::kCaptivePortalInterval);
        EXPECT_EQ(stored()->at(KavloConnection::kCaptivePortalKey).asBool(), true);
        // Still there a minute later: nothing more to announce; the address is left as it was.
        clock->advance(KavloConnection::kCaptivePortalInterval - 1);
        EXPECT_GT(connection->nextSyncInterval(), 0);
        clock->advance(1);
        EXPECT_EQ(connection->nextSyncInterval(), 0);
        EXPECT_EQ(fetch(), Events{});
        EXPECT_TRUE(connection->inCaptivePortal());
        EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
        EXPECT_EQ(portal.requestCount(), 0u) << "the portal's redirect must not be followed";

        // Signed in: the verified request gets through, whatever the probe still says.
        settings->setFilterURL(filterURL);
        EXPECT_EQ(fetch(), (Events{"exit", "fetched"}));
        EXPECT_FALSE(connection->inCaptivePortal());
        EXPECT_EQ(connection->nextSyncInterval(), KavloConnection::kDefaultInterval);
    }

    // A spoofed probe answer while the filter server answers at all, with an error or a
    // maintenance page too, switches nothing off.
    const std::vector<std::pair<const char*, Script>> answers = {
        {"address", address()},
        {"maintenance page", status(503)},
        {"server error", status(500)},
        {"empty body", mode(Mode::kEmpty)},
        {"redirect off the filter server", portalRedirect()},
    };
    for (const auto& [name, answer] : answers) {
        for (const auto& c : portals) {
            SCOPED_TRACE(std::string(name) + " / " + c.name);
            script(answer, c.probeAnswer);
            Events events = fetch();
            EXPECT_EQ(std::count(events.begin(), events.end(), "enter"), 0);
            EXPECT_FALSE(connection->inCaptivePortal());
        }
    }

    // The portal ends too when the probe stops saying so.
    settings->setFilterURL(withoutTheCertificate);
    script(address(), mode(Mode::kSignInPage));
    ASSERT_EQ(fetch(), Events{"enter"});
    script(address(), address());
    EXPECT_EQ(fetch(), Events{"exit"});
    EXPECT_FALSE(connection->inCaptivePortal());
}

// A portal state stored by an earlier run is not taken over: the first fetch decides.
TEST_F(KavloConnectionTest, PortalStateIsNotRestoredAtStart) {
    settings->setFilterURL("https://" + probe.hostPort());
    script(address(), mode(Mode::kSignInPage));
    ASSERT_EQ(fetch(), Events{"enter"});
    ASSERT_EQ(stored()->at(KavloConnection::kCaptivePortalKey).asBool(), true);

    connection.reset();
    store->flush();
    store = openStore();
    connection = makeConnection();
    EXPECT_FALSE(connection->inCaptivePortal());
    EXPECT_EQ(fetch(), Events{"enter"});
}

// A redirect that stays with the filter server is followed and proves no portal.
TEST_F(KavloConnectionTest, RedirectWithinTheFilterServerIsFollowed) {
    probe.server().get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"My-IP\" : \"203.0.113.7\"}", "text/plain");
    });
    settings->setFilterURL("https://" + probe.hostPort());
    script(address(), mode(Mode::kSignInPage));
    ASSERT_EQ(fetch(), Events{"enter"});
    script(address(), Script{Mode::kRedirect, {}, probe.server().url("/moved"), 500, {}});
    EXPECT_EQ(fetch(), Events{"exit"});
    EXPECT_FALSE(connection->inCaptivePortal());
    EXPECT_EQ(probe.server().requests().back().path, "/moved");
}

TEST_F(KavloConnectionTest, GarbledAnswerChangesNothing) {
    script(address(), address());
    fetch();
    const auto before = stored();
    const std::vector<std::string> bodies = {
        "",  // the stand-in's own garbled line
        "{\"My-IP\" : \"999.1.2.3\"}",
        "{\"My-IP\" : \"203.0.113\"}",
        "{\"My-IP\" : \"203.0.113.7.1\"}",
        "{\"My-IP\" : \"203.0.113.07\"}",
        "{\"My-IP\" : \"203.0.113.7 \"}",
        "{\"My-IP\" : \"\"}",
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b);
        Script garbled = b.empty() ? mode(Mode::kGarbled) : body(b);
        // Over either channel.
        script(garbled, garbled);
        EXPECT_EQ(fetch(), Events{});
        EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
        EXPECT_FALSE(connection->inCaptivePortal());
        EXPECT_EQ(errorCode(), kavloerror::kInvalidFormat);
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(KavloConnectionTest, FailedFetchesKeepTheStateAndRetryOnTheErrorCadence) {
    script(address(), address());
    fetch();
    const auto before = stored();
    clock->advance(1);
    EXPECT_EQ(connection->nextSyncInterval(), KavloConnection::kDefaultInterval - 1);

    struct Case {
        const char* name;
        Script answer;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"server error", status(500), kavloerror::kInvalidResponse},
        {"redirect off the filter server", portalRedirect(), kavloerror::kInvalidResponse},
        {"empty body", mode(Mode::kEmpty), kavloerror::kNoResponseData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.answer, address());
        EXPECT_EQ(fetch(), Events{});
        EXPECT_EQ(errorCode(), c.code);
        EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(connection->nextSyncInterval(), KavloConnection::kErrorInterval);
        clock->advance(31);
        EXPECT_EQ(connection->nextSyncInterval(), 0);
    }

    // A slow server runs into the request's time-out on the clock (the transport's own error).
    script(address(), address());
    verified.setDelay(std::chrono::milliseconds(4000));
    const int updatesBefore = recorder.updates();
    connection->sync();
    EXPECT_TRUE(test::eventually([&] {
        if (recorder.updates() > updatesBefore) return true;
        clock->advance(0.5);
        return false;
    })) << "the slow fetch never ended";
    connection->taskQueue()->sync([] {});
    EXPECT_EQ(recorder.take(), Events{});
    ASSERT_TRUE(connection->connectionError());
    EXPECT_EQ(connection->connectionError()->domain, "NSURLErrorDomain");
    EXPECT_EQ(connection->connectionError()->code, -1001);
    EXPECT_EQ(connection->publicIP(), std::optional<std::string>(kAddress));
    verified.setDelay(std::chrono::milliseconds(0));

    // Recovered: the error goes, the long cadence comes back.
    EXPECT_EQ(fetch(), Events{"fetched"});
    EXPECT_FALSE(connection->connectionError());
    EXPECT_EQ(connection->nextSyncInterval(), KavloConnection::kDefaultInterval);
}

TEST_F(KavloConnectionTest, AnAnswerWithoutTheFieldClearsTheAddress) {
    script(address(), address());
    fetch();
    script(body("{\"Status\" : \"ok\"}"), address());
    EXPECT_EQ(fetch(), (Events{"ipchange", "fetched"}));
    EXPECT_FALSE(connection->publicIP());
    EXPECT_FALSE(connection->inCaptivePortal());
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count(KavloConnection::kPublicIPKey), 0u);
}

// The stand-in holds requests to the server's checks: a wrong proof constant is refused.
TEST_F(KavloConnectionTest, RequestsWithABadHashAreRefused) {
    script(address(), address());
    FilterServerConfig wrong;
    wrong.proofConstant = "0000000000000000";
    wrong.commandPseudoHost = kPseudoHost;
    protocol = std::make_shared<FilterServerProtocol>(wrong, settings, user, clock);
    connection = makeConnection();
    EXPECT_EQ(fetch(), Events{});
    EXPECT_EQ(errorCode(), kavloerror::kInvalidResponse);
    EXPECT_EQ(verified.rejectedCount(), 1);
    EXPECT_EQ(verified.lastRejection(), "hash does not verify");
    EXPECT_FALSE(connection->publicIP());
}

TEST_F(KavloConnectionTest, NoFilterTokenFetchesNothing) {
    setProfileToken(std::nullopt);
    EXPECT_EQ(fetch(), Events{});
    EXPECT_EQ(errorCode(), kavloerror::kNoFilterTokens);
    EXPECT_EQ(connection->connectionError()->localizedDescription(), "Filter Tokens not available");
    EXPECT_EQ(verified.server().requestCount() + probe.server().requestCount(), 0u);
    EXPECT_EQ(connection->nextSyncInterval(), KavloConnection::kErrorInterval);
    clock->advance(KavloConnection::kErrorInterval);
    EXPECT_EQ(connection->nextSyncInterval(), 0);
}

TEST_F(KavloConnectionTest, ReachabilityChangesAreReportedAndStartFetches) {
    script(address(), address());
    EXPECT_EQ(connection->reachable(), Reachability::kUnknown);

    reachability->setStatus(Reachability::kReachable);
    ASSERT_TRUE(recorder.waitForUpdates(1));
    connection->taskQueue()->sync([] {});
    EXPECT_EQ(recorder.take(), (Events{"connect", "ipchange", "fetched"}));
    EXPECT_EQ(connection->reachable(), Reachability::kReachable);

    reachability->setStatus(Reachability::kNotReachable);
    connection->taskQueue()->sync([] {});
    EXPECT_EQ(recorder.take(), Events{"disconnect"});
    EXPECT_EQ(recorder.updates(), 1) << "no fetch while the host is unreachable";

    reachability->setStatus(Reachability::kReachable);
    ASSERT_TRUE(recorder.waitForUpdates(2));
    connection->taskQueue()->sync([] {});
    EXPECT_EQ(recorder.take(), (Events{"connect", "fetched"}));
}

TEST(KavloConnectionTextTest, AddressFieldTakesOnlyTheQuotedDottedQuad) {
    struct Case {
        std::string text;
        KavloConnection::AddressField field;
        std::string address;
    };
    using F = KavloConnection::AddressField;
    const std::vector<Case> cases = {
        {"{\"My-IP\" : \"203.0.113.7\"}", F::kValid, "203.0.113.7"},
        // A second quoted field on the line is not part of the value.
        {"{\"My-IP\" : \"203.0.113.7\", \"Via\" : \"filter\"}", F::kValid, "203.0.113.7"},
        {"x\n\"My-IP\" : \"0.0.0.0\"\ny", F::kValid, "0.0.0.0"},
        {"\"My-IP\" : \"255.255.255.255\"", F::kValid, "255.255.255.255"},
        {"\"My-IP\" : \"256.1.1.1\"", F::kInvalid, ""},
        {"\"My-IP\" : \"1.2.3.4\n\"", F::kInvalid, ""},
        {"\"My-IP\" : \"::1\"", F::kInvalid, ""},
        {"\"My-IP\" : \"1.2.3.4", F::kAbsent, ""},
        {"\"My-IP\":\"1.2.3.4\"", F::kAbsent, ""},
        {"<html>sign in</html>", F::kAbsent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string address;
        EXPECT_EQ(KavloConnection::publicIPInText(c.text, &address), c.field);
        EXPECT_EQ(address, c.address);
    }
}

TEST(KavloConnectionTextTest, DomainTestIsLabelAligned) {
    EXPECT_EQ(KavloConnection::baseDomain("filter.eu.kavlo.com"), "kavlo.com");
    EXPECT_EQ(KavloConnection::baseDomain("Kavlo.COM."), "kavlo.com");
    EXPECT_EQ(KavloConnection::baseDomain("localhost"), "localhost");
    EXPECT_EQ(KavloConnection::baseDomain("10.0.0.1"), "10.0.0.1");
    struct Case {
        const char* host;
        const char* domain;
        bool under;
    };
    const Case cases[] = {
        {"kavlo.com", "kavlo.com", true},
        {"www.kavlo.com", "kavlo.com", true},
        {"WWW.Kavlo.Com", "kavlo.com", true},
        {"evilkavlo.com", "kavlo.com", false},
        {"kavlo.com.portal.net", "kavlo.com", false},
        {"com", "kavlo.com", false},
        {"10.0.0.1", "0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"", "kavlo.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostIsInDomain(c.host, c.domain), c.under) << c.host << " under " << c.domain;
    }
}

}  // namespace
