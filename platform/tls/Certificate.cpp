#include "platform/tls/Certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "platform/tls/CertificateNative.h"

namespace kavlo::tls {

namespace {

constexpr std::size_t kMaxCommonName = 64;

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memoryBio(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// OpenSSL's first queued reason; the queue is left empty.
std::string opensslReason(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool fail(std::string* reason, const char* what) {
    if (reason) *reason = opensslReason(what);
    return false;
}

std::time_t timeOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return timegm(&tm);
}

}  // namespace

Certificate NativeAccess::adopt(x509_st* cert) {
    return cert ? Certificate(std::shared_ptr<x509_st>(cert, X509_free)) : Certificate();
}

PrivateKey NativeAccess::adopt(evp_pkey_st* key) {
    return key ? PrivateKey(std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free)) : PrivateKey();
}

// ---------------------------------------------------------------------------------------------
// PrivateKey

PrivateKey PrivateKey::fromPem(std::string_view pem) {
    BioPtr bio = memoryBio(pem);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return NativeAccess::adopt(key);
}

PrivateKey PrivateKey::generateRsa(int bits, GenerationFailure* failure, std::string* reason) {
    auto report = [&](GenerationFailure f) {
        if (failure) *failure = f;
        if (reason) *reason = opensslReason("unknown");
        ERR_clear_error();
        return PrivateKey();
    };
    if (failure) *failure = GenerationFailure::kNone;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                               EVP_PKEY_CTX_free);
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> e(BN_new(), BN_free);
    if (!ctx || !e || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) {
        return report(GenerationFailure::kGeneration);
    }
    if (BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
        return report(GenerationFailure::kExponent);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return report(GenerationFailure::kGeneration);
    return NativeAccess::adopt(key);
}

std::string PrivateKey::pem(PemForm form) const {
    if (!key_) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    int ok = form == PemForm::kTraditional
                 ? PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    ERR_clear_error();
    return ok == 1 ? bioText(bio.get()) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Certificate

Certificate Certificate::fromPem(std::string_view pem) {
    BioPtr bio = memoryBio(pem);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return NativeAccess::adopt(cert);
}

std::vector<Certificate> Certificate::allFromPem(std::string_view pem) {
    std::vector<Certificate> out;
    BioPtr bio = memoryBio(pem);
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.push_back(NativeAccess::adopt(cert));
    ERR_clear_error();  // the end of the text reads as an error
    return out;
}

std::string Certificate::pem() const {
    if (!cert_) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

Data Certificate::serialNumber() const {
    if (!cert_) return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    return Data(bytes, bytes + ASN1_STRING_length(serial));
}

std::string Certificate::serialNumberHex() const {
    if (!cert_) return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

std::optional<std::string> Certificate::commonName() const {
    if (!cert_) return std::nullopt;
    const X509_NAME* subject = X509_get_subject_name(cert_.get());
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::vector<std::string> Certificate::dnsNames() const {
    std::vector<std::string> out;
    if (!cert_) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        const unsigned char* bytes = ASN1_STRING_get0_data(name->d.dNSName);
        out.emplace_back(reinterpret_cast<const char*>(bytes),
                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::time_t Certificate::notBefore() const { return cert_ ? timeOf(X509_get0_notBefore(cert_.get())) : 0; }
std::time_t Certificate::notAfter() const { return cert_ ? timeOf(X509_get0_notAfter(cert_.get())) : 0; }

bool Certificate::matchesHost(std::string_view host) const {
    return cert_ && !host.empty() && X509_check_host(cert_.get(), host.data(), host.size(), 0, nullptr) == 1;
}

bool Certificate::isIssuedBy(const Certificate& issuer) const {
    if (!cert_ || !issuer.cert_) return false;
    bool ok = X509_check_issued(issuer.cert_.get(), cert_.get()) == X509_V_OK &&
              X509_verify(cert_.get(), X509_get0_pubkey(issuer.cert_.get())) == 1;
    ERR_clear_error();
    return ok;
}

bool Certificate::matchesKey(const PrivateKey& key) const {
    if (!cert_ || !key) return false;
    bool ok = X509_check_private_key(cert_.get(), NativeAccess::native(key)) == 1;
    ERR_clear_error();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// PKCS#12

std::optional<Pkcs12Contents> openPkcs12(const Data& der, const std::string& passphrase, std::string* reason) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    PKCS12* p12 = der.size() <= static_cast<std::size_t>(LONG_MAX)
                      ? d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()))
                      : nullptr;
    if (!p12) {
        fail(reason, "not a PKCS#12 bundle");
        return std::nullopt;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    int ok = PKCS12_parse(p12, passphrase.c_str(), &key, &cert, &extra);
    if (ok != 1) {
        // Older servers make bundles with RC2 or 3DES, which OpenSSL 3 keeps in its legacy
        // provider: loaded for this one import, then unloaded.
        ERR_clear_error();
        EVP_PKEY_free(key), X509_free(cert), sk_X509_pop_free(extra, X509_free);
        key = nullptr, cert = nullptr, extra = nullptr;
        OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        if (legacy) ok = PKCS12_parse(p12, passphrase.c_str(), &key, &cert, &extra);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (base) OSSL_PROVIDER_unload(base);
    }
    PKCS12_free(p12);
    Pkcs12Contents contents;
    contents.certificate = NativeAccess::adopt(cert);
    contents.key = NativeAccess::adopt(key);
    if (extra) {
        while (X509* c = sk_X509_shift(extra)) contents.chain.push_back(NativeAccess::adopt(c));
        sk_X509_free(extra);
    }
    if (ok != 1 || !contents.certificate || !contents.key) {
        fail(reason, "the bundle holds no certificate or no key");
        return std::nullopt;
    }
    return contents;
}

// ---------------------------------------------------------------------------------------------
// Making certificates

namespace {

bool setSerial(X509* x, const Data& serial) {
    if (serial.empty() || serial.size() > 20 || serial.front() >= 0x80) return false;
    return ASN1_STRING_set(X509_get_serialNumber(x), serial.data(), static_cast<int>(serial.size())) == 1;
}

bool setSubject(X509* x, const CertificateRequest& request) {
    X509_NAME* subject = X509_get_subject_name(x);
    for (const auto& [field, value] : request.subject) {
        if (field == "CN" && value.size() > kMaxCommonName) continue;
        if (value.size() > static_cast<std::size_t>(INT_MAX)) return false;
        if (X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            return false;
        }
    }
    return true;
}

// One DNS entry built as an object: the name is never parsed as extension text, so a comma
// or any other character in it stays part of the one name.
bool addDnsName(X509* x, const std::string& dnsName) {
    if (dnsName.size() > static_cast<std::size_t>(INT_MAX)) return false;
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    bool ok = names && dns && ia5 && ASN1_STRING_set(ia5, dnsName.data(), static_cast<int>(dnsName.size())) == 1;
    if (ok) {
        GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
        ia5 = nullptr;
        ok = sk_GENERAL_NAME_push(names, dns) > 0;
        if (ok) dns = nullptr;
    }
    ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_APPEND) == 1;
    ASN1_IA5STRING_free(ia5);
    GENERAL_NAME_free(dns);
    GENERAL_NAMES_free(names);
    return ok;
}

bool addAuthorityConstraint(X509* x) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    if (!bc) return false;
    bc->ca = 0xFF;
    int added = X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, X509V3_ADD_APPEND);
    BASIC_CONSTRAINTS_free(bc);
    return added == 1;
}

// The key identifier of RFC 5280's first method: SHA-1 of the subject public key's bits.
ASN1_OCTET_STRING* keyIdentifierOf(const X509* x) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_pubkey_digest(x, EVP_sha1(), digest, &length) != 1) return nullptr;
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    if (id && ASN1_OCTET_STRING_set(id, digest, static_cast<int>(length)) != 1) {
        ASN1_OCTET_STRING_free(id);
        return nullptr;
    }
    return id;
}

// Subject and authority key identifiers, so that a client tells one of our roots from another
// of the same name and finds the issuer of a leaf by its key. The authority's is the issuer's
// own identifier where it carries one (a root made before they were added has none).
bool addKeyIdentifiers(X509* x, const X509* issuer) {
    ASN1_OCTET_STRING* subjectId = keyIdentifierOf(x);
    if (!subjectId) return false;
    bool ok = X509_add1_ext_i2d(x, NID_subject_key_identifier, subjectId, 0, X509V3_ADD_APPEND) == 1;
    ASN1_OCTET_STRING* authorityId = nullptr;
    if (issuer == nullptr) {
        authorityId = ASN1_OCTET_STRING_dup(subjectId);
    } else if (const ASN1_OCTET_STRING* issuers = X509_get0_subject_key_id(const_cast<X509*>(issuer))) {
        authorityId = ASN1_OCTET_STRING_dup(issuers);
    } else {
        authorityId = keyIdentifierOf(issuer);
    }
    ASN1_OCTET_STRING_free(subjectId);
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    if (!ok || !authorityId || !aki) {
        ASN1_OCTET_STRING_free(authorityId);
        AUTHORITY_KEYID_free(aki);
        return false;
    }
    aki->keyid = authorityId;  // owned by aki from here
    ok = X509_add1_ext_i2d(x, NID_authority_key_identifier, aki, 0, X509V3_ADD_APPEND) == 1;
    AUTHORITY_KEYID_free(aki);
    return ok;
}

}  // namespace

Certificate makeCertificate(const CertificateRequest& request, const PrivateKey& subjectKey,
                            const PrivateKey& signingKey, const Certificate* issuer, std::string* reason) {
    ERR_clear_error();
    if (!subjectKey || !signingKey || (issuer && !*issuer)) {
        if (reason) *reason = "a key or the issuer is missing";
        return {};
    }
    auto refuse = [reason](const char* what) {
        fail(reason, what);
        return Certificate();
    };
    Certificate cert = NativeAccess::adopt(X509_new());
    X509* x = NativeAccess::native(cert);
    if (!x) return refuse("X509_new");
    if (!setSerial(x, request.serialNumber)) return refuse("unusable serial number");
    std::time_t notBefore = request.notBefore;
    std::time_t notAfter = request.notAfter;
    if (X509_set_version(x, X509_VERSION_3) != 1 || !X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &notBefore) ||
        !X509_time_adj_ex(X509_getm_notAfter(x), 0, 0, &notAfter) ||
        X509_set_pubkey(x, NativeAccess::native(subjectKey)) != 1) {
        return refuse("validity or public key refused");
    }
    if (!setSubject(x, request)) return refuse("subject refused");
    X509_NAME* issuerName = issuer ? X509_get_subject_name(NativeAccess::native(*issuer)) : X509_get_subject_name(x);
    if (X509_set_issuer_name(x, issuerName) != 1) return refuse("issuer refused");
    if (!request.dnsName.empty() && !addDnsName(x, request.dnsName)) {
        return refuse("subject alternative name refused");
    }
    if (request.isAuthority && !addAuthorityConstraint(x)) return refuse("basic constraints refused");
    if (!addKeyIdentifiers(x, issuer ? NativeAccess::native(*issuer) : nullptr)) {
        return refuse("key identifiers refused");
    }
    if (X509_sign(x, NativeAccess::native(signingKey), EVP_sha256()) <= 0) {
        return refuse("signing failed");
    }
    return cert;
}

}  // namespace kavlo::tls
