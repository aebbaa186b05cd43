#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"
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

constexpr const char* kConstant = "Hn4sW8qZ2vLc6XpR";
constexpr const char* kPseudoHost = "command.test";
constexpr const char* kDeviceId = "3C9A1E7F-2B4D-4F6A-8C1E-5D7B9F3A1C2E";
constexpr const char* kTokenA = "a1b2c3d4e5";
constexpr const char* kTokenA2 = "a9b8c7d6e5";
constexpr const char* kTokenB = "f6e5d4c3b2";

// A list body past the 128-byte minimum: the names one per CR LF line, a blank line among them.
std::string listOf(const std::vector<std::string>& names) {
    std::string body;
    for (const auto& n : names) body += n + "\r\n";
    body += "\r\n";
    for (int i = 0; body.size() <= KavloSNIFetch::kMinimumBody; ++i) {
        body += "pad" + std::to_string(i) + ".padding.example.org\r\n";
    }
    return body;
}

std::string reply(const std::string& framingFields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + framingFields + "\r\n" + body;
}
std::string withLength(const std::string& body) {
    return reply("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}
std::string hex(std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

FilterStandin::Options standinOptions() {
    FilterStandin::Options o;
    o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
    o.proofConstant = kConstant;
    o.commandPseudoHost = kPseudoHost;
    o.deviceIdentifier = kDeviceId;
    o.tokens = {kTokenA, kTokenA2, kTokenB};
    return o;
}

// The real account, device record, store, settings and direct-access cache under a temporary
// root, all on one manual clock; the filter server is the checking stand-in over verified TLS,
// or a raw server for broken answers.
class SNIFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        filter.sideList(FilterServerProtocol::kSniWhitelistPath,
                        [this](const FilterStandin::SideListRequest& r, httplib::Response& res) {
                            if (r.request.header(KavloSNIFetch::kWhitelistField) != "1") {
                                res.status = 400;
                                res.set_content("missing the allow-list marker", "text/plain");
                                return;
                            }
                            std::lock_guard<std::mutex> lock(bodyMutex);
                            res.set_content(bodies[r.token], "text/plain");
                        });
        ASSERT_TRUE(filter.start());
        serve(kTokenA, listOf({"www.example.com", "video.example.net"}));
        serve(kTokenA2, listOf({"new.example.com"}));
        serve(kTokenB, listOf({"*.school.example.org"}));

        auto world =
            test::makeFilterAccountWorld(test::openStore(root, clock), machine, clock, kDeviceId, filter.hostPort());
        store = world.store;
        device = world.device;
        user = world.user;
        settings = world.settings;
        profileA = test::makeProfile("child-a", kTokenA);
        profileB = test::makeProfile("child-b", kTokenB);
        user->setProfiles(KavloUser::ProfileStore{{"child-a", profileA}, {"child-b", profileB}});

        FilterServerConfig config;
        config.proofConstant = kConstant;
        config.commandPseudoHost = kPseudoHost;
        protocol = std::make_shared<FilterServerProtocol>(config, settings, user, clock);
        KavloSNIFetchOptions options;
        options.protocol = protocol;
        options.clock = clock;
        options.caFile = test::pkiFile("ca.pem");
        options.limits.maxBody = 4096;
        makeFetcher(options);
    }

    void TearDown() override {
        fetcher.reset();
        raw.stop();
    }

    void makeFetcher(KavloSNIFetchOptions options) {
        fetcher = KavloSNIFetch::create(settings, user, cache, std::move(options));
        fetcher->setRequestUpdateBlock([this](SyncProtocol*) {
            std::lock_guard<std::mutex> lock(updateMutex);
            ++updates;
            updateCv.notify_all();
        });
    }

    void serve(const std::string& token, std::string body) {
        std::lock_guard<std::mutex> lock(bodyMutex);
        bodies[token] = std::move(body);
    }
    void map(std::int64_t uid, const char* profile) {
        user->setKavloProfile(profile ? std::optional<std::string>(profile) : std::nullopt, uid, std::nullopt);
    }
    // Points the fetcher at the raw server answering with `handler`.
    void useRaw(RawStandin::Handler handler) {
        raw.setHandler(std::move(handler));
        if (raw.port() == 0) {
            ASSERT_TRUE(raw.start());
        }
        settings->setFilterURL(raw.url(FilterStandin::kFilterPath));
    }

    int updateCount() {
        std::lock_guard<std::mutex> lock(updateMutex);
        return updates;
    }
    bool waitForUpdates(int count) {
        std::unique_lock<std::mutex> lock(updateMutex);
        return updateCv.wait_for(lock, std::chrono::seconds(30), [&] { return updates >= count; });
    }
    // One update (or sync), waited for until the fetcher has nothing more to do now and asks
    // the scheduler to re-plan.
    void run(bool asSync = false) {
        const int before = updateCount();
        if (asSync) fetcher->sync();
        else fetcher->update();
        ASSERT_TRUE(waitForUpdates(before + 1)) << "the walk never ended";
        fetcher->taskQueue()->sync([] {});
        ASSERT_FALSE(fetcher->isFetching());
    }
    std::optional<SNISyncStatus> status(const std::string& id) {
        for (const auto& s : fetcher->profileSyncStatus()) {
            if (s.profileid == id) return s;
        }
        return std::nullopt;
    }
    std::vector<std::string> order() {
        std::vector<std::string> ids;
        for (const auto& s : fetcher->profileSyncStatus()) ids.push_back(s.profileid);
        return ids;
    }
    std::vector<std::string> tokensFetched() {
        std::vector<std::string> tokens;
        for (const auto& r : filter.accepted()) tokens.push_back(r.token);
        return tokens;
    }
    test::TempRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1.7e9);
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    FilterStandin filter{standinOptions()};
    RawStandin raw;
    std::mutex bodyMutex;
    std::map<std::string, std::string> bodies;
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<KavloProfile> profileA, profileB;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<FilterServerProtocol> protocol;
    std::shared_ptr<KavloDirectAccessCache> cache = std::make_shared<KavloDirectAccessCache>(clock);
    std::shared_ptr<KavloSNIFetch> fetcher;
    std::mutex updateMutex;
    std::condition_variable updateCv;
    int updates = 0;
};

