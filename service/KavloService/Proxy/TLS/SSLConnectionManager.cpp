#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"

#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"

namespace kavlo {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

SSLConnectionManager::SSLConnectionManager(std::shared_ptr<KavloUser> user, std::shared_ptr<IdentitySource> certStore,
                                           std::shared_ptr<KavloDirectAccessCache> directAccessCache,
                                           std::string serviceDomain)
    : user_(std::move(user)),
      certStore_(std::move(certStore)),
      directAccessCache_(std::move(directAccessCache)),
      serviceDomain_(std::move(serviceDomain)) {}

bool SSLConnectionManager::isPlainHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

bool SSLConnectionManager::isInDomain(std::string_view name, std::string_view domain) {
    if (domain.empty() || name.size() < domain.size()) return false;
    if (!equalsIgnoringCase(name.substr(name.size() - domain.size()), domain)) return false;
    return name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.';
}

bool SSLConnectionManager::shouldTunnelForDomain(std::string_view domain, std::int64_t uid) const {
    // No certificate is ever made for such a name, so interception could only fail.
    if (!isPlainHostName(domain)) return true;
    const KavloProfilePtr profile = user_ ? user_->kavloProfileForUID(uid) : nullptr;
    if (!profile) return false;
    if (isInDomain(domain, serviceDomain_)) return true;
    const auto identifier = profile->identifier();
    if (!identifier || !directAccessCache_) return false;
    return directAccessCache_->isDirectAccessSNI(domain, *identifier);
}

void SSLConnectionManager::tlsSettingsForDomain(const std::string& domain, SettingsCompletion completion) const {
    if (!completion) return;
    if (!certStore_ || !isPlainHostName(domain)) {
        completion(nullptr);
        return;
    }
    certStore_->identityForDomain(
        domain, [certStore = certStore_, domain, completion = std::move(completion)](
                    std::shared_ptr<const IdentitySource::Identity> identity) {
            if (!identity || !identity->certificate || !identity->key) {
                log::info("SSLConnectionManager: no identity for ", domain);
                completion(nullptr);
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
            completion(std::move(settings));
        });
}

}  // namespace kavlo
