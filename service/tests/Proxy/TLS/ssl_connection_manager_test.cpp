// The interception decision against a real account (fixture accounts, the real store under a
// temporary root) and a real direct-access cache; the settings it builds are checked by a real
// handshake with openssl s_client. The certificate authority is a stand-in serving the test PKI.

#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/URL.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/TestIdentitySource.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TlsTestPeers.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using Identity = SSLConnectionManager::IdentitySource::Identity;

constexpr const char* kServiceDomain = "kavlo.invalid";
constexpr std::int64_t kUnmappedUid = 501;
constexpr std::int64_t kKidUid = 502;   // profile "child-1", allowed names below
constexpr std::int64_t kTeenUid = 503;  // profile "child-2", no allowed names

using PkiIdentitySource = test::TestIdentitySource;
using test::loadCertificate;
using test::loadKey;

class SSLConnectionManagerTest : public ::testing::Test {
protected:
    SSLConnectionManagerTest() {
        LocalAccountsSources sources = test::localAccountsUnder(root_, "5f3e2d1c0b0a09080706050403020100");
        test::writeTextFile(sources.groupFile, "sudo:x:27:parent\n");
        test::writeTextFile(sources.passwdFile,
                            "root:x:0:0:root:/root:/bin/bash\n"
                            "parent:x:501:20::/home/parent:/bin/bash\n"
                            "kid:x:502:20::/home/kid:/bin/bash\n"
                            "teen:x:503:20::/home/teen:/bin/bash\n");

        store_ = test::openStore(root_, clock_);
        auto device = std::make_shared<KavloDevice>(store_, std::make_shared<FakeDeviceInfo>());
        user_ = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, nullptr, LocalAccounts::create(sources),
                                            clock_);

        KavloUser::ProfileStore profiles;
        for (const char* id : {"child-1", "child-2"}) {
            auto p = std::make_shared<KavloProfile>();
            p->setIdentifier(std::string(id));
            profiles[id] = p;
        }
        user_->setProfiles(profiles);
        user_->setMacUserProfileMap(KavloUser::UidMap{{kKidUid, "child-1"}, {kTeenUid, "child-2"}});

        cache_->cacheAllowedSNIDomainList({"allowed.test", "*.wild.test"}, "child-1");

        source_->identity = std::make_shared<Identity>(
            Identity{loadCertificate(test::pkiFile("server.pem")), loadKey(test::pkiFile("server.key"))});
        source_->root = loadCertificate(test::pkiFile("ca.pem"));
        manager_ = std::make_shared<SSLConnectionManager>(user_, source_, cache_, kServiceDomain);
    }
    ~SSLConnectionManagerTest() override {
        manager_.reset();
        user_.reset();
        if (store_) store_->flush();
    }

    // Runs tlsSettingsForDomain and waits for its completion; counts the calls.
    TlsSettingsPtr settingsFor(const std::string& name) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        std::promise<TlsSettingsPtr> got;
        auto future = got.get_future();
        manager_->tlsSettingsForDomain(name, [calls, &got](TlsSettingsPtr s) {
            if (calls->fetch_add(1) == 0) got.set_value(std::move(s));
        });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        TlsSettingsPtr settings = future.get();
        // A second call would have landed by now if the store's thread made one.
        EXPECT_EQ(calls->load(), 1);
        return settings;
    }

    test::TempRoot root_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1.72e9);
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloUser> user_;
    std::shared_ptr<KavloDirectAccessCache> cache_ = std::make_shared<KavloDirectAccessCache>(clock_);
    std::shared_ptr<PkiIdentitySource> source_ = std::make_shared<PkiIdentitySource>();
    std::shared_ptr<SSLConnectionManager> manager_;
};

TEST_F(SSLConnectionManagerTest, TunnelDecision) {
    const std::string label63(63, 'a');
    struct Case {
        std::string name;
        std::int64_t uid;
        bool tunnel;
    };
    const Case cases[] = {
        // Without a child profile everything is intercepted, the service's own names too.
        {"api.kavlo.invalid", kUnmappedUid, false},
        {"shop.test", kUnmappedUid, false},
        {"allowed.test", kUnmappedUid, false},
        // The service's domain, label-aligned, any letter case.
        {"kavlo.invalid", kKidUid, true},
        {"api.kavlo.invalid", kKidUid, true},
        {"API.Kavlo.INVALID", kTeenUid, true},
        {"api.kavlo.invalid.evil.example", kKidUid, false},
        {"kavlo.invalid.evil.example", kTeenUid, false},
        {"evilkavlo.invalid", kKidUid, false},
        {"invalid", kKidUid, false},
        // The profile's allowed server names, and only that profile's.
        {"allowed.test", kKidUid, true},
        {"www.allowed.test", kKidUid, true},
        {"notallowed.test", kKidUid, false},
        {"a.wild.test", kKidUid, true},
        {"wild.test", kKidUid, false},
        {"allowed.test", kTeenUid, false},
        {"shop.test", kKidUid, false},
        // An underscore is a host-name character like any other.
        {"bad_name.test", kUnmappedUid, false},
        {"bad_name.test", kKidUid, false},
        {"_srv.kavlo.invalid", kKidUid, true},
        // Names that never get a certificate are never relayed either, whoever asks (the
        // connection then ends without settings).
        {"b\xC3\xBC"
         "cher.test",
         kKidUid, false},
        {"", kUnmappedUid, false},
        {"a..test", kUnmappedUid, false},
        {".shop.test", kUnmappedUid, false},
        {"shop.test.", kKidUid, false},
        {"shop.test:443", kUnmappedUid, false},
        {"shop test", kKidUid, false},
        {"api.kavlo.invalid:443", kKidUid, false},
        {std::string(64, 'a') + ".test", kUnmappedUid, false},
        {label63 + ".test", kKidUid, false},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd'), kKidUid, false},  // 253
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'd') + ".kavlo.invalid", kKidUid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.name + "\" uid " + std::to_string(c.uid));
        EXPECT_EQ(manager_->shouldTunnelForDomain(c.name, c.uid), c.tunnel);
    }
}

