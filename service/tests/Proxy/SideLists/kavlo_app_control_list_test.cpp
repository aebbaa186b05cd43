#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/RawStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::FilterStandin;
using standin::RawStandin;
using test::eventually;
constexpr auto kPatience = std::chrono::seconds(15);  // a wait that should end at once

namespace {

constexpr const char* kConstant = "q7Vb2LxT9mKd4RwZ";
constexpr const char* kPseudoHost = "command.test";
constexpr const char* kToken = "f3a9c1d2e4b5";
constexpr const char* kDeviceId = "8E1F3C2A-5B7D-4E9F-A1C3-D5E7F9B1C3A5";

// Pads a list past the 128-byte minimum with a comment line.
std::string padded(std::string list) {
    return "# application control list for this account, kept by the filter server\n" + list +
           "# end of list ..................................................\n";
}
const std::string kGoodList = padded("interceptPort, 8080\nexemptAppId, org.example.Browser\n");

class Recorder : public KavloAppControlListDelegate {
public:
    void portListDidChange() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++changes_;
    }
    void updateRequested() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++updates_;
        cv_.notify_all();
    }
    int changes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    int updates() {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_;
    }
    bool waitForUpdates(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return updates_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int changes_ = 0;
    int updates_ = 0;
};

FilterStandin::Options standinOptions() {
    FilterStandin::Options o;
    o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
    o.proofConstant = kConstant;
    o.commandPseudoHost = kPseudoHost;
    o.deviceIdentifier = kDeviceId;
    o.tokens = {kToken};
    return o;
}

// The real account, device record, store and settings under a temporary root; the filter
// server is the checking stand-in over verified TLS, or a raw server for broken answers.
class AppControlListTest : public ::testing::Test {
protected:
    void SetUp() override {
        filter.sideList(FilterServerProtocol::kAppControlListPath,
                        [this](const FilterStandin::SideListRequest&, httplib::Response& res) {
                            std::lock_guard<std::mutex> lock(bodyMutex);
                            res.set_content(listBody, "text/plain");
                        });
        ASSERT_TRUE(filter.start());

        auto world =
            test::makeFilterAccountWorld(test::openStore(root, clock), machine, clock, kDeviceId, filter.hostPort());
        store = world.store;
        device = world.device;
        user = world.user;
        settings = world.settings;
        setProfileToken(kToken);

        FilterServerConfig config;
        config.proofConstant = kConstant;
        config.commandPseudoHost = kPseudoHost;
        KavloAppControlListOptions options;
        options.protocol = std::make_shared<FilterServerProtocol>(config, settings, user, clock);
        options.clock = clock;
        options.caFile = test::pkiFile("ca.pem");
        options.limits.maxBody = 4096;
        list = KavloAppControlList::create(settings, user, &recorder, delegateQueue, options);
        list->setRequestUpdateBlock([this](SyncProtocol*) { recorder.updateRequested(); });
    }

    void TearDown() override {
        list.reset();
        raw.stop();
    }

    void setProfileToken(std::optional<std::string> token) {
        user->setProfiles(KavloUser::ProfileStore{{"child-1", test::makeProfile("child-1", std::move(token))}});
    }
    void serveList(std::string body) {
        std::lock_guard<std::mutex> lock(bodyMutex);
        listBody = std::move(body);
    }
    // Points the list at the raw server answering with `handler`.
    void useRaw(RawStandin::Handler handler) {
        raw.setHandler(std::move(handler));
        if (raw.port() == 0) {
            ASSERT_TRUE(raw.start());
        }
        settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
    }

    // One sync, waited for until the list asks for a re-plan; then the delegate's queue drained.
    void fetch() {
        const int before = recorder.updates();
        list->sync();
        ASSERT_TRUE(recorder.waitForUpdates(before + 1)) << "the fetch never ended";
        list->taskQueue()->sync([] {});
        delegateQueue->sync([] {});
    }
    std::optional<std::int64_t> errorCode() {
        auto e = list->connectionError();
        return e ? std::optional<std::int64_t>(e->code) : std::nullopt;
    }
    test::TempRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1.7e9);
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    FilterStandin filter{standinOptions()};
    RawStandin raw;
    std::mutex bodyMutex;
    std::string listBody = kGoodList;
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<DispatchQueue> delegateQueue = DispatchQueue::create("delegate");
    Recorder recorder;
    std::shared_ptr<KavloAppControlList> list;
};

