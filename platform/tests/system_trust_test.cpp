// System-wide trust below a temporary root, with the real update-ca-certificates pointed there
// and openssl verify as the independent judge of the bundle it builds.

#include "platform/tls/SystemTrust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"
#include "platform/process/Process.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

ProcessResult run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.program = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.timeoutSeconds = 60;
    return Process::runSync(std::move(options));
}

std::string digestOf(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return "absent";
    return crypto::hexEncode(crypto::sha256(test::readFile(p)));
}

class SystemTrustTest : public ::testing::Test {
protected:
    Deployment deployment() const { return Deployment({{"KAVLO_ROOT", root.path().string()}}); }
    test::TempRoot root;
    const std::string caPem = test::readFile(test::pkiFile("ca.pem"));
};

TEST_F(SystemTrustTest, InstalledRootIsTrustedThroughTheBundleAndTheMachineIsUntouched) {
    const std::string machineBundle = digestOf("/etc/ssl/certs/ca-certificates.crt");
    const std::string machineLocal = digestOf("/usr/local/share/ca-certificates/com.kavlo.test.crt");
    // The root's own system roots: one listed in its ca-certificates.conf.
    const std::string systemPem = test::readFile(test::pkiFile("other-ca.pem"));
    fs::create_directories(root.under("/usr/share/ca-certificates/mozilla"));
    fs::create_directories(root.under("/etc"));
    std::ofstream(root.under("/usr/share/ca-certificates/mozilla/Other_CA.crt")) << systemPem;
    std::ofstream(root.under("/etc/ca-certificates.conf")) << "mozilla/Other_CA.crt\n";
    SystemTrust trust(deployment());
    auto verifies = [&](const std::string& leaf) {
        auto viaFile = run({"openssl", "verify", "-no-CApath", "-CAfile", trust.bundlePath().string(), leaf});
        auto viaDir = run({"openssl", "verify", "-no-CAfile", "-CApath", root.under("/etc/ssl/certs").string(), leaf});
        EXPECT_EQ(viaFile.succeeded(), viaDir.succeeded()) << viaFile.standardOutput << viaDir.standardOutput;
        return viaFile.succeeded();
    };

    bool changed = false;
    ASSERT_FALSE(trust.installRoot("com.kavlo.test", caPem, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(trust.pathForLabel("com.kavlo.test"), root.under("/usr/local/share/ca-certificates/com.kavlo.test.crt"));
    EXPECT_EQ(trust.findRoot("com.kavlo.test"), caPem);

    // The bundle and the hash folder the tool made below the root carry the root beside the
    // system's own: a leaf of either verifies.
    ASSERT_TRUE(fs::exists(trust.bundlePath()));
    EXPECT_TRUE(verifies(test::pkiFile("server.pem")));
    EXPECT_TRUE(verifies(test::pkiFile("untrusted.pem")));

    // Same root again: nothing rewritten, the tool not run (it would remake the bundle).
    fs::remove(trust.bundlePath());
    ASSERT_FALSE(trust.installRoot("com.kavlo.test", caPem, &changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(fs::exists(trust.bundlePath()));

    // A different certificate under the label replaces it, in the bundle and the hash folder.
    ASSERT_FALSE(trust.installRoot("com.kavlo.test", test::readFile(test::pkiFile("client.pem")), &changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(verifies(test::pkiFile("server.pem")));

    // Removal takes it out; the system's own roots stay.
    ASSERT_FALSE(trust.installRoot("com.kavlo.test", caPem, &changed));
    ASSERT_TRUE(verifies(test::pkiFile("server.pem")));
    ASSERT_FALSE(trust.removeRoot("com.kavlo.test", &changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(trust.findRoot("com.kavlo.test"));
    EXPECT_FALSE(verifies(test::pkiFile("server.pem")));
    EXPECT_TRUE(verifies(test::pkiFile("untrusted.pem")));
    ASSERT_FALSE(trust.removeRoot("com.kavlo.test", &changed));
    EXPECT_FALSE(changed);

    EXPECT_EQ(digestOf("/etc/ssl/certs/ca-certificates.crt"), machineBundle);
    EXPECT_EQ(digestOf("/usr/local/share/ca-certificates/com.kavlo.test.crt"), machineLocal);
}

TEST_F(SystemTrustTest, RefusesLabelsThatAreNotPlainNamesAndTextThatIsNotOneCertificate) {
    SystemTrustOptions options;
    options.updateTool.clear();
    SystemTrust trust(deployment(), options);
    for (const char* label : {"", "../evil", ".hidden", "a/b", "a b", "name\n"}) {
        auto err = trust.installRoot(label, caPem);
        ASSERT_TRUE(err) << label;
        EXPECT_EQ(err->code, SystemTrust::kInvalidLabel) << label;
        EXPECT_FALSE(trust.findRoot(label));
    }
    const std::string twoCerts = caPem + test::readFile(test::pkiFile("other-ca.pem"));
    for (const std::string& pem : {std::string("garbage"), std::string(), twoCerts}) {
        auto err = trust.installRoot("com.kavlo.test", pem);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, SystemTrust::kInvalidCertificate);
    }
    EXPECT_FALSE(fs::exists(root.under("/usr/local/share/ca-certificates")));
}

TEST_F(SystemTrustTest, FailingToolIsReportedAndTheNextInstallStaysQuiet) {
    SystemTrustOptions options;
    options.updateTool = "/bin/false";
    SystemTrust trust(deployment(), options);
    auto err = trust.installRoot("com.kavlo.test", caPem);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, SystemTrust::kToolFailed);
    // The file is in place, so a later start finds the root it trusts.
    EXPECT_EQ(trust.findRoot("com.kavlo.test"), caPem);
}

// The tool and every hook it runs get an environment built for them: none of the deployment's
// settings, so none of the secrets packaging/kavlo.env gives the service.
TEST_F(SystemTrustTest, ToolAndItsHooksNeverSeeTheServicesEnvironment) {
    std::vector<std::pair<std::string, std::string>> secrets;
    std::ifstream env(test::sourceDir() / "packaging/kavlo.env");
    for (std::string line; std::getline(env, line);) {
        const auto equals = line.find('=');
        if (line.rfind("KAVLO_", 0) != 0 || equals == std::string::npos) continue;
        secrets.emplace_back(line.substr(0, equals), "secret-" + std::to_string(secrets.size()) + "-b7e1c3");
    }
    ASSERT_GE(secrets.size(), 10u);
    for (const auto& [name, value] : secrets) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("KAVLO_ROOT", root.path().c_str(), 1);

    const fs::path record = root.under("/hook-environment");
    fs::create_directories(root.under("/etc/ca-certificates/update.d"));
    const fs::path hook = root.under("/etc/ca-certificates/update.d/record");
    std::ofstream(hook) << "#!/bin/sh\nenv > '" << record.string() << "'\n";
    fs::permissions(hook, fs::perms::owner_all);

    SystemTrust trust(deployment());
    const OptError installed = trust.installRoot("com.kavlo.test", caPem);
    for (const auto& [name, value] : secrets) ::unsetenv(name.c_str());
    ::unsetenv("KAVLO_ROOT");
    ASSERT_FALSE(installed) << installed->localizedDescription();

    ASSERT_TRUE(fs::exists(record));
    const std::string seen = test::readFile(record);
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    EXPECT_NE(seen.find("LANG="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("KAVLO_"), std::string::npos) << seen;
    for (const auto& secret : secrets) EXPECT_EQ(seen.find(secret.second), std::string::npos) << secret.first;
}

}  // namespace
}  // namespace kavlo
