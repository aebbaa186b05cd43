#pragma once

// The certificate store's test world: a temporary root, a manual clock, the test PKI's pool
// keys through the key source hook, and helpers for answers arriving on the store's threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/tls/SystemTrust.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TlsTestPeers.h"

namespace kavlo::test {

using IdentityRef = HTTPSCertificateStore::IdentityRef;

// Whole seconds of the real time, so clients checking against their own clock agree.
inline const double kStart = static_cast<double>(std::time(nullptr));
constexpr double kDay = 86400;

// The serial number's content bytes as text (the store makes them hex characters).
inline std::string serialText(const tls::Certificate& cert) {
    const Data serial = cert.serialNumber();
    return std::string(serial.begin(), serial.end());
}

// Pool keys handed out in turn; counts how many keys the store asked for.
struct PoolKeys {
    std::vector<tls::PrivateKey> keys;
    std::atomic<int> calls{0};
    std::function<void()> beforeEach;  // runs on the store's thread before a key is given

    PoolKeys() {
        for (int i = 1; i <= 8; ++i)
            keys.push_back(test::loadKey(test::pkiFile("pool/key" + std::to_string(i) + ".pem")));
    }
    HTTPSCertificateStore::KeySource source() {
        return [this] {
            if (beforeEach) beforeEach();
            int n = calls++;
            return keys[static_cast<std::size_t>(n) % keys.size()];
        };
    }
};

class CertificateStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        for (const auto& key : pool.keys) ASSERT_TRUE(key) << "test PKI key pool missing";
    }

    Deployment deployment() const {
        return Deployment({{"KAVLO_ROOT", root.path().string()},
                           {"KAVLO_KEYCHAIN_PASSWORD", "tqz5w8rhe"},
                           {"KAVLO_ORGANISATION_NAME", "Kavlo Test"}});
    }

    // Trust goes below the temporary root; the bundle tool is the system trust test's business.
    std::shared_ptr<SystemTrust> trust() const {
        SystemTrustOptions o;
        o.updateTool.clear();
        return std::make_shared<SystemTrust>(deployment(), o);
    }

    std::shared_ptr<HTTPSCertificateStore> open(bool realKeys = false, std::int64_t firstSeenPerMinute = 0) {
        HTTPSCertificateStore::Options o;
        o.clock = clock;
        o.firstSeenNamesPerMinute = firstSeenPerMinute;
        if (!realKeys) o.keySource = pool.source();
        o.systemTrust = trust();
        o.keyFileIterations = 1000;
        o.newRootHandler = [this](const std::string& path) { newRoots.push_back(path); };
        return HTTPSCertificateStore::create(deployment(), o);
    }

    static IdentityRef get(HTTPSCertificateStore& store, const std::string& name,
                           std::int64_t uid = SSLConnectionManager::kNoUid) {
        std::promise<IdentityRef> done;
        auto future = done.get_future();
        store.identityForDomain(name, uid, [&done](IdentityRef id) { done.set_value(std::move(id)); });
        // A guard against a hang, not a speed check.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no identity answer for " << name;
            return nullptr;
        }
        return future.get();
    }

    std::filesystem::path keychains() const { return root.under("/Library/Kavlo/Keychains"); }

    test::TempRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    PoolKeys pool;
    std::vector<std::string> newRoots;
};

// Holds every key request until opened and counts those inside at once: how many names are
// being made in parallel, without timing anything. Opens when it goes, so a failed test does
// not leave the store's threads waiting.
class KeyGate {
public:
    ~KeyGate() { state_->open(); }
    std::function<void()> hold() const {
        return [s = state_] {
            const int now = ++s->inside;
            int most = s->mostInside;
            while (now > most && !s->mostInside.compare_exchange_weak(most, now)) {}
            s->opened.wait();
            --s->inside;
        };
    }
    void open() { state_->open(); }
    int inside() const { return state_->inside; }
    int mostInside() const { return state_->mostInside; }

private:
    struct State {
        std::promise<void> release;
        std::shared_future<void> opened = release.get_future().share();
        std::atomic<bool> done{false};
        std::atomic<int> inside{0}, mostInside{0};
        void open() {
            if (!done.exchange(true)) release.set_value();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Answers arriving on the store's threads, one promise per name.
struct Answers {
    explicit Answers(std::size_t n) : promises(n) {
        for (auto& p : promises) futures.push_back(p.get_future().share());
    }
    HTTPSCertificateStore::IdentityCompletion completion(std::size_t i) {
        return [this, i](IdentityRef id) { promises[i].set_value(std::move(id)); };
    }
    bool ready(std::size_t i) { return futures[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    IdentityRef get(std::size_t i) {
        if (futures[i].wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no identity answer " << i;
            return nullptr;
        }
        return futures[i].get();
    }
    std::vector<std::promise<IdentityRef>> promises;
    std::vector<std::shared_future<IdentityRef>> futures;
};

}  // namespace kavlo::test
