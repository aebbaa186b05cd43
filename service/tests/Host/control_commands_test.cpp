// The control commands of set-up, settings and parent mode against the whole service built
// in-process under a temporary root: the real account, store, settings, updater, parent mode and
// the packet-filter redirector, whose nftables table lives in a private network namespace. Each
// command goes through the control responder the service hands its connections (its context),
// with the login token set through the responder's seam: the sign-in commands that issue one
// are tested with the sign-in flows. What a command changes is read where it takes effect: the
// `inet kavlo` table's redirected uids, the status reply, the components.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/redirect/PacketFilter.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/ParentMode.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/KavloService.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/ControlConnection.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeLogind.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

namespace kavlo {
namespace {

using namespace uitest;
namespace fs = std::filesystem;

constexpr const char* kToken = "5A1F0C3E9B7D42A68E0F1C2B3A4D5E6F";
constexpr double kHour = 3600;

class ControlCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        test::writeTextFile(fixtures() / "passwd",
                            "root:x:0:0:root:/root:/bin/bash\n"
                            "kid:x:1000:1000::/home/kid:/bin/bash\n"
                            "teen:x:1001:1001::/home/teen:/bin/bash\n"
                            // Never listed: a system account, and one without a login shell.
                            "backup:x:34:34:backup:/var/backups:/bin/bash\n"
                            "svc:x:1002:1002::/nonexistent:/usr/sbin/nologin\n");
        test::writeTextFile(fixtures() / "group", "sudo:x:27:\n");
        test::writeTextFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        test::writeTextFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        test::writeTextFile(fixtures() / "localtime", "TZif");
        mainQueue_ = DispatchQueue::create("testMain");

        PacketFilterOptions filterOptions;
        filterOptions.networkNamespaceFd = host_.namespaceFd();
        redirector_ = KavloPacketFilter::create(std::make_shared<PacketFilter>(filterOptions), clock_);

        KavloServiceEnvironment environment;
        environment.mainQueue = mainQueue_;
        environment.clock = clock_;
        environment.consoleUser = console_;
        environment.deviceInfo = std::make_shared<FakeDeviceInfo>();
        environment.localAccounts = LocalAccounts::create(LocalAccountsSources::fromDeployment(deployment()));
        environment.redirector = redirector_;
        environment.reachability = std::make_shared<FakeReachability>();
        environment.setUpLogging = false;
        service_ = std::make_unique<KavloService>(deployment(), environment);

        auto& user = *service_->kavloUser();
        // A last sign-in ahead of the clock: "syncnow" refuses a re-login, which without a
        // server would end the account's credentials.
        user.setLastSyncTime(4.0e9);
        user.setEmail(std::string("parent@example.com"));
        user.setPassword(std::string("5F4DCC3B5AA765D61D8327DEB882CF99"));
        KavloUser::ProfileStore profiles;
        for (const char* id : {"child-1", "child-2"}) {
            profiles[id] = test::makeProfile(id, std::string("tok-") + id);
            profiles[id]->setName(std::string("Name of ") + id);
        }
        user.setProfiles(profiles);
        uuids_ = user.macUsers();
        console_->setCurrent(ConsoleUserInfo{"kid", 1000});

        conn_ = std::make_unique<Conn>(service_->controlContext());
        ASSERT_TRUE(conn_->initialize());
        conn_->responder().setLoginToken(std::string(kToken));
    }

    void TearDown() override {
        AtomicFile::setFaultHookForTesting(nullptr);
        conn_.reset();
        if (service_) {
            service_->kavloUser()->taskQueue()->sync([] {});
            mainQueue_->sync([this] { service_.reset(); });
        }
        if (mainQueue_) mainQueue_->shutdown();
        if (host_.available()) host_.run({"nft", "delete", "table", "inet", "kavlo"});
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }

