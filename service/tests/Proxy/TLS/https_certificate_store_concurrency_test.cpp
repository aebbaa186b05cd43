// The certificate store under names asked at once: first-seen names made side by side, a name
// from the store folder not held back by one waiting for its key, the per-uid budget holding,
// and the keys made ahead deepened once the store is in use. Keys come from the test PKI's pool
// behind a gate that counts who is inside; nothing here is timed.

#include <gtest/gtest.h>

#include <string>

#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/tests/Proxy/TLS/CertificateStoreFixture.h"
#include "tests/support/Eventually.h"

namespace kavlo {
namespace {

using test::Answers;
using test::IdentityRef;
using test::KeyGate;
using test::serialText;

class CertificateStoreConcurrency : public test::CertificateStoreTest {};

// First-seen names asked at once are made side by side, as many as the store has makers; the
// rest wait for a maker and are made too.
TEST_F(CertificateStoreConcurrency, FirstSeenNamesAskedAtOnceAreMadeInParallel) {
    auto store = open();
    KeyGate gate;
    pool.beforeEach = gate.hold();
    const std::size_t makers = HTTPSCertificateStore::identityMakers();
    const std::size_t names = makers + 2;
    Answers answers(names);
    for (std::size_t i = 0; i < names; ++i) {
        store->identityForDomain("site" + std::to_string(i) + ".test", answers.completion(i));
    }
    EXPECT_TRUE(test::eventually([&] { return gate.inside() == static_cast<int>(makers); }))
        << gate.inside() << " of " << makers << " makers at work";
    gate.open();
    for (std::size_t i = 0; i < names; ++i) {
        IdentityRef id = answers.get(i);
        ASSERT_TRUE(id);
        EXPECT_TRUE(id->certificate.matchesHost("site" + std::to_string(i) + ".test"));
    }
    pool.beforeEach = nullptr;
    EXPECT_EQ(gate.mostInside(), static_cast<int>(makers));
}

// A name whose identity is in the store folder is answered while another name waits for its
// key; a uid's budget holds for names asked at once (one fits, the others are refused without
// waiting for that key).
TEST_F(CertificateStoreConcurrency, ANameWaitingForItsKeyHoldsNoOtherNameBack) {
    IdentityRef before = get(*open(), "stored.test");
    ASSERT_TRUE(before);
    auto store = open(false, 1);
    KeyGate gate;
    pool.beforeEach = gate.hold();
    constexpr std::size_t kNames = 3;
    Answers answers(kNames);
    for (std::size_t i = 0; i < kNames; ++i) {
        store->identityForDomain("new" + std::to_string(i) + ".test", 1001, answers.completion(i));
    }
    auto answered = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kNames; ++i) n += answers.ready(i) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(test::eventually([&] { return gate.inside() == 1 && answered() == kNames - 1; }));
    for (std::size_t i = 0; i < kNames; ++i) {
        if (answers.ready(i)) {
            EXPECT_FALSE(answers.get(i)) << "past the budget";
        }
    }

    IdentityRef stored = get(*store, "stored.test");
    ASSERT_TRUE(stored);
    EXPECT_EQ(serialText(stored->certificate), serialText(before->certificate));
    EXPECT_EQ(answered(), kNames - 1) << "the name within the budget still waits for its key";
    gate.open();
    std::size_t made = 0;
    for (std::size_t i = 0; i < kNames; ++i) made += answers.get(i) ? 1 : 0;
    pool.beforeEach = nullptr;
    EXPECT_EQ(made, 1u);
}

// The stock of keys made ahead is small until the store is first asked for an identity, then
// deeper; once full it holds exactly its bound (every key made is in it or was handed out).
TEST_F(CertificateStoreConcurrency, KeysMadeAheadDeepenOnceIdentitiesAreAsked) {
    HTTPSCertificateStore::Options o;
    o.clock = clock;
    o.keySource = pool.source();
    o.makeKeysAhead = true;
    o.systemTrust = trust();
    o.keyFileIterations = 1000;
    auto store = HTTPSCertificateStore::create(deployment(), o);
    ASSERT_TRUE(store->rootCertificate());
    const int root = 1;
    ASSERT_TRUE(test::eventually([&] { return store->keysInStock() == HTTPSCertificateStore::kKeyStock; }));
    EXPECT_EQ(pool.calls, root + static_cast<int>(HTTPSCertificateStore::kKeyStock));

    for (const char* name : {"a.test", "b.test", "c.test"}) ASSERT_TRUE(get(*store, name));
    ASSERT_TRUE(test::eventually([&] { return store->keysInStock() == HTTPSCertificateStore::kKeyStockInUse; }));
    EXPECT_EQ(pool.calls, root + 3 + static_cast<int>(HTTPSCertificateStore::kKeyStockInUse));
}

}  // namespace
}  // namespace kavlo