TEST_F(SSLConnectionManagerTest, ProfileOrListChangesAreSeenByTheNextDecision) {
    EXPECT_TRUE(manager_->shouldTunnelForDomain("allowed.test", kKidUid));
    cache_->removeSNICacheForProfileID("child-1");
    EXPECT_FALSE(manager_->shouldTunnelForDomain("allowed.test", kKidUid));
    EXPECT_TRUE(manager_->shouldTunnelForDomain("api.kavlo.invalid", kKidUid));
    user_->setMacUserProfileMap(KavloUser::UidMap{});
    EXPECT_FALSE(manager_->shouldTunnelForDomain("api.kavlo.invalid", kKidUid));
}

TEST(SSLConnectionManagerNames, ServiceDomainMatchesWholeLabels) {
    struct Case {
        const char* name;
        const char* domain;
        bool in;
    };
    const Case cases[] = {
        {"kavlo.invalid", "kavlo.invalid", true},
        {"a.b.kavlo.invalid", "kavlo.invalid", true},
        {"A.KAVLO.invalid", "Kavlo.Invalid", true},
        {"xkavlo.invalid", "kavlo.invalid", false},
        {"kavlo.invalid.x", "kavlo.invalid", false},
        {"kavlo.invalidx", "kavlo.invalid", false},
        {"invalid", "kavlo.invalid", false},
        {"kavlo.invalid", "", false},
        {"", "kavlo.invalid", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostIsInDomain(c.name, c.domain), c.in) << c.name << " in " << c.domain;
    }
}

// --- Settings -------------------------------------------------------------------------------

TEST_F(SSLConnectionManagerTest, SettingsPresentTheIdentityThenTheRootAndVerify) {
    const TlsSettingsPtr settings = settingsFor("localhost");
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->isServer());
    EXPECT_EQ(source_->asked(), std::vector<std::string>{"localhost"});

    test::TlsTestListener server(*settings);
    ASSERT_NE(server.port(), 0);
    const auto result = test::ChildProcess::run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-servername", "localhost",
         "-verify_hostname", "localhost", "-CAfile", test::pkiFile("ca.pem"), "-verify_return_error", "-showcerts"},
        {}, std::chrono::seconds(30));
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_NE(result.out.find("Verify return code: 0 (ok)"), std::string::npos) << result.out;
    // The chain on the wire: our leaf first, then the root; nothing more.
    const auto leafAt = result.out.find(" 0 s:CN = localhost");
    const auto rootAt = result.out.find(" 1 s:O = Kavlo Test, CN = Kavlo Test CA");
    EXPECT_NE(leafAt, std::string::npos) << result.out;
    EXPECT_NE(rootAt, std::string::npos) << result.out;
    EXPECT_LT(leafAt, rootAt);
    EXPECT_EQ(result.out.find(" 2 s:"), std::string::npos) << result.out;
}

TEST_F(SSLConnectionManagerTest, NoSettingsWithoutAUsableIdentityOrRoot) {
    struct Case {
        const char* label;
        std::string name;
        std::function<void(PkiIdentitySource&)> damage;
        bool storeAsked;
    };
    const Case cases[] = {
        {"no identity", "shop.test", [](PkiIdentitySource& s) { s.identity = nullptr; }, true},
        {"identity without a key", "shop.test",
         [](PkiIdentitySource& s) {
             s.identity = std::make_shared<Identity>(Identity{s.identity->certificate, {}});
         },
         true},
        {"no root", "shop.test", [](PkiIdentitySource& s) { s.root = {}; }, true},
        {"key of another certificate", "shop.test",
         [](PkiIdentitySource& s) {
             s.identity =
                 std::make_shared<Identity>(Identity{s.identity->certificate, loadKey(test::pkiFile("pool/key1.pem"))});
         },
         true},
        {"name that gets no certificate", "bad name.test", [](PkiIdentitySource&) {}, false},
        {"empty name", "", [](PkiIdentitySource&) {}, false},
    };
    const auto goodIdentity = source_->identity;
    const auto goodRoot = source_->root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        source_ = std::make_shared<PkiIdentitySource>();
        source_->identity = goodIdentity;
        source_->root = goodRoot;
        c.damage(*source_);
        manager_ = std::make_shared<SSLConnectionManager>(user_, source_, cache_, kServiceDomain);
        EXPECT_EQ(settingsFor(c.name), nullptr);
        EXPECT_EQ(source_->asked().empty(), !c.storeAsked);
    }
}

}  // namespace
}  // namespace kavlo