TEST_F(SNIFetchTest, NoMappedProfileFetchesNothing) {
    run();
    EXPECT_TRUE(fetcher->profileSyncStatus().empty());
    EXPECT_TRUE(filter.server().requests().empty());
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), KavloSNIFetch::kRefreshInterval);
}

TEST_F(SNIFetchTest, EachMappedProfileIsFetchedOnceOverVerifiedTlsAndHandedToTheCache) {
    // Two users share child-a: one status and one fetch for it.
    map(501, "child-a");
    map(502, "child-a");
    map(503, "child-b");
    run();

    EXPECT_EQ(filter.rejectedCount(), 0) << filter.lastRejection();
    const auto seen = filter.accepted();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.path, "/getsniwhitelist");
        EXPECT_EQ(r.request.method, "GET");
        EXPECT_EQ(r.request.header("Accept"), "text/plain");
        EXPECT_EQ(r.request.header(KavloSNIFetch::kWhitelistField), "1");
        EXPECT_EQ(r.request.header("Kavlo-OSVersion"), "mac, " + device->osversion());
        EXPECT_EQ(r.request.header("Host"), filter.hostPort());
    }
    const auto fetched = tokensFetched();
    EXPECT_EQ(std::multiset<std::string>(fetched.begin(), fetched.end()),
              (std::multiset<std::string>{kTokenA, kTokenB}));

    // Blank pieces of the CR LF lines are skipped; the names of one profile are not another's.
    EXPECT_EQ(cache->allowedSNINames("example.com", "child-a"), (std::vector<std::string>{"www.example.com"}));
    EXPECT_TRUE(cache->isDirectAccessSNI("media.video.example.net", "child-a"));
    EXPECT_FALSE(cache->isDirectAccessSNI("media.video.example.net", "child-b"));
    EXPECT_TRUE(cache->isDirectAccessSNI("www.school.example.org", "child-b"));
    EXPECT_FALSE(cache->isDirectAccessSNI("school.example.org", "child-b"));

    const auto statuses = fetcher->profileSyncStatus();
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& s : statuses) {
        EXPECT_EQ(s.failCount, 0);
        EXPECT_DOUBLE_EQ(s.lastSyncTime, clock->absoluteNow());
    }
    // Fetched in list order, each moved to the end on success: the first fetched leads again.
    EXPECT_EQ(order().front(), seen[0].token == kTokenA ? "child-a" : "child-b");

    // Healthy for 8 hours: neither the next update nor the cadence fetches sooner.
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), KavloSNIFetch::kRefreshInterval);
    clock->advance(KavloSNIFetch::kRefreshInterval - 1);
    run();
    EXPECT_EQ(filter.accepted().size(), 2u);
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), 1);
    clock->advance(1);
    run(true);
    EXPECT_EQ(filter.accepted().size(), 4u);
}

