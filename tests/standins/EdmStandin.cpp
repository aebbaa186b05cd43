#include "tests/standins/EdmStandin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/crypto/Crypto.h"
#include "platform/value/PropertyList.h"

namespace kavlo::standin {

namespace {

std::string reply(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("EdmStandin: cannot issue the identity: ") + what);
}

EVP_PKEY* ecKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "key");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
    X509* cert = X509_new();
    require(cert != nullptr, "certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert, signer, NID_ext_key_usage, "clientAuth");
    }
    require(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

}  // namespace

void EdmStandin::issueIdentity() {
    unsigned char random[6];
    require(RAND_bytes(random, sizeof random) == 1, "random");
    const std::string tag = crypto::hexEncode(Data(random, random + sizeof random), crypto::HexCase::Lower);
    issuedName_ = "edm-standin-client-" + tag;
    options_.identityPassword = "issued-" + tag;

    EVP_PKEY* caKey = ecKey();
    X509* ca = makeCert(caKey, "EDM Stand-in CA " + tag, nullptr, nullptr, true, 1);
    EVP_PKEY* clientKey = ecKey();
    X509* client = makeCert(clientKey, issuedName_, ca, caKey, false, 2);

    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, ca);
    PKCS12* bundle =
        PKCS12_create(options_.identityPassword.c_str(), issuedName_.c_str(), clientKey, client, chain, 0, 0, 0, 0, 0);
    require(bundle != nullptr, "bundle");
    unsigned char* der = nullptr;
    const int derLength = i2d_PKCS12(bundle, &der);
    require(derLength > 0, "bundle encoding");
    options_.identityBundle.assign(der, der + derLength);
    OPENSSL_free(der);
    PKCS12_free(bundle);

    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavlo-edm-ca-XXXXXX";
    const int fd = ::mkstemp(path.data());
    require(fd >= 0, "CA file");
    FILE* out = ::fdopen(fd, "w");
    require(out && PEM_write_X509(out, ca) == 1, "CA file");
    std::fclose(out);
    issuedCaFile_ = path;
    options_.clientCaFile = path;

    sk_X509_free(chain);
    X509_free(client);
    X509_free(ca);
    EVP_PKEY_free(clientKey);
    EVP_PKEY_free(caKey);
}

EdmStandin::EdmStandin(Options options) : options_(std::move(options)) {
    if (options_.identityBundle.empty() && options_.clientCaFile.empty()) issueIdentity();
    RawStandin::Options p;
    p.tls = true;
    p.certificateChainFile = options_.certificateChainFile;
    p.keyFile = options_.keyFile;
    p.host = options_.host;
    profileServer_ = std::make_unique<RawStandin>(p);
    p.clientCaFile = options_.clientCaFile;
    p.refuseTls13 = options_.refuseTls13;
    commandServer_ = std::make_unique<RawStandin>(p);
}

EdmStandin::~EdmStandin() {
    commandServer_->stop();
    profileServer_->stop();
    if (!issuedCaFile_.empty()) ::unlink(issuedCaFile_.c_str());
}

bool EdmStandin::start() {
    const bool started = profileServer_->start() && commandServer_->start();
    // The command server read its client anchors at its start and is never started again: the
    // file goes now, so a stand-in that is killed leaves none behind.
    if (!issuedCaFile_.empty()) {
        ::unlink(issuedCaFile_.c_str());
        issuedCaFile_.clear();
    }
    if (!started) return false;
    profileServer_->setHandler([this](RawStandin::Conn& c) {
        if (!c.readRequest()) return;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (profileBody_) body = *profileBody_;
        }
        if (body.empty()) {
            Dictionary identity;
            identity["PayloadType"] = "com.apple.security.pkcs12";
            identity["PayloadContent"] = options_.identityBundle;
            identity["Password"] = options_.identityPassword;
            Dictionary mdm;
            mdm["PayloadType"] = "com.apple.mdm";
            mdm["ServerURL"] = serverURL();
            Dictionary profile;
            profile["PayloadContent"] = Array{Value(identity), Value(mdm)};
            body = PropertyList::toXML(Value(profile));
        }
        c.send(reply(body));
        c.close();
    });
    commandServer_->setHandler([this](RawStandin::Conn& c) { serve(c); });
    return true;
}

std::string EdmStandin::profileURL() const { return profileServer_->url("/profile"); }
std::string EdmStandin::serverURL() const { return commandServer_->url("/mdm"); }
int EdmStandin::serverPort() const { return commandServer_->port(); }

void EdmStandin::setProfileBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    profileBody_ = std::move(body);
}

void EdmStandin::queueCommand(Dictionary command) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(std::move(command));
}

void EdmStandin::setMisbehaviour(Misbehaviour m) {
    std::lock_guard<std::mutex> lock(mutex_);
    misbehaviour_ = m;
}

std::vector<std::string> EdmStandin::requests() const { return commandServer_->requests(); }

std::vector<Value> EdmStandin::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

int EdmStandin::connectionCount() const { return commandServer_->connectionCount(); }
std::vector<std::string> EdmStandin::negotiatedVersions() const { return commandServer_->negotiatedVersions(); }

void EdmStandin::serve(RawStandin::Conn& c) {
    auto request = c.readRequest();
    if (!request) return;
    const auto split = request->find("\r\n\r\n");
    const std::string body = split == std::string::npos ? std::string() : request->substr(split + 4);
    auto parsed = PropertyList::parse(body);
    Misbehaviour m;
    std::optional<Dictionary> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(parsed ? parsed.value : Value());
        m = misbehaviour_;
        const bool wantsCommand = parsed && !parsed.value.find("MessageType");
        if (wantsCommand && !commands_.empty()) {
            next = std::move(commands_.front());
            commands_.pop_front();
        }
    }
    switch (m) {
        case Misbehaviour::kStall: c.holdUntilClosed(); return;
        case Misbehaviour::kCloseMidReply:
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<?xml");
            c.close();
            return;
        case Misbehaviour::kOversizedBody:
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
            c.holdUntilClosed();
            return;
        case Misbehaviour::kStatus500:
            c.send(reply("", 500));
            c.close();
            return;
        case Misbehaviour::kStatus500Page:
            c.send(reply("<html><body><h1>500 Internal Server Error</h1></body></html>", 500));
            c.close();
            return;
        case Misbehaviour::kNone: break;
    }
    if (parsed && parsed.value.find("MessageType")) {
        c.send(reply(PropertyList::toXML(Value(Dictionary{}))));
    } else if (next) {
        c.send(reply(PropertyList::toXML(Value(*next))));
    } else {
        c.send(reply(""));
    }
}

}  // namespace kavlo::standin
