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

BioPtr memoryBio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool isIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Client contexts without an identity, by (anchors file, min, max): loading the system store
// costs milliseconds, and a proxy opens a client connection per site.
using ClientKey = std::tuple<std::string, int, int>;
std::mutex& clientCacheMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<ClientKey, std::shared_ptr<ssl_ctx_st>>& clientCache() {
    static auto* cache = new std::map<ClientKey, std::shared_ptr<ssl_ctx_st>>;
    return *cache;
}

}  // namespace

struct TlsSettings::Identity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        X509_free(certificate);
        EVP_PKEY_free(key);
        for (X509* c : chain) X509_free(c);
    }
};

TlsSettings::TlsSettings(bool server) : server_(server) {}
TlsSettings::~TlsSettings() = default;

std::shared_ptr<TlsSettings> TlsSettings::makeClient(std::string peerName, std::string caFile) {
    auto s = std::shared_ptr<TlsSettings>(new TlsSettings(false));
    s->peerName_ = std::move(peerName);
    s->caFile_ = std::move(caFile);
    return s;
}

std::shared_ptr<TlsSettings> TlsSettings::makeServer() { return std::shared_ptr<TlsSettings>(new TlsSettings(true)); }

void TlsSettings::invalidate() { context_.reset(); }

OptError TlsSettings::setIdentityPem(std::string_view chainPem, std::string_view keyPem) {
    ERR_clear_error();
    auto id = std::make_shared<Identity>();
    BioPtr certs = memoryBio(chainPem);
    id->certificate = certs ? PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!id->certificate) return makeTlsConfigurationError(opensslErrors("no certificate in the identity"));
    while (X509* c = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) id->chain.push_back(c);
    ERR_clear_error();  // the end of the text reads as an error
    BioPtr keyBio = memoryBio(keyPem.empty() ? chainPem : keyPem);
    id->key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!id->key) return makeTlsConfigurationError(opensslErrors("no private key in the identity"));
    if (X509_check_private_key(id->certificate, id->key) != 1)
        return makeTlsConfigurationError(opensslErrors("the private key does not match the certificate"));
    std::lock_guard lock(mutex_);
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
    ERR_clear_error();
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) return makeTlsConfigurationError(opensslErrors("not a PKCS#12 bundle"));
    auto id = std::make_shared<Identity>();
    STACK_OF(X509)* ca = nullptr;
    int ok = PKCS12_parse(p12, passphrase.c_str(), &id->key, &id->certificate, &ca);
    PKCS12_free(p12);
    if (ca) {
        while (X509* c = sk_X509_shift(ca)) id->chain.push_back(c);
        sk_X509_free(ca);
    }
    if (ok != 1 || !id->certificate || !id->key)
        return makeTlsConfigurationError(opensslErrors("the PKCS#12 bundle could not be opened"));
    std::lock_guard lock(mutex_);
    identity_ = std::move(id);
    invalidate();
    return std::nullopt;
}

void TlsSettings::setIdentity(x509_st* certificate, evp_pkey_st* key, const std::vector<x509_st*>& chain) {
    auto id = std::make_shared<Identity>();
    if (certificate && X509_up_ref(certificate) == 1) id->certificate = certificate;
    if (key && EVP_PKEY_up_ref(key) == 1) id->key = key;
    for (X509* c : chain)
        if (c && X509_up_ref(c) == 1) id->chain.push_back(c);
    std::lock_guard lock(mutex_);
    identity_ = std::move(id);
    invalidate();
}

bool TlsSettings::hasIdentity() const {
    std::lock_guard lock(mutex_);
    return identity_ && identity_->certificate && identity_->key;
}

void TlsSettings::setPeerName(std::string name) {
    std::lock_guard lock(mutex_);
    peerName_ = std::move(name);
}
std::string TlsSettings::peerName() const {
    std::lock_guard lock(mutex_);
    return peerName_;
}
void TlsSettings::setCaFile(std::string path) {
    std::lock_guard lock(mutex_);
    caFile_ = std::move(path);
    invalidate();
}
std::string TlsSettings::caFile() const {
    std::lock_guard lock(mutex_);
    return caFile_;
}
void TlsSettings::setRequireClientCertificate(bool require) {
    std::lock_guard lock(mutex_);
    requireClientCertificate_ = require;
    invalidate();
}
bool TlsSettings::requiresClientCertificate() const {
    std::lock_guard lock(mutex_);
    return requireClientCertificate_;
}
void TlsSettings::setMinVersion(TlsVersion v) {
    std::lock_guard lock(mutex_);
    min_ = v;
    invalidate();
}
void TlsSettings::setMaxVersion(std::optional<TlsVersion> v) {
    std::lock_guard lock(mutex_);
    max_ = v;
    invalidate();
}
TlsVersion TlsSettings::minVersion() const {
    std::lock_guard lock(mutex_);
    return min_;
}
std::optional<TlsVersion> TlsSettings::maxVersion() const {
    std::lock_guard lock(mutex_);
    return max_;
}
void TlsSettings::setHandshakeTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    handshakeTimeout_ = seconds;
}
double TlsSettings::handshakeTimeout() const {
    std::lock_guard lock(mutex_);
    return handshakeTimeout_;
}