TEST_F(SNIFetchTest, MappingChangesAddAndRemoveStatusesAndTheirNames) {
    map(501, "child-a");
    run();
    ASSERT_TRUE(cache->isDirectAccessSNI("www.example.com", "child-a"));
    ASSERT_EQ(order(), (std::vector<std::string>{"child-a"}));

    // A newly mapped profile is fetched right after the update, though child-a is not due.
    map(502, "child-b");
    run();
    EXPECT_EQ(tokensFetched(), (std::vector<std::string>{kTokenA, kTokenB}));
    EXPECT_TRUE(cache->isDirectAccessSNI("www.school.example.org", "child-b"));
    EXPECT_EQ(order(), (std::vector<std::string>{"child-a", "child-b"}));

    // Unmapped: the status and its names go; the other profile keeps both.
    map(501, nullptr);
    run();
    EXPECT_EQ(order(), (std::vector<std::string>{"child-b"}));
    EXPECT_FALSE(cache->isDirectAccessSNI("www.example.com", "child-a"));
    EXPECT_TRUE(cache->allowedSNINames("example.com", "child-a").empty());
    EXPECT_TRUE(cache->isDirectAccessSNI("www.school.example.org", "child-b"));

    // Mapped again later: a new status, due at once.
    map(501, "child-a");
    run();
    EXPECT_EQ(tokensFetched().back(), kTokenA);
    EXPECT_TRUE(cache->isDirectAccessSNI("www.example.com", "child-a"));
}

TEST_F(SNIFetchTest, ChangedTokenIsUsedAtTheNextDueFetchWithoutMakingItDue) {
    map(501, "child-a");
    run();
    profileA->setToken(std::string(kTokenA2));
    run();
    EXPECT_EQ(tokensFetched(), (std::vector<std::string>{kTokenA}));
    ASSERT_TRUE(status("child-a"));
    EXPECT_EQ(status("child-a")->token, std::optional<std::string>(kTokenA2));

    clock->advance(KavloSNIFetch::kRefreshInterval);
    run();
    EXPECT_EQ(tokensFetched(), (std::vector<std::string>{kTokenA, kTokenA2}));
    // The new list replaces the old names under every base domain.
    EXPECT_TRUE(cache->isDirectAccessSNI("new.example.com", "child-a"));
    EXPECT_FALSE(cache->isDirectAccessSNI("www.example.com", "child-a"));
    EXPECT_FALSE(cache->isDirectAccessSNI("video.example.net", "child-a"));
}

TEST(SNISyncStatusBackoff, FibonacciWaitCappedAtSixHoursWithCountersInRange) {
    SNISyncStatus s;
    const std::int64_t fibonacci[] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
    for (std::int64_t minutes : fibonacci) {
        s.recordFailure();
        EXPECT_TRUE(s.isFailing());
        EXPECT_DOUBLE_EQ(s.backoffWait(), static_cast<double>(minutes) * 60);
    }
    // From the 14th failure on (377 minutes would be over) the wait stays at the cap; weeks of
    // failures, one every 6 hours, never overflow the counters.
    for (int i = 0; i < 10000; ++i) {
        s.recordFailure();
        ASSERT_DOUBLE_EQ(s.backoffWait(), SNISyncStatus::kMaximumWait) << i;
        ASSERT_GT(s.backoff, 0) << i;
        ASSERT_GT(s.failCount, 0) << i;
    }
}

