// The local certificate authority against real OpenSSL handshakes, the openssl command-line
// tools as independent checks, and real files under a temporary root. Keys come from the test
// PKI's pool through the key source hook, except in the profile test, which keeps the real
// key generator.

#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/BuildInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/TlsSettings.h"
#include "platform/process/Process.h"
#include "platform/tls/SystemTrust.h"
#include "service/tests/Proxy/TLS/CertificateStoreFixture.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TlsTestPeers.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using IdentityRef = HTTPSCertificateStore::IdentityRef;
using test::CertificateStoreTest;
using test::kDay;
using test::kStart;
using test::serialText;

ProcessResult run(std::vector<std::string> argv, std::string input = {}) {
    ProcessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.input = std::move(input);
    options.timeoutSeconds = 60;
    return Process::runSync(std::move(options));
}

// ---------------------------------------------------------------------------------------------
// TLS with the identities

TlsSettingsPtr serverSettings(const HTTPSCertificateStore& store, const IdentityRef& id) {
    auto settings = TlsSettings::makeServer();
    settings->setIdentity(id->certificate, id->key, {store.rootCertificate()});
    OptError error = settings->prepare();
    EXPECT_FALSE(error) << error->localizedDescription();
    return settings;
}

TEST_F(CertificateStoreTest, IdentityCompletesHandshakesWithClientsTrustingOnlyTheRoot) {
    auto store = open();
    auto id = get(*store, "shop.test");
    ASSERT_TRUE(id);
    ASSERT_TRUE(store->rootCertificate());
    test::TlsTestListener listener(*serverSettings(*store, id));

    EXPECT_EQ(test::tlsHandshake(listener.port(), store->rootCertificatePem(), "shop.test"), "ok");
    // The same identity does not pass for another name, nor for a client trusting another root.
    EXPECT_NE(test::tlsHandshake(listener.port(), store->rootCertificatePem(), "other.test"), "ok");
    EXPECT_NE(test::tlsHandshake(listener.port(), test::readFile(test::pkiFile("ca.pem")), "shop.test"), "ok");

    // openssl s_client, with the root file the store wrote for the browser installers.
    const std::string rootFile = store->rootCertificatePath();
    ASSERT_TRUE(fs::exists(rootFile));
    auto r =
        run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), "-verify_return_error",
             "-CAfile", rootFile, "-servername", "shop.test", "-verify_hostname", "shop.test", "-brief"});
    EXPECT_TRUE(r.succeeded()) << r.standardOutput << r.standardError;
    EXPECT_NE(r.standardError.find("Verification: OK"), std::string::npos) << r.standardError;
    EXPECT_EQ(listener.servedName(), "shop.test");
}

// ---------------------------------------------------------------------------------------------
// Certificate profiles, checked with openssl x509 -text

std::string x509Text(const std::string& pem) {
    auto r = run({"openssl", "x509", "-noout", "-text", "-nameopt", "oneline"}, pem);
    EXPECT_TRUE(r.succeeded()) << r.standardError;
    return r.standardOutput;
}

