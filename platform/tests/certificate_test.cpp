// Certificates and keys as values, and the certificates we make, with the openssl command-line
// tools as the independent judge. Keys come from the test PKI's pool, except where generation
// itself is under test.

#include "platform/tls/Certificate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace kavlo::tls {
namespace {

using test::ChildProcess;
using test::pkiFile;
using test::readFile;

const std::time_t kNow = std::time(nullptr);
constexpr std::time_t kYear = 365 * 86400;

PrivateKey poolKey(int n) { return PrivateKey::fromPem(readFile(pkiFile("pool/key" + std::to_string(n) + ".pem"))); }

test::ChildResult openssl(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test::ChildOptions options;
    options.input = input;
    return ChildProcess::run(argv, options);
}

CertificateRequest request(const std::string& name, const std::string& serial) {
    CertificateRequest r;
    r.serialNumber.assign(serial.begin(), serial.end());
    r.subject = {{"C", "US"}, {"O", "Kavlo Test"}, {"CN", name}};
    r.dnsName = name;
    r.notBefore = kNow - 3600;
    r.notAfter = kNow + kYear;
    return r;
}

// A root and a leaf it signed.
struct Chain {
    PrivateKey rootKey = poolKey(1);
    PrivateKey leafKey = poolKey(2);
    Certificate root;
    Certificate leaf;