TEST_F(SNIFetchTest, FailuresBackOffOnTheClockAndOneSuccessResets) {
    map(501, "child-a");
    serve(kTokenA, "short");
    const double expectedMinutes[] = {1, 1, 2, 3, 5, 8};
    for (double minutes : expectedMinutes) {
        const auto fetchedBefore = filter.accepted().size();
        run();
        ASSERT_EQ(filter.accepted().size(), fetchedBefore + 1);
        ASSERT_TRUE(status("child-a"));
        EXPECT_TRUE(status("child-a")->isFailing());
        EXPECT_DOUBLE_EQ(status("child-a")->backoffWait(), minutes * 60);
        EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), minutes * 60);

        // Not before the wait has passed.
        clock->advance(minutes * 60 - 1);
        run();
        EXPECT_EQ(filter.accepted().size(), fetchedBefore + 1) << minutes;
        clock->advance(1);
    }
    // The stored names were never touched by the failures.
    cache->cacheAllowedSNIDomainList({"kept.example.org"}, "child-a");
    run();
    EXPECT_TRUE(cache->isDirectAccessSNI("kept.example.org", "child-a"));

    clock->advance(13 * 60);
    serve(kTokenA, listOf({"www.example.com"}));
    run();
    ASSERT_TRUE(status("child-a"));
    EXPECT_EQ(status("child-a")->failCount, 0);
    EXPECT_EQ(status("child-a")->backoff, 0);
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), KavloSNIFetch::kRefreshInterval);
    EXPECT_TRUE(cache->isDirectAccessSNI("www.example.com", "child-a"));
    EXPECT_FALSE(cache->isDirectAccessSNI("kept.example.org", "child-a"));

    // The next failure starts the sequence from 1 minute again.
    clock->advance(KavloSNIFetch::kRefreshInterval);
    serve(kTokenA, "");
    run();
    EXPECT_DOUBLE_EQ(status("child-a")->backoffWait(), 60);
}

TEST_F(SNIFetchTest, ProfileWaitingInBackoffDoesNotHoldUpADueOneBehindIt) {
    map(501, "child-a");
    map(502, "child-b");
    serve(kTokenA, "short");
    serve(kTokenB, "short");
    run();
    ASSERT_EQ(filter.accepted().size(), 2u);
    const std::string first = order().front();
    const std::string second = order().back();
    const auto tokenOf = [](const std::string& id) { return std::string(id == "child-a" ? kTokenA : kTokenB); };
    // Failures stay where they were.
    EXPECT_EQ(status(first)->failCount, 1);
    EXPECT_EQ(status(second)->failCount, 1);

    // Both due again: the first fails once more and waits; the walk goes on past it and
    // fetches the second.
    clock->advance(60);
    serve(tokenOf(second), listOf({"www.example.com", "*.school.example.org"}));
    run();
    EXPECT_EQ(tokensFetched(),
              (std::vector<std::string>{tokenOf(first), tokenOf(second), tokenOf(first), tokenOf(second)}));
    EXPECT_TRUE(status(first)->isFailing());
    EXPECT_EQ(status(second)->failCount, 0);
    EXPECT_TRUE(cache->isDirectAccessSNI("www.example.com", second));
    EXPECT_EQ(order(), (std::vector<std::string>{first, second}));
    // The cadence follows the first of the list: its wait.
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), 60);
}

