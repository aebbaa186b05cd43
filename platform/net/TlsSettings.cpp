#include "platform/net/TlsSettings.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "platform/log/Log.h"
#include "platform/net/TlsError.h"
#include "platform/net/TlsSettingsInternal.h"
#include "platform/tls/CertificateNative.h"

namespace kavlo {

namespace {

// Drains OpenSSL's error queue into one line.
std::string opensslErrors(const char* what) {
    std::string text = what;
    bool first = true;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += first ? ": " : "; ";
        text += buf;
        first = false;
    }
    return text;
}

int protocolVersion(TlsVersion v) { return v == TlsVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

bool isIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Client contexts without an identity, by (anchors file, min, max): loading the system store
// costs milliseconds, and a proxy opens a client connection per site.
using ClientKey = std::tuple<std::string, int, int>;
struct ClientCache {
    Mutex mutex;
    std::map<ClientKey, std::shared_ptr<ssl_ctx_st>> contexts GUARDED_BY(mutex);
};
ClientCache& clientCache() {
    static auto* cache = new ClientCache;
    return *cache;
}

// Sessions of the shared client contexts, by context and server name, so a new connection to a
// server seen before resumes instead of a full handshake. A session comes only from a handshake
// that verified the server for that very name under that context's trust, so resuming it checks
// nothing less. Addresses (no server name) are not resumed.
class ClientSessions {
public:
    static constexpr std::size_t kLimit = 1024;

    static ClientSessions& shared() {
        static auto* sessions = new ClientSessions;
        return *sessions;
    }

    void keep(const SSL_CTX* ctx, const std::string& name, SSL_SESSION* session) {
        std::shared_ptr<SSL_SESSION> owned(session, SSL_SESSION_free);
        MutexLock lock(mutex_);
        if (sessions_.size() >= kLimit) sessions_.clear();  // rare; a full handshake each refills it
        sessions_[{ctx, name}] = std::move(owned);
    }

    std::shared_ptr<SSL_SESSION> find(const SSL_CTX* ctx, const std::string& name) {
        MutexLock lock(mutex_);
        auto it = sessions_.find({ctx, name});
        return it == sessions_.end() ? nullptr : it->second;
    }

private:
    Mutex mutex_;
    std::map<std::pair<const SSL_CTX*, std::string>, std::shared_ptr<SSL_SESSION>> sessions_ GUARDED_BY(mutex_);
};

int keepClientSession(SSL* ssl, SSL_SESSION* session) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
    ClientSessions::shared().keep(SSL_get_SSL_CTX(ssl), name, session);
    return 1;  // the reference is ours now
}

}  // namespace

struct TlsSettings::Identity {
    tls::Certificate certificate;
    tls::PrivateKey key;
    std::vector<tls::Certificate> chain;
};

struct TlsSettings::Context {
    std::shared_ptr<ssl_ctx_st> ctx;
};

TlsSettings::TlsSettings(bool server) : server_(server) {}
TlsSettings::~TlsSettings() = default;

std::shared_ptr<TlsSettings> TlsSettings::makeClient(std::string peerName, std::string caFile) {
    auto s = std::shared_ptr<TlsSettings>(new TlsSettings(false));
    MutexLock lock(s->mutex_);
    s->peerName_ = std::move(peerName);
    s->caFile_ = std::move(caFile);
    return s;
}

std::shared_ptr<TlsSettings> TlsSettings::makeServer() { return std::shared_ptr<TlsSettings>(new TlsSettings(true)); }

void TlsSettings::invalidate() { context_.reset(); }

OptError TlsSettings::setIdentityPem(std::string_view chainPem, std::string_view keyPem) {
    ERR_clear_error();
    auto id = std::make_shared<Identity>();
    std::vector<tls::Certificate> certificates = tls::Certificate::allFromPem(chainPem);
    if (certificates.empty()) return makeTlsConfigurationError("no certificate in the identity");
    id->certificate = certificates.front();
    id->chain.assign(certificates.begin() + 1, certificates.end());
    id->key = tls::PrivateKey::fromPem(keyPem.empty() ? chainPem : keyPem);
    if (!id->key) return makeTlsConfigurationError("no private key in the identity");
    if (!id->certificate.matchesKey(id->key))
        return makeTlsConfigurationError("the private key does not match the certificate");
    MutexLock lock(mutex_);
    identity_ = std::move(id);
    invalidate();
    return std::nullopt;
}