    explicit Chain(const std::string& leafName = "shop.test") {
        CertificateRequest r = request("Kavlo Test Root", "ROOT01");
        r.dnsName.clear();
        r.isAuthority = true;
        std::string reason;
        root = makeCertificate(r, rootKey, rootKey, nullptr, &reason);
        EXPECT_TRUE(root) << reason;
        leaf = makeCertificate(request(leafName, "LEAF01"), leafKey, rootKey, &root, &reason);
        EXPECT_TRUE(leaf) << reason;
    }
};

TEST(Certificate, MadeChainPassesOpensslVerifyAgainstItsIssuerOnly) {
    Chain chain;
    ASSERT_TRUE(chain.root && chain.leaf);
    test::TempRoot dir;
    const auto rootFile = (dir.path() / "root.pem").string();
    std::ofstream(rootFile) << chain.root.pem();

    auto verify = openssl({"verify", "-CAfile", rootFile, "-verify_hostname", "shop.test"}, chain.leaf.pem());
    EXPECT_TRUE(verify.succeeded()) << verify.describe();
    EXPECT_NE(verify.out.find("OK"), std::string::npos) << verify.out;

    auto otherRoot = openssl({"verify", "-CAfile", pkiFile("ca.pem")}, chain.leaf.pem());
    EXPECT_FALSE(otherRoot.succeeded()) << otherRoot.describe();
    auto wrongName = openssl({"verify", "-CAfile", rootFile, "-verify_hostname", "other.test"}, chain.leaf.pem());
    EXPECT_FALSE(wrongName.succeeded()) << wrongName.describe();

    EXPECT_TRUE(chain.leaf.isIssuedBy(chain.root));
    EXPECT_TRUE(chain.root.isIssuedBy(chain.root));
    EXPECT_FALSE(chain.root.isIssuedBy(chain.leaf));
    EXPECT_FALSE(chain.leaf.isIssuedBy(Certificate::fromPem(readFile(pkiFile("ca.pem")))));
    EXPECT_FALSE(chain.leaf.isIssuedBy(Certificate()));
}

TEST(Certificate, MadeCertificatesReadBackFieldByField) {
    Chain chain;
    ASSERT_TRUE(chain.root && chain.leaf);
    struct Expect {
        const char* what;
        const Certificate& cert;
        std::string subject;
        std::string serial;
        bool ca;
        bool san;
    };
    const Expect cases[] = {
        {"root", chain.root, "C = US, O = Kavlo Test, CN = Kavlo Test Root", "524F4F543031", true, false},
        {"leaf", chain.leaf, "C = US, O = Kavlo Test, CN = shop.test", "4C4541463031", false, true},
    };
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pem = c.cert.pem();
        auto text = openssl({"x509", "-noout", "-text", "-nameopt", "oneline,sep_comma_plus_space"}, pem);
        ASSERT_TRUE(text.succeeded()) << text.describe();
        EXPECT_NE(text.out.find("Version: 3 (0x2)"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
        EXPECT_NE(text.out.find("Subject: " + c.subject + "\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("Issuer: C = US, O = Kavlo Test, CN = Kavlo Test Root\n"), std::string::npos);
        EXPECT_EQ(text.out.find("CA:TRUE") != std::string::npos, c.ca) << text.out;
        EXPECT_EQ(text.out.find("DNS:shop.test") != std::string::npos, c.san) << text.out;
        // What was asked for and the two key identifiers, nothing else.
        int extensions = 0;
        for (auto at = text.out.find("X509v3 "); at != std::string::npos; at = text.out.find("X509v3 ", at + 1)) {
            ++extensions;
        }
        EXPECT_EQ(extensions, 1 + 2 + ((c.ca || c.san) ? 1 : 0)) << text.out;  // the "X509v3 extensions:" heading too
        // The leaf names the root's key as its authority; the root names its own.
        auto keyId = [&text](const char* heading) {
            auto at = text.out.find(heading);
            if (at == std::string::npos) return std::string();
            at = text.out.find('\n', at) + 1;
            std::string line = text.out.substr(at, text.out.find('\n', at) - at);
            line.erase(0, line.find_first_not_of(' '));
            if (line.rfind("keyid:", 0) == 0) line.erase(0, 6);
            return line;
        };
        const std::string subjectId = keyId("X509v3 Subject Key Identifier:");
        EXPECT_EQ(subjectId.size(), 59u) << text.out;  // 20 bytes as XX:XX:...
        auto rootText = openssl({"x509", "-noout", "-text"}, chain.root.pem());
        auto rootId = rootText.out.substr(rootText.out.find("X509v3 Subject Key Identifier:"));
        rootId = rootId.substr(rootId.find('\n') + 1, 80);
        EXPECT_NE(rootId.find(keyId("X509v3 Authority Key Identifier:")), std::string::npos) << text.out;
        if (c.ca) {
            EXPECT_EQ(keyId("X509v3 Authority Key Identifier:"), subjectId);
        } else {
            EXPECT_NE(keyId("X509v3 Authority Key Identifier:"), subjectId);
        }

        EXPECT_EQ(c.cert.serialNumberHex(), c.serial);
        auto serial = openssl({"x509", "-noout", "-serial"}, pem);
        EXPECT_EQ(serial.out, "serial=" + c.serial + "\n");
        EXPECT_EQ(c.cert.notBefore(), kNow - 3600);
        EXPECT_EQ(c.cert.notAfter(), kNow + kYear);
        // The PEM form reads back as the same certificate.
        EXPECT_EQ(Certificate::fromPem(pem).pem(), pem);
    }
    EXPECT_EQ(chain.leaf.commonName(), "shop.test");
    EXPECT_EQ(chain.leaf.dnsNames(), std::vector<std::string>{"shop.test"});
    EXPECT_TRUE(chain.root.dnsNames().empty());
    EXPECT_TRUE(chain.leaf.matchesHost("shop.test"));
    EXPECT_FALSE(chain.leaf.matchesHost("other.test"));
    EXPECT_FALSE(chain.leaf.matchesHost(""));
}

TEST(Certificate, ANameWithACommaIsOneNameNeverTwo) {
    const std::string name = "shop.test,DNS:evil.test";
    Chain chain(name);
    ASSERT_TRUE(chain.leaf);
    EXPECT_EQ(chain.leaf.dnsNames(), std::vector<std::string>{name});
    EXPECT_FALSE(chain.leaf.matchesHost("evil.test"));
    EXPECT_FALSE(chain.leaf.matchesHost("shop.test"));

    auto san = openssl({"x509", "-noout", "-ext", "subjectAltName"}, chain.leaf.pem());
    ASSERT_TRUE(san.succeeded()) << san.describe();
    EXPECT_EQ(san.out, "X509v3 Subject Alternative Name: \n    DNS:" + name + "\n");
}

TEST(Certificate, CommonNameOverSixtyFourCharactersIsLeftOut) {
    struct Case {
        std::size_t length;
        bool hasCommonName;
    };
    for (const Case c : {Case{64, true}, Case{65, false}, Case{200, false}}) {
        SCOPED_TRACE(c.length);
        const std::string name = std::string(c.length - 5, 'a') + ".test";
        Chain chain(name);
        ASSERT_TRUE(chain.leaf);
        EXPECT_EQ(chain.leaf.commonName().has_value(), c.hasCommonName);
        if (c.hasCommonName) {
            EXPECT_EQ(*chain.leaf.commonName(), name);
        }
        // The rest of the subject and the SAN stay.
        EXPECT_EQ(chain.leaf.dnsNames(), std::vector<std::string>{name});
        auto subject =
            openssl({"x509", "-noout", "-subject", "-nameopt", "oneline,sep_comma_plus_space"}, chain.leaf.pem());
        EXPECT_EQ(subject.out.rfind("subject=C = US, O = Kavlo Test", 0), 0u) << subject.out;
    }
}

TEST(Certificate, RequestsThatCannotBeMadeGiveNothing) {
    const PrivateKey key = poolKey(3);
    struct Case {
        const char* what;
        Data serial;
    };
    const Case serials[] = {
        {"empty serial", {}},
        {"negative serial", {0x80, 0x01}},
        {"serial over 20 bytes", Data(21, 0x31)},
    };
    for (const Case& c : serials) {
        CertificateRequest r = request("shop.test", "x");
        r.serialNumber = c.serial;
        std::string reason;
        EXPECT_FALSE(makeCertificate(r, key, key, nullptr, &reason)) << c.what;
        EXPECT_FALSE(reason.empty()) << c.what;
    }
    EXPECT_TRUE(makeCertificate(request("shop.test", std::string(20, '1')), key, key)) << "20 bytes are allowed";
    EXPECT_FALSE(makeCertificate(request("shop.test", "1"), PrivateKey(), key));
    EXPECT_FALSE(makeCertificate(request("shop.test", "1"), key, PrivateKey()));
    const Certificate none;
    EXPECT_FALSE(makeCertificate(request("shop.test", "1"), key, key, &none));
}

TEST(PrivateKey, PemFormsAndMatching) {
    const PrivateKey key = poolKey(4);
    ASSERT_TRUE(key);
    const std::string pkcs8 = key.pem();
    const std::string traditional = key.pem(PrivateKey::PemForm::kTraditional);
    EXPECT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(traditional.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(PrivateKey::fromPem(traditional).pem(), pkcs8);

    const Certificate server = Certificate::fromPem(readFile(pkiFile("server.pem")));
    EXPECT_TRUE(server.matchesKey(PrivateKey::fromPem(readFile(pkiFile("server.key")))));
    EXPECT_FALSE(server.matchesKey(key));
    EXPECT_FALSE(server.matchesKey(PrivateKey()));

    EXPECT_FALSE(PrivateKey::fromPem("not a key"));
    EXPECT_FALSE(Certificate::fromPem(pkcs8));
    EXPECT_TRUE(PrivateKey().pem().empty());
    EXPECT_TRUE(Certificate().pem().empty());
    // A copy shares the object.
    const PrivateKey copy = key;
    EXPECT_TRUE(copy.isSameObject(key));
    EXPECT_FALSE(PrivateKey::fromPem(pkcs8).isSameObject(key));
}

TEST(PrivateKey, GeneratedRsaKeyIs2048BitsWithExponent65537) {
    PrivateKey::GenerationFailure failure = PrivateKey::GenerationFailure::kExponent;
    const PrivateKey key = PrivateKey::generateRsa(2048, &failure);
    ASSERT_TRUE(key);
    EXPECT_EQ(failure, PrivateKey::GenerationFailure::kNone);
    auto text = openssl({"pkey", "-noout", "-text"}, key.pem());
    ASSERT_TRUE(text.succeeded()) << text.describe();
    EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("publicExponent: 65537 (0x10001)"), std::string::npos) << text.out;

    std::string reason;
    EXPECT_FALSE(PrivateKey::generateRsa(16, &failure, &reason)) << "too small for OpenSSL";
    EXPECT_EQ(failure, PrivateKey::GenerationFailure::kGeneration);
}

TEST(Certificate, ChainsAndBundlesFromTheTestPki) {
    const auto chain = Certificate::allFromPem(readFile(pkiFile("server-chain.pem")));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(chain[0].isIssuedBy(chain[1]));
    EXPECT_TRUE(Certificate::allFromPem("").empty());

    const std::string p12 = readFile(pkiFile("client.p12"));
    const Data der(p12.begin(), p12.end());
    auto opened = openPkcs12(der, "test");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->certificate.matchesKey(opened->key));
    EXPECT_EQ(opened->certificate.commonName(), "kavlo-test-client");

    std::string reason;
    EXPECT_FALSE(openPkcs12(der, "wrong", &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(openPkcs12(Data(der.begin(), der.begin() + 40), "test"));
    EXPECT_FALSE(openPkcs12({}, "test"));
}

TEST(Certificate, ALegacyBundleOfAnOlderServerOpens) {
    // RC2 and 3DES, as older servers still make them: OpenSSL 3 keeps these in its legacy
    // provider, which the import loads for itself.
    test::TempRoot root;
    const std::string out = (root.path() / "legacy.p12").string();
    auto made = test::ChildProcess::run({"openssl", "pkcs12", "-export", "-legacy", "-in", pkiFile("client.pem"),
                                         "-inkey", pkiFile("client.key"), "-passout", "pass:old", "-out", out});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string p12 = readFile(out);
    auto opened = openPkcs12(Data(p12.begin(), p12.end()), "old");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->certificate.commonName(), "kavlo-test-client");
    EXPECT_FALSE(openPkcs12(Data(p12.begin(), p12.end()), "wrong"));
}

}  // namespace
}  // namespace kavlo::tls
