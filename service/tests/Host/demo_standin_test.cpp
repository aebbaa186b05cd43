// kavlo-standin --demo as a real child process, driven with the service's own clients: the REST
// sign-in with the password its environment file gives (and a wrong one refused), the family's
// filter tokens, the filter server naming the asking profile and blocking the demo site, the
// update feed with nothing newer than this build; a clean SIGTERM stop, and a refusal to run
// half-started.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZoltManager/ZoltManager.h"
#include "common/URL.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/WSManager/WSManager.h"
#include "service/KavloService/WebServices/WebServices.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/standins/DemoFamily.h"
#include "tests/standins/FilterStandin.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using standin::FilterStandin;
using test::Catcher;
namespace fs = std::filesystem;

namespace {

using EnvSettings = std::map<std::string, std::string>;

std::string standinProgram() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return (fs::path(dir ? dir : ".") / "tests" / "standins" / "kavlo-standin").string();
}

// The file read the way a shell reads it: sourced by bash in an empty environment.
EnvSettings sourced(const fs::path& file) {
    auto r =
        test::ChildProcess::run({"env", "-i", "bash", "-c", "set -a && . \"$1\" && env -0", "bash", file.string()});
    EnvSettings out;
    if (!r.succeeded()) return out;
    std::size_t start = 0;
    while (start < r.out.size()) {
        const std::size_t end = r.out.find('\0', start);
        const std::string entry = r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq != std::string::npos && (name.rfind("KAVLO_", 0) == 0 || name.rfind("DEMO_", 0) == 0))
            out[name] = entry.substr(eq + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The program, started in the background; its state folder lives in a temporary root.
class DemoStandin {
public:
    // Inside `host`'s namespace when given.
    bool start(std::vector<std::string> extra = {}, const test::TestHost* host = nullptr) {
        std::vector<std::string> argv{standinProgram(), "--demo", "--state-dir", stateDir().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        test::ChildOptions options;
        options.env = test::serviceSecrets();
        // Its own temporary folder, to see what it leaves there.
        fs::create_directories(tmpDir());
        options.env["TMPDIR"] = tmpDir().string();
        if (host) {
            child_ = host->start(argv, options);
        } else {
            child_ = std::make_unique<test::ChildProcess>();
            if (!child_->start(argv, options)) child_.reset();
        }
        if (!child_ || !child_->error().empty()) {
            error_ = child_ ? child_->error() : "cannot start kavlo-standin";
            return false;
        }
        if (!child_->waitForOutput("standin ready\n", std::chrono::seconds(120))) {
            error_ = "never ready: " + child_->outputSoFar();
            return false;
        }
        settings = sourced(envFile());
        return true;
    }

    test::ChildResult stop(int signal = SIGTERM) {
        if (!child_) return {};
        child_->sendSignal(signal);
        return child_->wait(std::chrono::seconds(120));
    }

    fs::path stateDir() const { return root_.path() / "state"; }
    fs::path tmpDir() const { return root_.path() / "tmp"; }
    fs::path envFile() const { return stateDir() / "standin.env"; }
    const std::string& error() const { return error_; }
    std::string output() const { return child_ ? child_->outputSoFar() : std::string(); }
    std::string at(const std::string& name) const {
        auto it = settings.find(name);
        return it == settings.end() ? std::string() : it->second;
    }
    // The service's deployment as the environment file and the secrets make it.
    Deployment deployment() const {
        Deployment::Environment env(settings.begin(), settings.end());
        for (const auto& [k, v] : test::serviceSecrets()) env[k] = v;
        env["KAVLO_ROOT"] = root_.path().string();
        return Deployment(env);
    }

    EnvSettings settings;

private:
    test::TempRoot root_;
    std::unique_ptr<test::ChildProcess> child_;
    std::string error_;
};

// The service's REST chain over the demo's REST server: the bridge set up from the deployment
// exactly as the service sets it up, and the facade over it.
class RestClient {
public:
    explicit RestClient(const Deployment& deployment) {
        mainQueue_ = DispatchQueue::create("demoTestMain");
        bridge_ = WSManager::create(zolt::ZoltManager::create());
        zolt::ZoltEnvironment env = zolt::ZoltEnvironment::fromDeployment(deployment);
        URLSessionConfig config;
        config.name = "DemoTest";
        config.extraCAFile = deployment.caFile().value_or("");
        env.urlSession = std::make_shared<URLSession>(config);
        ok_ = bridge_->setUp(WSManagerSettings::fromDeployment(deployment), env, mainQueue_);
        device_ = std::make_shared<KavloDevice>(nullptr, std::make_shared<FakeDeviceInfo>());
        device_->setProfileHash("7A2C4E6F-0000-4000-8000-00000000DE40");
        WebServicesOptions options;
        options.bridge = bridge_;
        ws_ = std::make_shared<WebServices>(WebServiceSettings{"https://xml.invalid/", "B7C19F0A3D86E", "k"}, device_,
                                            std::move(options));
    }
    ~RestClient() { mainQueue_->shutdown(); }

    bool ok() const { return ok_; }
    WebServices& ws() { return *ws_; }
    KavloDevice& device() { return *device_; }

    std::pair<OptError, std::optional<WSLoginInfo>> signIn(const std::string& email, const std::string& password) {
        Catcher<OptError, std::optional<WSLoginInfo>> done;
        ws_->loginAPIWithEmail(email, password, done.completion());
        if (!done.wait()) {
            ADD_FAILURE() << "the sign-in never answered";
            return {};
        }
        return {done.get<0>(), done.get<1>()};
    }

    // Registers this device and gives the filter tokens by child identifier.
    std::map<std::string, std::string> filterTokens(std::string* deviceId) {
        Catcher<OptError, std::optional<std::string>> registered;
        ws_->registerDeviceForUser(registered.completion());
        if (!registered.wait() || registered.get<0>() || !registered.get<1>()) return {};
        *deviceId = *registered.get<1>();
        device_->setUuid(*deviceId);
        Catcher<std::optional<std::vector<WSFilterToken>>, OptError> tokens;
        ws_->getFilterTokensWithCompletionHandler(tokens.completion());
        if (!tokens.wait() || !tokens.get<0>()) return {};
        std::map<std::string, std::string> out;
        const std::vector<WSFilterToken> list = *tokens.get<0>();
        for (const auto& t : list) out[t.managedUserId] = t.filterToken;
        return out;
    }

private:
    bool ok_ = false;
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<WSManager> bridge_;
    std::shared_ptr<KavloDevice> device_;
    std::shared_ptr<WebServices> ws_;
};

std::string text(const std::optional<Value>& v) { return v && v->asString() ? *v->asString() : std::string(); }

}  // namespace

// What the shell reads back is the value, byte for byte, and nothing in it runs.
TEST(DemoStandinTest, EveryValueReadsBackThroughTheShellExactly) {
    test::TempRoot root;
    const fs::path marker = root.path() / "ran";
    const std::vector<std::string> values = {
        "plain-Value_1.2:3@x+y,z=%",
        "",
        "two words",
        "it's 'quoted' twice",
        "$(touch " + marker.string() + ") `touch " + marker.string() + "` ${HOME} $HOME",
        "tab\there\nnew line",
        "back\\slash \"double\" ; & | < > * ? [a] ~ # !",
        "caf\xc3\xa9 \xe2\x82\xac",
    };
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += "DEMO_V" + std::to_string(i) + "=" + standin::DemoFamily::shellQuoted(values[i]) + "\n";
    const fs::path file = root.path() / "values.env";
    std::ofstream(file) << text;
    const EnvSettings readBack = sourced(file);
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto it = readBack.find("DEMO_V" + std::to_string(i));
        ASSERT_NE(it, readBack.end()) << values[i] << "\n" << text;
        EXPECT_EQ(it->second, values[i]);
    }
    EXPECT_FALSE(fs::exists(marker));
}

// A second loopback address and the test PKI's CA: the demo's certificate names the bind
// address and chains to that CA, so the REST client trusts it through KAVLO_CA_FILE alone.
TEST(DemoStandinTest, TheParentSignsInWithThePrintedPasswordAndGetsTheFamily) {
    DemoStandin demo;
    // A password a shell would trip over, given on the command line.
    const std::string given = "it's a $(secret) `pass` \"word\"";
    ASSERT_TRUE(demo.start({"--bind", "127.0.0.2", "--pki", test::pkiDir().string(), "--parent-password", given}))
        << demo.error();
    EXPECT_EQ(demo.at("DEMO_PARENT_PASSWORD"), given);
    EXPECT_EQ(demo.at("KAVLO_CA_FILE"), (test::pkiDir() / "ca.pem").string());
    EXPECT_EQ(demo.at("KAVLO_REST_API_HOST").rfind("127.0.0.2:", 0), 0u) << demo.at("KAVLO_REST_API_HOST");
    EXPECT_EQ(demo.at("DEMO_PARENT_NAME"), "Robin Demo");
    // Secrets stay with whoever can read the 0600 file: never on the program's output.
    EXPECT_EQ(demo.output().find(demo.at("DEMO_PARENT_PASSWORD")), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(demo.envFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Deployment deployment = demo.deployment();
    EXPECT_FALSE(deployment.check());
    EXPECT_EQ(deployment.describe().find("unknown setting"), std::string::npos) << deployment.describe();

    RestClient client(deployment);
    ASSERT_TRUE(client.ok());
    const std::string email = demo.at("DEMO_PARENT_EMAIL");
    const std::string password = demo.at("DEMO_PARENT_PASSWORD_HASH");
    ASSERT_FALSE(password.empty());

    auto [wrongError, wrongInfo] = client.signIn(email, password + "x");
    EXPECT_TRUE(wrongError);
    EXPECT_FALSE(wrongInfo);

    auto [error, info] = client.signIn(email, password);
    ASSERT_FALSE(error) << error->localizedDescription();
    ASSERT_TRUE(info);
    EXPECT_EQ(text(info->userName), "Robin Demo");
    std::map<std::string, std::string> children;
    for (const auto& p : info->profiles) children[p.identifier.value_or("")] = p.name.value_or("");
    EXPECT_EQ(children, (std::map<std::string, std::string>{{demo.at("DEMO_CHILD_1_ID"), demo.at("DEMO_CHILD_1")},
                                                            {demo.at("DEMO_CHILD_2_ID"), demo.at("DEMO_CHILD_2")}}));

    // The enrolment answer names the demo's device-management server.
    Catcher<std::optional<std::string>, OptError> mdm;
    client.ws().getMDMProfileWithCompletionHandler(mdm.completion());
    ASSERT_TRUE(mdm.wait());
    EXPECT_EQ(mdm.get<0>(), demo.at("DEMO_EDM_PROFILE_URL"));

    std::string deviceId;
    const auto tokens = client.filterTokens(&deviceId);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens.at(demo.at("DEMO_CHILD_1_ID")), tokens.at(demo.at("DEMO_CHILD_2_ID")));

    // Both children have allowances and a dashboard.
    Catcher<std::optional<Dictionary>, std::optional<Dictionary>, OptError> allowances;
    client.ws().listScreentimeAllowancesWithCompletionHandler(allowances.completion());
    ASSERT_TRUE(allowances.wait());
    ASSERT_FALSE(allowances.get<2>());
    ASSERT_TRUE(allowances.get<0>());
    for (const char* child : {"DEMO_CHILD_1_ID", "DEMO_CHILD_2_ID"}) {
        EXPECT_TRUE(allowances.get<0>()->count(demo.at(child))) << child;
        WSManagedUser managed;
        managed.childUserAccountId = demo.at(child);
        Catcher<OptError, std::optional<std::string>> dashboard;
        client.ws().getChildDashboardUrlForUser(managed, dashboard.completion());
        ASSERT_TRUE(dashboard.wait());
        EXPECT_FALSE(dashboard.get<0>());
        EXPECT_EQ(dashboard.get<1>().value_or("").rfind("https://", 0), 0u) << child;
    }

    auto ended = demo.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
}

TEST(DemoStandinTest, TheFilterNamesTheAskingProfileAndBlocksTheDemoSite) {
    DemoStandin demo;
    ASSERT_TRUE(demo.start()) << demo.error();
    RestClient client(demo.deployment());
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE(client.signIn(demo.at("DEMO_PARENT_EMAIL"), demo.at("DEMO_PARENT_PASSWORD_HASH")).first);
    std::string deviceId;
    const auto tokens = client.filterTokens(&deviceId);
    ASSERT_EQ(tokens.size(), 2u);

    const std::string allowed = demo.at("DEMO_ALLOWED_URL");
    const std::string blocked = demo.at("DEMO_BLOCKED_URL");
    const std::string blockedHost = "http://" + demo.at("DEMO_BLOCKED_HOST") + "/games";
    ASSERT_EQ(allowed.rfind("http://127.0.0.1:", 0), 0u) << allowed;
    ASSERT_EQ(blocked.rfind("http://127.0.0.1:", 0), 0u) << blocked;
    // Both sites answer directly too.
    for (const auto& url : {allowed, blocked}) {
        auto direct = test::ChildProcess::run({"curl", "-s", "-S", "-f", url});
        EXPECT_TRUE(direct.succeeded()) << url << ": " << direct.describe();
    }

    struct Case {
        const char* name;
        std::string address;
        const char* childKey;
        bool blocked;
    };
    const Case cases[] = {
        {"allowed for the first child", allowed, "DEMO_CHILD_1", false},
        {"allowed for the second child", allowed + "homework?q=1", "DEMO_CHILD_2", false},
        {"blocked path", blocked + "x", "DEMO_CHILD_1", true},
        {"blocked host", blockedHost, "DEMO_CHILD_2", true},
    };
    const std::string constant = test::serviceSecrets().at("KAVLO_FILTER_PROOF_CONSTANT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string child = demo.at(c.childKey);
        const std::string token = tokens.at(demo.at(std::string(c.childKey) + "_ID"));
        const std::string time = "788918400.250000";
        const std::string site = URL::parse(c.address)->authority();
        auto r = test::ChildProcess::run(
            {"curl", "-s", "-S", "-i", "--cacert", demo.at("KAVLO_CA_FILE"), "-H", "Host: " + site, "-H",
             "Kavlo-Url: " + c.address, "-H", "Kavlo-Version: KavloForMac, 2.5.1", "-H", "Kavlo-OSVersion: mac, 13.1",
             "-H", "Kavlo-Authentication-Hash: " + FilterStandin::expectedHash(constant, c.address, time, deviceId),
             "https://" + demo.at("KAVLO_PRODUCTION_FILTER_HOST") + "/kavlo2/filter.php/0" + token});
        ASSERT_TRUE(r.succeeded()) << r.describe();
        EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Kavlo-Demo-Profile: " + child), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("for profile " + child + ":"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Blocked for profile") != std::string::npos, c.blocked) << r.out;
    }

    // A token the family does not have, or a hash that does not verify, is refused.
    auto forged = test::ChildProcess::run(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", demo.at("KAVLO_CA_FILE"), "-H",
         "Kavlo-Url: " + allowed,
         "https://" + demo.at("KAVLO_PRODUCTION_FILTER_HOST") + "/kavlo2/filter.php/0ft-forged"});
    EXPECT_EQ(forged.out, "403");

    auto ended = demo.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
}