std::string reply(const std::string& framingFields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + framingFields + "\r\n" + body;
}
std::string withLength(const std::string& body) {
    return reply("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

TEST_F(AppControlListTest, ListIsFetchedOverVerifiedTlsAndPortChangesReachTheDelegate) {
    EXPECT_FALSE(list->shouldExemptAppIdentifier("org.example.Browser"));
    fetch();
    EXPECT_EQ(filter.rejectedCount(), 0) << filter.lastRejection();
    auto seen = filter.accepted();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/getappcontrollist");
    EXPECT_EQ(seen[0].token, kToken);
    EXPECT_EQ(seen[0].request.header("Accept"), "text/plain");
    EXPECT_EQ(seen[0].request.header("Kavlo-OSVersion"), "mac, " + device->osversion());

    EXPECT_FALSE(list->connectionError());
    EXPECT_TRUE(list->shouldExemptAppIdentifier("org.example.Browser"));
    EXPECT_FALSE(list->shouldExemptAppIdentifier("org.example.browser"));
    EXPECT_EQ(list->interceptPorts(), (std::vector<int>{8080}));
    EXPECT_EQ(recorder.changes(), 1);
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kDefaultInterval);

    // Each step: the next list, and whether the port set changed against the one before.
    struct Step {
        std::string ports;
        std::vector<int> expected;
        bool changed;
    };
    const std::vector<Step> steps = {
        {"interceptPort,8080\n", {8080}, false},
        {"interceptPort,8080\ninterceptPort,8081\n", {8080, 8081}, true},
        {"interceptPort,8081\n", {8081}, true},
        {"interceptPort,8081\n", {8081}, false},
    };
    for (const auto& step : steps) {
        serveList(padded(step.ports + "exemptAppId,org.example.Other\n"));
        const int before = recorder.changes();
        fetch();
        EXPECT_EQ(list->interceptPorts(), step.expected) << step.ports;
        EXPECT_EQ(recorder.changes() - before, step.changed ? 1 : 0) << step.ports;
    }
    // Only the exempt identifiers changed: no report, the new set replaces the old.
    EXPECT_TRUE(list->shouldExemptAppIdentifier("org.example.Other"));
    EXPECT_FALSE(list->shouldExemptAppIdentifier("org.example.Browser"));
}

TEST(AppControlListParse, ExtraPortIsKeptOnlyWhenUsable) {
    struct Case {
        const char* value;
        bool kept;
    };
    const Case cases[] = {
        {"8080", true}, {"1", true},      {"65535", true},  {"0", false},     {"65536", false},
        {"-1", false},  {"60080", false}, {"60440", false}, {"60443", false}, {"80x", false},
        {"8.5", false}, {"", false},      {"abc", false},   {"+80", false},   {"99999999999999999999", false},
    };
    for (const auto& c : cases) {
        auto parsed = KavloAppControlList::parseList(std::string("interceptPort, ") + c.value + "\n");
        ASSERT_TRUE(parsed) << c.value;
        EXPECT_EQ(parsed->ports.size(), c.kept ? 1u : 0u) << c.value;
    }
}

TEST(AppControlListParse, LinesCommentsAndFields) {
    // Comments, blank lines, CR LF, padding and the Unicode line separators.
    auto parsed = KavloAppControlList::parseList(
        "# comment, with a comma\r\n\r\n interceptPort, 8080\r\n exemptAppId , ExampleBrowser \n"
        "\t#also a comment\nExemptAppId,WrongCase\nunknownKey,x\xC2\x85"
        "exemptAppId,AfterNel\xE2\x80\xA8interceptPort,8081");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ports, (std::set<int>{8080, 8081}));
    EXPECT_EQ(parsed->exemptIdentifiers, (std::set<std::string>{"ExampleBrowser", "AfterNel"}));

    for (const char* bad : {"interceptPort,80,81\n", "interceptPort 80\n", "exemptAppId,a\nnoComma\n"}) {
        EXPECT_FALSE(KavloAppControlList::parseList(bad)) << bad;
    }
}

