#include "tests/standins/DemoPki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/crypto/Crypto.h"

namespace kavlo::standin {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using File = std::unique_ptr<FILE, Free>;

bool isAddress(const std::string& name) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by `issuer` (itself when null) with `issuerKey`.
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                     const std::vector<std::pair<int, std::string>>& extensions) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    const Data serial = crypto::randomBytes(8);
    std::uint64_t n = 0;
    for (std::uint8_t b : serial) n = (n << 8) | b;
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), n >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kavlo Demo"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    for (const auto& [nid, value] : extensions) {
        if (!addExtension(cert.get(), issuer ? issuer : cert.get(), nid, value)) return nullptr;
    }
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Opens `path` for writing with `mode`, replacing what is there.
File openForWriting(const std::string& path, mode_t mode) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w");
    if (!f) ::close(fd);
    return File(f);
}

bool writeCertificates(const std::string& path, std::initializer_list<X509*> certs) {
    File f = openForWriting(path, 0644);
    if (!f) return false;
    for (X509* c : certs) {
        if (PEM_write_X509(f.get(), c) != 1) return false;
    }
    return std::fflush(f.get()) == 0;
}

}  // namespace

std::optional<DemoPkiFiles> issueDemoIdentity(const std::string& dir, const std::vector<std::string>& subjectNames,
                                              const std::string& caCertFile, const std::string& caKeyFile,
                                              std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<DemoPkiFiles> {
        if (error) *error = why;
        return std::nullopt;
    };
    DemoPkiFiles files;
    files.chainFile = dir + "/demo-server-chain.pem";
    files.keyFile = dir + "/demo-server.key";

    Key caKey;
    Cert ca;
    if (!caCertFile.empty()) {
        File certIn(std::fopen(caCertFile.c_str(), "r"));
        File keyIn(std::fopen(caKeyFile.c_str(), "r"));
        if (!certIn || !keyIn) return fail("cannot read the CA " + caCertFile + " and its key " + caKeyFile);
        ca.reset(PEM_read_X509(certIn.get(), nullptr, nullptr, nullptr));
        caKey.reset(PEM_read_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
        if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1)
            return fail("the CA " + caCertFile + " does not match its key " + caKeyFile);
        files.caFile = caCertFile;
    } else {
        caKey.reset(EVP_EC_gen("P-256"));
        if (!caKey) return fail("cannot make the CA key");
        ca = makeCertificate(
            caKey.get(), "Kavlo Demo CA", nullptr, nullptr,
            {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
        if (!ca) return fail("cannot make the CA certificate");
        files.caFile = dir + "/demo-ca.pem";
        if (!writeCertificates(files.caFile, {ca.get()})) return fail("cannot write " + files.caFile);
    }

    std::string altNames;
    for (const auto& n : subjectNames) {
        if (!altNames.empty()) altNames += ",";
        altNames += isAddress(n) ? "IP:" : "DNS:";
        altNames += n;
    }
    Key key(EVP_EC_gen("P-256"));
    if (!key) return fail("cannot make the server key");
    Cert leaf =
        makeCertificate(key.get(), subjectNames.empty() ? "localhost" : subjectNames.front(), ca.get(), caKey.get(),
                        {{NID_basic_constraints, "CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, altNames}});
    if (!leaf) return fail("cannot make the server certificate");
    if (!writeCertificates(files.chainFile, {leaf.get(), ca.get()})) return fail("cannot write " + files.chainFile);
    File keyOut = openForWriting(files.keyFile, 0600);
    if (!keyOut || PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        std::fflush(keyOut.get()) != 0)
        return fail("cannot write " + files.keyFile);
    return files;
}

}  // namespace kavlo::standin
