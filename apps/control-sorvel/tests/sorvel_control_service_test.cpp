// KavloSorvel-For-Mac against the real older service (KavloService) and the XML stand-in, in a
// private network namespace, on a private X display, driven through its test hook: started with
// "-u" and "-p -" (the hash on standard input) it signs in by itself and its registration screen
// follows the service's own notifications; started while no service runs, the sign-in's code 8
// runs the helper's "use-older-service" (the real helper, directly, with recording tools) and,
// once the service is up, the e-mail and hash of that sign-in are sent again and it goes through.
// The move to the newer edition runs the real helper's "to-newer" and only then starts the newer
// application with the account-to-profile pairs, the hash on its standard input alone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "client/KavloAdditions.h"
#include "client/tests/UITestSupport.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
using standin::XmlStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "parent@example.test";
// The parent runs the application as the system's "nobody": the bus daemon admits only users
// the system knows.
constexpr uid_t kBusUserUid = 65534;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path program() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "apps" / "control-sorvel" / "KavloSorvel-For-Mac";
}

// What the application sends for "secret": the lower-case MD5, as the web service keeps it.
std::string hash() {
    std::string h = *ui::MD5String("secret");
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

class SorvelControlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "the service needs root";
        if (test::privateBusAddress().empty()) KAVLO_SKIP_MISSING() << "no private bus in this run";
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        writeFile(fixtures() / "passwd",
                  "root:x:0:0:root:/root:/bin/bash\nkid:x:1000:1000::/home/kid:/bin/bash\n"
                  "parent:x:1500:1500::/home/parent:/bin/bash\n");
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");

        const auto secrets = test::serviceSecrets();
        XmlStandin::Options o;
        o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        o.basePath = "/api";
        o.clientKey = secrets.at("KAVLO_CLIENT_KEY");
        o.placeholderKey = secrets.at("KAVLO_XML_PLACEHOLDER_KEY");
        o.accounts[kEmail] = hash();
        o.definitionsFolder = (test::sourceDir() / "KavloWebServices" / "PlistDefs" / "APIDefs").string();
        xml_ = std::make_unique<XmlStandin>(o);
        xml_->setAnswer("login",
                        "<Organization><organizationId>o1</organizationId><User><email>parent@example.test</email>"
                        "<ManagedUsers><ManagedUser><childUserAccountId>c1</childUserAccountId><userName>Ann</userName>"
                        "<age>9</age><filterLevelId>5</filterLevelId></ManagedUser>"
                        "</ManagedUsers></User></Organization>");
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = xml_->start(); }, &error)) << error;
        ASSERT_TRUE(started);
    }
    void TearDown() override {
        app_.reset();
        if (service_ && service_->running()) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
        }
        if (xml_) host_.call([&] { xml_->stop(); }, nullptr);
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    std::string log() const {
        const fs::path file = root_.under("/var/log/Kavlo/KavloService.log");
        return fs::exists(file) ? test::readFile(file) : std::string();
    }
    std::map<std::string, std::string> commonEnv() const {
        return test::withFixtureHost(fixtures(), {
                                                     {"KAVLO_ROOT", root_.path().string()},
                                                     {"KAVLO_DBUS_ADDRESS", test::privateBusAddress()},
                                                 });
    }

    void startService() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.argv = {(test::ServiceProcess::builtService().parent_path() / "KavloService").string()};
        options.env = commonEnv();
        options.env.merge(std::map<std::string, std::string>{
            {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
            {"KAVLO_XML_DEFS_DIR", (test::sourceDir() / "KavloWebServices" / "PlistDefs").string()},
            {"KAVLO_PRODUCTION_WEBSERVICE_HOST", "127.0.0.1:" + std::to_string(xml_->server().port())},
            {"KAVLO_PRODUCTION_FILTER_HOST", "127.0.0.1:9"},
            {"KAVLO_STAGING_FILTER_HOST", "127.0.0.1:9"},
        });
        options.env.merge(test::serviceSecrets());
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    // With `handOver`, started with the account's e-mail and its hash on standard input.
    void startApp(std::map<std::string, std::string> extra, std::optional<uid_t> uid, bool handOver = true) {
        auto env = commonEnv();
        env["KAVLO_CONTROL_HOST"] = "127.0.0.1";
        env["KAVLO_UI_HASH_PLACEHOLDER"] = "HASH123456";
        for (auto& [k, v] : extra) env[k] = v;
        app_ = std::make_unique<AppDriver>();
        std::vector<std::string> args;
        std::string input;
        if (handOver) {
            args = {"-u", kEmail, "-p", "-"};
            input = hash() + "\n";
        }
        ASSERT_TRUE(app_->start(program().string(), display_, env, &host_, uid, args, input)) << app_->error();
        ASSERT_TRUE(app_->waitForScreen("LoginViewController")) << app_->output();
    }

    std::vector<std::string> loginEmails() {
        std::vector<std::string> out;
        for (const auto& r : xml_->requestsFor("login")) {
            if (r.document) out.push_back(r.document->textAt("User/email"));
        }
        return out;
    }

    // The real helper run directly (the application then runs as root), with recording tools;
    // "systemctl start" of the older service waits until the test has started it.
    fs::path tools() const { return work_.path() / "tools"; }
    fs::path record() const { return work_.path() / "record"; }
    fs::path serviceUp() const { return work_.path() / "service-up"; }
    std::map<std::string, std::string> helperEnv() {
        for (const char* tool : {"systemctl", "nft", "update-ca-certificates", "dpkg", "systemd-run"}) {
            std::string script = "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + record().string() +
                                 "'\nif [ \"$1\" = list ]; then exit 1; fi\n";
            if (std::string(tool) == "systemctl") {
                script += "if [ \"$1\" = start ]; then while [ ! -e '" + serviceUp().string() +
                          "' ]; do sleep 0.1; done; fi\n";
            }
            writeFile(tools() / tool, script + "exit 0\n");
            fs::permissions(tools() / tool, fs::perms(0755));
        }
        return {{"KAVLO_ADMIN_HELPER", KAVLO_ADMIN_PROGRAM},
                {"KAVLO_ADMIN_RUNNER", "direct"},
                {"KAVLO_SYSTEMCTL", (tools() / "systemctl").string()},
                {"KAVLO_NFT", (tools() / "nft").string()},
                {"KAVLO_UPDATE_CA_CERTIFICATES", (tools() / "update-ca-certificates").string()},
                {"KAVLO_PACKAGE_TOOL", (tools() / "dpkg").string()},
                {"KAVLO_SYSTEMD_RUN", (tools() / "systemd-run").string()},
                {"KAVLO_RESOURCE_DIR", (work_.path() / "data").string()}};
    }

    test::TestHost host_;
    test::TempRoot root_{test::TempRoot::Reach::everyone};
    test::TempRoot work_;
    XvfbDisplay display_;
    std::unique_ptr<XmlStandin> xml_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<AppDriver> app_;
};

