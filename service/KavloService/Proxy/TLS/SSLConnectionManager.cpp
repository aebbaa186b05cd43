#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"

#include <unordered_map>
#include <utility>

#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Mutex.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"

namespace kavlo {

// Settings by identity object: the store hands out one shared identity per name while it is
// cached, so a hit means the same certificate and key. The weak reference tells a reused
// address from the identity that was there.
class SSLConnectionManager::SettingsCache {
public:
    TlsSettingsPtr find(const std::shared_ptr<const IdentitySource::Identity>& identity) {
        MutexLock lock(mutex_);
        auto it = entries_.find(identity.get());
        if (it == entries_.end() || it->second.identity.lock() != identity) return nullptr;
        return it->second.settings;
    }

    void keep(const std::shared_ptr<const IdentitySource::Identity>& identity, TlsSettingsPtr settings) {
        MutexLock lock(mutex_);
        if (entries_.size() >= kSettingsCacheLimit) {
            std::erase_if(entries_, [](const auto& entry) { return entry.second.identity.expired(); });
            if (entries_.size() >= kSettingsCacheLimit) entries_.clear();
        }
        entries_[identity.get()] = Entry{identity, std::move(settings)};
    }

private:
    struct Entry {
        std::weak_ptr<const IdentitySource::Identity> identity;
        TlsSettingsPtr settings;
    };
    Mutex mutex_;
    std::unordered_map<const IdentitySource::Identity*, Entry> entries_ GUARDED_BY(mutex_);
};

SSLConnectionManager::SSLConnectionManager(std::shared_ptr<const AccountView> account,
                                           std::shared_ptr<IdentitySource> certStore,
                                           std::shared_ptr<KavloDirectAccessCache> directAccessCache,
                                           std::string serviceDomain)
    : account_(std::move(account)),
      certStore_(std::move(certStore)),
      directAccessCache_(std::move(directAccessCache)),
      serviceDomain_(std::move(serviceDomain)),
      settingsCache_(std::make_shared<SettingsCache>()) {}

bool SSLConnectionManager::isPlainHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(ascii::isAlnum(c) || c == '-' || c == '_') || ++label > 63) return false;
    }
    return label != 0;
}

bool SSLConnectionManager::shouldTunnelForDomain(std::string_view domain, std::int64_t uid) const {
    // Never relayed: a tunnel would go wherever such a name leads. Interception finds no
    // certificate for it, so the connection closes.
    if (!isPlainHostName(domain)) return false;
    const std::optional<ProfileFacts> profile = account_ ? account_->profileFactsForUID(uid) : std::nullopt;
    if (!profile) return false;
    if (hostIsInDomain(domain, serviceDomain_)) return true;
    const auto& identifier = profile->identifier;
    if (!identifier || !directAccessCache_) return false;
    return directAccessCache_->isDirectAccessSNI(domain, *identifier);
}

void SSLConnectionManager::tlsSettingsForDomain(const std::string& domain, SettingsCompletion completion) const {
    tlsSettingsForDomain(domain, kNoUid, std::move(completion));
}

void SSLConnectionManager::tlsSettingsForDomain(const std::string& domain, std::int64_t uid,
                                                SettingsCompletion completion) const {
    if (!completion) return;
    if (!certStore_ || !isPlainHostName(domain)) {
        completion(nullptr);
        return;
    }
    certStore_->identityForDomain(
        domain, uid,
        [certStore = certStore_, cache = settingsCache_, domain,
         completion = std::move(completion)](std::shared_ptr<const IdentitySource::Identity> identity) {
            if (!identity || !identity->certificate || !identity->key) {
                // Per connection, so debug only: the store logs why (a uid past its budget once
                // a minute), and a child's flood of names must not flood the log.
                log::debug("SSLConnectionManager: no identity for ", domain);
                completion(nullptr);
                return;
            }
            if (TlsSettingsPtr cached = cache->find(identity)) {
                completion(std::move(cached));
                return;
            }
            const tls::Certificate root = certStore->rootCertificate();
            if (!root) {
                log::info("SSLConnectionManager: no root certificate");
                completion(nullptr);
                return;
            }
            auto settings = TlsSettings::makeServer();
            settings->setIdentity(identity->certificate, identity->key, {root});
            // Built here, off the connection's strand; a key that does not fit its certificate
            // fails now rather than in the handshake.
            if (OptError error = settings->prepare()) {
                log::error("SSLConnectionManager: unusable identity for ", domain, ": ", error->localizedDescription());
                completion(nullptr);
                return;
            }
            cache->keep(identity, settings);
            completion(std::move(settings));
        });
}

}  // namespace kavlo
