// The service object's reactions to its components' reports: which redirector lists each event
// re-sends, which announcement it makes, and what it asks of the account, the SNI fetcher and
// the application control list. The whole service is built in-process under a temporary root
// (the real account, store, connectivity monitor, SNI fetcher and application list, against the
// checking filter stand-in over TLS); the redirector is a fake that records what it is sent, and
// the announcements are read from the service's own notification center, which has no bus here
// so no other process's posts can reach it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/KavloService.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"
#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/FilterStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::FilterStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConstant = "Xr7Lm2Qw9Tz4Kp6B";
constexpr const char* kPseudoHost = "command.test";
constexpr const char* kDeviceId = "6D2B8F4A-1C3E-4A5B-9D7F-2E4C6A8B0D1F";
constexpr std::int64_t kKid = 1000;

// What the redirector was told, and what was announced, in the order it happened. The
// announcements are recorded by an observer that runs inline, on the posting thread.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    void addDestination(std::string event) {
        std::lock_guard lock(mutex_);
        destinations_.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.swap(events_);
        return out;
    }
    std::vector<std::string> takeDestinations() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.swap(destinations_);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> destinations_;
};

std::string describe(const char* what, const InterceptDataList& list) {
    std::ostringstream out;
    out << what;
    for (const auto& e : list) {
        out << ' ' << e.uid;
        if (e.originalPort != -1 || e.newPort != -1) out << ':' << e.originalPort << '>' << e.newPort;
    }
    return out.str();
}

class FakeRedirector : public KavloRedirector {
public:
    explicit FakeRedirector(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

    std::optional<KavloDriverStatus> status() override { return KavloDriverStatus{}; }
    void statusAsync(StatusCompletion completion) override { completion(KavloDriverStatus{}); }
    void interceptUsersWithInterceptDataList(InterceptDataList list) override {
        log_->add(describe("intercept", list));
    }
    void exemptPIDsWithInterceptDataList(InterceptDataList list) override { log_->add(describe("exemptPIDs", list)); }
    // Sent from the service's resolver queue, so kept apart from the ordered events.
    void exemptDestinationIPsWithInterceptDataList(InterceptDataList list) override {
        log_->addDestination(describe("exemptDestinations", list));
    }
    void exemptDestinationIPv6Addresses(std::vector<IPv6Address> addresses) override {
        log_->addDestination("exemptDestinationsV6 " + std::to_string(addresses.size()));
    }
    void waitUntilIdle() override {}
    void setRequestUpdateBlock(RequestUpdateBlock) override {}
    double nextSyncInterval() override { return 86400; }
    void sync() override {}

private:
    std::shared_ptr<EventLog> log_;
};

class InlineExecutor : public Executor {
public:
    void post(Task task) override { task(); }
    void postAfter(std::chrono::nanoseconds, Task task) override { task(); }
    bool isCurrent() const override { return true; }
};

// The log lines written since the test began.
class LogLines {
public:
    LogLines() {
        log::setMask(log::kAll);  // the verbose line that marks an application list fetch starting
        log::addCallbackSink([this](log::Level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { log::resetSinks(); }
    // Lines holding `text` and `also`.
    int count(const std::string& text, const std::string& also = {}) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos && l.find(also) != std::string::npos;
        }));
    }
    // Lines holding `text` written since the last call that asked for it.
    int countSinceLast(const std::string& text) {
        std::lock_guard lock(mutex_);
        int n = 0;
        std::size_t& from = seen_[text];
        for (; from < lines_.size(); ++from) n += lines_[from].find(text) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::map<std::string, std::size_t> seen_;
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    fs::path temp = path.string() + ".new";
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, path);
}

std::string passwd(bool withKid) {
    std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    if (withKid) text += "kid:x:1000:1000::/home/kid:/bin/bash\n";
    return text + "teen:x:1001:1001::/home/teen:/bin/bash\n";
}

const std::string kIntercepted = "intercept 1000:80>60080 1000:443>60443";
const std::string kNobody = "intercept";
const std::string kStatus = kKavloStatusChangeNotification;
const std::string kStatusUI = kKavloStatusChangeUINotification;

class ServiceEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        filter.sideList(FilterServerProtocol::kAppControlListPath,
                        [](const FilterStandin::SideListRequest&, httplib::Response& res) {
                            // Too short to be a list: the port list stays as it is.
                            res.set_content("# none\n", "text/plain");
                        });
        filter.sideList(FilterServerProtocol::kSniWhitelistPath,
                        [](const FilterStandin::SideListRequest&, httplib::Response& res) {
                            res.set_content("# none\n", "text/plain");
                        });
        ASSERT_TRUE(filter.start());

        writeFile(fixtures() / "passwd", passwd(true));
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");
        mainQueue = DispatchQueue::create("testMain");
        makeService();
    }

    void TearDown() override {
        if (service) {
            settle();
            mainQueue->sync([this] { service.reset(); });
        }
        mainQueue->shutdown();
    }

    fs::path fixtures() const { return root.path() / "fixtures"; }

    Deployment deployment() const {
        return Deployment(test::withFixtureHost(
            fixtures(), {
                            {"KAVLO_ROOT", root.path().string()},
                            {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
                            {"KAVLO_CLIENT_KEY", "test-client-key"},
                            {"KAVLO_FILTER_PROOF_CONSTANT", kConstant},
                            {"KAVLO_COMMAND_PSEUDO_HOST", kPseudoHost},
                            {"KAVLO_PRODUCTION_FILTER_HOST", filter.hostPort()},
                            {"KAVLO_STAGING_FILTER_HOST", filter.hostPort()},
                            {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
                            // No bus: the center hands its posts to its own observers only.
                            {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                        }));
    }

    void makeService() {
        KavloServiceEnvironment environment;
        environment.mainQueue = mainQueue;
        environment.clock = clock;
        environment.consoleUser = consoleUser;
        environment.deviceInfo = std::make_shared<FakeDeviceInfo>();
        environment.localAccounts = LocalAccounts::create(LocalAccountsSources::fromDeployment(deployment()));
        environment.redirector = std::make_shared<FakeRedirector>(events);
        environment.reachability = reachability;
        environment.setUpLogging = false;
        service = std::make_unique<KavloService>(deployment(), environment);
        ASSERT_TRUE(service->kavloConnection());
        ASSERT_TRUE(service->sniCacheUpdater());
        ASSERT_TRUE(service->appControlList());
        service->kavloDevice()->setUuid(std::string(kDeviceId));
        service->notificationCenter()->addObserver("", std::make_shared<InlineExecutor>(),
                                                   [this](const Notification& note) { events->add(note.name); });

        // A signed-in account with the kid mapped; set without reports, so nothing is sent yet.
        auto& user = *service->kavloUser();
        user.setEmail(std::string("parent@example.com"));
        user.setPassword(std::string("5F4DCC3B5AA765D61D8327DEB882CF99"));
        user.setCurrentLoginStatus(KavloUser::kLoginSignedIn);
        user.setCurrentDeviceStatus(KavloUser::kDeviceRegistered);
        settle();
        events->take();
        events->takeDestinations();
    }

    // Maps the kid to a profile of its own, without a report: an SNI update afterwards shows
    // as that profile in the fetcher's list.
    std::string mapKidToNewProfile() {
        const std::string id = "child-" + std::to_string(++profileCount);
        auto profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(id);
        profile->setName(id);
        profile->setToken("tok-" + std::to_string(profileCount));
        auto& user = *service->kavloUser();
        auto store = user.profiles().value_or(KavloUser::ProfileStore{});
        store[id] = profile;
        user.setProfiles(store);
        user.setMacUserProfileMap(KavloUser::UidMap{{kKid, id}});
        // With the account's UUID, as a mapping made through the control interface holds it.
        const auto listed = user.macUsers();
        if (auto it = listed.find(std::to_string(kKid)); it != listed.end()) {
            user.setMacUserUUIDMap(KavloUser::UidMap{{kKid, it->second}});
        }
        return id;
    }

    bool sniKnows(const std::string& profileId) const {
        auto list = service->sniCacheUpdater()->profileSyncStatus();
        return std::any_of(list.begin(), list.end(), [&](const SNISyncStatus& s) { return s.profileid == profileId; });
    }

    std::size_t appListRequests() {
        std::size_t n = 0;
        for (const auto& r : filter.server().requests()) {
            const std::string url = r.header(FilterServerProtocol::kSideListUrlField);
            n += url.size() >= 18 && url.compare(url.size() - 18, 18, FilterServerProtocol::kAppControlListPath) == 0;
        }
        return n;
    }
    // Application list fetches begun and ended so far (every answer here is too short to apply).
    int appListFetchesBegun() { return logLines.count("AppControlList: URL:"); }
    int appListFetchesEnded() { return logLines.count("AppControlList: ", "(too short)"); }
    // Waits until no application list fetch is under way or queued. A fetch asked for during
    // another runs right after it, posted from that one's last task: the second drain runs it.
    bool appListQuiet() {
        return test::eventually([&] {
            service->appControlList()->taskQueue()->sync([] {});
            service->appControlList()->taskQueue()->sync([] {});
            return appListFetchesBegun() == appListFetchesEnded();
        });
    }

    // Waits for what the handlers queued: rebuilds behind the monitor's report, the resolver,
    // the main queue, the account's and the fetchers' queues.
    void settle() {
        service->waitForPendingLists();
        mainQueue->sync([] {});
        service->kavloUser()->taskQueue()->sync([] {});
        service->sniCacheUpdater()->taskQueue()->sync([] {});
        service->appControlList()->taskQueue()->sync([] {});
    }

    FilterStandin filter{[this] {
        FilterStandin::Options o;
        o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        o.proofConstant = kConstant;
        o.commandPseudoHost = kPseudoHost;
        o.deviceIdentifier = kDeviceId;
        for (int i = 1; i <= 100; ++i) o.tokens.insert("tok-" + std::to_string(i));
        return o;
    }()};
    test::TempRoot root;
    LogLines logLines;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeConsoleUser> consoleUser = std::make_shared<FakeConsoleUser>();
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>();
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<DispatchQueue> mainQueue;
    std::unique_ptr<KavloService> service;
    int profileCount = 0;
};

const Error kSomeError = Error::make("KavloError", 104, "Invalid credentials");

struct Row {
    const char* event;
    std::function<void(KavloService&)> report;
    // Redirector lists (resolver-independent ones) and announcements, in order.
    std::vector<std::string> expected;
    bool exemptDestinations = false;  // the filter server's address handed over as exempt
    bool sniUpdate = false;           // the SNI fetcher rebuilt its list from the mapping
    bool appListFetch = false;        // the application control list fetched again
};

TEST_F(ServiceEventsTest, EveryReportLeadsToItsListsAndAnnouncements) {
    const std::string pid = "exemptPIDs " + std::to_string(getpid());
    const Dictionary configuration{{"PayloadType", Value("com.kavlo.screentime")}};
    const std::vector<Row> rows = {
        // Connectivity.
        {"didEnterCaptivePortal", [](KavloService& s) { s.didEnterCaptivePortal(); }, {kNobody, kStatus}},
        {"didExitCaptivePortal", [](KavloService& s) { s.didExitCaptivePortal(); }, {kIntercepted, kStatus}},
        {"didDetectPublicIPChange", [](KavloService& s) { s.didDetectPublicIPChange(); }, {kIntercepted, kStatus}},
        {"didConnectToInternet", [](KavloService& s) { s.didConnectToInternet(); }, {kStatus}},
        {"didDisconnectFromInternet", [](KavloService& s) { s.didDisconnectFromInternet(); }, {kStatus}},
        {"didFetchKavloConnection", [](KavloService& s) { s.didFetchKavloConnection(); }, {}, true},
        // Account.
        {"didMapKavloProfile",
         [](KavloService& s) { s.didMapKavloProfile(nullptr, kKid); },
         {kIntercepted, pid, kStatus},
         false,
         true,
         true},
        {"didAddKavloProfiles", [](KavloService& s) { s.didAddKavloProfiles({}); }, {}},
        {"didBeginLogin", [](KavloService& s) { s.didBeginLogin(); }, {kStatus}},
        {"didLoginWithError (error)", [](KavloService& s) { s.didLoginWithError(kSomeError); }, {kStatus}, false, true},
        {"didLoginWithError (none)",
         [](KavloService& s) { s.didLoginWithError(std::nullopt); },
         {kStatus},
         false,
         true},
        {"didBeginFetchMDMProfile", [](KavloService& s) { s.didBeginFetchMDMProfile(); }, {kStatusUI}},
        {"didFetchProfileWithError", [](KavloService& s) { s.didFetchProfileWithError(kSomeError); }, {kStatusUI}},
        {"didBeginCheckin", [](KavloService& s) { s.didBeginCheckin(); }, {kStatusUI}},
        {"didCheckinWithError", [](KavloService& s) { s.didCheckinWithError(std::nullopt); }, {kStatusUI}},
        {"didBeginDeviceMigration", [](KavloService& s) { s.didBeginDeviceMigration(); }, {kStatusUI}},
        {"didMigrateDeviceWithError", [](KavloService& s) { s.didMigrateDeviceWithError(std::nullopt); }, {kStatusUI}},
        {"didBeginRegisterDevice", [](KavloService& s) { s.didBeginRegisterDevice(); }, {kStatusUI}},
        {"didRegisterDeviceWithError (error)",
         [](KavloService& s) { s.didRegisterDeviceWithError(kSomeError); },
         {kStatusUI}},
        {"didRegisterDeviceWithError (none)",
         [](KavloService& s) { s.didRegisterDeviceWithError(std::nullopt); },
         {kStatusUI, kStatus}},
        {"didReceiveExemptedNetworksList",
         [](KavloService& s) { s.didReceiveExemptedNetworksList(); },
         {kIntercepted, kStatus}},
        {"wasDeviceDeleted", [](KavloService& s) { s.wasDeviceDeleted(); }, {kNobody, kStatus}},
        // Device management: nothing for the redirector, nothing announced.
        {"didReceiveScreenTimeConfiguration",
         [&](KavloService& s) { s.didReceiveScreenTimeConfiguration(configuration, "st-1"); },
         {}},
        {"didReceiveScreenTimeOverridesConfiguration",
         [&](KavloService& s) { s.didReceiveScreenTimeOverridesConfiguration(configuration, "st-1"); },
         {}},
        {"didRemoveScreenTimeConfiguration",
         [&](KavloService& s) { s.didRemoveScreenTimeConfiguration(configuration, "st-1"); },
         {}},
        {"didRemoveScreenTimeOverridesConfiguration",
         [&](KavloService& s) { s.didRemoveScreenTimeOverridesConfiguration(configuration, "st-1"); },
         {}},
        {"didReceiveForceSyncNotification", [](KavloService& s) { s.didReceiveForceSyncNotification(); }, {}},
        // Redirector, updater, settings, application list.
        {"driverDidBecomeReachable",
         [](KavloService& s) { s.driverDidBecomeReachable(); },
         {kIntercepted, pid, kStatus},
         true,
         false,
         true},
        {"driverDidBecomeUnreachable", [](KavloService& s) { s.driverDidBecomeUnreachable(); }, {kStatus}},
        {"didChangeUpdateStatus", [](KavloService& s) { s.didChangeUpdateStatus(); }, {kStatus}},
        {"didUpdateSendDiagnostics", [](KavloService& s) { s.didUpdateSendDiagnostics(false); }, {}},
        {"didUpdateNotifier", [](KavloService& s) { s.didUpdateNotifier(false); }, {kStatus}},
        {"portListDidChange", [](KavloService& s) { s.portListDidChange(); }, {kIntercepted}},
        {"didUserSwitch", [](KavloService& s) { s.didUserSwitch(std::string("kid")); }, {}},
        {"systemTimeChangeNotificationReceived", [](KavloService& s) { s.systemTimeChangeNotificationReceived(); }, {}},
    };
    // The filter stand-in's 127.0.0.1, once per socket type the resolver answers for (the
    // redirector removes the duplicates).
    const std::string destination = "exemptDestinations 2130706433 2130706433 2130706433";

    // One report after the other on one service; each row maps the kid to a fresh profile first.
    // The fetch started with the service may still be under way on a loaded machine: each row
    // starts with none under way, so a late one is not taken for the row's own.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event);
        const std::string profile = mapKidToNewProfile();
        ASSERT_TRUE(appListQuiet()) << "an application list fetch never ended";
        const int fetchesBefore = appListFetchesBegun();
        const std::size_t requestsBefore = appListRequests();
        row.report(*service);
        settle();
        EXPECT_EQ(events->take(), row.expected);
        EXPECT_EQ(events->takeDestinations(),
                  row.exemptDestinations ? std::vector<std::string>{destination} : std::vector<std::string>{});
        EXPECT_EQ(sniKnows(profile), row.sniUpdate);
        ASSERT_TRUE(appListQuiet()) << "an application list fetch never ended";
        if (row.appListFetch) {
            EXPECT_EQ(appListFetchesBegun(), fetchesBefore + 1) << "no application list fetch";
            EXPECT_EQ(appListRequests(), requestsBefore + 1);
        } else {
            EXPECT_EQ(appListFetchesBegun(), fetchesBefore);
            EXPECT_EQ(appListRequests(), requestsBefore);
        }
    }
}

TEST_F(ServiceEventsTest, AnAddressChangeFromTheMonitorIsEnforcedWithTheNewAddress) {
    // The kid's profile exempts the network the filter server will report.
    const std::string id = mapKidToNewProfile();
    service->kavloUser()->kavloProfileForIdentifier(id)->setExemptedNetworks(
        {ExemptedNetworkAddress(0xCB007100, 0xFFFFFF00)});  // 203.0.113.0/24
    service->settings()->setIpfetchURL(filter.filterURL());
    ASSERT_FALSE(service->kavloConnection()->publicIP());

    // The monitor reports the change before it takes the new address, on its own queue.
    service->kavloConnection()->sync();
    const std::optional<std::string> reported("203.0.113.7");
    test::eventually([&] { return service->kavloConnection()->publicIP() == reported; }, std::chrono::seconds(30));
    ASSERT_EQ(service->kavloConnection()->publicIP(), reported)
        << "rejected: " << filter.rejectedCount() << " " << filter.lastRejection();
    settle();
    // The kid is at the exempt network now: not redirected.
    EXPECT_EQ(events->take(), (std::vector<std::string>{kNobody, kStatus}));
    EXPECT_EQ(events->takeDestinations(),
              std::vector<std::string>{"exemptDestinations 2130706433 2130706433 2130706433"});
}

TEST_F(ServiceEventsTest, TheConnectionBackAfterAFailedSyncSignsInAgainAndOnlyThen) {
    auto& user = *service->kavloUser();
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "the last sync failed" : "the last sync succeeded");
        user.setSyncError(failed ? OptError(kSomeError) : std::nullopt);
        service->didConnectToInternet();
        // The account's queue, then what its reports queued behind.
        settle();
        settle();
        // A forced re-login of the registered account runs (here the REST bridge is not set up, so
        // its login answers at once with an error) and announces its start and its answer.
        const std::vector<std::string> expected(failed ? 3 : 1, kStatus);
        EXPECT_EQ(events->take(), expected);
        EXPECT_EQ(logLines.countSinceLast("KavloUser: LoginComplete"), failed ? 1 : 0);
    }
}

