#pragma once

// X.509 certificates and private keys as values, and the making of certificates for the
// service's own authority. Each object shares one reference-counted OpenSSL object; copies are
// cheap and the object is freed with its last copy. A default-constructed object is empty
// (false in a condition). Nothing here changes an object once it is made, so any thread may use one.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Value.h"

struct x509_st;
struct evp_pkey_st;

namespace kavlo::tls {

class PrivateKey {
public:
    enum class PemForm {
        kPkcs8,        // "BEGIN PRIVATE KEY"
        kTraditional,  // "BEGIN RSA PRIVATE KEY" for an RSA key
    };
    enum class GenerationFailure { kNone, kExponent, kGeneration };

    PrivateKey() = default;

    // The first private key in the text (unencrypted); empty when there is none.
    static PrivateKey fromPem(std::string_view pem);
    // A new RSA key, public exponent 65537. Empty on failure, with `failure` saying which step
    // failed and `reason` OpenSSL's text.
    static PrivateKey generateRsa(int bits = 2048, GenerationFailure* failure = nullptr, std::string* reason = nullptr);

    // Empty for an empty key.
    std::string pem(PemForm form = PemForm::kPkcs8) const;

    explicit operator bool() const { return key_ != nullptr; }
    // The same OpenSSL object (not merely equal key material).
    bool isSameObject(const PrivateKey& other) const { return key_ == other.key_; }

private:
    friend struct NativeAccess;
    explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

class Certificate {
public:
    Certificate() = default;

    // The first certificate in the text; empty when there is none.
    static Certificate fromPem(std::string_view pem);
    // Every certificate in the text, in order.
    static std::vector<Certificate> allFromPem(std::string_view pem);

    // Empty for an empty certificate.
    std::string pem() const;

    // The serial number's content bytes, big-endian, as encoded.
    Data serialNumber() const;
    // The serial number as upper-case hexadecimal without leading zeros ("0" for zero).
    std::string serialNumberHex() const;
    // The subject's common name; none when it has none.
    std::optional<std::string> commonName() const;
    // The DNS names of the subject alternative name, in order.
    std::vector<std::string> dnsNames() const;
    // Validity bounds in Unix seconds; 0 for an empty certificate.
    std::time_t notBefore() const;
    std::time_t notAfter() const;

    // The certificate is valid for the host name (the subject alternative name, wildcards as
    // OpenSSL allows them by default).
    bool matchesHost(std::string_view host) const;
    // `issuer`'s subject is this certificate's issuer and its key signed this certificate.
    bool isIssuedBy(const Certificate& issuer) const;
    // The certificate carries the public half of `key`.
    bool matchesKey(const PrivateKey& key) const;

    explicit operator bool() const { return cert_ != nullptr; }
    // The same OpenSSL object (not merely an equal certificate).
    bool isSameObject(const Certificate& other) const { return cert_ == other.cert_; }

private:
    friend struct NativeAccess;
    explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
    std::shared_ptr<x509_st> cert_;
};

// What a PKCS#12 bundle holds: the identity and the rest of its chain.
struct Pkcs12Contents {
    Certificate certificate;
    PrivateKey key;
    std::vector<Certificate> chain;
};
// Opens a DER PKCS#12 bundle; none when it is damaged, the pass phrase is wrong or it has no
// certificate or no key (`reason` says why). The key is not checked against the certificate.
std::optional<Pkcs12Contents> openPkcs12(const Data& der, const std::string& passphrase, std::string* reason = nullptr);

// A certificate to make. The subject alternative name is built as a value from `dnsName`,
// never parsed from text, so no character of the name can add another name or extension.
struct CertificateRequest {
    // Content bytes of the serial number: 1 to 20 bytes, the first below 0x80 (positive).
    Data serialNumber;
    // Subject entries in order, by short field name ("C", "ST", "L", "O", "OU", "CN"). A
    // common name longer than 64 characters (the upper bound RFC 5280 gives) is left out; the
    // subject alternative name still carries the name.
    std::vector<std::pair<std::string, std::string>> subject;
    // The one DNS name of the subject alternative name; empty: no such extension.
    std::string dnsName;
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    // Adds basic constraints CA:TRUE, critical.
    bool isAuthority = false;
};

// Makes and signs (SHA-256) a certificate for `subjectKey`, with subject and authority key
// identifiers. Without `issuer` it is self-signed
// (its issuer is its own subject) and `signingKey` should be `subjectKey`. Empty on failure,
// with `reason` set.
Certificate makeCertificate(const CertificateRequest& request, const PrivateKey& subjectKey,
                            const PrivateKey& signingKey, const Certificate* issuer = nullptr,
                            std::string* reason = nullptr);

}  // namespace kavlo::tls
