// The kernel-extension redirector against the extension's stand-in peer: every command block it
// sends is checked there (digest over entries, constant and counter), the counter stays in step,
// and the connection, loader and delegate transitions follow the extension's state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Proxy/Redirection/KavloDriver.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/KextPeer.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using standin::KextStandin;
using ::testing::ElementsAre;

constexpr const char* kConstant = "0123456789abcdefghij";

class RecordingDelegate : public KavloDriverDelegate {
public:
    void driverDidBecomeReachable() override { record("reachable"); }
    void driverDidBecomeUnreachable() override { record("unreachable"); }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void record(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class KextDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        peer = standin::startKextPeer(root.path(), kConstant, &error);
        ASSERT_TRUE(peer) << error;
        driver = makeDriver(kConstant);
        ASSERT_TRUE(driver);
    }

    std::shared_ptr<KavloDriver> makeDriver(const std::string& constant) {
        KavloDriver::Options o;
        o.control.socketPath = standin::kextSocketPath(root.path());
        o.constant = constant;
        o.delegate = &delegate;
        o.delegateQueue = delegateQueue;
        o.clock = clock;
        return KavloDriver::create(o);
    }

    // Delegate notices are asynchronous: wait for those already posted.
    std::vector<std::string> events() {
        delegateQueue->sync([] {});
        return delegate.events();
    }

    test::TempRoot root;
    std::unique_ptr<KextStandin> peer;
    RecordingDelegate delegate;
    DispatchQueuePtr delegateQueue = DispatchQueue::create("delegate");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<KavloDriver> driver;
};

TEST_F(KextDriverTest, FirstConnectionReportsReachableOnceAndKeepsItsSocket) {
    EXPECT_EQ(driver->lastError(), KavloDriver::kNotAttempted);
    int replans = 0;
    driver->setRequestUpdateBlock([&](SyncProtocol* member) {
        EXPECT_EQ(member, driver.get());
        ++replans;
    });
    driver->sync();
    EXPECT_EQ(driver->lastError(), KavloDriver::kConnected);
    EXPECT_EQ(driver->hashCount(), 1000u);  // the extension's counter
    driver->sync();
    EXPECT_EQ(events(), std::vector<std::string>{"reachable"});
    EXPECT_EQ(peer->connections(), 1);
    EXPECT_EQ(replans, 2);
}

TEST_F(KextDriverTest, EveryBlockIsAcceptedByThePeerWithItsEntriesAndCounter) {
    driver->interceptUsersWithInterceptDataList({{501, 80, 60080}, {501, 443, 60443}});
    driver->waitUntilIdle();
    driver->exemptPIDsWithInterceptDataList({{4242}});
    driver->waitUntilIdle();
    driver->exemptDestinationIPsWithInterceptDataList({});
    driver->waitUntilIdle();
    // An entry whose first number is -1 ends what the digest (and the peer) take as the list.
    driver->exemptDestinationIPsWithInterceptDataList({{0xCB007109}, {-1}, {0x0A010203}});
    driver->waitUntilIdle();

    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 4u);
    struct Expected {
        int option;
        std::vector<kext::Entry> entries;
        std::size_t size;
    };
    std::vector<Expected> expected = {
        {kext::kOptionInterceptUsers, {{501, 80, 60080}, {501, 443, 60443}}, 68},
        {kext::kOptionExemptPIDs, {{4242, -1, -1}}, 56},
        {kext::kOptionExemptDestinations, {}, 44},
        {kext::kOptionExemptDestinations, {{static_cast<std::int32_t>(0xCB007109), -1, -1}}, 80},
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(blocks[i].accepted);
        EXPECT_EQ(blocks[i].option, expected[i].option);
        EXPECT_EQ(blocks[i].entries, expected[i].entries);
        EXPECT_EQ(blocks[i].size, expected[i].size);
        EXPECT_EQ(blocks[i].counter, 1000u + i);
    }
    EXPECT_EQ(peer->refusedCount(), 0u);
}

