#pragma once

// Decides, per redirected TLS connection that named a host, whether the bytes pass untouched to
// the real server (the product's own servers, names the filter server lets through for the
// child's profile) or TLS ends here with a certificate of our own authority, and builds the
// server settings for the latter.
//
// Called from many connections at once; its only state is the server settings it built, one per
// identity, kept while the identity lives (the account, the certificate store and the
// direct-access cache guard theirs).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/TlsSettings.h"
#include "platform/tls/Certificate.h"

namespace kavlo {

class AccountView;
class KavloDirectAccessCache;

class SSLConnectionManager {
public:
    // What the manager needs of the local certificate authority.
    class IdentitySource {
    public:
        struct Identity {
            tls::Certificate certificate;
            tls::PrivateKey key;
        };
        using IdentityCompletion = std::function<void(std::shared_ptr<const Identity>)>;

        virtual ~IdentitySource() = default;
        // The identity for exactly `name` (never a wildcard), made when there is none yet;
        // null when none can be had. Completes exactly once, on any thread, possibly later.
        virtual void identityForDomain(const std::string& name, IdentityCompletion completion) = 0;
        // The same, made on behalf of `uid`: a source may refuse to make more new identities
        // for one uid (none then). By default the uid is not counted.
        virtual void identityForDomain(const std::string& name, std::int64_t uid, IdentityCompletion completion) {
            (void)uid;
            identityForDomain(name, std::move(completion));
        }
        // The root that signs the identities; empty when there is none.
        virtual tls::Certificate rootCertificate() const = 0;
    };

    using SettingsCompletion = std::function<void(TlsSettingsPtr)>;

    // `serviceDomain` is the deployment's service domain (the product's own servers).
    SSLConnectionManager(std::shared_ptr<const AccountView> account, std::shared_ptr<IdentitySource> certStore,
                         std::shared_ptr<KavloDirectAccessCache> directAccessCache, std::string serviceDomain);

    // True: relay the connection untouched. A name we would never make a certificate for is
    // not relayed (it ends without settings); a user without a child profile is intercepted
    // (the filter answers it); the service's own names and the profile's allowed server names
    // are relayed.
    bool shouldTunnelForDomain(std::string_view domain, std::int64_t uid) const;

    // Server settings presenting the identity for `domain` followed by the root; null when the
    // name gets no certificate or the store has no identity or root. The same identity gets the
    // same settings (one TLS context, so its sessions resume). Completes exactly once, on the
    // thread the certificate store completes on.
    void tlsSettingsForDomain(const std::string& domain, SettingsCompletion completion) const;
    // For a connection of `uid`, whose first-seen names the store may limit.
    void tlsSettingsForDomain(const std::string& domain, std::int64_t uid, SettingsCompletion completion) const;
    static constexpr std::int64_t kNoUid = -1;

    // Letters, digits, hyphens, underscores and dots; labels of 1 to 63 characters, 253 in all.
    static bool isPlainHostName(std::string_view name);

    const std::shared_ptr<const AccountView>& account() const { return account_; }
    const std::shared_ptr<IdentitySource>& certStore() const { return certStore_; }
    const std::shared_ptr<KavloDirectAccessCache>& directAccessCache() const { return directAccessCache_; }
    const std::string& serviceDomain() const { return serviceDomain_; }

    // Settings kept per identity, past which the dead entries go.
    static constexpr std::size_t kSettingsCacheLimit = 512;

private:
    class SettingsCache;
    const std::shared_ptr<const AccountView> account_;
    const std::shared_ptr<IdentitySource> certStore_;
    const std::shared_ptr<KavloDirectAccessCache> directAccessCache_;
    const std::string serviceDomain_;
    const std::shared_ptr<SettingsCache> settingsCache_;
};

}  // namespace kavlo
