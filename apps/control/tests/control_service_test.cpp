// Kavlo-For-Mac against the real KavloDravikService and its stand-ins, all in a private network
// namespace, the application on a private X display and driven through its test hook as a parent
// would: a wrong password shows the service's own message; the right one signs the parent in
// (the service's status says so) and the next screen comes up; on a set-up computer the sign-in
// leads home, and once the service is stopped the next screen's command finds the session gone
// and shows "Session Expired" instead of hanging. On an unset computer the set-up wizard adds a
// child at the web service, maps the child's account to a profile, registers the computer, and
// that account's web requests are filtered.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "platform/base/Value.h"
#include "platform/value/PropertyList.h"
#include "service/tests/support/SignInStandins.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
using standin::EdmStandin;
using standin::FilterStandin;
using standin::HttpStandin;
using standin::RestStandin;
using test::Client;
using test::Reply;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "parent@example.com";
// The parent's own account, which runs the application.
constexpr uid_t kParentUid = 1500;
constexpr uid_t kBusUserUid = 65534;
constexpr const char* kPassword = "r62E5Q6XJSBA6meg";
// The upper-case MD5 of kPassword: what the application sends and the REST stand-in expects.
constexpr const char* kPasswordHash = "E2512EB6348DCFC4488434872566110A";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path program() { return kavlo::test::binaryDir() / "apps" / "control" / "Kavlo-For-Mac"; }

class ControlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "the service's redirection needs root";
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
        rest_ = std::make_unique<RestStandin>(test::signInRestOptions());
        rest_->addAccount({.email = kEmail, .password = hash(), .uuid = "acct-1", .name = "Pat"});
        rest_->addChild(kEmail, {.uuid = "kid-1", .name = "Ada", .age = Value(9), .filterToken = "ft-ada"});
        edm_ = std::make_unique<EdmStandin>(test::signInEdmOptions());
        FilterStandin::Options filterOptions;
        filterOptions.server = HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        filterOptions.proofConstant = secrets.at("KAVLO_FILTER_PROOF_CONSTANT");
        filterOptions.commandPseudoHost = "command.kavlo.invalid";
        filterOptions.tokens = {"ft-ada"};
        filter_ = std::make_unique<FilterStandin>(filterOptions);
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = rest_->start() && edm_->start() && filter_->start(); }, &error))
            << error;
        ASSERT_TRUE(started);
        rest_->setEnrolmentProfileURL(edm_->profileURL());
    }

    void TearDown() override {
        app_.reset();
        if (service_ && service_->running()) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
        }
    }

    static std::string hash() { return kPasswordHash; }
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
        options.env = commonEnv();
        options.env.merge(std::map<std::string, std::string>{
            {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
            {"KAVLO_REST_API_HOST", "127.0.0.1:" + std::to_string(rest_->server().port())},
            {"KAVLO_PRODUCTION_FILTER_HOST", filter_->hostPort()},
            {"KAVLO_STAGING_FILTER_HOST", filter_->hostPort()},
        });
        options.env.merge(test::serviceSecrets());
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    // The application as the parent starts it: the demo's settings, no secret of the service.
    void startApp(uid_t uid = kParentUid) {
        auto env = commonEnv();
        env["KAVLO_CONTROL_HOST"] = "127.0.0.1";
        env["KAVLO_UI_HASH_PLACEHOLDER"] = "HASH123456";
        app_ = std::make_unique<AppDriver>();
        ASSERT_TRUE(app_->start(program().string(), display_, env, &host_, uid)) << app_->error();
        ASSERT_TRUE(app_->waitForScreen("ViewController")) << app_->output();
    }

    void signIn(const std::string& password) {
        for (int i = 0; i < 40; ++i) app_->command("key passwordTextField Backspace");
        if (app_->text("emailTextField").empty()) {
            ASSERT_TRUE(app_->ok(std::string("type emailTextField ") + kEmail));
        }
        ASSERT_TRUE(app_->ok("type passwordTextField " + password));
        ASSERT_TRUE(app_->ok("click loginButtonProperty"));
    }

    std::unique_ptr<Client> session() {
        auto c = test::connectControl(host_);
        EXPECT_TRUE(c->ok());
        Reply r = c->exchange(test::bare("initialize"));
        EXPECT_EQ(r.status, 200) << r.header << r.body;
        return c;
    }

    Value status(Client& client) {
        Reply r = client.exchange(
            test::request("status", test::xmlBody(Dictionary{{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
        const Value* response = r.response();
        return response ? *response : Value();
    }

    std::string syncInProgress(Client& client) {
        const Value s = status(client);
        const Value* sync = s.find("sync");
        const Value* v = sync ? sync->find("syncInProgress") : nullptr;
        return v && v->asString() ? *v->asString() : std::string();
    }

    // The computer set up through the control port, as the wizard would leave it.
    void setUpComputer() {
        auto control = session();
        Reply login = control->exchange(test::request(
            "login", test::xmlBody(Dictionary{
                         {"user", Value(Dictionary{{"email", Value(kEmail)}, {"passwd", Value(hash())}})}})));
        ASSERT_EQ(login.status, 200) << login.body << log();
        ASSERT_TRUE(test::eventually(
            [&] {
                const Value s = status(*control);
                const Value* f = s.find("filter");
                const Value* p = f ? f->find("loginprogress") : nullptr;
                return p && p->asInteger() == 100;
            },
            std::chrono::seconds(60)))
            << log();
    }

    // The privileged helper itself, run directly by the application (which then runs as root,
    // as the helper must), with recording stand-ins for the system's tools.
    fs::path tools() const { return work_.path() / "tools"; }
    fs::path record() const { return work_.path() / "record"; }
    std::map<std::string, std::string> helperEnv() {
        for (const char* tool : {"systemctl", "nft", "update-ca-certificates", "dpkg", "systemd-run"}) {
            writeFile(tools() / tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + record().string() +
                                          "'\nif [ \"$1\" = list ]; then exit 1; fi\nexit 0\n");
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
    // `uid` none: as root, which the helper run directly needs.
    void startAppWith(std::map<std::string, std::string> extra, std::optional<uid_t> uid) {
        auto env = commonEnv();
        env["KAVLO_CONTROL_HOST"] = "127.0.0.1";
        env["KAVLO_UI_HASH_PLACEHOLDER"] = "HASH123456";
        for (auto& [k, v] : extra) env[k] = v;
        app_ = std::make_unique<AppDriver>();
        ASSERT_TRUE(app_->start(program().string(), display_, env, &host_, uid)) << app_->error();
        ASSERT_TRUE(app_->waitForScreen("ViewController")) << app_->output();
    }
    // A stand-in of the helper the parent's application can run (the real one runs as root
    // only, and root's application has no account to show home for): its uninstall steps, with
    // the application's word awaited after the first, as the helper does.
    std::string uninstallStandin() {
        const fs::path file = root_.path() / "standin" / "kavlo-admin";
        writeFile(file,
                  "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/ran\"\n"
                  "[ \"$1\" = uninstall ] || exit 0\n"
                  "echo 'step 1'; read word; echo \"$word\" > \"$(dirname \"$0\")/said\"\n"
                  "echo 'step 2'; echo 'step 3'; echo 'step 4'\n");
        fs::permissions(file.parent_path(), fs::perms(0777));
        fs::permissions(file, fs::perms(0755));
        return file.string();
    }
    int checkOuts() const {
        int n = 0;
        for (const Value& m : edm_->messages()) {
            const Value* type = m.find("MessageType");
            n += type && type->asString() && *type->asString() == "CheckOut";
        }
        return n;
    }

    // The profile the service filters the kid's account (uid 1000) with; "" when none.
    std::string kidsProfile() {
        auto control = session();
        const Value s = status(*control);
        const Value* f = s.find("filter");
        const Value* p = f ? f->find("profile") : nullptr;
        return p && p->asString() ? *p->asString() : std::string();
    }

    test::TestHost host_;
    test::TempRoot root_{test::TempRoot::Reach::everyone};
    test::TempRoot work_;
    XvfbDisplay display_;
    std::unique_ptr<RestStandin> rest_;
    std::unique_ptr<EdmStandin> edm_;
    std::unique_ptr<FilterStandin> filter_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<AppDriver> app_;
};

TEST_F(ControlServiceTest, AWrongPasswordShowsTheServicesMessageAndTheRightOneSignsTheParentIn) {
    startService();
    {
        auto control = session();
        EXPECT_EQ(syncInProgress(*control), "-1");
    }
    startApp();
    // Nobody is signed in: the service says so and the screen offers the sign-up.
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Login to begin setup"));

    signIn("not-the-password");
    ASSERT_TRUE(app_->waitForText("errorMessageLabel", "Username or password incorrect. Please try again."))
        << app_->output() << log();
    EXPECT_EQ(app_->screen(), "ViewController");

    signIn(kPassword);
    // Not set up yet: the wizard's first screen.
    ASSERT_TRUE(app_->waitForScreen("DataDisclosureAgreementViewController")) << app_->output() << log();
    auto control = session();
    // The service holds a usable account now (what the sign-in screen's heading goes by): no
    // longer "-1".
    EXPECT_NE(syncInProgress(*control), "-1") << PropertyList::toXML(status(*control)) << log();
}

TEST_F(ControlServiceTest, OnASetUpComputerSignInLeadsHomeAndAStoppedServiceExpiresTheSession) {
    startService();
    setUpComputer();
    startApp();
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Sign in")) << app_->output();
    EXPECT_FALSE(app_->visible("signUpButtonProperty"));
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController"))
        << app_->screen() << ": " << app_->text("errorMessageLabel") << "\n"
        << app_->output() << log();

    // The service goes away mid-session.
    auto stopped = service_->stop();
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    ASSERT_TRUE(app_->ok("click userView"));
    ASSERT_TRUE(app_->waitForScreen("ViewController")) << app_->output();
    EXPECT_TRUE(app_->waitForText("errorMessageLabel", "Session Expired"));
    EXPECT_EQ(app_->text("loginTitleHeading"), "Sign in");
    EXPECT_TRUE(app_->running());
    // For the person looking at the screenshots: the expired session as the parent sees it.
    const fs::path shots = kavlo::test::screenshotFolder("Kavlo-For-Mac");
    // Written by the application's user, then copied.
    fs::create_directories(root_.path() / "shots");
    ASSERT_EQ(::chown((root_.path() / "shots").c_str(), kParentUid, kParentUid), 0);
    const fs::path staging = root_.path() / "shots" / "sessionExpired.png";
    ASSERT_EQ(app_->command("shot " + staging.string()), "ok");
    fs::copy_file(staging, shots / "ViewController-sessionExpired.png", fs::copy_options::overwrite_existing);
}

TEST_F(ControlServiceTest, FromSettingsTheUninstallReachesOneHundredAndChecksTheComputerOutOnce) {
    startService();
    setUpComputer();
    ASSERT_EQ(checkOuts(), 0);
    startAppWith({{"KAVLO_ADMIN_HELPER", uninstallStandin()}, {"KAVLO_ADMIN_RUNNER", "direct"}}, kParentUid);
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Sign in")) << app_->output();
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController")) << app_->output() << log();
    ASSERT_TRUE(app_->ok("click hamburgerMenuButton"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("manageSettingsButtonProperty"); }));
    ASSERT_TRUE(app_->ok("click manageSettingsButtonProperty"));
    ASSERT_TRUE(app_->waitForScreen("SettingsViewController"));
    ASSERT_TRUE(app_->ok("click uninstallKavloButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("confirmationPopUpViewContinueAnywayButton"); }));
    ASSERT_TRUE(app_->ok("click confirmationPopUpViewContinueAnywayButton"));
    ASSERT_TRUE(app_->waitForText("uninstallPopUpHeadingLabel", "Uninstall Complete!", std::chrono::seconds(60)))
        << app_->text("uninstallDetailLabel") << "\n"
        << app_->output() << log();
    EXPECT_EQ(app_->widget("uninstallProgressBar")["description"].toString().toStdString(), "100");
    // The service checked the computer out, once, and the helper heard the command went.
    ASSERT_TRUE(test::eventually([&] { return checkOuts() >= 1; })) << log();
    EXPECT_EQ(checkOuts(), 1);
    EXPECT_EQ(test::readFile(root_.path() / "standin" / "said"), "sent\n");
}

TEST_F(ControlServiceTest, AFailingHelperEndsTheUninstallFailedAndCloseRestoresTheScreen) {
    startService();
    setUpComputer();
    // A helper that cannot run: the removal fails before its first step, nothing is sent.
    startAppWith({{"KAVLO_ADMIN_HELPER", (root_.path() / "no-such-helper").string()}, {"KAVLO_ADMIN_RUNNER", "direct"}},
                 kParentUid);
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Sign in")) << app_->output();
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController")) << app_->output() << log();
    ASSERT_TRUE(app_->ok("click hamburgerMenuButton"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("manageSettingsButtonProperty"); }));
    ASSERT_TRUE(app_->ok("click manageSettingsButtonProperty"));
    ASSERT_TRUE(app_->waitForScreen("SettingsViewController"));
    ASSERT_TRUE(app_->ok("click uninstallKavloButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("confirmationPopUpViewContinueAnywayButton"); }));
    ASSERT_TRUE(app_->ok("click confirmationPopUpViewContinueAnywayButton"));
    ASSERT_TRUE(app_->waitForText("uninstallPopUpHeadingLabel", "Uninstall Failed!")) << app_->output();
    ASSERT_TRUE(app_->ok("click uninstallPopUpCloseButton"));
    ASSERT_TRUE(test::eventually([&] { return !app_->visible("uninstallPopUpView"); }));
    EXPECT_FALSE(app_->visible("overlayView"));
    EXPECT_TRUE(app_->visible("homeButton"));
    EXPECT_EQ(app_->screen(), "SettingsViewController");
    EXPECT_TRUE(app_->running());
    EXPECT_EQ(checkOuts(), 0);
}

TEST_F(ControlServiceTest, HandOverRunsToOlderThenTheOlderApplicationGetsTheHashOnItsInputOnly) {
    // The web service says the account belongs to the older edition.
    rest_->script("login", {.answer = RestStandin::Answer::code, .code = "108"});
    startService();
    const fs::path seen = work_.path() / "older";
    fs::create_directories(seen);
    const fs::path older = work_.path() / "bin" / "KavloSorvel-For-Mac";
    writeFile(older,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" +
                  (seen / "args").string() +
                  "'\n"
                  "IFS= read -r line; printf '%s' \"$line\" > '" +
                  (seen / "stdin").string() +
                  "'\n"
                  "ps -eo args > '" +
                  (seen / "ps.tmp").string() +
                  "'\n"
                  "mv '" +
                  (seen / "ps.tmp").string() + "' '" + (seen / "ps").string() + "'\n");
    fs::permissions(older, fs::perms(0755));
    auto env = helperEnv();
    env["KAVLO_SORVEL_CONTROL_APPLICATION"] = older.string();
    startAppWith(env, std::nullopt);
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("MigrationTransitionViewController")) << app_->output() << log();
    ASSERT_TRUE(app_->ok("click continueButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(seen / "ps"); }, std::chrono::seconds(60)))
        << app_->text("migrationErrorLabel") << "\n"
        << app_->output();
    EXPECT_TRUE(test::eventually([&] { return !app_->running(); }));

    const std::string commands = test::readFile(record());
    const std::size_t down = commands.find("systemctl disable --now kavlo-service.socket kavlo-service.service");
    const std::size_t up = commands.find("systemctl enable --now kavlo-sorvel-service.socket");
    EXPECT_NE(down, std::string::npos) << commands;
    EXPECT_NE(up, std::string::npos) << commands;
    EXPECT_LT(down, up) << commands;
    EXPECT_TRUE(fs::exists(root_.under("/etc/xdg/autostart/kavlo-sorvel-notifier.desktop")));
    EXPECT_EQ(test::readFile(seen / "args"), std::string("-u\n") + kEmail + "\n-p\n-\n");
    EXPECT_EQ(test::readFile(seen / "stdin"), hash());
    const std::string ps = test::readFile(seen / "ps");
    EXPECT_NE(ps.find(older.string() + " -u " + kEmail + " -p -"), std::string::npos) << ps;
    EXPECT_EQ(ps.find(hash()), std::string::npos) << "the hash is on no command line";
}

TEST_F(ControlServiceTest, AReassignTheServiceNeverTookIsNotShownAfterBothRestart) {
    // A second child, for the reassign.
    ASSERT_TRUE(rest_->addChild(kEmail, {.uuid = "kid-2", .name = "Bo", .age = Value(14), .filterToken = "ft-bo"}));
    startService();
    setUpComputer();
    startApp();
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Sign in")) << app_->output();
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController")) << app_->output() << log();
    // The kid's account (first: both are standard, in file order) is not filtered yet.
    ASSERT_TRUE(app_->visible("filteringDisabledLabel0")) << app_->output();

    // Reassigned to Ada (the first profile, preselected): the service takes it.
    ASSERT_TRUE(app_->ok("click accountTile0"));
    ASSERT_TRUE(app_->waitForScreen("ReassignChildUserSelectionViewController"));
    ASSERT_TRUE(app_->ok("click continueButton"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("confirmationPopUpViewContinueButton"); }));
    ASSERT_TRUE(app_->ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController")) << app_->output() << log();
    EXPECT_EQ(app_->text("profileNameLabel0"), "Ada");
    EXPECT_EQ(kidsProfile(), "Ada");

    // Then to Bo, but the service stops before Continue.
    ASSERT_TRUE(app_->ok("click accountTile0"));
    ASSERT_TRUE(app_->waitForScreen("ReassignChildUserSelectionViewController"));
    ASSERT_TRUE(app_->ok("click profileTile1"));
    ASSERT_TRUE(app_->ok("click continueButton"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("confirmationPopUpViewContinueButton"); }));
    auto stopped = service_->stop();
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    ASSERT_TRUE(app_->ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_->waitForScreen("ViewController")) << app_->output();
    EXPECT_TRUE(app_->waitForText("errorMessageLabel", "Session Expired"));

    // Both start again: home shows what the service has, Ada.
    app_.reset();
    startService();
    EXPECT_EQ(kidsProfile(), "Ada") << log();
    startApp();
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Sign in")) << app_->output();
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController")) << app_->output() << log();
    EXPECT_EQ(app_->text("profileNameLabel0"), "Ada");
}

TEST_F(ControlServiceTest, TheWizardAddsAChildMapsTheKidToAdaAndTheKidIsFiltered) {
    startService();
    // The registration step hears the service on the bus, whose daemon admits only users the
    // system knows: the parent here is the system's "nobody".
    startApp(kBusUserUid);
    ASSERT_TRUE(app_->waitForText("loginTitleHeading", "Login to begin setup"));
    signIn(kPassword);
    ASSERT_TRUE(app_->waitForScreen("DataDisclosureAgreementViewController")) << app_->output() << log();
    ASSERT_TRUE(app_->ok("click continueButton"));
    ASSERT_TRUE(app_->waitForScreen("UserSelectionViewController")) << app_->output();
    // The kid (uid 1000) comes first among the standard accounts and is selected.
    ASSERT_EQ(app_->text("accountNameLabel0"), "kid");
    EXPECT_EQ(app_->widget("accountCard0")["description"].toString(), "selected");
    ASSERT_TRUE(app_->ok("click nextButtonProperty"));
    ASSERT_TRUE(app_->waitForScreen("KavloProfileSelectionViewController")) << app_->output();
    EXPECT_EQ(app_->text("profileTileName0"), "Ada");

    // A new child, created at the web service, appears as the last tile.
    ASSERT_TRUE(app_->ok("click addChildButton"));
    ASSERT_TRUE(app_->waitForScreen("AddChildUserViewController"));
    ASSERT_TRUE(app_->ok("type usernameTextfield Bo"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(app_->ok("key yearComboBox Down"));
    ASSERT_TRUE(app_->ok("click doneButton"));
    ASSERT_TRUE(app_->waitForScreen("KavloProfileSelectionViewController", std::chrono::seconds(60)))
        << app_->text("statusText") << "\n"
        << app_->output() << log();
    ASSERT_TRUE(test::eventually([&] { return app_->text("profileTileName1") == "Bo"; }));
    auto account = rest_->account(kEmail);
    ASSERT_TRUE(account);
    ASSERT_EQ(account->children.size(), 2u);
    EXPECT_EQ(account->children[1].name, "Bo");
    EXPECT_EQ(account->children[1].filterLevelId, "5");

    // Ada for the kid, then the registration.
    EXPECT_EQ(app_->widget("profileTile0")["description"].toString(), "highlighted");
    ASSERT_TRUE(app_->ok("click continueButton"));
    ASSERT_TRUE(test::eventually([&] { return app_->visible("confirmationPopUpView"); }));
    ASSERT_TRUE(app_->ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_->waitForScreen("UserSelectionViewController"));
    ASSERT_TRUE(app_->waitForText("selectMacUserLabel", "kid's account is secured by Kavlo."));
    ASSERT_TRUE(app_->ok("click secondaryCompleteSetupButtonProperty"));
    ASSERT_TRUE(app_->waitForScreen("KavloSetupViewController"));
    ASSERT_TRUE(app_->waitForScreen("KavloSetupSuccessViewController", std::chrono::seconds(90)))
        << app_->text("errorLabel") << "\n"
        << app_->output() << log();

    // The service maps the kid to Ada, and the kid's request is filtered with Ada's token.
    ASSERT_EQ(rest_->devices().size(), 1u);
    filter_->setDeviceIdentifier(rest_->devices()[0].uuid);
    auto control = session();
    const Value s = status(*control);
    const Value* filter = s.find("filter");
    ASSERT_TRUE(filter) << PropertyList::toXML(s);
    ASSERT_TRUE(filter->find("profile") && filter->find("profile")->asString()) << PropertyList::toXML(s);
    EXPECT_EQ(*filter->find("profile")->asString(), "Ada");
    EXPECT_EQ(*filter->find("filtering")->asString(), "1");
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
    EXPECT_EQ(pages.back().token, "ft-ada");
    ASSERT_TRUE(app_->ok("click backToHomeButton"));
    ASSERT_TRUE(app_->waitForScreen("UserAccountViewController"));
}

}  // namespace
