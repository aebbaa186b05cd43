#pragma once

// A certificate source for the TLS interception tests: the test PKI's server identity and CA.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

inline std::shared_ptr<x509_st> loadCertificate(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return std::shared_ptr<x509_st>(x, X509_free);
}

inline std::shared_ptr<evp_pkey_st> loadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
}

// Serves `identity` for every name but those in `namesWithoutIdentity`, on a thread of its own
// (as the real store completes on its queue), and records the names asked for. Set the members
// before the source is handed over.
class TestIdentitySource : public SSLConnectionManager::IdentitySource {
public:
    using Identity = SSLConnectionManager::IdentitySource::Identity;

    std::shared_ptr<const Identity> identity = std::make_shared<Identity>(
        Identity{loadCertificate(pkiFile("server.pem")), loadKey(pkiFile("server.key"))});
    std::shared_ptr<x509_st> root = loadCertificate(pkiFile("ca.pem"));
    std::set<std::string> namesWithoutIdentity;

    void identityForDomain(const std::string& name, IdentityCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(name);
        }
        auto served = namesWithoutIdentity.count(name) ? nullptr : identity;
        std::thread([served, completion = std::move(completion)] { completion(served); }).detach();
    }
    std::shared_ptr<x509_st> rootCertificate() const override { return root; }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

}  // namespace kavlo::test