// How each reply ends a fetch: its names stored, a recorded failure (back-off, the stored names
// kept), or a drop (nothing recorded, still due).
TEST_F(SNIFetchTest, ReplyFramingsAndBrokenAnswers) {
    map(501, "child-a");
    const std::string list = listOf({"www.example.com", "cdn.example.net"});
    const std::string exactly128 = std::string(127, 'x') + "\n";
    const std::string exactly129 = "www.example.com\n" + std::string(128 - 16, 'x') + "\n";
    ASSERT_EQ(exactly128.size(), 128u);
    ASSERT_EQ(exactly129.size(), 129u);
    enum class Outcome { kStored, kFailure, kDrop };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"length", withLength(list), Outcome::kStored},
        {"to close", reply("", list), Outcome::kStored},
        {"chunked",
         reply("Transfer-Encoding: Chunked\r\n", hex(20) + "\r\n" + list.substr(0, 20) + "\r\n" +
                                                     hex(list.size() - 20) + "\r\n" + list.substr(20) +
                                                     "\r\n0\r\nX-Trailer: 1\r\n\r\n"),
         Outcome::kStored},
        // The status code is not looked at.
        {"any status",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list,
         Outcome::kStored},
        {"129 bytes", withLength(exactly129), Outcome::kStored},
        {"128 bytes", withLength(exactly128), Outcome::kFailure},
        {"empty", withLength(""), Outcome::kFailure},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", Outcome::kFailure},
        {"not UTF-8", withLength(list + "bad\xC3\x28.example.com\r\n"), Outcome::kFailure},
        {"bad status line", "HTTP/1.1 abc Broken\r\n\r\n", Outcome::kFailure},
        {"bad length", reply("Content-Length: 12x\r\n", list), Outcome::kFailure},
        {"bad chunk size", reply("Transfer-Encoding: chunked\r\n", "zz\r\n"), Outcome::kFailure},
        {"bad chunk end", reply("Transfer-Encoding: chunked\r\n", "3\r\nabcXY"), Outcome::kFailure},
        {"over the body limit", reply("Content-Length: 5000\r\n", ""), Outcome::kFailure},
        {"chunks over the body limit",
         reply("Transfer-Encoding: chunked\r\n",
               "800\r\n" + std::string(0x800, 'x') + "\r\n800\r\n" + std::string(0x800, 'x') + "\r\n800\r\n"),
         Outcome::kFailure},
        {"to close over the body limit", reply("", std::string(5000, 'x')), Outcome::kFailure},
        {"mid header", "HTTP/1.1 200 OK\r\nContent-Le", Outcome::kDrop},
        {"mid body", reply("Content-Length: 1000\r\n", list), Outcome::kDrop},
        {"mid chunk", reply("Transfer-Encoding: chunked\r\n", "ff\r\nabc"), Outcome::kDrop},
        {"first line too long", "HTTP/1.1 200 " + std::string(12000, 'A') + "\r\n\r\n", Outcome::kDrop},
        {"no answer", "", Outcome::kDrop},
    };
    for (const auto& c : cases) {
        // Every case starts due, with known names stored and no failure behind it.
        clock->advance(KavloSNIFetch::kRefreshInterval);
        cache->cacheAllowedSNIDomainList({"kept.example.org"}, "child-a");
        useRaw(RawStandin::respond(withLength(list)));
        run();
        ASSERT_EQ(status("child-a")->failCount, 0) << c.name;
        clock->advance(KavloSNIFetch::kRefreshInterval);
        cache->cacheAllowedSNIDomainList({"kept.example.org"}, "child-a");
        const AbsoluteTime before = status("child-a")->lastSyncTime;

        const auto requests = raw.requests().size();
        useRaw(RawStandin::respond(c.bytes));
        run();
        ASSERT_EQ(raw.requests().size(), requests + 1) << c.name;
        const auto s = status("child-a");
        ASSERT_TRUE(s) << c.name;
        switch (c.outcome) {
            case Outcome::kStored:
                EXPECT_EQ(s->failCount, 0) << c.name;
                EXPECT_DOUBLE_EQ(s->lastSyncTime, clock->absoluteNow()) << c.name;
                EXPECT_TRUE(cache->isDirectAccessSNI("www.example.com", "child-a")) << c.name;
                EXPECT_FALSE(cache->isDirectAccessSNI("kept.example.org", "child-a")) << c.name;
                break;
            case Outcome::kFailure:
                EXPECT_EQ(s->failCount, 1) << c.name;
                EXPECT_DOUBLE_EQ(s->lastSyncTime, clock->absoluteNow()) << c.name;
                EXPECT_TRUE(cache->isDirectAccessSNI("kept.example.org", "child-a")) << c.name;
                EXPECT_FALSE(cache->isDirectAccessSNI("www.example.com", "child-a")) << c.name;
                break;
            case Outcome::kDrop:
                EXPECT_EQ(s->failCount, 0) << c.name;
                EXPECT_DOUBLE_EQ(s->lastSyncTime, before) << c.name;
                EXPECT_TRUE(cache->isDirectAccessSNI("kept.example.org", "child-a")) << c.name;
                break;
        }
        // Whatever happened, the next fetch (due once the longest wait has passed) starts
        // clean and succeeds.
        clock->advance(KavloSNIFetch::kRefreshInterval);
        useRaw(RawStandin::respond(withLength(listOf({"next.example.com"}))));
        run();
        EXPECT_EQ(status("child-a")->failCount, 0) << c.name;
        EXPECT_TRUE(cache->isDirectAccessSNI("next.example.com", "child-a")) << c.name;
    }
}