OptError TlsSettings::setIdentityFiles(const std::string& chainFile, const std::string& keyFile) {
    auto slurp = [](const std::string& path, std::string& out) {
        BioPtr b(BIO_new_file(path.c_str(), "rb"));
        if (!b) return false;
        char buf[4096];
        int n;
        while ((n = BIO_read(b.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::string chain, key;
    if (!slurp(chainFile, chain)) return makeTlsConfigurationError(opensslErrors(("cannot read " + chainFile).c_str()));
    if (!keyFile.empty() && !slurp(keyFile, key))
        return makeTlsConfigurationError(opensslErrors(("cannot read " + keyFile).c_str()));
    return setIdentityPem(chain, key);
}

OptError TlsSettings::setIdentityPkcs12(const Data& der, const std::string& passphrase) {
    std::string reason;
    auto contents = tls::openPkcs12(der, passphrase, &reason);
    if (!contents) return makeTlsConfigurationError("the PKCS#12 bundle could not be opened: " + reason);
    auto id = std::make_shared<Identity>();
    id->certificate = std::move(contents->certificate);
    id->key = std::move(contents->key);
    id->chain = std::move(contents->chain);
    MutexLock lock(mutex_);
    identity_ = std::move(id);
    invalidate();
    return std::nullopt;
}

void TlsSettings::setIdentity(const tls::Certificate& certificate, const tls::PrivateKey& key,
                              const std::vector<tls::Certificate>& chain) {
    auto id = std::make_shared<Identity>();
    id->certificate = certificate;
    id->key = key;
    for (const tls::Certificate& c : chain)
        if (c) id->chain.push_back(c);
    MutexLock lock(mutex_);
    identity_ = std::move(id);
    invalidate();
}

bool TlsSettings::hasIdentity() const {
    MutexLock lock(mutex_);
    return identity_ && identity_->certificate && identity_->key;
}

void TlsSettings::setPeerName(std::string name) {
    MutexLock lock(mutex_);
    peerName_ = std::move(name);
}
std::string TlsSettings::peerName() const {
    MutexLock lock(mutex_);
    return peerName_;
}
void TlsSettings::setCaFile(std::string path) {
    MutexLock lock(mutex_);
    caFile_ = std::move(path);
    invalidate();
}
std::string TlsSettings::caFile() const {
    MutexLock lock(mutex_);
    return caFile_;
}
void TlsSettings::setRequireClientCertificate(bool require) {
    MutexLock lock(mutex_);
    requireClientCertificate_ = require;
    invalidate();
}
bool TlsSettings::requiresClientCertificate() const {
    MutexLock lock(mutex_);
    return requireClientCertificate_;
}
void TlsSettings::setMinVersion(TlsVersion v) {
    MutexLock lock(mutex_);
    min_ = v;
    invalidate();
}
void TlsSettings::setMaxVersion(std::optional<TlsVersion> v) {
    MutexLock lock(mutex_);
    max_ = v;
    invalidate();
}
TlsVersion TlsSettings::minVersion() const {
    MutexLock lock(mutex_);
    return min_;
}
std::optional<TlsVersion> TlsSettings::maxVersion() const {
    MutexLock lock(mutex_);
    return max_;
}
void TlsSettings::setHandshakeTimeout(double seconds) {
    MutexLock lock(mutex_);
    handshakeTimeout_ = seconds;
}
double TlsSettings::handshakeTimeout() const {
    MutexLock lock(mutex_);
    return handshakeTimeout_;
}

OptError TlsSettings::prepare() const {
    OptError error;
    if (!netdetail::TlsSettingsAccess::context(*this, &error) && !error)
        error = makeTlsConfigurationError("the TLS context could not be built");
    return error;
}

namespace netdetail {

std::shared_ptr<ssl_ctx_st> TlsSettingsAccess::context(const TlsSettings& s, OptError* error) {
    MutexLock lock(s.mutex_);
    if (s.context_) return s.context_->ctx;
    int minV = protocolVersion(s.min_);
    int maxV = s.max_ ? std::max(protocolVersion(*s.max_), minV) : 0;
    bool shareable = !s.server_ && !(s.identity_ && s.identity_->certificate);
    ClientKey key{s.caFile_, minV, maxV};
    auto keep = [&s](std::shared_ptr<ssl_ctx_st> ctx) REQUIRES(s.mutex_) {
        s.context_ = std::make_shared<const TlsSettings::Context>(TlsSettings::Context{ctx});
        return ctx;
    };
    if (shareable) {
        ClientCache& cache = clientCache();
        MutexLock cacheLock(cache.mutex);
        auto it = cache.contexts.find(key);
        if (it != cache.contexts.end()) return keep(it->second);
    }
    auto ctx = build(s, error);
    if (!ctx) return nullptr;
    if (shareable) {
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx.get(), keepClientSession);
        ClientCache& cache = clientCache();
        MutexLock cacheLock(cache.mutex);
        cache.contexts.emplace(key, ctx);
    }
    return keep(ctx);
}

std::shared_ptr<ssl_ctx_st> TlsSettingsAccess::build(const TlsSettings& s, OptError* error) {
    auto fail = [error](Error e) -> std::shared_ptr<ssl_ctx_st> {
        log::warn("TlsSettings: ", e.localizedFailureReason().value_or(""));
        if (error) *error = std::move(e);
        return nullptr;
    };
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(s.server_ ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
    if (!ctx) return fail(makeTlsConfigurationError(opensslErrors("SSL_CTX_new")));
    int minV = protocolVersion(s.min_);
    SSL_CTX_set_min_proto_version(ctx.get(), minV);
    if (s.max_) SSL_CTX_set_max_proto_version(ctx.get(), std::max(protocolVersion(*s.max_), minV));
    SSL_CTX_set_options(
        ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | (s.server_ ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    // Idle connections give their record buffers back; a proxy keeps many of them.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

    if (s.identity_ && s.identity_->certificate) {
        if (!s.identity_->key) return fail(makeTlsConfigurationError("the identity has no private key"));
        if (SSL_CTX_use_certificate(ctx.get(), tls::NativeAccess::native(s.identity_->certificate)) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), tls::NativeAccess::native(s.identity_->key)) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1)
            return fail(makeTlsConfigurationError(opensslErrors("the identity was refused")));
        for (const tls::Certificate& c : s.identity_->chain) {
            if (SSL_CTX_add1_chain_cert(ctx.get(), tls::NativeAccess::native(c)) != 1)
                return fail(makeTlsConfigurationError(opensslErrors("a chain certificate was refused")));
        }
    } else if (s.server_) {
        return fail(makeTlsConfigurationError("a TLS server needs an identity"));
    }

    if (s.server_) {
        static const unsigned char sessionContext[] = "kavlo";
        SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
        if (s.requireClientCertificate_) {
            if (s.caFile_.empty()) return fail(makeTlsConfigurationError("client certificates need an anchors file"));
            if (SSL_CTX_load_verify_locations(ctx.get(), s.caFile_.c_str(), nullptr) != 1)
                return fail(makeTlsConfigurationError(opensslErrors(("cannot load " + s.caFile_).c_str())));
            if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.caFile_.c_str()))
                SSL_CTX_set_client_CA_list(ctx.get(), names);
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
            log::warn("TlsSettings: ", opensslErrors("the system trust store could not be loaded"));
        if (!s.caFile_.empty() && SSL_CTX_load_verify_locations(ctx.get(), s.caFile_.c_str(), nullptr) != 1)
            return fail(makeTlsConfigurationError(opensslErrors(("cannot load " + s.caFile_).c_str())));
    }
    ERR_clear_error();
    return ctx;
}

ssl_st* TlsSettingsAccess::newConnection(const TlsSettings& s, const std::string& fallbackPeerName, OptError* error) {
    auto ctx = context(s, error);
    if (!ctx) return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) {
        if (error) *error = makeTlsConfigurationError(opensslErrors("SSL_new"));
        return nullptr;
    }
    if (s.server_) return ssl;

    std::string peer = s.peerName();
    if (peer.empty()) peer = fallbackPeerName;
    if (!peer.empty() && peer.front() == '[' && peer.back() == ']') peer = peer.substr(1, peer.size() - 2);
    if (!peer.empty() && peer.back() == '.') peer.pop_back();
    if (peer.empty()) {
        SSL_free(ssl);
        if (error) *error = makeTlsConfigurationError("no peer name to verify the server against");
        return nullptr;
    }
    bool ok;
    if (isIpLiteral(peer)) {
        // No SNI for addresses; the certificate must name the address itself.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, peer.c_str()) == 1 && SSL_set1_host(ssl, peer.c_str()) == 1;
        if (ok && SSL_CTX_sess_get_new_cb(ctx.get()) == keepClientSession) {
            if (auto session = ClientSessions::shared().find(ctx.get(), peer)) SSL_set_session(ssl, session.get());
        }
    }
    if (!ok) {
        SSL_free(ssl);
        if (error) *error = makeTlsConfigurationError(opensslErrors(("unusable peer name " + peer).c_str()));
        return nullptr;
    }
    return ssl;
}

}  // namespace netdetail

}  // namespace kavlo