TEST_F(KextDriverTest, WrongConstantIsRefusedByThePeer) {
    auto impostor = makeDriver("abcdefghij0123456789");
    ASSERT_TRUE(impostor);
    impostor->interceptUsersWithInterceptDataList({{501, 80, 60080}});
    impostor->waitUntilIdle();
    ASSERT_EQ(peer->blocks().size(), 1u);
    EXPECT_FALSE(peer->blocks()[0].accepted);
    EXPECT_EQ(peer->refusedCount(), 1u);
    // Both ends still moved the counter on, so the right constant is accepted afterwards.
    driver->interceptUsersWithInterceptDataList({{501, 80, 60080}});
    driver->waitUntilIdle();
    ASSERT_EQ(peer->blocks().size(), 2u);
    EXPECT_TRUE(peer->blocks()[1].accepted);

    EXPECT_EQ(makeDriver("too short"), nullptr);
}

TEST_F(KextDriverTest, CounterWrapsToZeroAfterTheTopBit) {
    peer->setCounter(0x7fffffff);
    driver->interceptUsersWithInterceptDataList({{501, 80, 60080}});
    driver->waitUntilIdle();
    EXPECT_EQ(driver->hashCount(), 0u);
    driver->interceptUsersWithInterceptDataList({{502, 80, 60080}});
    driver->waitUntilIdle();
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].counter, 0x7fffffffu);
    EXPECT_EQ(blocks[1].counter, 0u);
    EXPECT_TRUE(blocks[0].accepted && blocks[1].accepted);
}

TEST_F(KextDriverTest, StatusReadsTheVersionAndAFailedReadForcesAReconnect) {
    peer->setVersion({3, 10, 7});
    auto status = driver->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->lastError, 0);
    EXPECT_EQ(status->version, "3.10.7");

    // The status read moved the counter: the next block must still be accepted.
    driver->interceptUsersWithInterceptDataList({{501, 80, 60080}});
    driver->waitUntilIdle();
    ASSERT_EQ(peer->blocks().size(), 1u);
    EXPECT_TRUE(peer->blocks()[0].accepted);

    peer->setFailStatusRead(true);
    std::promise<std::optional<KavloDriverStatus>> answered;
    driver->statusAsync([&](std::optional<KavloDriverStatus> s) { answered.set_value(s); });
    status = answered.get_future().get();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->lastError, KavloDriver::kStatusFailed);
    EXPECT_EQ(status->version, std::nullopt);
    EXPECT_EQ(events(), std::vector<std::string>{"reachable"});  // a failed read is no notice

    peer->setFailStatusRead(false);
    driver->sync();
    EXPECT_EQ(driver->lastError(), KavloDriver::kConnected);
    EXPECT_EQ(peer->connections(), 2);
    EXPECT_EQ(events(), (std::vector<std::string>{"reachable", "reachable"}));
}

struct LoaderCase {
    const char* name;
    bool loaded;
    int loadStatus;
    std::int64_t lastError;
    int loadRequests;
};

