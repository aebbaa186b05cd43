#pragma once

// A certificate source for the TLS interception tests: the test PKI's server identity and CA.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TlsTestPeers.h"

namespace kavlo::test {

// Serves `identity` for every name but those in `namesWithoutIdentity`, on a thread of its own
// (as the real store completes on its queue), and records the names asked for. Set the members
// before the source is handed over.
class TestIdentitySource : public SSLConnectionManager::IdentitySource {
public:
    using Identity = SSLConnectionManager::IdentitySource::Identity;

    std::shared_ptr<const Identity> identity =
        std::make_shared<Identity>(Identity{loadCertificate(pkiFile("server.pem")), loadKey(pkiFile("server.key"))});
    tls::Certificate root = loadCertificate(pkiFile("ca.pem"));
    std::set<std::string> namesWithoutIdentity;

    void identityForDomain(const std::string& name, IdentityCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(name);
        }
        auto served = namesWithoutIdentity.count(name) ? nullptr : identity;
        std::thread([served, completion = std::move(completion)] { completion(served); }).detach();
    }
    tls::Certificate rootCertificate() const override { return root; }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

}  // namespace kavlo::test