// How each reply ends the fetch: applied (no error) or which error, always leaving the held
// lists as they were when nothing was applied.
TEST_F(AppControlListTest, ReplyFramingsAndBrokenAnswers) {
    const std::string body300 = padded(std::string("interceptPort,8081\n") + std::string(170, '#') + "\n");
    const std::string chunk1000 = "interceptPort,8081\n#" + std::string(1000 - 21, '#') + "\n";
    auto hex = [](std::size_t n) {
        char b[32];
        std::snprintf(b, sizeof b, "%zx", n);
        return std::string(b);
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::int64_t> error;  // none: applied
        std::vector<int> ports;             // held afterwards
    };
    const std::vector<int> kept{8080}, changed{8081}, none{};
    const std::vector<Case> cases = {
        {"length", withLength(body300), std::nullopt, changed},
        {"to close", reply("", body300), std::nullopt, changed},
        {"chunked",
         reply("Transfer-Encoding: chunked\r\n",
               hex(chunk1000.size()) + "\r\n" + chunk1000 + "\r\n0\r\nX-Trailer: 1\r\n\r\n"),
         std::nullopt, changed},
        {"129 bytes", withLength(std::string(128, '#') + "\n"), std::nullopt, none},
        {"128 bytes", withLength(std::string(127, '#') + "\n"), 106, kept},
        {"empty", withLength(""), 106, kept},
        {"bad status line", "HTTP/1.1 abc Broken\r\n\r\n", 102, kept},
        // The header parser itself refuses a length that is not one decimal number.
        {"bad length", reply("Content-Length: 3x\r\n", "abc"), 102, kept},
        {"three fields", withLength(padded("interceptPort,80,81\n")), 103, kept},
        {"bad chunk size", reply("Transfer-Encoding: chunked\r\n", "zz\r\n"), 104, kept},
        {"bad chunk end", reply("Transfer-Encoding: chunked\r\n", "3\r\nabcXY"), 105, kept},
        {"over the body limit", reply("Content-Length: 5000\r\n", ""), urlerror::kDataLengthExceedsMaximum, kept},
        {"chunks over the body limit",
         reply("Transfer-Encoding: chunked\r\n",
               "800\r\n" + std::string(0x800, '#') + "\r\n800\r\n" + std::string(0x800, '#') + "\r\n800\r\n"),
         urlerror::kDataLengthExceedsMaximum, kept},
    };
    for (const auto& c : cases) {
        // Start each case from the good list with port 8080 applied.
        settings->setStagingMode(false);
        serveList(kGoodList);
        fetch();
        ASSERT_EQ(list->interceptPorts(), (std::vector<int>{8080}));

        useRaw(RawStandin::respond(c.bytes));
        fetch();
        EXPECT_EQ(errorCode(), c.error) << c.name;
        EXPECT_EQ(list->interceptPorts(), c.ports) << c.name;
        if (c.error) {
            EXPECT_TRUE(list->shouldExemptAppIdentifier("org.example.Browser")) << c.name;
        }
    }
}

TEST_F(AppControlListTest, StalledFetchEndsAtTheOverallTimeoutAndTheNextOneStartsClean) {
    // Header and part of the body, then silence: body reads have no time-out of their own.
    useRaw([](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.send(reply("Content-Length: 300\r\n", "interceptPort,9"));
        conn.holdUntilClosed();
    });
    const int before = recorder.updates();
    list->sync();
    // Only the overall timer is left once the header is in and the body read is waiting.
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1 && clock->pendingCount() == 1; }, kPatience));
    clock->advance(119);
    EXPECT_EQ(recorder.updates(), before);
    clock->advance(1);
    ASSERT_TRUE(recorder.waitForUpdates(before + 1));
    list->taskQueue()->sync([] {});
    EXPECT_EQ(errorCode(), urlerror::kTimedOut);
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kNoListInterval);

    // The next fetch gets a fresh reply: no bytes of the stalled one count toward it.
    useRaw(RawStandin::respond(withLength(kGoodList)));
    fetch();
    EXPECT_FALSE(list->connectionError());
    EXPECT_EQ(list->interceptPorts(), (std::vector<int>{8080}));
}