TEST_F(SNIFetchTest, DropLeavesTheProfileDueForTheNextSyncAtLeast30sLater) {
    map(501, "child-a");
    useRaw(RawStandin::closeAtOnce());
    run(true);
    EXPECT_EQ(raw.connectionCount(), 1);
    ASSERT_EQ(status("child-a")->failCount, 0);
    EXPECT_DOUBLE_EQ(status("child-a")->lastSyncTime, 0);
    // Due at once, yet never a second sync within 30 s of the last.
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), KavloSNIFetch::kMinimumSyncSpacing);
    clock->advance(KavloSNIFetch::kMinimumSyncSpacing + 1);
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), 0);

    // A refused connection is a drop too.
    test::RefusedPort refused;
    settings->setFilterURL("http://127.0.0.1:" + std::to_string(refused.port()) + FilterStandin::kFilterPath);
    run(true);
    EXPECT_EQ(status("child-a")->failCount, 0);
    EXPECT_DOUBLE_EQ(status("child-a")->lastSyncTime, 0);

    useRaw(RawStandin::respond(withLength(listOf({"www.example.com"}))));
    run(true);
    EXPECT_TRUE(cache->isDirectAccessSNI("www.example.com", "child-a"));
}

TEST_F(SNIFetchTest, StalledFetchEndsAtTheDeploymentTimeoutAndBacksOff) {
    Deployment deployment{{"KAVLO_FETCH_TIMEOUT", "45"}};
    auto options = KavloSNIFetchOptions::fromDeployment(deployment, protocol, clock);
    ASSERT_DOUBLE_EQ(options.fetchTimeout, 45);
    makeFetcher(options);
    map(501, "child-a");
    cache->cacheAllowedSNIDomainList({"kept.example.org"}, "child-a");

    // Header and part of the body, then silence: body reads have no time-out of their own.
    useRaw([](RawStandin::Conn& conn) {
        if (!conn.readRequest()) return;
        conn.send(reply("Content-Length: 300\r\n", "www.example.com\r\n"));
        conn.holdUntilClosed();
    });
    const int before = updateCount();
    fetcher->update();
    // Only the overall timer is left once the header is in and the body read is waiting.
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1 && clock->pendingCount() == 1; }, kPatience));
    clock->advance(44);
    EXPECT_TRUE(fetcher->isFetching());
    EXPECT_EQ(updateCount(), before);
    clock->advance(1);
    ASSERT_TRUE(waitForUpdates(before + 1));
    fetcher->taskQueue()->sync([] {});
    EXPECT_FALSE(fetcher->isFetching());
    ASSERT_EQ(status("child-a")->failCount, 1);
    EXPECT_TRUE(cache->isDirectAccessSNI("kept.example.org", "child-a"));
    EXPECT_DOUBLE_EQ(fetcher->nextSyncInterval(), 60);

    // The back-off applies: nothing until the minute has passed, then a clean fetch.
    useRaw(RawStandin::respond(withLength(listOf({"www.example.com"}))));
    run();
    EXPECT_EQ(raw.connectionCount(), 1);
    clock->advance(60);
    run();
    EXPECT_EQ(raw.connectionCount(), 2);
    EXPECT_EQ(status("child-a")->failCount, 0);
    EXPECT_TRUE(cache->isDirectAccessSNI("www.example.com", "child-a"));
}