    Deployment deployment() const {
        return Deployment(test::withFixtureHost(
            fixtures(), {
                            {"KAVLO_ROOT", root_.path().string()},
                            {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
                            {"KAVLO_CLIENT_KEY", "test-client-key"},
                            {"KAVLO_DBUS_ADDRESS",
                             busAddress_.empty() ? "unix:path=" + (root_.path() / "no-bus").string() : busAddress_},
                            {"KAVLO_PRODUCTION_FILTER_HOST", "127.0.0.1:9"},
                            {"KAVLO_STAGING_FILTER_HOST", "127.0.0.1:9"},
                        }));
    }

    // The uids the table redirects, once the rebuilds queued so far have been applied.
    std::set<std::string> redirectedUids() {
        redirector_->waitUntilIdle();
        std::set<std::string> uids;
        auto r = host_.run({"nft", "list", "table", "inet", "kavlo"});
        std::istringstream in(r.succeeded() ? r.out : std::string());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("skuid ");
            if (at == std::string::npos || line.find("redirect") == std::string::npos) continue;
            std::string rest = line.substr(at + 6);
            if (!rest.empty() && rest.front() == '{') {
                rest = rest.substr(1, rest.find('}') - 1);
                std::istringstream list(rest);
                for (std::string uid; std::getline(list, uid, ',');) {
                    uid.erase(0, uid.find_first_not_of(' '));
                    uid.erase(uid.find_last_not_of(' ') + 1);
                    if (!uid.empty()) uids.insert(uid);
                }
            } else {
                uids.insert(rest.substr(0, rest.find(' ')));
            }
        }
        return uids;
    }