TEST(DemoStandinTest, TheUpdateFeedOffersNothingNewerThanThisBuild) {
    DemoStandin demo;
    ASSERT_TRUE(demo.start()) << demo.error();
    const Deployment deployment = demo.deployment();
    const fs::path folder = demo.stateDir() / "updates";
    fs::create_directories(folder);
    test::TempRoot storeRoot;
    KavloUpdateOptions o;
    o.updatesFolder = folder.string();
    o.caFile = deployment.caFile().value_or("");
    o.fetchTimeout = 120;
    auto update =
        std::make_shared<KavloUpdate>(test::openStore(storeRoot), KavloUpdate::feedAddress(deployment), nullptr, o);
    update->checkForUpdateNow();
    update->taskQueue()->sync([] {});
    ASSERT_TRUE(test::eventually([&] { return !update->updateInfo().checkInProgress; }));
    update->taskQueue()->sync([] {});
    const auto info = update->updateInfo();
    EXPECT_TRUE(info.lastChecked) << "the feed was not read";
    EXPECT_FALSE(info.updateAvailable);
    EXPECT_EQ(update->failCount(), 0);
    update.reset();
    auto ended = demo.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
}

TEST(DemoStandinTest, SigtermStopsEveryServerAndRemovesTheEnvironmentFile) {
    DemoStandin demo;
    ASSERT_TRUE(demo.start()) << demo.error();
    ASSERT_TRUE(fs::exists(demo.envFile()));
    // A stop that left a server thread running or leaked shows in the exit or the sanitizer's
    // report at exit.
    auto ended = demo.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
    EXPECT_EQ(ended.signal, 0);
    EXPECT_TRUE(test::noSanitizerReport(ended)) << ended.err;
    EXPECT_NE(ended.out.find("standin ready"), std::string::npos);
    EXPECT_FALSE(fs::exists(demo.envFile()));
}

