#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;

namespace {

constexpr const char* kPlatformUUID = "4C4C4544-0051-3510-8057-B4C04F4A5331";

// The real store under a temporary root, a fake machine, and restarts of both.
class KavloDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine->setPlatformUUID(kPlatformUUID);
        machine->setSerialNumber("PF2ABCDE");
        machine->setModel("ThinkPad X1 Carbon Gen 9");
        machine->setOsVersion("12.5.0");
        machine->setComputerName("Family Laptop");
        machine->setDefaultHardwareAddress("3C:7C:3F:1A:2B:10");
        store = open();
    }

    std::shared_ptr<PersistentData> open() {
        auto s = test::openStore(root, clock);
        s->setRequestUpdateBlock([this](SyncProtocol*) { ++persistRequests; });
        return s;
    }
    void restart() {
        store->flush();
        store.reset();
        store = open();
    }
    void seed(const Dictionary& dinfo) {
        store->updateSecureDictionary(dinfo, "DINFO");
        restart();
    }
    std::unique_ptr<KavloDevice> device(std::optional<std::string> hashedInterface = std::nullopt) {
        return std::make_unique<KavloDevice>(store, machine, std::move(hashedInterface));
    }
    bool storeHasPendingChange() { return store->nextSyncInterval() <= 0; }

    test::TempRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    std::atomic<int> persistRequests{0};
    std::shared_ptr<PersistentData> store;
};

bool isUpperCaseRandomUUID(const std::string& text) {
    auto uuid = crypto::Uuid::parse(text);
    return uuid && uuid->version() == 4 && uuid->toString(crypto::HexCase::Upper) == text;
}

}  // namespace

TEST_F(KavloDeviceTest, FirstStartTakesTheMachineAndWritesNothing) {
    auto d = device();
    EXPECT_EQ(d->udid(), kPlatformUUID);
    EXPECT_EQ(d->serialNumber(), "PF2ABCDE");
    EXPECT_EQ(d->name(), "Family Laptop");
    EXPECT_EQ(d->uuid(), std::nullopt);
    EXPECT_TRUE(isUpperCaseRandomUUID(d->profileHash())) << d->profileHash();
    EXPECT_EQ(d->hwtype(), "ThinkPad X1 Carbon Gen 9");
    EXPECT_EQ(d->osversion(), "12.5.0");

    EXPECT_EQ(store->secureDictionaryForKey("DINFO"), std::nullopt);
    EXPECT_FALSE(storeHasPendingChange());
    EXPECT_EQ(persistRequests.load(), 0);
}

TEST_F(KavloDeviceTest, ProfileHashIsNewPerStartUntilPersisted) {
    const std::string first = device()->profileHash();
    const std::string second = device()->profileHash();
    EXPECT_NE(first, second);

    auto d = device();
    const std::string kept = d->profileHash();
    d->persistData();
    d.reset();
    restart();
    EXPECT_EQ(device()->profileHash(), kept);
    restart();
    EXPECT_EQ(device()->profileHash(), kept);
}

TEST_F(KavloDeviceTest, StoredValuesWinOverTheMachine) {
    struct Case {
        const char* what;
        Dictionary stored;
        std::optional<std::string> uuid, udid, serial;
        std::string name;
        std::optional<std::string> profileHash;  // nullopt: a fresh one
    };
    const std::vector<Case> cases = {
        {"store moved from another machine",
         dict({{"DID_KEY", "D-1"},
               {"DNAME_KEY", "Kitchen"},
               {"DUDID_KEY", "OTHER-UUID"},
               {"DSERIALNO_KEY", "OTHERSERIAL"},
               {"DPROFHASH_KEY", "HASH-1"}}),
         "D-1", "OTHER-UUID", "OTHERSERIAL", "Kitchen", "HASH-1"},
        {"only the identifier", dict({{"DID_KEY", "D-2"}}), "D-2", kPlatformUUID, "PF2ABCDE", "Family Laptop",
         std::nullopt},
        {"values of the wrong kind count as absent",
         dict({{"DID_KEY", 42}, {"DNAME_KEY", Data{1, 2}}, {"DUDID_KEY", true}, {"DPROFHASH_KEY", Array{}}}),
         std::nullopt, kPlatformUUID, "PF2ABCDE", "Family Laptop", std::nullopt},
        {"empty texts count as absent", dict({{"DID_KEY", ""}, {"DUDID_KEY", ""}, {"DSERIALNO_KEY", ""}}), std::nullopt,
         kPlatformUUID, "PF2ABCDE", "Family Laptop", std::nullopt},
    };
    for (const auto& c : cases) {
        seed(c.stored);
        auto d = device();
        EXPECT_EQ(d->uuid(), c.uuid) << c.what;
        EXPECT_EQ(d->udid(), c.udid) << c.what;
        EXPECT_EQ(d->serialNumber(), c.serial) << c.what;
        EXPECT_EQ(d->name(), c.name) << c.what;
        if (c.profileHash) {
            EXPECT_EQ(d->profileHash(), *c.profileHash) << c.what;
        } else {
            EXPECT_TRUE(isUpperCaseRandomUUID(d->profileHash())) << c.what;
        }
        // Reading the store never rewrites it.
        EXPECT_EQ(store->secureDictionaryForKey("DINFO"), c.stored) << c.what;
    }
}