TEST_F(SorvelControlServiceTest, AutomaticSignInAndTheRegistrationScreenFollowsTheService) {
    startService();
    startApp({}, kBusUserUid);
    // The first status came back: the form shows the handed-over values and signs in by itself.
    ASSERT_TRUE(app_->waitForScreen("RegistrationViewController")) << app_->output() << log();
    EXPECT_EQ(loginEmails(), std::vector<std::string>{kEmail});
    // Only the service's notifications move the screen on from where it opened.
    ASSERT_TRUE(test::eventually(
        [&] {
            return !app_->text("progressPercentageIndicator").empty() || app_->visible("errorMessage") ||
                   app_->visible("allSetToGoButton");
        },
        std::chrono::seconds(60)))
        << app_->output() << log();
    // The hash went with the login, from standard input: never on a command line.
    EXPECT_EQ(app_->output().find(hash()), std::string::npos);
}

TEST_F(SorvelControlServiceTest, CodeEightStartsTheOlderServiceThroughTheHelperAndResendsTheSameHash) {
    startApp(helperEnv(), std::nullopt, false);
    ASSERT_TRUE(app_->ok(std::string("type email ") + kEmail));
    ASSERT_TRUE(app_->ok("type password secret"));
    ASSERT_TRUE(app_->ok("click loginButton"));
    // Nobody answers: the helper switches the services.
    ASSERT_TRUE(test::eventually(
        [&] {
            return test::readFile(record()).find("systemctl start kavlo-sorvel-service.service") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << app_->output();
    const std::string commands = test::readFile(record());
    const std::size_t down = commands.find("systemctl disable --now kavlo-service.socket kavlo-service.service");
    const std::size_t up = commands.find("systemctl enable --now kavlo-sorvel-service.socket");
    EXPECT_NE(down, std::string::npos) << commands;
    EXPECT_LT(down, up) << commands;
    // Only the services: nothing was removed or swapped.
    EXPECT_EQ(commands.find("systemd-run"), std::string::npos) << commands;
    EXPECT_TRUE(loginEmails().empty());

    // As systemd would: the older service comes up, then the helper ends.
    startService();
    writeFile(serviceUp(), "");
    // After the wait the same e-mail and hash go out again, and the sign-in goes through.
    ASSERT_TRUE(app_->waitForScreen("RegistrationViewController", std::chrono::seconds(60))) << app_->output() << log();
    EXPECT_EQ(loginEmails(), std::vector<std::string>{kEmail});
    EXPECT_NE(app_->output().find("Load Success!"), std::string::npos);
}

// The offer comes from a signed-in, registered account whose migration status says "dravik";
// its status and login replies come from a scripted port, the move itself from the real helper.
TEST(SorvelHandOverTest, ToNewerRunsThenTheNewerApplicationGetsThePairsAndTheHashOnItsInputOnly) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "the helper run directly needs root";
    XvfbDisplay display;
    if (!display.start()) KAVLO_SKIP_MISSING() << display.error();
    test::TempRoot root;
    test::TempRoot work;
    ui::test::ScriptedControlServer server([](const ui::test::ScriptedRequest& r) {
        using ui::test::okReply;
        if (r.command == "initialize") return ui::test::ScriptedControlServer::Answer{ui::test::initializeReply()};
        if (r.command == "status") {
            return ui::test::ScriptedControlServer::Answer{
                okReply({{"filter", Value(Dictionary{{"loginprogress", Value(std::int64_t{100})}})},
                         {"sync", Value(Dictionary{{"syncInProgress", Value("0")}})},
                         {"migrationStatus", Value("dravik")}})};
        }
        if (r.command == "login") {
            auto profile = [](const char* id, const char* name) {
                return Value(Dictionary{{"identifier", Value(id)}, {"name", Value(name)}});
            };
            auto pair = [](const char* uuid, const char* id) {
                return Value(Dictionary{{"uuid", Value(uuid)}, {"profileid", Value(id)}});
            };
            return ui::test::ScriptedControlServer::Answer{
                okReply({{"user", Value(Dictionary{{"token", Value("TOKEN-1")}})},
                         {"profiles", Value(Array{profile("c1", "Ann"), profile("c2", "Bo")})},
                         {"mapping", Value(Array{pair("U1", "c1"), pair("U2", "c2")})}})};
        }
        return ui::test::ScriptedControlServer::Answer{okReply({})};
    });

    const fs::path tools = work.path() / "tools";
    const fs::path record = work.path() / "record";
    for (const char* tool : {"systemctl", "nft", "update-ca-certificates", "dpkg", "systemd-run"}) {
        writeFile(tools / tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + record.string() +
                                    "'\nif [ \"$1\" = list ]; then exit 1; fi\nexit 0\n");
        fs::permissions(tools / tool, fs::perms(0755));
    }
    writeFile(work.path() / "data/autostart/kavlo-notifier.desktop", "[Desktop Entry]\nName=newer\n");
    writeFile(work.path() / "data/autostart/kavlo-sorvel-notifier.desktop", "[Desktop Entry]\nName=older\n");
    // The newer application's stand-in: what it was started with and what it read.
    const fs::path seen = work.path() / "newer";
    fs::create_directories(seen);
    const fs::path newer = work.path() / "bin" / "Kavlo-For-Mac";
    writeFile(newer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (seen / "args").string() +
                         "'\nIFS= read -r line; printf '%s' \"$line\" > '" + (seen / "stdin").string() +
                         "'\nps -eo args > '" + (seen / "ps.tmp").string() + "'\nmv '" + (seen / "ps.tmp").string() +
                         "' '" + (seen / "ps").string() + "'\n");
    fs::permissions(newer, fs::perms(0755));

    std::map<std::string, std::string> env{
        {"KAVLO_CONTROL_HOST", "127.0.0.1"},
        {"KAVLO_CONTROL_PORT", std::to_string(server.port())},
        {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
        {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
        {"KAVLO_ROOT", root.path().string()},
        {"KAVLO_CONTROL_APPLICATION", newer.string()},
        {"KAVLO_ADMIN_HELPER", KAVLO_ADMIN_PROGRAM},
        {"KAVLO_ADMIN_RUNNER", "direct"},
        {"KAVLO_SYSTEMCTL", (tools / "systemctl").string()},
        {"KAVLO_NFT", (tools / "nft").string()},
        {"KAVLO_UPDATE_CA_CERTIFICATES", (tools / "update-ca-certificates").string()},
        {"KAVLO_PACKAGE_TOOL", (tools / "dpkg").string()},
        {"KAVLO_SYSTEMD_RUN", (tools / "systemd-run").string()},
        {"KAVLO_RESOURCE_DIR", (work.path() / "data").string()},
        {"KAVLO_NOTIFIER_APPLICATION", (work.path() / "bin/KavloNotifier").string()},
        {"KAVLO_SORVEL_NOTIFIER_APPLICATION", (work.path() / "bin/KavloSorvelNotifier").string()},
    };
    AppDriver app;
    ASSERT_TRUE(
        app.start(program().string(), display, env, nullptr, std::nullopt, {"-u", kEmail, "-p", "-"}, hash() + "\n"))
        << app.error();
    ASSERT_TRUE(app.waitForScreen("OptForMigrationViewController")) << app.output();
    ASSERT_TRUE(app.ok("click updateNowButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(seen / "ps"); }, std::chrono::seconds(60))) << app.output();
    EXPECT_TRUE(test::eventually([&] { return !app.running(); })) << "the older application ends after the hand-over";

    const std::string commands = test::readFile(record);
    const std::size_t down =
        commands.find("systemctl disable --now kavlo-sorvel-service.socket kavlo-sorvel-service.service");
    const std::size_t up = commands.find("systemctl enable --now kavlo-service.socket");
    EXPECT_NE(down, std::string::npos) << commands;
    EXPECT_NE(up, std::string::npos) << commands;
    EXPECT_LT(down, up) << commands;
    EXPECT_TRUE(fs::exists(root.under("/etc/xdg/autostart/kavlo-notifier.desktop")));
    EXPECT_EQ(test::readFile(seen / "args"), std::string("-u\n") + kEmail + "\n-p\n-\nU1\nc1\nU2\nc2\n");
    EXPECT_EQ(test::readFile(seen / "stdin"), hash());
    const std::string ps = test::readFile(seen / "ps");
    EXPECT_NE(ps.find(newer.string() + " -u " + kEmail + " -p - U1 c1 U2 c2"), std::string::npos) << ps;
    EXPECT_EQ(ps.find(hash()), std::string::npos) << "the hash is on no command line";
}

}  // namespace