// The stand-ins' files live in the state folder; none is left in the temporary folder, even by
// a stand-in that is killed.
TEST(DemoStandinTest, AKilledStandinLeavesNothingInTheTemporaryFolder) {
    DemoStandin demo;
    ASSERT_TRUE(demo.start()) << demo.error();
    auto ended = demo.stop(SIGKILL);
    EXPECT_EQ(ended.signal, SIGKILL) << ended.describe();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(demo.tmpDir())) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// The raw servers answer by path below their URL: "$DEMO_RAW_URL/bad-status" asks for
// "/bad-status", which gets a status line no client can read, while any other path gets a 200.
TEST(DemoStandinTest, TheRawServersAnswerByPathBelowTheirURL) {
    DemoStandin demo;
    ASSERT_TRUE(demo.start()) << demo.error();
    for (const char* name : {"DEMO_RAW_URL", "DEMO_RAW_TLS_URL"}) {
        const std::string url = demo.at(name);
        ASSERT_FALSE(url.empty()) << name;
        EXPECT_NE(url.back(), '/') << name << "=" << url;
        const std::string ca = demo.at("KAVLO_CA_FILE");
        auto status = [&](const std::string& path) {
            auto r = test::ChildProcess::run(
                {"curl", "-s", "-m", "30", "--cacert", ca, "-o", "/dev/null", "-w", "%{http_code}", url + path});
            return r.out;
        };
        EXPECT_EQ(status("/"), "200") << url;
        EXPECT_EQ(status("/bad-status"), "000") << url;
    }
    demo.stop();
}