TEST_F(SNIFetchTest, ProfileUnmappedDuringItsFetchLosesTheOutcomeAndTheNextFetchStarts) {
    map(501, "child-a");
    std::atomic<bool> release{false};
    const std::string listA = listOf({"www.example.com"});
    const std::string listB = listOf({"*.school.example.org"});
    useRaw([&](RawStandin::Conn& conn) {
        auto request = conn.readRequest();
        if (!request) return;
        if (request->find(std::string("/0") + kTokenA + " ") != std::string::npos) {
            while (!release.load() && conn.sleepMs(5)) {}
            conn.send(withLength(listA));
        } else {
            conn.send(withLength(listB));
        }
        conn.close();
    });
    const int before = updateCount();
    fetcher->update();
    ASSERT_TRUE(eventually([&] { return raw.requests().size() == 1; }, kPatience));

    // While child-a's list is on the way: child-b is mapped, child-a unmapped.
    map(502, "child-b");
    map(501, nullptr);
    fetcher->update();
    fetcher->taskQueue()->sync([] {});
    EXPECT_TRUE(fetcher->isFetching());
    EXPECT_EQ(order(), (std::vector<std::string>{"child-b"}));
    EXPECT_EQ(raw.requests().size(), 1u);

    release = true;
    ASSERT_TRUE(waitForUpdates(before + 1));
    fetcher->taskQueue()->sync([] {});
    EXPECT_FALSE(fetcher->isFetching());
    ASSERT_EQ(raw.requests().size(), 2u);
    EXPECT_NE(raw.requests()[1].find(std::string("/0") + kTokenB + " "), std::string::npos);
    EXPECT_TRUE(cache->allowedSNINames("example.com", "child-a").empty());
    EXPECT_TRUE(cache->isDirectAccessSNI("www.school.example.org", "child-b"));
    EXPECT_EQ(order(), (std::vector<std::string>{"child-b"}));
}

TEST_F(SNIFetchTest, ConnectThatCannotStartFailsEveryDueProfileInOneWalk) {
    map(501, "child-a");
    map(502, "child-b");
    settings->setFilterURL("ftp://127.0.0.1/kavlo2/filter.php");
    run();
    for (const char* id : {"child-a", "child-b"}) {
        ASSERT_TRUE(status(id)) << id;
        EXPECT_EQ(status(id)->failCount, 1) << id;
        EXPECT_DOUBLE_EQ(status(id)->lastSyncTime, clock->absoluteNow()) << id;
    }
}

TEST_F(SNIFetchTest, ProfileWithoutTokenIsARecordedFailure) {
    profileA->setToken(std::nullopt);
    map(501, "child-a");
    map(502, "child-b");
    run();
    EXPECT_EQ(status("child-a")->failCount, 1);
    // The other profile is still fetched in the same pass.
    EXPECT_EQ(status("child-b")->failCount, 0);
    EXPECT_EQ(tokensFetched(), (std::vector<std::string>{kTokenB}));
}

TEST(SNIFetchBody, NamesAreSplitAtEveryLineBreakAndNonUTF8IsRefused) {
    auto names = KavloSNIFetch::namesFromBody(
        "a.example\r\nb.example\nc.example\xC2\x85"
        "d.example\xE2\x80\xA8"
        "e.example\xE2\x80\xA9"
        "f.example\x0B"
        "g.example\x0C"
        "h.example");
    ASSERT_TRUE(names);
    std::vector<std::string> proper;
    for (const auto& n : *names) {
        if (!n.empty()) proper.push_back(n);
    }
    EXPECT_EQ(proper, (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example", "e.example",
                                                "f.example", "g.example", "h.example"}));
    EXPECT_TRUE(KavloSNIFetch::namesFromBody("caf\xC3\xA9.example\n\xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x80", "\xFF"}) {
        EXPECT_FALSE(KavloSNIFetch::namesFromBody(bad)) << bad;
    }
}

}  // namespace