class KextLoaderTest : public KextDriverTest, public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(KextLoaderTest, LoaderOutcomeDecidesTheConnection) {
    const LoaderCase& c = GetParam();
    peer->setLoaded(c.loaded);
    peer->setLoadStatus(c.loadStatus);
    driver->sync();
    EXPECT_EQ(driver->lastError(), c.lastError);
    EXPECT_EQ(peer->loadRequests(), c.loadRequests);
    EXPECT_EQ(peer->isLoadedQueries(), 1);
    // Connected: checked again after 60 s; failed: retried after 10 s.
    EXPECT_DOUBLE_EQ(driver->nextSyncInterval(), c.lastError == 0 ? 60 : 10);
    // A failure from the start value is not a transition.
    EXPECT_EQ(events(), c.lastError == 0 ? std::vector<std::string>{"reachable"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, KextLoaderTest,
                         ::testing::Values(LoaderCase{"AlreadyLoaded", true, 0, KavloDriver::kConnected, 0},
                                           LoaderCase{"LoadedNow", false, 0, KavloDriver::kConnected, 1},
                                           LoaderCase{"UserRefused", false, 27, KavloDriver::kLoadRefused, 1},
                                           LoaderCase{"LoaderFailed", false, 1, KavloDriver::kLoadFailed, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KextDriverTest, RefusedLoadIsRetriedOnTheSchedulersTenSecondInterval) {
    peer->setLoaded(false);
    peer->setLoadStatus(27);
    driver->sync();
    EXPECT_EQ(driver->lastError(), KavloDriver::kLoadRefused);
    clock->advance(9);
    EXPECT_DOUBLE_EQ(driver->nextSyncInterval(), 1);
    clock->advance(1);
    EXPECT_EQ(driver->nextSyncInterval(), 0);
    peer->setLoadStatus(0);
    driver->sync();
    EXPECT_EQ(driver->lastError(), KavloDriver::kConnected);
    EXPECT_EQ(peer->loadRequests(), 2);
    EXPECT_EQ(events(), std::vector<std::string>{"reachable"});
}

TEST_F(KextDriverTest, APeerThatHungUpIsReconnectedWithItsNewCounter) {
    driver->sync();
    peer->dropClients();
    peer->setCounter(5000);
    driver->sync();
    EXPECT_EQ(driver->lastError(), KavloDriver::kConnected);
    EXPECT_EQ(peer->connections(), 2);
    EXPECT_EQ(driver->hashCount(), 5000u);
    // Reconnected within the same attempt: no transition either way.
    EXPECT_EQ(events(), std::vector<std::string>{"reachable"});
}

TEST_F(KextDriverTest, AGonePeerIsReportedUnreachableOnceAndListsAreNotSent) {
    driver->sync();
    peer->stop();
    driver->sync();
    EXPECT_EQ(driver->lastError(), KavloDriver::kLoadFailed);  // nobody answers the loader
    driver->interceptUsersWithInterceptDataList({{501, 80, 60080}});
    driver->waitUntilIdle();
    driver->sync();
    EXPECT_EQ(events(), (std::vector<std::string>{"reachable", "unreachable"}));
    auto status = driver->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->lastError, KavloDriver::kLoadFailed);
}

TEST_F(KextDriverTest, ListChangesCoalesceToTheLatestOfEachKind) {
    driver->sync();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    driver->statusAsync([opened](std::optional<KavloDriverStatus>) { opened.wait(); });
    for (std::int64_t uid = 600; uid < 610; ++uid) driver->interceptUsersWithInterceptDataList({{uid, 80, 60080}});
    driver->exemptPIDsWithInterceptDataList({{77}});
    gate.set_value();
    driver->waitUntilIdle();

    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].option, kext::kOptionInterceptUsers);
    EXPECT_THAT(blocks[0].entries, ElementsAre(kext::Entry{609, 80, 60080}));
    EXPECT_EQ(blocks[1].option, kext::kOptionExemptPIDs);
    EXPECT_TRUE(blocks[0].accepted && blocks[1].accepted);
}

TEST(RedirectorFactory, ChoosesTheBackEndBySetting) {
    EXPECT_TRUE(std::dynamic_pointer_cast<KavloPacketFilter>(makeRedirector(Deployment{})));

    OptError error;
    EXPECT_EQ(makeRedirector(Deployment({{"KAVLO_REDIRECTOR", "kext"}}), {}, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->localizedDescription(), ::testing::HasSubstr("KAVLO_KEXT_CONSTANT"));

    auto kextBackEnd = makeRedirector(
        Deployment(
            {{"KAVLO_REDIRECTOR", "kext"}, {"KAVLO_KEXT_CONSTANT", kConstant}, {"KAVLO_KEXT_SOCKET", "/nonexistent"}}),
        {nullptr, DispatchQueue::create("delegate"), nullptr});
    EXPECT_TRUE(std::dynamic_pointer_cast<KavloDriver>(kextBackEnd));
}

}  // namespace
}  // namespace kavlo