// Never half-started: a listener that cannot bind or a missing secret ends the program with
// exit 1 and a message, and no environment file.
TEST(DemoStandinTest, AServerThatCannotStartEndsTheProgramWithoutAnEnvironmentFile) {
    // A port held by this test.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string heldPort = std::to_string(ntohs(a.sin_port));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;
    };
    auto secrets = test::serviceSecrets();
    auto withoutProof = secrets;
    withoutProof["KAVLO_FILTER_PROOF_CONSTANT"] = "REPLACE-ME-proof-constant";
    const Case cases[] = {
        {"port taken", {"--origin-port", heldPort}, secrets, "site server cannot listen on 127.0.0.1:" + heldPort},
        {"no such address", {"--bind", "192.0.2.55"}, secrets, "cannot listen on 192.0.2.55"},
        {"missing secret", {}, withoutProof, "KAVLO_FILTER_PROOF_CONSTANT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempRoot root;
        std::vector<std::string> argv{standinProgram(), "--demo", "--state-dir", (root.path() / "state").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ChildOptions options;
        options.env = c.env;
        auto r = test::ChildProcess::run(argv, options, std::chrono::seconds(120));
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("standin ready"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(root.path() / "state" / "standin.env"));
    }
    ::close(holder);
}

// The whole service in a private network namespace, pointed at the demo by nothing but the
// environment file: the parent signs in with the printed password, the computer registers
// through the demo's device-management server, a local account mapped to the first child is
// filtered with that child's token (the demo site's page names the profile, its blocked path
// is blocked) while an unmapped account reaches the site directly.
TEST(DemoStandinTest, TheEnvironmentFileAloneSetsTheWholeServiceUpForAFilteredChild) {
    test::TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "a request as another uid needs root";
    constexpr uid_t kKid = 1000;
    constexpr uid_t kTeen = 1001;
    // Outside addresses: one for the demo's servers (which the service exempts from redirection
    // once it knows them), one on port 80 for its site, which the packet filter redirects.
    constexpr const char* kServers = "203.0.113.80";
    constexpr const char* kSite = "203.0.113.81";
    for (const char* address : {kServers, kSite})
        ASSERT_TRUE(host.run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}).succeeded());
    DemoStandin demo;
    ASSERT_TRUE(demo.start(
        {"--bind", kServers, "--site-bind", kSite, "--origin-port", "80", "--origin-tls-port", "443"}, &host))
        << demo.error();
    ASSERT_EQ(demo.at("DEMO_ALLOWED_URL"), std::string("http://") + kSite + "/");

    // Every uid can enter it: the children's curl reads the service's root from it.
    test::TempRoot root(test::TempRoot::Reach::everyone);
    const fs::path fixtures = root.path() / "fixtures";
    fs::create_directories(fixtures);
    auto write = [&](const char* name, const std::string& text) { std::ofstream(fixtures / name) << text; };
    write("passwd",
          "root:x:0:0:root:/root:/bin/bash\nkid:x:1000:1000::/home/kid:/bin/bash\n"
          "teen:x:1001:1001::/home/teen:/bin/bash\n");
    write("group", "sudo:x:27:\n");
    write("login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    write("machine-id", "0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f6\n");
    write("localtime", "TZif");
    std::map<std::string, std::string> env = test::serviceSecrets();
    for (const auto& [name, value] : demo.settings) {
        if (name.rfind("KAVLO_", 0) == 0) env[name] = value;
    }
    env["KAVLO_ROOT"] = root.path().string();
    env["KAVLO_DBUS_ADDRESS"] = test::privateBusAddress();
    env = test::withFixtureHost(fixtures, std::move(env));
    test::ServiceProcess service;
    test::ServiceProcessOptions serviceOptions;
    serviceOptions.env = env;
    serviceOptions.host = &host;
    ASSERT_TRUE(service.start(std::move(serviceOptions))) << service.error();

    auto control = test::connectControl(host);
    ASSERT_TRUE(control->ok());
    ASSERT_EQ(control->exchange(test::bare("initialize")).status, 200);
    auto command = [&](const std::string& name, const Dictionary& params) {
        return control->exchange(test::request(name, test::xmlBody(params)));
    };
    auto responseText = [](const test::Reply& r, std::initializer_list<const char*> path) {
        const Value* v = r.response();
        for (const char* key : path) v = v ? v->find(key) : nullptr;
        return v && v->asString() ? *v->asString() : std::string();
    };
    const Dictionary user{{"email", Value(demo.at("DEMO_PARENT_EMAIL"))},
                          {"passwd", Value(demo.at("DEMO_PARENT_PASSWORD_HASH"))}};
    const test::Reply login = command("login", Dictionary{{"user", Value(user)}});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = responseText(login, {"user", "token"});
    ASSERT_FALSE(token.empty()) << login.body;
    auto status = [&](uid_t uid) {
        return command("status", Dictionary{{"macuser", Value(Dictionary{{"uid", Value(std::to_string(uid))}})}});
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const test::Reply r = status(kKid);
            const Value* sync = r.response() ? r.response()->find("sync") : nullptr;
            const Value* login = sync ? sync->find("currentloginstatus") : nullptr;
            const Value* device = sync ? sync->find("currentdevicestatus") : nullptr;
            return login && device && login->asInteger() == 4 && device->asInteger() == 1;
        },
        std::chrono::seconds(60)))
        << "the computer never registered: " << status(kKid).body;

    LocalAccountsSources accountSources;
    accountSources.passwdFile = env["KAVLO_PASSWD_FILE"];
    accountSources.groupFile = env["KAVLO_GROUP_FILE"];
    accountSources.loginDefs = env["KAVLO_LOGIN_DEFS"];
    accountSources.machineIdFile = env["KAVLO_MACHINE_ID_FILE"];
    std::string kidUUID;
    if (auto accounts = LocalAccounts::create(accountSources)->accounts()) {
        for (const auto& a : *accounts)
            if (a.uid == kKid) kidUUID = a.uuid;
    }
    const Array mapping{Value(Dictionary{{"uid", Value(std::to_string(kKid))},
                                         {"profileid", Value(demo.at("DEMO_CHILD_1_ID"))},
                                         {"uuid", Value(kidUUID)}})};
    const test::Reply map =
        command("map", Dictionary{{"user", Value(Dictionary{{"token", Value(token)}})}, {"mapping", Value(mapping)}});
    ASSERT_EQ(map.status, 200) << map.body;
    EXPECT_EQ(responseText(status(kKid), {"filter", "profile"}), demo.at("DEMO_CHILD_1"));

    // HTTPS by name, trusting the service's own root.
    std::string serviceRoot;
    for (const auto& e : fs::recursive_directory_iterator(root.path() / "usr")) {
        if (e.path().filename() == "com.kavlo.service.crt") serviceRoot = e.path().string();
    }
    auto fetchAs = [&](uid_t uid, const std::string& url) {
        test::ChildProcess::Options options;
        options.uid = uid;
        options.gid = uid;
        std::vector<std::string> argv{"curl", "-s", "-S", "-m", "30"};
        for (const char* name : {"DEMO_SITE_HOST", "DEMO_BLOCKED_HOST"}) {
            argv.push_back("--resolve");
            argv.push_back(demo.at(name) + ":443:" + demo.at("DEMO_SITE_ADDRESS"));
        }
        if (!serviceRoot.empty()) {
            argv.push_back("--cacert");
            argv.push_back(serviceRoot);
        }
        argv.push_back(url);
        return host.run(argv, options, std::chrono::seconds(60));
    };
    const std::string child = demo.at("DEMO_CHILD_1");
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {demo.at("DEMO_ALLOWED_URL"), "Filtered for profile " + child + ": " + demo.at("DEMO_ALLOWED_URL")},
        {demo.at("DEMO_BLOCKED_URL"), "Blocked for profile " + child + ": " + demo.at("DEMO_BLOCKED_URL")},
        {demo.at("DEMO_ALLOWED_HTTPS_URL"), "Filtered for profile " + child + ": " + demo.at("DEMO_ALLOWED_HTTPS_URL")},
        {demo.at("DEMO_BLOCKED_HTTPS_URL"), "Blocked for profile " + child + ": " + demo.at("DEMO_BLOCKED_HTTPS_URL")},
    };
    for (const Case& c : cases) {
        std::string body;
        // The filter tokens arrive after the registration.
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto r = fetchAs(kKid, c.url);
                body = r.out + r.err;
                return body.find(c.expected) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << c.url << ": " << body << "\n"
            << test::readFile(root.path() / "var/log/Kavlo/KavloService.log");
    }
    EXPECT_EQ(fetchAs(kTeen, demo.at("DEMO_ALLOWED_URL")).out, "origin page /");

    control.reset();
    auto stopped = service.stop();
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    auto ended = demo.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
}