TEST_F(ServiceEventsTest, AForcedSyncAsksTheAccountForAnEarlySync) {
    auto& user = *service->kavloUser();
    user.setSyncRequested(false);
    service->didReceiveForceSyncNotification();
    settle();
    EXPECT_TRUE(user.syncRequested());
}

TEST_F(ServiceEventsTest, AUserSwitchLogsOnTheMainQueueAndRefreshesScreenTimeTenSecondsLater) {
    const std::string refreshed = "screen time to be evaluated again";
    logLines.countSinceLast(refreshed);
    struct Case {
        std::optional<std::string> user;
        const char* line;
        int refreshes;
    };
    const Case cases[] = {
        {std::string("kid"), "UserSwitchDetected - newUser: kid", 1},
        {std::nullopt, "UserSwitchDetected - newUser: (null)", 0},  // the login window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Reported from the detector's queue; the work moves to the main queue.
        std::thread([&] { service->didUserSwitch(c.user); }).join();
        mainQueue->sync([] {});
        EXPECT_EQ(logLines.countSinceLast(c.line), 1);
        clock->advance(KavloService::kScreenTimeRefreshDelay - 0.5);
        mainQueue->sync([] {});
        EXPECT_EQ(logLines.countSinceLast(refreshed), 0) << "refreshed too early";
        clock->advance(0.5);
        mainQueue->sync([] {});
        EXPECT_EQ(logLines.countSinceLast(refreshed), c.refreshes);
    }
}

TEST_F(ServiceEventsTest, ARemovedLocalAccountUnmapsItsUserAndStopsItsRedirection) {
    mapKidToNewProfile();
    writeFile(fixtures() / "passwd", passwd(false));
    mainQueue->sync([this] { service->systemUserChangeNotificationReceived({static_cast<uid_t>(kKid)}); });
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{kNobody, "exemptPIDs " + std::to_string(getpid()), kStatus}));
    EXPECT_TRUE(service->kavloUser()->allKavloProfileUIDMapping().empty());

    // Nothing changed the second time: nothing is sent.
    mainQueue->sync([this] { service->systemUserChangeNotificationReceived({static_cast<uid_t>(kKid)}); });
    settle();
    EXPECT_TRUE(events->take().empty());
}

}  // namespace
