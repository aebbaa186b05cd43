// KavloSorvel-For-Mac against the real older service (KavloService) and the XML stand-in, in a
// private network namespace, on a private X display, driven through its test hook: started with
// "-u" and "-p -" (the hash on standard input) it signs in by itself and its registration screen
// follows the service's own notifications; started while no service runs, the sign-in's code 8
// runs the helper's "use-older-service" (the real helper, directly, with recording tools) and,
// once the service is up, the e-mail and hash of that sign-in are sent again and it goes through.
// The move to the newer edition runs the real helper's "to-newer" and only then starts the newer
// application with the account-to-profile pairs, the hash on its standard input alone; the whole
// move then goes on with the real newer application and the newer service, to the kid filtered.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "client/KavloAdditions.h"
#include "client/tests/UITestSupport.h"
#include "platform/value/PropertyList.h"
#include "service/tests/support/SignInStandins.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/RestStandin.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::HookConnection;
using kavlo::apps::qttest::XvfbDisplay;
using standin::EdmStandin;
using standin::FilterStandin;
using standin::RestStandin;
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

fs::path program() { return kavlo::test::binaryDir() / "apps" / "control-sorvel" / "KavloSorvel-For-Mac"; }

fs::path newerProgram() { return kavlo::test::binaryDir() / "apps" / "control" / "Kavlo-For-Mac"; }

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
    // With `waitForStop`, "systemctl disable" also waits, until the test has stopped the service
    // the unit switch takes down.
    fs::path serviceDown() const { return work_.path() / "service-down"; }
    std::map<std::string, std::string> helperEnv(bool waitForStop = false) {
        for (const char* tool : {"systemctl", "nft", "update-ca-certificates", "dpkg", "systemd-run"}) {
            // "-p": run by a set-user-ID helper, the shell keeps the helper's root.
            std::string script = "#!/bin/sh -p\necho \"" + std::string(tool) + " $*\" >> '" + record().string() +
                                 "'\nif [ \"$1\" = list ]; then exit 1; fi\n";
            if (std::string(tool) == "systemctl") {
                script += "if [ \"$1\" = start ]; then while [ ! -e '" + serviceUp().string() +
                          "' ]; do sleep 0.1; done; fi\n";
                if (waitForStop) {
                    script += "if [ \"$1\" = disable ]; then while [ ! -e '" + serviceDown().string() +
                              "' ]; do sleep 0.1; done; fi\n";
                }
            }
            writeFile(tools() / tool, script + "exit 0\n");
            fs::permissions(tools() / tool, fs::perms(0755));
        }
        writeFile(work_.path() / "data/autostart/kavlo-notifier.desktop", "[Desktop Entry]\nName=newer\n");
        writeFile(work_.path() / "data/autostart/kavlo-sorvel-notifier.desktop", "[Desktop Entry]\nName=older\n");
        return {{"KAVLO_ADMIN_HELPER", KAVLO_ADMIN_PROGRAM},
                {"KAVLO_ADMIN_RUNNER", "direct"},
                {"KAVLO_SYSTEMCTL", (tools() / "systemctl").string()},
                {"KAVLO_NFT", (tools() / "nft").string()},
                {"KAVLO_UPDATE_CA_CERTIFICATES", (tools() / "update-ca-certificates").string()},
                {"KAVLO_PACKAGE_TOOL", (tools() / "dpkg").string()},
                {"KAVLO_SYSTEMD_RUN", (tools() / "systemd-run").string()},
                {"KAVLO_RESOURCE_DIR", (work_.path() / "data").string()},
                {"KAVLO_NOTIFIER_APPLICATION", (work_.path() / "bin/KavloNotifier").string()},
                {"KAVLO_SORVEL_NOTIFIER_APPLICATION", (work_.path() / "bin/KavloSorvelNotifier").string()}};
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

// The whole move: the older application on the older service, signed in and registered, with
// the kid mapped to Ann and the account marked for the newer edition; "Update now" runs the real
// helper's "to-newer" (the test stops the older service and starts the newer one as the units
// would); the real newer application, started by the older one with the pairs and the hash on
// its standard input, signs in with "migratelogin", maps the pairs, and the newer service
// filters the kid under Ann.
class SorvelMoveTest : public SorvelControlServiceTest {
protected:
    void SetUp() override {
        SorvelControlServiceTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The account the web service says moves on, and the same account at the newer web
        // service: the same e-mail, hash and child (its identifier kept).
        xml_->setAnswer("login",
                        "<Organization><organizationId>o1</organizationId><User><email>parent@example.test</email>"
                        "<migrationStatus>dravik</migrationStatus>"
                        "<ManagedUsers><ManagedUser><childUserAccountId>c1</childUserAccountId><userName>Ann</userName>"
                        "<age>9</age><filterLevelId>5</filterLevelId></ManagedUser>"
                        "</ManagedUsers></User></Organization>");
        const auto secrets = test::serviceSecrets();
        rest_ = std::make_unique<RestStandin>(test::signInRestOptions());
        rest_->addAccount({.email = kEmail, .password = hash(), .uuid = "acct-1", .name = "Pat"});
        rest_->addChild(kEmail, {.uuid = "c1", .name = "Ann", .age = Value(9), .filterToken = "ft-ann"});
        // The server knows the computer from the older edition: its move is accepted.
        rest_->script("device/migrate", {.answer = RestStandin::Answer::code, .code = "000"});
        edm_ = std::make_unique<EdmStandin>(test::signInEdmOptions());
        FilterStandin::Options filterOptions;
        filterOptions.server =
            standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        filterOptions.proofConstant = secrets.at("KAVLO_FILTER_PROOF_CONSTANT");
        filterOptions.commandPseudoHost = "command.kavlo.invalid";
        filterOptions.tokens = {"ft-ann"};
        filter_ = std::make_unique<FilterStandin>(filterOptions);
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = rest_->start() && edm_->start() && filter_->start(); }, &error))
            << error;
        ASSERT_TRUE(started);
        rest_->setEnrolmentProfileURL(edm_->profileURL());
        // The older web service's side of the registration, the same device-management server.
        xml_->setAnswer("mdm_profile", std::string("<Device><mdmProfileURL>") + XmlStandin::escape(edm_->profileURL()) +
                                           "</mdmProfileURL></Device>");
        xml_->setAnswer("register", "<Device><deviceId>XML-DEVICE-1</deviceId></Device>");
        xml_->setAnswer("device", "<Device><deviceStatus>active</deviceStatus></Device>");
        xml_->setAnswer("filter_token",
                        "<FilterTokens><FilterToken><managedUserId>c1</managedUserId><filterToken>"
                        "ft-ann-older</filterToken></FilterToken></FilterTokens>");
        xml_->setAnswer("filter/networks/list", "<ManagedUsers></ManagedUsers>");
    }
    void TearDown() override {
        // The newer application, started by the older one, by its id.
        if (newerPid_ <= 0) newerPid_ = findNewer();
        if (newerPid_ > 0) ::kill(newerPid_, SIGTERM);
        newer_.close();
        if (newerService_ && newerService_->running()) {
            auto result = newerService_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
        }
        SorvelControlServiceTest::TearDown();
    }

    void startNewerService() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.env = commonEnv();
        options.env.merge(std::map<std::string, std::string>{
            {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
            {"KAVLO_REST_API_HOST", "127.0.0.1:" + std::to_string(rest_->server().port())},
            {"KAVLO_PRODUCTION_FILTER_HOST", filter_->hostPort()},
            {"KAVLO_STAGING_FILTER_HOST", filter_->hostPort()},
        });
        options.env.merge(test::serviceSecrets());
        newerService_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(newerService_->start(std::move(options))) << newerService_->error();
    }

    // The older account signed in over the port, the computer registered and the kid (uid 1000)
    // mapped to Ann, as the older application would have left it.
    void setUpOlderComputer() {
        auto c = test::connectControl(host_);
        ASSERT_TRUE(c->ok());
        test::Reply init = c->exchange(test::bare("initialize"));
        ASSERT_EQ(init.status, 200) << init.body;
        test::Reply login = c->exchange(test::request(
            "login", test::xmlBody(Dictionary{
                         {"user", Value(Dictionary{{"email", Value(kEmail)}, {"passwd", Value(hash())}})}})));
        ASSERT_EQ(login.status, 200) << login.body << log();
        const std::string* token = login.response() && login.response()->find("user")
                                       ? login.response()->find("user")->stringFor("token")
                                       : nullptr;
        ASSERT_TRUE(token) << login.body;
        ASSERT_TRUE(test::eventually(
            [&] {
                test::Reply r = c->exchange(test::request(
                    "status", test::xmlBody(Dictionary{{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
                const Value* f = r.response() ? r.response()->find("filter") : nullptr;
                const Value* p = f ? f->find("loginprogress") : nullptr;
                return p && (p->asInteger() == 100 || (p->asString() && *p->asString() == "100"));
            },
            std::chrono::seconds(60)))
            << log();
        test::Reply map = c->exchange(test::request(
            "map", test::xmlBody(Dictionary{
                       {"user", Value(Dictionary{{"token", Value(*token)}})},
                       {"mapping", Value(Array{Value(Dictionary{{"uid", Value("1000")}, {"profileid", Value("c1")}})})},
                   })));
        ASSERT_EQ(map.status, 200) << map.body << log();
        ASSERT_EQ(map.errorCode(), "") << map.body << log();
    }

    // The newer service's status for the kid's account (uid 1000).
    Value newerStatus() {
        auto c = test::connectControl(host_);
        if (!c->ok()) return Value();
        c->exchange(test::bare("initialize"));
        test::Reply r = c->exchange(
            test::request("status", test::xmlBody(Dictionary{{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
        return r.response() ? *r.response() : Value();
    }

    // Where the newer application is staged for the parent to run.
    fs::path newerBin() const { return root_.path() / "newer-bin"; }

    // The running Kavlo-For-Mac this test's launcher started (by the hook socket it was given:
    // other tests may run the same program meanwhile); 0 when none.
    pid_t findNewer() const {
        std::error_code ec;
        const fs::path wanted = fs::canonical(newerBin() / newerProgram().filename(), ec);
        const std::string mark = std::string("KAVLO_APP_TEST_SOCKET=") + newerHook().string();
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkError;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
            if (linkError || exe != wanted) continue;
            const std::string environ = test::readFile(entry.path() / "environ");
            for (std::size_t at = 0; at < environ.size();) {
                const std::size_t end = std::min(environ.find('\0', at), environ.size());
                if (environ.compare(at, end - at, mark) == 0) return static_cast<pid_t>(std::stol(name));
                at = end + 1;
            }
        }
        return 0;
    }
    fs::path newerHook() const { return root_.path() / "newer" / "hook.sock"; }

    std::unique_ptr<RestStandin> rest_;
    std::unique_ptr<EdmStandin> edm_;
    std::unique_ptr<FilterStandin> filter_;
    std::unique_ptr<test::ServiceProcess> newerService_;
    HookConnection newer_;
    pid_t newerPid_ = 0;
};

TEST_F(SorvelMoveTest, UpdateNowMovesToTheNewerEditionWhichSignsInMapsTheKidAndFiltersIt) {
    startService();
    setUpOlderComputer();

    // Both applications run as the parent, as in a session: the status they read is the parent's
    // own, which carries the registration's progress. The helper is made root for them the way
    // pkexec would: a copy of the real one, set-user-ID root, run directly.
    const fs::path admin = root_.path() / "admin" / "kavlo-admin";
    fs::create_directories(admin.parent_path());
    fs::copy_file(KAVLO_ADMIN_PROGRAM, admin, fs::copy_options::overwrite_existing);
    fs::permissions(admin, fs::perms(04755));
    // The newer application gets a test hook of its own (the older one's socket would be taken
    // over while it still runs), then becomes the real program: its arguments and standard
    // input are the ones the older application gave.
    const fs::path newerFolder = root_.path() / "newer";
    fs::create_directories(newerFolder);
    ASSERT_EQ(::chown(newerFolder.c_str(), kBusUserUid, kBusUserUid), 0);
    const fs::path newerLog = newerFolder / "output";
    const fs::path launcher = root_.path() / "launcher" / "Kavlo-For-Mac";
    // The build tree may sit in a folder only its owner can enter: the parent runs a staged copy.
    std::string staging;
    const auto staged = apps::qttest::stageProgram(newerProgram().string(), newerBin(), &staging);
    ASSERT_TRUE(staged) << staging;
    writeFile(launcher, std::string("#!/bin/sh\nexec env KAVLO_APP_TEST_SOCKET='") + newerHook().string() +
                            "' LD_LIBRARY_PATH='" + newerBin().string() + "' '" + *staged + "' \"$@\" >> '" +
                            newerLog.string() + "' 2>&1\n");
    fs::permissions(launcher, fs::perms(0755));
    auto env = helperEnv(true);
    env["KAVLO_ADMIN_HELPER"] = admin.string();
    env["KAVLO_CONTROL_APPLICATION"] = launcher.string();
    startApp(env, kBusUserUid);
    ASSERT_TRUE(app_->waitForScreen("OptForMigrationViewController", std::chrono::seconds(60)))
        << app_->screen() << "\n"
        << app_->output() << log();
    ASSERT_TRUE(app_->ok("click updateNowButtonProperty"));

    // The unit switch: the older service goes down, then the newer one comes up.
    ASSERT_TRUE(test::eventually(
        [&] {
            return test::readFile(record()).find(
                       "systemctl disable --now kavlo-sorvel-service.socket kavlo-sorvel-service.service") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << app_->output();
    auto stopped = service_->stop();
    ASSERT_TRUE(stopped.succeeded()) << stopped.describe();
    writeFile(serviceDown(), "");
    ASSERT_TRUE(test::eventually(
        [&] { return test::readFile(record()).find("systemctl start kavlo-service.service") != std::string::npos; },
        std::chrono::seconds(60)))
        << test::readFile(record()) << app_->output();
    startNewerService();
    writeFile(serviceUp(), "");

    // The older application hands over and ends; the newer one runs with the pairs on its
    // command line and the hash nowhere there.
    ASSERT_TRUE(test::eventually([&] { return (newerPid_ = findNewer()) > 0; }, std::chrono::seconds(60)))
        << app_->output();
    EXPECT_TRUE(test::eventually([&] { return !app_->running(); })) << "the older application ends after the hand-over";
    const std::string cmdline = test::readFile(fs::path("/proc") / std::to_string(newerPid_) / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', at);
        argv.push_back(cmdline.substr(at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    ASSERT_EQ(argv.size(), 7u) << cmdline;
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 5),
              (std::vector<std::string>{"-u", kEmail, "-p", "-"}));
    EXPECT_FALSE(argv[5].empty());  // the kid's account UUID
    EXPECT_EQ(argv[6], "c1");
    EXPECT_EQ(cmdline.find(hash()), std::string::npos) << "the hash is on no command line";

    // It signs in with "migratelogin", the service moves the computer over and registers it,
    // and the application maps the pairs: home comes up.
    ASSERT_TRUE(test::eventually([&] { return newer_.connect(newerHook().string()); }, std::chrono::seconds(60)))
        << test::readFile(newerLog);
    ASSERT_TRUE(test::eventually([&] { return newer_.command("screen") == "UserAccountViewController"; },
                                 std::chrono::seconds(90)))
        << newer_.command("screen") << "\n"
        << test::readFile(newerLog) << log();
    EXPECT_EQ(rest_->received("device/migrate").size(), 1u);
    ASSERT_EQ(rest_->devices().size(), 1u);

    // The kid is filtered under Ann, with Ann's token.
    const Value s = newerStatus();
    const Value* filter = s.find("filter");
    ASSERT_TRUE(filter) << PropertyList::toXML(s);
    ASSERT_TRUE(filter->find("profile") && filter->find("profile")->asString()) << PropertyList::toXML(s) << log();
    EXPECT_EQ(*filter->find("profile")->asString(), "Ann");
    filter_->setDeviceIdentifier(rest_->devices()[0].uuid);
    constexpr const char* kSite = "http://203.0.113.10/homework";
    std::string body;
    ASSERT_TRUE(test::eventually(
        [&] {
            test::ChildProcess::Options options;
            options.uid = 1000;
            options.gid = 1000;
            auto result = host_.run({"curl", "-s", "-S", "-m", "30", kSite}, options, std::chrono::seconds(60));
            body = result.out;
            return result.succeeded() && body == FilterStandin::defaultPageBody(kSite);
        },
        std::chrono::seconds(60)))
        << body << "\n"
        << log();
    auto pages = filter_->pageRequests();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back().token, "ft-ann");
}

}  // namespace