std::string x509Field(const std::string& pem, const std::string& option) {
    auto r = run({"openssl", "x509", "-noout", option}, pem);
    EXPECT_TRUE(r.succeeded()) << r.standardError;
    std::string out = r.standardOutput;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string gmt(double unixTime) {
    std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
    return buf;
}

std::string isoTime(double unixTime) {
    std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

TEST_F(CertificateStoreTest, RootAndLeafFollowTheProfileFieldByField) {
    auto store = open(/*realKeys=*/true);
    auto id = get(*store, "shop.test");
    ASSERT_TRUE(id);
    const std::string rootPem = store->rootCertificatePem();
    const std::string leafPem = id->certificate.pem();
    const std::string dn = "C = US, ST = California, L = Los Angeles, O = Kavlo Test, OU = IT, CN = ";
    // The root's name carries the moment it was made.
    const std::string rootName = "com.kavlo.service " + isoTime(kStart);

    struct Expect {
        const char* what;
        std::string pem;
        std::string subject;
        double validity;
        std::string san;
        bool ca;
    };
    const Expect cases[] = {
        {"root", rootPem, dn + rootName, 157680000, "DNS:com.kavlo.service", true},
        {"leaf", leafPem, dn + "shop.test", 31536000, "DNS:shop.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = x509Text(c.pem);
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
        EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
        EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
        EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
        EXPECT_EQ(x509Field(c.pem, "-subject").substr(0, 8), "subject=");
        EXPECT_EQ(run({"openssl", "x509", "-noout", "-subject", "-nameopt", "oneline,sep_comma_plus_space"}, c.pem)
                      .standardOutput,
                  "subject=" + c.subject + "\n");
        EXPECT_EQ(run({"openssl", "x509", "-noout", "-issuer", "-nameopt", "oneline,sep_comma_plus_space"}, c.pem)
                      .standardOutput,
                  "issuer=" + dn + rootName + "\n");
        EXPECT_EQ(x509Field(c.pem, "-startdate"), "notBefore=" + gmt(kStart - 3600));
        EXPECT_EQ(x509Field(c.pem, "-enddate"), "notAfter=" + gmt(kStart + c.validity));

        // Extensions: the SAN and key identifiers for everyone; critical CA:TRUE on the root
        // only; nothing else. The authority key is the root's.
        auto ext = run({"openssl", "x509", "-noout", "-ext", "subjectAltName,basicConstraints"}, c.pem).standardOutput;
        EXPECT_NE(ext.find("X509v3 Subject Alternative Name: \n    " + c.san + "\n"), std::string::npos) << ext;
        EXPECT_EQ(ext.find("X509v3 Basic Constraints: critical\n    CA:TRUE") != std::string::npos, c.ca) << ext;
        int extensions = 0;
        for (auto at = text.find("X509v3 "); at != std::string::npos; at = text.find("X509v3 ", at + 1)) ++extensions;
        EXPECT_EQ(extensions, c.ca ? 5 : 4) << text;  // the "X509v3 extensions:" heading too
        auto ids = run({"openssl", "x509", "-noout", "-ext", "subjectKeyIdentifier,authorityKeyIdentifier"}, c.pem)
                       .standardOutput;
        auto rootIds = run({"openssl", "x509", "-noout", "-ext", "subjectKeyIdentifier"}, rootPem).standardOutput;
        const std::string rootKeyId = rootIds.substr(rootIds.find("\n    ") + 5, 59);
        EXPECT_EQ(rootKeyId.size(), 59u) << rootIds;
        EXPECT_NE(ids.find("X509v3 Authority Key Identifier: \n    "), std::string::npos) << ids;
        EXPECT_NE(ids.find(rootKeyId, ids.find("Authority Key Identifier")), std::string::npos) << ids;

        // Serial: 16 content bytes, each the code of 0-9 or A-F.
        auto serial = x509Field(c.pem, "-serial");
        EXPECT_TRUE(std::regex_match(serial, std::regex("serial=(3[0-9]|4[1-6]){16}"))) << serial;
    }

    // The serial is the first 16 hex digits of MD5 of "%f,<identifier>" at the time made.
    const tls::Certificate rootCert = tls::Certificate::fromPem(rootPem);
    const std::string expected =
        crypto::hexEncode(crypto::md5(std::to_string(absoluteFromUnix(kStart)) + ",com.kavlo.service")).substr(0, 16);
    EXPECT_EQ(serialText(rootCert), expected);
    // The root file is named by the serial's 32 hex digits.
    EXPECT_EQ(fs::path(store->rootCertificatePath()).filename().string(),
              crypto::hexEncode(crypto::bytesOf(expected)) + ".crt");

    // The root verifies the leaf; openssl verify as the independent judge.
    auto rootFile = root.path() / "root.pem";
    std::ofstream(rootFile) << rootPem;
    auto verify = run({"openssl", "verify", "-CAfile", rootFile.string(), "-attime",
                       std::to_string(static_cast<long>(kStart)), "-verify_hostname", "shop.test"},
                      leafPem);
    EXPECT_TRUE(verify.succeeded()) << verify.standardOutput << verify.standardError;
}

TEST_F(CertificateStoreTest, LongNameKeepsItsSanButNoCommonName) {
    auto store = open();
    const std::string name = std::string(60, 'a') + "." + std::string(20, 'b') + ".test";
    auto id = get(*store, name);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->certificate.commonName(), std::nullopt);
    EXPECT_TRUE(id->certificate.matchesHost(name));
}

// ---------------------------------------------------------------------------------------------
// Names

TEST_F(CertificateStoreTest, OnlyPlainHostNamesGetIdentities) {
    auto store = open();
    const int keysAfterRoot = pool.calls;
    const std::string refused[] = {
        "",
        "shop.test,DNS:evil.test",  // would add a name if it were extension text
        "*.shop.test",
        "shop test",
        "x..y",
        ".shop.test",
        "shop.test\n",
        "../../etc/passwd",
        std::string(64, 'a') + ".test",
        std::string(250, 'a') + ".test",
    };
    for (const auto& name : refused) {
        EXPECT_EQ(get(*store, name), nullptr) << name;
    }
    EXPECT_EQ(pool.calls, keysAfterRoot);
    for (const auto& entry : fs::directory_iterator(store->storePath())) {
        EXPECT_EQ(entry.path().filename(), "root.keychain") << entry.path();
    }
}

TEST_F(CertificateStoreTest, NamesAreCaseBlindAndFilesAreNamedByTheirHash) {
    auto store = open();
    auto a = get(*store, "Shop.Test");
    auto b = get(*store, "shop.test");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    const std::string file = store->identityPathForDomain("SHOP.test");
    EXPECT_EQ(fs::path(file).filename().string(),
              crypto::hexEncode(crypto::sha256(std::string("shop.test")), crypto::HexCase::Lower) + ".identity");
    EXPECT_TRUE(fs::exists(file));
    // The key lies encrypted: neither the name nor a PEM header shows in the file.
    const std::string bytes = test::readFile(file);
    EXPECT_EQ(bytes.find("shop.test"), std::string::npos);
    EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(store->storePath()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------------------------
// Restart: what is kept, what is made again

TEST_F(CertificateStoreTest, RestartKeepsRootAndIdentities) {
    std::string rootPem, leafSerial;
    {
        auto store = open();
        rootPem = store->rootCertificatePem();
        auto id = get(*store, "shop.test");
        ASSERT_TRUE(id);
        leafSerial = serialText(id->certificate);
    }
    ASSERT_EQ(newRoots.size(), 1u);
    EXPECT_EQ(fs::path(newRoots[0]).parent_path(), keychains());
    const int keys = pool.calls;
    clock->advance(kDay);
    auto store = open();
    EXPECT_EQ(store->rootCertificatePem(), rootPem);
    auto id = get(*store, "shop.test");
    ASSERT_TRUE(id);
    EXPECT_EQ(serialText(id->certificate), leafSerial);
    EXPECT_EQ(pool.calls, keys);  // nothing was generated
    EXPECT_EQ(newRoots.size(), 1u);
}

// Each case changes the world between two runs; the stored leaf must then be made again.
TEST_F(CertificateStoreTest, StoredIdentityThatCannotServeIsMadeAgain) {
    struct Case {
        const char* what;
        std::function<void(CertificateStoreTest&, const std::string& leafFile)> change;
        bool newRoot;
    };
    const Case cases[] = {
        {"expires within a day",
         [](CertificateStoreTest& t, const std::string&) {
             t.clock->advance(HTTPSCertificateStore::kLeafValidity - kDay / 2);
         },
         false},
        {"expired",
         [](CertificateStoreTest& t, const std::string&) {
             t.clock->advance(HTTPSCertificateStore::kLeafValidity + kDay);
         },
         false},
        {"issued by an earlier root (the root's key file was lost)",
         [](CertificateStoreTest&, const std::string& leafFile) {
             ASSERT_TRUE(fs::remove(fs::path(leafFile).parent_path() / "root.keychain"));
         },
         true},
        {"expired root",
         [](CertificateStoreTest& t, const std::string&) {
             t.clock->advance(HTTPSCertificateStore::kRootValidity + kDay);
         },
         true},
        {"damaged file",
         [](CertificateStoreTest&, const std::string& leafFile) {
             std::string bytes = test::readFile(leafFile);
             bytes[bytes.size() / 2] ^= 0x01;
             std::ofstream(leafFile, std::ios::binary | std::ios::trunc) << bytes;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(keychains());
        fs::remove_all(root.under("/usr/local"));
        std::string oldSerial, oldRoot, leafFile;
        {
            auto store = open();
            auto id = get(*store, "shop.test");
            ASSERT_TRUE(id);
            oldSerial = serialText(id->certificate);
            oldRoot = store->rootCertificatePem();
            leafFile = store->identityPathForDomain("shop.test");
        }
        c.change(*this, leafFile);
        clock->advance(1);  // a new serial needs a new moment
        auto store = open();
        EXPECT_EQ(store->rootCertificatePem() != oldRoot, c.newRoot);
        auto id = get(*store, "shop.test");
        ASSERT_TRUE(id);
        EXPECT_NE(serialText(id->certificate), oldSerial);
        EXPECT_TRUE(id->certificate.isIssuedBy(store->rootCertificate()));
        std::time_t t = static_cast<std::time_t>(clock->wallNow() + 300 * kDay);
        EXPECT_GT(id->certificate.notAfter(), t);
        // The replacement is what the next run finds.
        const std::string serial = serialText(id->certificate);
        store.reset();
        auto again = open();
        EXPECT_EQ(serialText(get(*again, "shop.test")->certificate), serial);
    }
}

// The root stays the same across a restart with its trusted copy gone and across an update (a
// new build's store); a root made anew has a subject of its own.
TEST_F(CertificateStoreTest, RootOutlivesLostTrustAndUpdates) {
    const fs::path trustedCopy = root.under("/usr/local/share/ca-certificates/com.kavlo.service.crt");
    std::string rootPem, storePath;
    {
        auto store = open();
        rootPem = store->rootCertificatePem();
        storePath = store->storePath();
    }
    ASSERT_TRUE(fs::remove(trustedCopy));
    clock->advance(kDay);
    {
        auto store = open();
        EXPECT_EQ(store->rootCertificatePem(), rootPem);
        EXPECT_EQ(test::readFile(trustedCopy), rootPem) << "the same root is trusted again";
    }
    // An earlier build's store: the next build keeps its root and removes the store.
    const fs::path earlier = keychains() / "0123abcd.certs.keychain";
    fs::rename(storePath, earlier);
    clock->advance(kDay);
    {
        auto store = open();
        EXPECT_EQ(store->rootCertificatePem(), rootPem);
        EXPECT_FALSE(fs::exists(earlier));
        auto id = get(*store, "shop.test");
        ASSERT_TRUE(id);
        EXPECT_TRUE(id->certificate.isIssuedBy(store->rootCertificate()));
    }
    EXPECT_EQ(newRoots.size(), 1u);

    // Lost: a new root, whose subject differs from the old one's.
    ASSERT_TRUE(fs::remove(fs::path(storePath) / "root.keychain"));
    clock->advance(1);
    auto store = open();
    ASSERT_NE(store->rootCertificatePem(), rootPem);
    EXPECT_NE(x509Field(store->rootCertificatePem(), "-subject"), x509Field(rootPem, "-subject"));
    EXPECT_EQ(newRoots.size(), 2u);
}

// A name seen once leaves a file; once past its validity it goes, at the next daily look-up in
// the store folder and at start.
TEST_F(CertificateStoreTest, IdentitiesPastTheirValidityAreRemovedDailyAndAtStart) {
    auto store = open();
    ASSERT_TRUE(get(*store, "old.test"));
    const fs::path oldFile = store->identityPathForDomain("old.test");
    clock->advance(200 * kDay);
    ASSERT_TRUE(get(*store, "new.test"));
    const fs::path newFile = store->identityPathForDomain("new.test");
    clock->advance(170 * kDay);
    ASSERT_TRUE(fs::exists(oldFile));
    ASSERT_TRUE(get(*store, "third.test"));
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_TRUE(fs::exists(newFile));
    const fs::path thirdFile = store->identityPathForDomain("third.test");

    clock->advance(200 * kDay);
    store.reset();
    store = open();
    EXPECT_FALSE(fs::exists(newFile));
    EXPECT_TRUE(fs::exists(thirdFile));
    store->removeExpiredIdentities();
    EXPECT_TRUE(fs::exists(thirdFile));
}

TEST_F(CertificateStoreTest, NewBuildStartsANewStoreAndRemovesOldOnes) {
    fs::create_directories(keychains() / "0123abcd.certs.keychain");
    std::ofstream(keychains() / "0123abcd.certs.keychain" / "root.keychain") << "old";
    std::ofstream(keychains() / "KavloService.sdata.keychain") << "other store";
    auto store = open();
    EXPECT_FALSE(fs::exists(keychains() / "0123abcd.certs.keychain"));
    EXPECT_TRUE(fs::exists(keychains() / "KavloService.sdata.keychain"));
    std::string unique = BuildIdentity::uniqueId();
    std::transform(unique.begin(), unique.end(), unique.begin(), ::tolower);
    EXPECT_EQ(fs::path(store->storePath()).filename().string(), unique + ".certs.keychain");
    // The trusted copy is the root the store serves.
    EXPECT_EQ(test::readFile(root.under("/usr/local/share/ca-certificates/com.kavlo.service.crt")),
              store->rootCertificatePem());
}

TEST_F(CertificateStoreTest, WithoutTheKeychainPasswordNothingIsServed) {
    HTTPSCertificateStore::Options o;
    o.clock = clock;
    o.keySource = pool.source();
    o.systemTrust = trust();
    auto store = HTTPSCertificateStore::create(Deployment({{"KAVLO_ROOT", root.path().string()}}), o);
    EXPECT_FALSE(store->hasKeychain());
    EXPECT_FALSE(store->rootCertificate());
    EXPECT_EQ(get(*store, "shop.test"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Cache

TEST_F(CertificateStoreTest, CacheKeepsThe150MostRecentlyUsedNames) {
    auto store = open();
    auto name = [](int i) { return "site" + std::to_string(i) + ".test"; };
    std::vector<IdentityRef> first;
    for (int i = 0; i < 150; ++i) first.push_back(get(*store, name(i)));
    ASSERT_EQ(store->cachedDomains().size(), 150u);
    // site0 is used again: it moves to the front, so site1 is now the least recently used.
    EXPECT_EQ(get(*store, name(0)), first[0]);
    EXPECT_EQ(store->cachedDomains().front(), name(0));

    const int keys = pool.calls;
    get(*store, name(150));
    auto cached = store->cachedDomains();
    EXPECT_EQ(cached.size(), 150u);
    EXPECT_EQ(cached.front(), name(150));
    EXPECT_EQ(std::find(cached.begin(), cached.end(), name(1)), cached.end());
    EXPECT_NE(std::find(cached.begin(), cached.end(), name(0)), cached.end());
    EXPECT_EQ(pool.calls, keys + 1);

    // The evicted name comes back from its file, not from a new key; the caller's old handle
    // stays valid all along.
    auto back = get(*store, name(1));
    ASSERT_TRUE(back);
    EXPECT_NE(back, first[1]);
    EXPECT_EQ(serialText(back->certificate), serialText(first[1]->certificate));
    EXPECT_EQ(pool.calls, keys + 1);
    EXPECT_TRUE(first[1]->certificate.matchesKey(first[1]->key));
    cached = store->cachedDomains();
    EXPECT_EQ(std::find(cached.begin(), cached.end(), name(2)), cached.end());
}

TEST_F(CertificateStoreTest, CachedIdentityNearItsEndIsMadeAgain) {
    auto store = open();
    auto old = get(*store, "shop.test");
    clock->advance(HTTPSCertificateStore::kLeafValidity - kDay / 2);
    auto renewed = get(*store, "shop.test");
    ASSERT_TRUE(renewed);
    EXPECT_NE(serialText(renewed->certificate), serialText(old->certificate));
}

TEST_F(CertificateStoreTest, ConcurrentRequestsForOneNameShareOneGeneration) {
    auto store = open();
    const int keys = pool.calls;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.beforeEach = [released] { released.wait(); };

    constexpr int kRequests = 16;
    std::vector<std::promise<IdentityRef>> answers(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            store->identityForDomain("busy.test", [&answers, i](IdentityRef id) { answers[i].set_value(id); });
        });
    }
    for (auto& t : threads) t.join();
    release.set_value();  // every request is in before the one generation may finish
    std::vector<IdentityRef> got;
    for (auto& a : answers) got.push_back(a.get_future().get());
    pool.beforeEach = nullptr;
    EXPECT_EQ(pool.calls, keys + 1);
    for (const auto& id : got) {
        ASSERT_TRUE(id);
        EXPECT_EQ(id, got.front());
    }
}

// A uid past its budget of new names gets none for the rest of the minute; names the store
// already holds, other uids and connections with no uid are not held back.
TEST_F(CertificateStoreTest, FirstSeenNamesPerUidAreCappedPerMinute) {
    auto store = open(false, 2);
    const std::int64_t child = 1001, other = 1002;
    ASSERT_TRUE(get(*store, "one.test", child));
    ASSERT_TRUE(get(*store, "two.test", child));
    EXPECT_FALSE(get(*store, "three.test", child));
    EXPECT_FALSE(get(*store, "four.test", child));
    EXPECT_TRUE(get(*store, "one.test", child)) << "a cached name is served";
    EXPECT_TRUE(get(*store, "three.test", other));
    EXPECT_TRUE(get(*store, "uncounted.test"));
    EXPECT_TRUE(get(*store, "three.test", child)) << "made for another uid, now held";
    clock->advance(60);
    EXPECT_TRUE(get(*store, "four.test", child)) << "a new minute, a new budget";
}

// ---------------------------------------------------------------------------------------------
// Imported bundles

TEST_F(CertificateStoreTest, ImportedBundleIsKeptApartFromServerNames) {
    auto store = open();
    const std::string p12 = test::readFile(test::pkiFile("client.p12"));
    const Data bundle(p12.begin(), p12.end());
    auto import = [&](std::optional<std::string> pass) {
        std::promise<IdentityRef> done;
        store->identityForDomain("MDMCERT", bundle, pass, true, [&](IdentityRef id) { done.set_value(id); });
        return done.get_future().get();
    };
    EXPECT_EQ(import(std::nullopt), nullptr);
    EXPECT_EQ(import(std::string("wrong")), nullptr);

    auto first = import(std::string("test"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->certificate.commonName().value_or(""), "kavlo-test-client");
    EXPECT_TRUE(first->certificate.matchesKey(first->key));
    // Every call imports again; the latest import is the one kept.
    auto second = import(std::string("test"));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(store->importedIdentity("MDMCERT"), second);

    // A server name that happens to spell the same never gets the imported identity.
    auto served = get(*store, "MDMCERT");
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->certificate.isSameObject(second->certificate));
    EXPECT_TRUE(served->certificate.isIssuedBy(store->rootCertificate()));

    // The caller's-thread form keeps the bundle's chain for client authentication and is the
    // identity the store keeps.
    EXPECT_FALSE(store->importBundle("MDMCERT", bundle, "wrong"));
    EXPECT_EQ(store->importedIdentity("MDMCERT"), second);
    auto contents = store->importBundle("MDMCERT", bundle, "test");
    ASSERT_TRUE(contents);
    auto kept = store->importedIdentity("MDMCERT");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept, second);
    EXPECT_TRUE(contents->certificate.isSameObject(kept->certificate));
    ASSERT_EQ(contents->chain.size(), 1u);
    const auto ca = tls::Certificate::fromPem(test::readFile(test::pkiFile("ca.pem")));
    EXPECT_EQ(contents->chain[0].commonName().value_or(""), ca.commonName().value_or("-"));
    EXPECT_FALSE(store->importBundle("", bundle, "test"));
}

}  // namespace
}  // namespace kavlo