TEST_F(AppControlListTest, DroppedFetchKeepsListsRecordsNothingAndResetsReplyState) {
    fetch();
    ASSERT_EQ(list->interceptPorts(), (std::vector<int>{8080}));
    // Each drop leaves reply state behind that would spoil the next fetch if kept.
    const std::vector<std::pair<const char*, RawStandin::Handler>> drops = {
        {"mid header", RawStandin::respond("HTTP/1.1 200 OK\r\nContent-Le")},
        {"mid body", RawStandin::closeMidBody()},
        {"mid chunk", RawStandin::respond(reply("Transfer-Encoding: chunked\r\n", "ff\r\nabc"))},
        {"first line too long", RawStandin::respond("HTTP/1.1 200 " + std::string(2000, 'A') + "\r\n\r\n")},
        {"no answer", RawStandin::closeAtOnce()},
    };
    for (const auto& [name, handler] : drops) {
        useRaw(handler);
        fetch();
        EXPECT_FALSE(list->connectionError()) << name;
        EXPECT_EQ(list->interceptPorts(), (std::vector<int>{8080})) << name;

        useRaw(RawStandin::respond(withLength(padded("interceptPort,8082\n"))));
        fetch();
        EXPECT_FALSE(list->connectionError()) << name;
        EXPECT_EQ(list->interceptPorts(), (std::vector<int>{8082})) << name;
        useRaw(RawStandin::respond(withLength(kGoodList)));
        fetch();
    }
}

TEST_F(AppControlListTest, FetchesAskedForDuringOneRunOnceRightAfterIt) {
    // The list may have changed since the fetch under way started: asks made during it are
    // not lost, and however many there were, one follow-up fetch runs.
    useRaw(RawStandin::neverAnswer());
    list->sync();
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));
    const int before = recorder.updates();
    list->sync();
    list->setupAppExemptions();
    list->sync();
    list->taskQueue()->sync([] {});
    EXPECT_EQ(raw.connectionCount(), 1);
    EXPECT_EQ(recorder.updates(), before);

    useRaw(RawStandin::respond(withLength(kGoodList)));
    // The time-outs due end the stalled fetch; the follow-up's own come after it. The stalled
    // fetch's read time-out can be armed a moment after its request arrived, so the clock moves
    // on until that fetch has ended, and no further.
    ASSERT_TRUE(eventually(
        [&] {
            if (recorder.updates() > before) return true;
            const auto delays = clock->pendingDelays();
            if (!delays.empty()) clock->advance(delays.front());
            return false;
        },
        kPatience))
        << "the stalled fetch never ended";
    ASSERT_TRUE(recorder.waitForUpdates(before + 2)) << "no follow-up fetch";
    list->taskQueue()->sync([] {});
    delegateQueue->sync([] {});
    EXPECT_EQ(raw.connectionCount(), 2);
    EXPECT_EQ(clock->pendingCount(), 0u) << "a third fetch is under way";
    EXPECT_FALSE(list->connectionError());
    EXPECT_EQ(list->interceptPorts(), (std::vector<int>{8080}));
    EXPECT_EQ(recorder.changes(), 1);
}

TEST_F(AppControlListTest, MissingProfileOrTokenAndTheCadence) {
    setProfileToken(std::nullopt);
    fetch();
    EXPECT_EQ(errorCode(), 101);
    // No list held and a profile: retried after a minute.
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kNoListInterval);

    user->setProfiles(KavloUser::ProfileStore{});
    fetch();
    EXPECT_EQ(errorCode(), 101);
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kErrorInterval);
    clock->advance(1000);
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kErrorInterval - 1000);

    setProfileToken(kToken);
    fetch();
    EXPECT_FALSE(list->connectionError());
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kDefaultInterval);
}

TEST_F(AppControlListTest, RefusedConnectionIsADrop) {
    test::RefusedPort refused;
    settings->setFilterURL("http://127.0.0.1:" + std::to_string(refused.port()) + FilterStandin::kFilterPath);
    fetch();
    // Refused after the connect started: a drop, which records nothing and keeps the cadence.
    EXPECT_FALSE(list->connectionError());
    EXPECT_DOUBLE_EQ(list->nextSyncInterval(), KavloAppControlList::kNoListInterval);
}

}  // namespace
