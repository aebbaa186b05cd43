#pragma once

// What a socket needs to start TLS: the role, the identity it presents, whom it trusts and the
// name it checks. The OpenSSL context (reached through TlsSettingsInternal.h, by the platform's
// socket code only) is built once per settings object, on first use, and shared by every
// connection started with it; a client without an identity shares one
// context per trust and version set across the process, so a socket per request stays cheap.
//
// Always, whatever the caller sets: TLS 1.2 or newer; a client verifies the server's chain
// (system store plus the extra anchors file) and its name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/tls/Certificate.h"

namespace kavlo {

namespace netdetail {
struct TlsSettingsAccess;
}

enum class TlsVersion { kTLS12, kTLS13 };

class TlsSettings {
public:
    // A client checking the server against `peerName` (empty: the host the socket connected
    // to). `caFile` adds trust anchors to the system store (the deployment's extra CA file).
    static std::shared_ptr<TlsSettings> makeClient(std::string peerName = {}, std::string caFile = {});
    // A server; give it an identity before use.
    static std::shared_ptr<TlsSettings> makeServer();

    ~TlsSettings();
    TlsSettings(const TlsSettings&) = delete;
    TlsSettings& operator=(const TlsSettings&) = delete;

    bool isServer() const { return server_; }

    // The certificate presented to the peer (a server's, or a client's when the server asks),
    // its private key, and the rest of the chain. The PEM forms take the leaf first, then any
    // intermediates; the key may be in the same text or file.
    OptError setIdentityPem(std::string_view chainPem, std::string_view keyPem);
    OptError setIdentityFiles(const std::string& chainFile, const std::string& keyFile);
    OptError setIdentityPkcs12(const Data& der, const std::string& passphrase);
    // The identity as objects; the settings share them with the caller.
    void setIdentity(const tls::Certificate& certificate, const tls::PrivateKey& key,
                     const std::vector<tls::Certificate>& chain = {});
    bool hasIdentity() const;

    void setPeerName(std::string name);
    std::string peerName() const;
    // Client: anchors added to the system store. Server: the anchors a client certificate must
    // chain to (the system store is not used for clients).
    void setCaFile(std::string path);
    std::string caFile() const;
    // Server: ask for a client certificate and refuse the handshake without a valid one.
    void setRequireClientCertificate(bool require);
    bool requiresClientCertificate() const;

    // Versions below TLS 1.2 cannot be asked for. A maximum below the minimum is raised to it.
    void setMinVersion(TlsVersion v);
    void setMaxVersion(std::optional<TlsVersion> v);
    TlsVersion minVersion() const;
    std::optional<TlsVersion> maxVersion() const;

    // Seconds the handshake may take before the socket closes with a time-out; negative: none.
    void setHandshakeTimeout(double seconds);
    double handshakeTimeout() const;

    // Builds the OpenSSL context now (it is kept for every later connection); the error a
    // socket started with these settings would fail with, e.g. a key that does not fit its
    // certificate.
    OptError prepare() const;

private:
    friend struct netdetail::TlsSettingsAccess;
    struct Identity;
    struct Context;  // the OpenSSL context, once built
    explicit TlsSettings(bool server);
    void invalidate() REQUIRES(mutex_);

    const bool server_;
    mutable Mutex mutex_;
    std::shared_ptr<Identity> identity_ GUARDED_BY(mutex_);
    std::string peerName_ GUARDED_BY(mutex_);
    std::string caFile_ GUARDED_BY(mutex_);
    bool requireClientCertificate_ GUARDED_BY(mutex_) = false;
    TlsVersion min_ GUARDED_BY(mutex_) = TlsVersion::kTLS12;
    std::optional<TlsVersion> max_ GUARDED_BY(mutex_);
    double handshakeTimeout_ GUARDED_BY(mutex_) = -1;
    mutable std::shared_ptr<const Context> context_ GUARDED_BY(mutex_);
};

using TlsSettingsPtr = std::shared_ptr<const TlsSettings>;

}  // namespace kavlo