TEST_F(KavloDeviceTest, PersistDataWritesPresentFieldsAtOnce) {
    machine->setSerialNumber(std::nullopt);
    auto d = device();
    const std::string hash = d->profileHash();

    d->persistData();
    EXPECT_EQ(persistRequests.load(), 1) << "persistData asks for an immediate write";
    EXPECT_EQ(store->secureDictionaryForKey("DINFO"),
              dict({{"DNAME_KEY", "Family Laptop"}, {"DUDID_KEY", kPlatformUUID}, {"DPROFHASH_KEY", hash}}));

    // Registration sets the identifier; a credentials reset clears it and renames the device.
    d->setUuid("D-77");
    d->persistData();
    d.reset();
    restart();
    d = device();
    EXPECT_EQ(d->uuid(), "D-77");
    machine->setComputerName("Renamed Laptop");
    d->setUuid(std::nullopt);
    d->setName(d->localizedHostName());
    d->persistData();
    EXPECT_EQ(store->secureDictionaryForKey("DINFO"),
              dict({{"DNAME_KEY", "Renamed Laptop"}, {"DUDID_KEY", kPlatformUUID}, {"DPROFHASH_KEY", hash}}));
}

TEST_F(KavloDeviceTest, HashedAddressOfTheConfiguredInterface) {
    machine->setHardwareAddress("br0", "52:54:00:AB:CD:EF");
    struct Case {
        const char* what;
        std::optional<std::string> setting;
        std::optional<std::string> defaultAddress;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"default rule", std::nullopt, "3C:7C:3F:1A:2B:10", "666C5825FA8C39DB38F87A32122D7761"},
        {"named interface", "br0", "3C:7C:3F:1A:2B:10", "56EBFAE8D12EC0D13990EC9A79E1CD35"},
        // No address: absent, never the hash of "Kavlo(null)UniqueID" that all such devices share.
        {"named interface missing", "wlan0", "3C:7C:3F:1A:2B:10", std::nullopt},
        {"no qualifying link", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        machine->setDefaultHardwareAddress(c.defaultAddress);
        auto d = device(c.setting);
        EXPECT_EQ(d->ethernetMACHash(), c.expected) << c.what;
        EXPECT_EQ(d->hashedMacAddress(), c.expected) << c.what;
        EXPECT_NE(d->ethernetMACHash(), "A4D7D4FB5BE393BE13913483A9A173AF") << c.what;
        const auto queries = machine->hardwareAddressQueries();
        ASSERT_FALSE(queries.empty());
        EXPECT_EQ(queries.back(), c.setting) << c.what;
    }
    // The hashed address is not persisted.
    device()->persistData();
    auto stored = store->secureDictionaryForKey("DINFO");
    ASSERT_TRUE(stored.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *stored) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"DNAME_KEY", "DPROFHASH_KEY", "DSERIALNO_KEY", "DUDID_KEY"}));
}

TEST_F(KavloDeviceTest, FallbacksForAMachineThatSaysNothing) {
    machine->setPlatformUUID(std::nullopt);
    machine->setSerialNumber(std::nullopt);
    machine->setModel(std::nullopt);
    machine->setOsVersion(std::nullopt);
    machine->setDefaultHardwareAddress(std::nullopt);
    auto d = device();
    EXPECT_EQ(d->hwtype(), "Mac");
    EXPECT_EQ(d->osversion(), "10.x");
    EXPECT_EQ(d->udid(), std::nullopt);
    EXPECT_EQ(d->serialNumber(), std::nullopt);
    EXPECT_EQ(d->ethernetMACHash(), std::nullopt);
    EXPECT_EQ(d->name(), "Family Laptop");

    machine->setModel("");
    EXPECT_EQ(device()->hwtype(), "Mac");

    d->persistData();
    auto stored = store->secureDictionaryForKey("DINFO");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->count("DUDID_KEY"), 0u);
    EXPECT_EQ(stored->count("DSERIALNO_KEY"), 0u);
    EXPECT_EQ(stored->count("DID_KEY"), 0u);
}
