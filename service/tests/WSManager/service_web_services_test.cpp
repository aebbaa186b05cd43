// The service object builds the facade and sets the REST library up from its deployment
// settings: once, without a secret in the log, and ready to sign in at the REST stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KavloWebServices/KavloWebServices.h"
#include "platform/deployment/Deployment.h"
#include "service/KavloService/KavloService.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using test::Catcher;

class QuietRedirector : public KavloRedirector {
public:
    std::optional<KavloDriverStatus> status() override { return KavloDriverStatus{}; }
    void statusAsync(StatusCompletion completion) override { completion(KavloDriverStatus{}); }
    void interceptUsersWithInterceptDataList(InterceptDataList) override {}
    void exemptPIDsWithInterceptDataList(InterceptDataList) override {}
    void exemptDestinationIPsWithInterceptDataList(InterceptDataList) override {}
    void exemptDestinationIPv6Addresses(std::vector<IPv6Address>) override {}
    void waitUntilIdle() override {}
    void setRequestUpdateBlock(RequestUpdateBlock) override {}
    double nextSyncInterval() override { return 86400; }
    void sync() override {}
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ServiceWebServicesTest : public test::WebServicesWorld {
protected:
    void TearDown() override {
        if (service) mainQueue->sync([this] { service.reset(); });
        WebServicesWorld::TearDown();
    }

    Deployment deployment() const {
        const fs::path fixtures = root.path() / "fixtures";
        writeFile(fixtures / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
        writeFile(fixtures / "group", "sudo:x:27:\n");
        writeFile(fixtures / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures / "localtime", "TZif");
        std::string host = rest->baseURL().substr(std::string("https://").size());
        host = host.substr(0, host.find('/'));
        const zolt::BuiltInSecrets secrets = zolt::test::testSecrets();
        return Deployment(test::withFixtureHost(
            fixtures, {
                          {"KAVLO_ROOT", root.path().string()},
                          {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
                          {"KAVLO_CLIENT_KEY", test::kRestClientKey},
                          {"KAVLO_SESSIONLESS_KEY", test::kSessionlessKey},
                          {"KAVLO_REST_API_HOST", host},
                          {"KAVLO_REST_DEFAULT_CLIENT_KEY", secrets.defaultClientKey},
                          {"KAVLO_REST_SESSIONLESS_TOKEN", secrets.sessionlessToken},
                          {"KAVLO_REST_FALLBACK_SESSIONLESS_TOKEN", secrets.fallbackSessionlessToken},
                          {"KAVLO_REST_LOGIN_TOKEN", secrets.loginToken},
                          {"KAVLO_XML_PLACEHOLDER_KEY", "xml-placeholder-test"},
                          {"KAVLO_XML_DEFS_DIR", (test::sourceDir() / "KavloWebServices" / "PlistDefs").string()},
                          {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
                          {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                      }));
    }

    void makeService(std::shared_ptr<WSManager> wsManager) {
        const Deployment d = deployment();
        KavloServiceEnvironment environment;
        environment.mainQueue = mainQueue;
        environment.clock = clock;
        environment.consoleUser = std::make_shared<FakeConsoleUser>();
        environment.deviceInfo = std::make_shared<FakeDeviceInfo>();
        environment.localAccounts = LocalAccounts::create(LocalAccountsSources::fromDeployment(d));
        environment.redirector = std::make_shared<QuietRedirector>();
        environment.reachability = std::make_shared<FakeReachability>();
        environment.setUpLogging = false;
        environment.wsManager = std::move(wsManager);
        service = std::make_unique<KavloService>(d, environment);
    }

    test::TempRoot root;
    std::unique_ptr<KavloService> service;
};

TEST_F(ServiceWebServicesTest, TheServiceSetsTheRestLibraryUpOnceFromItsSettingsAndLogsNoSecret) {
    zolt::test::LogCapture logs;
    auto serviceBridge = WSManager::create(zolt::ZoltManager::create());
    makeService(serviceBridge);
    ASSERT_TRUE(service->webServices());
    EXPECT_EQ(service->webServices()->bridge(), serviceBridge);
    // The account component holds the same facade; the facade made its XML client.
    EXPECT_EQ(service->kavloUser()->webServices(), service->webServices());
    EXPECT_TRUE(service->webServices()->kavloWS());
    EXPECT_EQ(service->webServices()->wsSettings().clientKey, test::kRestClientKey);
    // Built, not yet set up: that waits for start.
    EXPECT_FALSE(serviceBridge->isSetUp());

    service->setUpWebServices();
    service->setUpWebServices();
    ASSERT_TRUE(serviceBridge->isSetUp());
    EXPECT_EQ(serviceBridge->webservices()->basePath(), rest->baseURL());

    // The keys reach the wire: the stand-in checks every checksum and token.
    Catcher<OptError, std::optional<WSLoginInfo>> login;
    service->webServices()->loginAPIWithEmail(std::string(test::kParentEmail), std::string(test::kParentPassword),
                                              login.completion());
    ASSERT_TRUE(login.wait());
    EXPECT_FALSE(login.get<0>());
    const Value client = *requestOf("login").find("Client");
    EXPECT_EQ(*client.stringFor("session_hash"), serviceBridge->sessionHash());

    std::size_t setUps = 0;
    const zolt::BuiltInSecrets secrets = zolt::test::testSecrets();
    for (const std::string& line : logs.lines()) {
        if (line.find("WSManager: REST client for") != std::string::npos) ++setUps;
        for (const std::string& secret :
             {std::string(test::kRestClientKey), std::string(test::kSessionlessKey), secrets.defaultClientKey,
              secrets.loginToken, secrets.sessionlessToken, secrets.fallbackSessionlessToken,
              std::string(test::kParentPassword), std::string("xml-placeholder-test")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    EXPECT_EQ(setUps, 1u);
}

}  // namespace
}  // namespace kavlo