std::shared_ptr<ssl_ctx_st> TlsSettings::context(OptError* error) const {
    std::lock_guard lock(mutex_);
    if (context_) return context_;
    int minV = protocolVersion(min_);
    int maxV = max_ ? std::max(protocolVersion(*max_), minV) : 0;
    bool shareable = !server_ && !(identity_ && identity_->certificate);
    ClientKey key{caFile_, minV, maxV};
    if (shareable) {
        std::lock_guard cacheLock(clientCacheMutex());
        auto it = clientCache().find(key);
        if (it != clientCache().end()) return context_ = it->second;
    }
    auto ctx = build(error);
    if (!ctx) return nullptr;
    if (shareable) {
        std::lock_guard cacheLock(clientCacheMutex());
        clientCache().emplace(key, ctx);
    }
    return context_ = ctx;
}

// Called with mutex_ held.
std::shared_ptr<ssl_ctx_st> TlsSettings::build(OptError* error) const {
    auto fail = [error](Error e) -> std::shared_ptr<ssl_ctx_st> {
        log::warn("TlsSettings: ", e.localizedFailureReason().value_or(""));
        if (error) *error = std::move(e);
        return nullptr;
    };
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server_ ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
    if (!ctx) return fail(makeTlsConfigurationError(opensslErrors("SSL_CTX_new")));
    int minV = protocolVersion(min_);
    SSL_CTX_set_min_proto_version(ctx.get(), minV);
    if (max_) SSL_CTX_set_max_proto_version(ctx.get(), std::max(protocolVersion(*max_), minV));
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                       (server_ ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    // Idle connections give their record buffers back; a proxy keeps many of them.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

    if (identity_ && identity_->certificate) {
        if (!identity_->key) return fail(makeTlsConfigurationError("the identity has no private key"));
        if (SSL_CTX_use_certificate(ctx.get(), identity_->certificate) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), identity_->key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
            return fail(makeTlsConfigurationError(opensslErrors("the identity was refused")));
        for (X509* c : identity_->chain) {
            if (SSL_CTX_add1_chain_cert(ctx.get(), c) != 1)
                return fail(makeTlsConfigurationError(opensslErrors("a chain certificate was refused")));
        }
    } else if (server_) {
        return fail(makeTlsConfigurationError("a TLS server needs an identity"));
    }

    if (server_) {
        static const unsigned char sessionContext[] = "kavlo";
        SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
        if (requireClientCertificate_) {
            if (caFile_.empty()) return fail(makeTlsConfigurationError("client certificates need an anchors file"));
            if (SSL_CTX_load_verify_locations(ctx.get(), caFile_.c_str(), nullptr) != 1)
                return fail(makeTlsConfigurationError(opensslErrors(("cannot load " + caFile_).c_str())));
            if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile_.c_str()))
                SSL_CTX_set_client_CA_list(ctx.get(), names);
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
            log::warn("TlsSettings: ", opensslErrors("the system trust store could not be loaded"));
        if (!caFile_.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile_.c_str(), nullptr) != 1)
            return fail(makeTlsConfigurationError(opensslErrors(("cannot load " + caFile_).c_str())));
    }
    ERR_clear_error();
    return ctx;
}

ssl_st* TlsSettings::newConnection(const std::string& fallbackPeerName, OptError* error) const {
    auto ctx = context(error);
    if (!ctx) return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) {
        if (error) *error = makeTlsConfigurationError(opensslErrors("SSL_new"));
        return nullptr;
    }
    if (server_) return ssl;

    std::string peer = peerName();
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
    }
    if (!ok) {
        SSL_free(ssl);
        if (error) *error = makeTlsConfigurationError(opensslErrors(("unusable peer name " + peer).c_str()));
        return nullptr;
    }
    return ssl;
}

}  // namespace kavlo