    std::optional<Event> command(const std::string& name, Dictionary params = {}) {
        return conn_->command(name, withToken(kToken, std::move(params)));
    }
    static Value entry(const std::string& uid, const std::string& profile, const std::string& uuid = "") {
        Dictionary e{{"uid", Value(uid)}, {"profileid", Value(profile)}};
        if (!uuid.empty()) e["uuid"] = Value(uuid);
        return Value(e);
    }
    Dictionary filterStatus(const std::string& uid) {
        auto e = conn_->command("status", {{"macuser", Value(Dictionary{{"uid", Value(uid)}})}});
        EXPECT_TRUE(e && e->response() && e->response()->find("filter")) << (e ? e->body : "no answer");
        if (!e || !e->response() || !e->response()->find("filter")) return {};
        return *e->response()->find("filter")->asDictionary();
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FakeConsoleUser> console_ = std::make_shared<FakeConsoleUser>();
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<KavloPacketFilter> redirector_;
    std::unique_ptr<KavloService> service_;
    std::unique_ptr<Conn> conn_;
    std::map<std::string, std::string> uuids_;
    std::string busAddress_;  // none: the service has no bus
};

using Set = std::set<std::string>;

TEST_F(ControlCommandsTest, EveryCommandChecksItsTokenAndAnswersItsOwnShape) {
    struct Case {
        const char* command;
        Dictionary params;
        bool needsToken;
        // Empty: success {} plus "status"; else the failure's code, message and domain.
        std::vector<std::string> failure;
    };
    const std::vector<std::string> missing = {"203", "TODO", "KavloError"};
    const Case cases[] = {
        {"keepalive", {}, false, {}},
        {"syncnow", {}, false, {"108", "Too soon since last authentication", "KavloError"}},
        {"updatecheck", {{"download", Value(std::int64_t{1})}}, false, {}},
        {"map", {}, true, missing},
        {"map", {{"mapping", Value(Dictionary{})}}, true, missing},
        {"map", {{"mapping", Value(Array{})}}, true, {}},
        {"uninstall", {}, true, {}},
        {"notifierstate", {{"show", Value(false)}}, true, {}},
        {"autoupdatecheck", {{"enabled", Value(true)}}, true, {}},
        {"autoupdatedownload", {{"enabled", Value("yes")}}, true, {}},
        {"senddiagnostics", {{"send", Value(std::int64_t{1})}}, true, {}},
        {"enableparentmode", {{"parameter", Value("stop")}}, true, {}},
        {"enableparentmode", {{"profileid", Value("child-1")}}, true, {}},
        {"enableparentmode", {{"uid", Value("1000")}, {"profileid", Value("child-1")}}, true, missing},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        if (k.needsToken) {
            expectFailure(conn_->command(k.command, k.params), "202", "UI Interface Error", "Kavlo", "no token");
            Dictionary forged = withToken("5A1F0C3E9B7D42A68E0F1C2B3A4D5E6E", k.params);
            expectFailure(conn_->command(k.command, forged), "202", "UI Interface Error", "Kavlo", "forged token");
        }
        auto e = command(k.command, k.params);
        if (k.failure.empty()) {
            expectSuccess(e);
            ASSERT_TRUE(e && e->response());
            EXPECT_EQ(e->response()->asDictionary()->size(), 1u) << e->body;
        } else {
            expectFailure(e, k.failure[0], k.failure[1], k.failure[2]);
        }
        // One reply per request, never a second.
        conn_->drain();
        service_->kavloUser()->taskQueue()->sync([] {});
        conn_->drain();
        EXPECT_EQ(conn_->wire().pendingEvents(), 0u);
    }
    // The switches took effect.
    EXPECT_FALSE(service_->settings()->shouldShowNotifier());
    EXPECT_TRUE(service_->softwareUpdate()->autoCheck());
    EXPECT_TRUE(service_->softwareUpdate()->autoDownload());
    EXPECT_TRUE(service_->settings()->sendDiagnosticsAllowed());
    EXPECT_EQ(redirectedUids(), Set{}) << "a refused or empty command redirected someone";

    // Signing out with "usestaging" closes every token command until the next login.
    expectSuccess(command("usestaging", {{"enabled", Value(true)}}));
    EXPECT_TRUE(service_->settings()->isStagingMode());
    expectFailure(command("map", {{"mapping", Value(Array{})}}), "202", "UI Interface Error", "Kavlo");
}

// Apart from the table: without a server the registration it starts fails and signs the
// account out, which would close every token command after it.
TEST_F(ControlCommandsTest, RegisterNeedsTheTokenAndAnswersAtOnce) {
    const Dictionary params{{"anything", Value("else")}};
    expectFailure(conn_->command("register", params), "202", "UI Interface Error", "Kavlo", "no token");
    expectFailure(conn_->command("register", withToken("5A1F0C3E9B7D42A68E0F1C2B3A4D5E6E", params)), "202",
                  "UI Interface Error", "Kavlo", "forged token");
    auto e = command("register", params);
    expectSuccess(e);
    ASSERT_TRUE(e && e->response());
    EXPECT_EQ(e->response()->asDictionary()->size(), 1u) << e->body;
    conn_->drain();
    EXPECT_EQ(conn_->wire().pendingEvents(), 0u);
}

TEST_F(ControlCommandsTest, MapIsTheWholeNewMappingAndTheRedirectorFollowsAtOnce) {
    struct Case {
        const char* what;
        Array mapping;
        std::map<std::string, std::string> mapped;
        Set redirected;
    };
    const std::string kidUuid = uuids_.at("1000");
    const std::string teenUuid = uuids_.at("1001");
    const Case cases[] = {
        {"the kid", {entry("1000", "child-1", kidUuid)}, {{"1000", "child-1"}}, {"1000"}},
        {"the teen instead", {entry("1001", "child-2", teenUuid)}, {{"1001", "child-2"}}, {"1001"}},
        {"both",
         {entry("1000", "child-1", kidUuid), entry("1001", "child-2", teenUuid)},
         {{"1000", "child-1"}, {"1001", "child-2"}},
         {"1000", "1001"}},
        // Written another way, the kid is still the kid: mapped, not unmapped again afterwards.
        {"the kid as +01000", {entry("+01000", "child-2", kidUuid)}, {{"1000", "child-2"}}, {"1000"}},
        {"without a uuid the account's is recorded", {entry("1000", "child-1")}, {{"1000", "child-1"}}, {"1000"}},
        {"an empty list unmaps everyone", {}, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        expectSuccess(command("map", {{"mapping", Value(k.mapping)}}));
        EXPECT_EQ(service_->kavloUser()->allKavloProfileUIDMapping(), k.mapped);
        EXPECT_EQ(redirectedUids(), k.redirected);
    }
    expectSuccess(command("map", {{"mapping", Value(Array{entry("1000", "child-1", kidUuid)})}}));
    const Dictionary f = filterStatus("1000");
    EXPECT_EQ(Value(f).find("filtering") ? *Value(f).stringFor("filtering") : "", "1");
    EXPECT_EQ(*Value(f).stringFor("profile"), "Name of child-1");
    EXPECT_EQ(service_->kavloUser()->uuidForUID(1000), kidUuid);
}

TEST_F(ControlCommandsTest, MapWithAnyUnusableEntryIsRefusedWholeAndChangesNothing) {
    const std::string kidUuid = uuids_.at("1000");
    const std::string teenUuid = uuids_.at("1001");
    expectSuccess(command(
        "map", {{"mapping", Value(Array{entry("1000", "child-1", kidUuid), entry("1001", "child-2", teenUuid)})}}));
    const std::map<std::string, std::string> mapped{{"1000", "child-1"}, {"1001", "child-2"}};
    ASSERT_EQ(redirectedUids(), (Set{"1000", "1001"}));

    struct Case {
        const char* what;
        Array mapping;
        std::string message;
    };
    // A good entry before the bad one: a request applied up to its bad entry would show.
    const Value swapKid = entry("1000", "child-2", kidUuid);
    const auto notMappable = [](const char* uid) {
        return std::string("uid ") + uid + " is not a local user that can be mapped";
    };
    const Case cases[] = {
        {"a bare text", {Value("a")}, "mapping[0]: not a dictionary"},
        {"a text after a good entry", {swapKid, Value("a")}, "mapping[1]: not a dictionary"},
        {"an array", {Value(Array{swapKid})}, "mapping[0]: not a dictionary"},
        {"no uid", {Value(Dictionary{{"profileid", Value("child-1")}})}, "mapping[0]: no usable uid"},
        {"a uid as a number",
         {Value(Dictionary{{"uid", Value(std::int64_t{1000})}, {"profileid", Value("child-2")}})},
         "mapping[0]: no usable uid"},
        {"a name for a uid", {swapKid, entry("teen", "child-1")}, "mapping[1]: no usable uid"},
        {"a negative uid", {entry("-1", "child-1")}, "mapping[0]: no usable uid"},
        {"the uid of no user", {entry("4294967295", "child-1")}, "mapping[0]: no usable uid"},
        {"root", {swapKid, entry("0", "child-1")}, "mapping[1]: " + notMappable("0")},
        {"a system account", {entry("34", "child-1")}, "mapping[0]: " + notMappable("34")},
        {"an account without a login shell", {swapKid, entry("1002", "child-1")}, "mapping[1]: " + notMappable("1002")},
        {"no such account", {entry("1005", "child-1")}, "mapping[0]: " + notMappable("1005")},
        {"no profile", {Value(Dictionary{{"uid", Value("1000")}})}, "mapping[0]: no profileid"},
        {"a blank profile", {entry("1000", " \t")}, "mapping[0]: no profileid"},
        {"a profile not in the store",
         {swapKid, entry("1001", "child-9", teenUuid)},
         "mapping[1]: no known profile with that profileid"},
        {"another account's uuid", {entry("1000", "child-2", teenUuid)}, "mapping[0]: uuid is not that of user 1000"},
        {"a uuid that is not text",
         {Value(Dictionary{{"uid", Value("1000")}, {"profileid", Value("child-2")}, {"uuid", Value(true)}})},
         "mapping[0]: uuid is not text"},
        {"one user twice", {swapKid, entry("+01000", "child-1", kidUuid)}, "mapping[1]: uid 1000 is named twice"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        expectFailure(command("map", {{"mapping", Value(k.mapping)}}), "203", k.message, "KavloError");
        EXPECT_EQ(service_->kavloUser()->allKavloProfileUIDMapping(), mapped);
        EXPECT_EQ(redirectedUids(), (Set{"1000", "1001"})) << "a refused map took a child off the filter";
    }
    // The stored record still holds the two children as well.
    auto record = service_->persistentData()->secureDictionaryForKey(KavloUser::kRecordKey);
    ASSERT_TRUE(record);
    const Value stored(*record);
    ASSERT_TRUE(stored.find(KavloUser::kMacUserMapKey));
    EXPECT_EQ(*stored.find(KavloUser::kMacUserMapKey),
              Value(Dictionary{{"1000", Value("child-1")}, {"1001", Value("child-2")}}));

    // An explicit empty mapping, the applications' way to unmap everyone, still does.
    expectSuccess(command("map", {{"mapping", Value(Array{})}}));
    EXPECT_EQ(service_->kavloUser()->allKavloProfileUIDMapping(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(redirectedUids(), Set{});
}

// The account's changes are acknowledged only once they are on disk: while the secure store
// cannot be written, "map" and "usestaging" answer the write's error instead of success.
TEST_F(ControlCommandsTest, AnAccountChangeThatCannotBeStoredIsNotAcknowledged) {
    AtomicFile::setFaultHookForTesting(
        [](const std::string& path, const std::string&) { return path.find(".sdata.keychain") == std::string::npos; });
    const Dictionary kid{{"mapping", Value(Array{entry("1000", "child-1", uuids_.at("1000"))})}};
    const Dictionary staging{{"enabled", Value(true)}};
    for (const auto& [name, params] : {std::pair{"map", kid}, std::pair{"usestaging", staging}}) {
        SCOPED_TRACE(name);
        auto e = command(name, params);
        ASSERT_TRUE(e && !e->closed) << name;
        EXPECT_EQ(e->status, 500) << e->body;
        EXPECT_EQ(e->errorCode(), std::to_string(EINTR)) << e->body;
        ASSERT_TRUE(e->error() && e->error()->stringFor("domain")) << e->body;
        EXPECT_EQ(*e->error()->stringFor("domain"), kPOSIXErrorDomain);
    }
    EXPECT_EQ(service_->persistentData()->persistStatus(), -2);
}

TEST_F(ControlCommandsTest, ParentModeLiftsTheFilterUntilItsEndAndTheRulesFollow) {
    const std::string kidUuid = uuids_.at("1000");
    expectSuccess(command("map", {{"mapping", Value(Array{entry("1000", "child-1", kidUuid)})}}));
    ASSERT_EQ(redirectedUids(), Set{"1000"});

    const AbsoluteTime end = clock_->absoluteNow() + kHour;
    const Dictionary start{{"uid", Value("1000")},
                           {"profileid", Value("child-1")},
                           {"uuid", Value(kidUuid)},
                           {"endDate", Value(Date{end})}};
    expectSuccess(command("enableparentmode", start));
    EXPECT_EQ(redirectedUids(), Set{});
    Value f(filterStatus("1000"));
    EXPECT_EQ(*f.stringFor("filtering"), "0");
    EXPECT_EQ(*f.stringFor("parentmodeenabled"), "1");
    EXPECT_EQ(*f.find("endDate"), Value(Date{end}));
    EXPECT_EQ(*f.stringFor("parentmodeprofile"), "Name of child-1");
    EXPECT_EQ(f.stringFor("durationstring")->rfind("Ends ", 0), 0u) << *f.stringFor("durationstring");

    // "stop" from another account at the console changes nothing; from the kid's it ends.
    console_->setCurrent(ConsoleUserInfo{"teen", 1001});
    expectSuccess(command("enableparentmode", {{"parameter", Value("stop")}}));
    EXPECT_EQ(redirectedUids(), Set{});
    console_->setCurrent(ConsoleUserInfo{"kid", 1000});
    expectSuccess(command("enableparentmode", {{"parameter", Value("stop")}}));
    EXPECT_EQ(redirectedUids(), Set{"1000"});
    EXPECT_EQ(*Value(filterStatus("1000")).stringFor("parentmodeenabled"), "0");

    // Until sleep: the end date is not what ends it, the computer's sleep is.
    expectSuccess(command("enableparentmode", [&] {
        Dictionary d = start;
        d["parameter"] = Value("sleep");
        d["durationString"] = Value("System Sleep");
        return d;
    }()));
    EXPECT_EQ(redirectedUids(), Set{});
    clock_->advance(2 * kHour);
    service_->parentMode()->sync();
    EXPECT_EQ(redirectedUids(), Set{});
    EXPECT_EQ(Value(filterStatus("1000")).find("endDate"), nullptr);
    mainQueue_->sync([this] { service_->parentMode()->willScreenSleep(); });
    EXPECT_EQ(redirectedUids(), Set{"1000"});

    // Timed again, and its end passes while another account is at the console: mapped back.
    expectSuccess(command("enableparentmode", [&] {
        Dictionary d = start;
        d["endDate"] = Value(Date{clock_->absoluteNow() + 60});
        return d;
    }()));
    EXPECT_EQ(redirectedUids(), Set{});
    console_->setCurrent(ConsoleUserInfo{"teen", 1001});
    clock_->advance(120);
    service_->parentMode()->sync();
    EXPECT_EQ(redirectedUids(), Set{"1000"});
    EXPECT_EQ(service_->kavloUser()->allKavloProfileUIDMapping(),
              (std::map<std::string, std::string>{{"1000", "child-1"}}));
}

// The service on a bus of its own where logind's part is played by the test.
class ControlCommandsSleepTest : public ControlCommandsTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "logind's signals count only from root";
        if (bus_.address().empty()) KAVLO_SKIP_MISSING() << "no D-Bus daemon for the test";
        busAddress_ = bus_.address();
        ControlCommandsTest::SetUp();
    }
    test::OwnBus bus_;
};

TEST_F(ControlCommandsSleepTest, LogindsSleepAndWakeEndTheirFormsAndTheRulesFollow) {
    test::FakeLogind logind(busAddress_);
    ASSERT_TRUE(logind.ok()) << logind.error();
    const std::string kidUuid = uuids_.at("1000");
    const std::string teenUuid = uuids_.at("1001");
    expectSuccess(command(
        "map", {{"mapping", Value(Array{entry("1000", "child-1", kidUuid), entry("1001", "child-2", teenUuid)})}}));
    ASSERT_EQ(redirectedUids(), (Set{"1000", "1001"}));
    auto startFor = [&](const char* uid, const char* profile, const std::string& uuid, const char* parameter) {
        expectSuccess(command("enableparentmode", {{"uid", Value(uid)},
                                                   {"profileid", Value(profile)},
                                                   {"uuid", Value(uuid)},
                                                   {"parameter", Value(parameter)},
                                                   {"durationString", Value("until then")}}));
    };
    startFor("1000", "child-1", kidUuid, "shutdown");
    startFor("1001", "child-2", teenUuid, "sleep");
    ASSERT_EQ(redirectedUids(), Set{});

    // Waking ends the until-shutdown form only; sleeping ends the until-sleep form, though the
    // teen is not at the console.
    ASSERT_TRUE(logind.prepareForSleep(false));
    EXPECT_TRUE(test::eventually([&] { return redirectedUids() == Set{"1000"}; })) << "wake did not end it";
    ASSERT_TRUE(logind.prepareForSleep(true));
    EXPECT_TRUE(test::eventually([&] { return redirectedUids() == (Set{"1000", "1001"}); })) << "sleep did not end it";
    EXPECT_FALSE(service_->kavloUser()->allParentModeMapping());
}

// "uninstall" says in the log that it was called, in those words and once.
TEST_F(ControlCommandsTest, UninstallLogsThatItWasCalled) {
    std::mutex mutex;
    std::vector<std::string> infos;
    log::resetSinks();
    log::addCallbackSink([&](log::Level level, const std::string& line) {
        std::lock_guard lock(mutex);
        if (level == log::kInfo) infos.push_back(line);
    });
    auto e = command("uninstall");
    log::resetSinks();
    log::addConsoleSink();
    expectSuccess(e);
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Uninstall command called"), 1);
}

}  // namespace
}  // namespace kavlo
