// Kavlo-For-Mac under a private X display against a scripted control port, driven through its
// test hook: a picture of every screen and state the sign-in and reset screens have (both
// carousel pages, the error line, "Logging In...", the reset form, the e-mail-sent screen) and of
// the side menu open over the home screen, the wizard's screens, and on a set-up computer home,
// both reassign steps, both parent-mode screens with their pop-ups and the disable screen with its
// ticks, written to screenshots/Kavlo-For-Mac/ in the build tree for a person to look at. The checks here are on what the hook reports, not on pixels.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "client/tests/UITestSupport.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "tests/support/FakeLogind.h"
#include "tests/support/OwnBus.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::ui::test;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSlowEmail = "slow@example.com";
constexpr const char* kWrongEmail = "wrong@example.com";

fs::path program() { return kavlo::test::binaryDir() / "apps" / "control" / "Kavlo-For-Mac"; }

fs::path shots() { return kavlo::test::screenshotFolder("Kavlo-For-Mac"); }

// The service's side: not signed in yet (or signed in on a set-up computer), sign-in refused for
// one address, never answered for another, reset links sent.
ScriptedControlServer::Answer serve(const ScriptedRequest& r, bool setUp, const std::atomic<bool>& release) {
    if (r.command == "initialize") return {initializeReply()};
    if (r.command == "keepalive") return {okReply({})};
    if (r.command == "status") {
        return {okReply(
            Dictionary{{"sync", Value(Dictionary{{"syncInProgress", Value(setUp ? "0" : "-1")}, {"code", Value("0")}})},
                       {"filter", Value(Dictionary{{"loginprogress", Value(setUp ? 100 : 0)}})}})};
    }
    if (r.command == "firstlogin") {
        const std::string body = r.body;
        // Held until the test has its picture of the sign-in still out, then refused.
        if (body.find(kSlowEmail) != std::string::npos) test::eventually([&] { return release.load(); });
        if (body.find(kWrongEmail) != std::string::npos || body.find(kSlowEmail) != std::string::npos) {
            return {errorReply(Dictionary{{"code", Value("101")},
                                          {"message", Value("Invalid email or password")},
                                          {"domain", Value("KavloError")}})};
        }
        return {okReply(Dictionary{{"user_name", Value("Pat")},
                                   {"user", Value(Dictionary{{"token", Value("0123456789abcdef0123456789abcdef")}})},
                                   {"profiles", Value(Array{})}})};
    }
    if (r.command == "resetpassword") return {okReply({})};
    return {okReply({})};
}

class ControlScreenshotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
    }
    void startApp(bool setUp) {
        server_ = std::make_unique<ScriptedControlServer>(
            [this, setUp](const ScriptedRequest& r) { return serve(r, setUp, release_); });
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            // No bus in this run: the application goes on without notifications.
            {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string()},
            {"KAVLO_ROOT", root_.path().string()},
            // One account of the test's own, not the machine's, on the home screen.
            {"KAVLO_PASSWD_FILE", (root_.path() / "passwd").string()},
            {"KAVLO_GROUP_FILE", (root_.path() / "group").string()},
            {"KAVLO_LOGIN_DEFS", (root_.path() / "login.defs").string()},
            {"KAVLO_MACHINE_ID_FILE", (root_.path() / "machine-id").string()},
        };
        std::ofstream(root_.path() / "passwd") << "kim:x:1501:1501:Kim:/home/kim:/bin/bash\n";
        std::ofstream(root_.path() / "group") << "sudo:x:27:\n";
        std::ofstream(root_.path() / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(root_.path() / "machine-id") << "5f3e2d1c0b0a09080706050403020100\n";
        ASSERT_TRUE(app_.start(program().string(), display_, env)) << app_.error();
        ASSERT_TRUE(app_.waitForScreen("ViewController")) << app_.output();
    }
    std::string requestLog() const {
        std::string out;
        for (const auto& r : server_->requests()) out += r.command + "\n" + r.body + "\n";
        return out;
    }
    // Saves the window; the file must be there afterwards.
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }

    std::atomic<bool> release_{false};
    XvfbDisplay display_;
    test::TempRoot root_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
};

TEST_F(ControlScreenshotsTest, SignInCarouselErrorProgressResetAndEmailSent) {
    startApp(false);
    // The status reply said no account is set up.
    ASSERT_TRUE(app_.waitForText("loginTitleHeading", "Login to begin setup"));
    EXPECT_TRUE(app_.visible("signUpButtonProperty"));
    EXPECT_TRUE(app_.visible("pageControlOneView"));
    EXPECT_FALSE(app_.visible("pageControlTwoView"));
    EXPECT_FALSE(app_.visible("homeButton"));
    shot("ViewController-page1");

    ASSERT_TRUE(app_.ok("key colView Right"));
    ASSERT_TRUE(test::eventually([&] { return app_.widget("colView")["description"].toString() == "page 2"; }));
    EXPECT_TRUE(app_.visible("pageControlTwoView"));
    EXPECT_FALSE(app_.visible("pageControlOneView"));
    shot("ViewController-page2");
    ASSERT_TRUE(app_.ok("key colView Left"));
    ASSERT_TRUE(test::eventually([&] { return app_.widget("colView")["description"].toString() == "page 1"; }));

    // Nothing typed: the required-fields line, nothing sent.
    ASSERT_TRUE(app_.ok("click loginButtonProperty"));
    EXPECT_TRUE(app_.waitForText("errorMessageLabel", "Email and Password are required"));
    // Refused by the service: its own message.
    ASSERT_TRUE(app_.ok(std::string("type emailTextField ") + kWrongEmail));
    ASSERT_TRUE(app_.ok("type passwordTextField not-the-password"));
    ASSERT_TRUE(app_.ok("click revealPasswordButton"));
    EXPECT_TRUE(app_.waitForText("revealPasswordTextField", "not-the-password"));
    EXPECT_FALSE(app_.visible("passwordTextField"));
    ASSERT_TRUE(app_.ok("key revealPasswordTextField Return"));
    ASSERT_TRUE(app_.waitForText("errorMessageLabel", "Invalid email or password")) << app_.output();
    shot("ViewController-error");

    // A sign-in still out.
    ASSERT_TRUE(app_.ok("click revealPasswordButton"));
    EXPECT_TRUE(app_.visible("passwordTextField"));
    for (int i = 0; i < 20; ++i) app_.command("key emailTextField Backspace");
    ASSERT_TRUE(app_.ok(std::string("type emailTextField ") + kSlowEmail));
    ASSERT_TRUE(app_.ok("click loginButtonProperty"));
    ASSERT_TRUE(app_.waitForText("errorMessageLabel", "Logging In... Please Wait..."));
    shot("ViewController-loggingIn");
    release_ = true;
    ASSERT_TRUE(app_.waitForText("errorMessageLabel", "Invalid email or password"));

    // The reset group, then the e-mail-sent screen.
    ASSERT_TRUE(app_.ok("click forgotPasswordButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("sendLinkButtonProperty"); }));
    EXPECT_FALSE(app_.visible("loginButtonProperty"));
    EXPECT_TRUE(app_.visible("backButton"));
    ASSERT_TRUE(app_.ok("type forgotPasswordEmailTextField parent@"));
    ASSERT_TRUE(app_.ok("click sendLinkButtonProperty"));
    ASSERT_TRUE(app_.waitForText("errorMessageLabel", "Invalid email format."));
    shot("ViewController-reset");
    ASSERT_TRUE(app_.ok("type forgotPasswordEmailTextField example.com  "));
    ASSERT_TRUE(app_.ok("click sendLinkButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("EmailSentViewController")) << app_.output();
    EXPECT_EQ(app_.text("emailSentToLabel"), "Email has been sent to your email ID\nparent@example.com");
    shot("EmailSentViewController");
    bool sent = false;
    for (const auto& r : server_->requests()) {
        if (r.command != "resetpassword") continue;
        auto params = r.params();
        sent = params && params->count("email") && *params->at("email").asString() == "parent@example.com";
    }
    EXPECT_TRUE(sent);
    ASSERT_TRUE(app_.ok("click loginButton"));
    ASSERT_TRUE(app_.waitForScreen("ViewController"));
}

TEST_F(ControlScreenshotsTest, SignedInHomeWithTheSideMenuOpen) {
    startApp(true);
    ASSERT_TRUE(app_.waitForText("loginTitleHeading", "Sign in")) << app_.output() << requestLog();
    EXPECT_FALSE(app_.visible("signUpButtonProperty"));
    shot("ViewController-signIn");
    ASSERT_TRUE(app_.ok("type emailTextField parent@example.com"));
    ASSERT_TRUE(app_.ok("type passwordTextField secret"));
    ASSERT_TRUE(app_.ok("click loginButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController")) << app_.output();
    EXPECT_TRUE(app_.visible("homeButton"));
    EXPECT_FALSE(app_.visible("backButton"));
    shot("UserAccountViewController");

    ASSERT_TRUE(app_.ok("click hamburgerMenuButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("logoutButtonProperty"); }));
    EXPECT_EQ(app_.text("homeButtonProperty"), "Home");
    shot("UserAccountViewController-menu");
    // Settings from the menu: its screen, with the back button, and the menu gone.
    ASSERT_TRUE(app_.ok("click manageSettingsButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("SettingsViewController"));
    EXPECT_TRUE(app_.visible("backButton"));
    EXPECT_FALSE(app_.visible("logoutButtonProperty"));
    ASSERT_TRUE(app_.ok("click hamburgerMenuButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("manageSettingsSelectionView"); }));
    shot("SettingsViewController-menu");
    // Back always leads home; logout shows a new sign-in screen.
    ASSERT_TRUE(app_.ok("click backButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
    ASSERT_TRUE(app_.ok("click hamburgerMenuButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("logoutButtonProperty"); }));
    ASSERT_TRUE(app_.ok("click logoutButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("ViewController"));
}

// --- Settings and uninstall, about and update, the hand-over --------------------------------------

constexpr const char* kOlderEmail = "classic@example.com";

// The helper, run directly: its behaviour per action from files the test writes ("refuse":
// pkexec's dismissed prompt, "fail": a refused package); uninstall holds after its second step
// until the test opens the gate.
constexpr const char* kHelperStandin = R"SH(#!/bin/sh
D="$(dirname "$0")"
echo "$*" >> "$D/ran"
mode=$(cat "$D/$1.mode" 2>/dev/null)
case "$mode" in
  refuse) exit 126 ;;
  fail) echo 'step 1'; echo "kavlo-admin: the package's SHA-256 differs from the one the updater recorded" >&2; exit 4 ;;
esac
if [ "$1" = uninstall ]; then
  echo 'step 1'
  read word
  echo "$word" >> "$D/said"
  echo 'step 2'
  read go < "$D/gate"
  echo 'step 3'
  echo 'step 4'
fi
exit 0
)SH";

class PrivilegedScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        helper_ = root_.path() / "helper" / "kavlo-admin";
        fs::create_directories(helper_.parent_path());
        std::ofstream(helper_) << kHelperStandin;
        fs::permissions(helper_, fs::perms::owner_all);
        ASSERT_EQ(::mkfifo((helper_.parent_path() / "gate").c_str(), 0600), 0);
    }
    void setMode(const std::string& action, const std::string& mode) {
        std::ofstream(helper_.parent_path() / (action + ".mode"), std::ios::trunc) << mode;
    }
    std::string helperFile(const std::string& name) const {
        const fs::path f = helper_.parent_path() / name;
        return fs::exists(f) ? test::readFile(f) : std::string();
    }
    // What the helper was asked for, but the root-certificate trust every sign-in asks for here
    // (the temporary root holds no trusted root).
    std::string ranActions() const {
        std::string out;
        std::istringstream in(helperFile("ran"));
        for (std::string line; std::getline(in, line);)
            if (line != "trust-root") out += line + "\n";
        return out;
    }
    void openGate() {
        const int fd = ::open((helper_.parent_path() / "gate").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }
    void setUpdate(Dictionary update) {
        std::lock_guard lock(mutex_);
        update_ = std::move(update);
    }
    int sent(const std::string& command, const std::string& inBody = {}) const {
        int n = 0;
        for (const auto& r : server_->requests()) n += r.command == command && r.body.find(inBody) != std::string::npos;
        return n;
    }
    ScriptedControlServer::Answer serve(const ScriptedRequest& r) {
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "status") {
            std::lock_guard lock(mutex_);
            return {
                okReply(Dictionary{{"sync", Value(Dictionary{{"syncInProgress", Value("0")}, {"code", Value("0")}})},
                                   {"filter", Value(Dictionary{{"loginprogress", Value(100)}})},
                                   {"settings", Value(Dictionary{{"notifierEnabled", Value("1")},
                                                                 {"checkUpdatesEnabled", Value("1")},
                                                                 {"downloadUpdatesEnabled", Value("0")},
                                                                 {"sendDiagnosticsEnabled", Value("0")}})},
                                   {"update", Value(update_)}})};
        }
        if (r.command == "firstlogin") {
            if (r.body.find(kOlderEmail) != std::string::npos) {
                return {errorReply(Dictionary{{"code", Value("600")},
                                              {"message", Value("Account not migrated to Dravik.")},
                                              {"domain", Value("KavloError")}})};
            }
            return {
                okReply(Dictionary{{"user_name", Value("Pat")},
                                   {"user", Value(Dictionary{{"token", Value("0123456789abcdef0123456789abcdef")}})},
                                   {"profiles", Value(Array{})}})};
        }
        // The service refuses diagnostics.
        if (r.command == "senddiagnostics") {
            return {errorReply(
                Dictionary{{"code", Value("402")}, {"message", Value("no")}, {"domain", Value("KavloError")}})};
        }
        return {okReply({})};
    }
    void startApp(std::map<std::string, std::string> extra = {}) {
        server_ = std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) { return serve(r); });
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string()},
            {"KAVLO_ROOT", root_.path().string()},
            {"KAVLO_ADMIN_HELPER", helper_.string()},
            {"KAVLO_ADMIN_RUNNER", "direct"},
            {"KAVLO_SUPPORT_EMAIL", "help@kavlo.example"},
            {"KAVLO_SUPPORT_SITE_URL", "https://help.kavlo.example"},
        };
        for (auto& [k, v] : extra) env[k] = v;
        ASSERT_TRUE(app_.start(program().string(), display_, env)) << app_.error();
        ASSERT_TRUE(app_.waitForScreen("ViewController")) << app_.output();
        ASSERT_TRUE(app_.waitForText("loginTitleHeading", "Sign in")) << app_.output();
    }
    void signIn(const std::string& email) {
        ASSERT_TRUE(app_.ok("type emailTextField " + email));
        ASSERT_TRUE(app_.ok("type passwordTextField secret"));
        ASSERT_TRUE(app_.ok("click loginButtonProperty"));
    }
    // From home through the side menu.
    void openFromMenu(const std::string& item, const std::string& screen) {
        ASSERT_TRUE(app_.ok("click hamburgerMenuButton"));
        ASSERT_TRUE(test::eventually([&] { return app_.visible(item); })) << item;
        ASSERT_TRUE(app_.ok("click " + item));
        ASSERT_TRUE(app_.waitForScreen(screen)) << app_.output();
    }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }
    std::string description(const std::string& name) {
        return app_.widget(name)["description"].toString().toStdString();
    }

    XvfbDisplay display_;
    test::TempRoot root_;
    fs::path helper_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
    std::mutex mutex_;
    Dictionary update_;
};

TEST_F(PrivilegedScreensTest, SettingsSwitchesAndTheUninstallThatFailsThenCompletes) {
    startApp();
    signIn("parent@example.com");
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController")) << app_.output();
    openFromMenu("manageSettingsButtonProperty", "SettingsViewController");
    // The switches as the status said.
    EXPECT_EQ(description("notifierSwitch"), "on");
    EXPECT_EQ(description("checkUpdateSwitch"), "on");
    EXPECT_EQ(description("downloadUpdateSwitch"), "off");
    EXPECT_FALSE(app_.visible("overlayView"));
    EXPECT_EQ(app_.text("uninstallKavloButtonProperty"), "Uninstall Kavlo");
    shot("SettingsViewController");
    // One taken, one refused and turned back.
    ASSERT_TRUE(app_.ok("click downloadUpdateSwitch"));
    ASSERT_TRUE(test::eventually([&] { return sent("autoupdatedownload") == 1; }));
    EXPECT_EQ(description("downloadUpdateSwitch"), "on");
    ASSERT_TRUE(app_.ok("click sendDiagnosticsSwitch"));
    ASSERT_TRUE(test::eventually([&] { return sent("senddiagnostics") == 1; }));
    ASSERT_TRUE(test::eventually([&] { return description("sendDiagnosticsSwitch") == "off"; }));

    // The confirmation; No closes it.
    ASSERT_TRUE(app_.ok("click uninstallKavloButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("confirmationPopUpView"); }));
    EXPECT_TRUE(app_.visible("overlayView"));
    shot("SettingsViewController-confirm");
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewNoButton"));
    ASSERT_TRUE(test::eventually([&] { return !app_.visible("confirmationPopUpView"); }));
    EXPECT_FALSE(app_.visible("overlayView"));

    // The prompt dismissed: failed, nothing sent; Close restores the screen.
    setMode("uninstall", "refuse");
    ASSERT_TRUE(app_.ok("click uninstallKavloButtonProperty"));
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueAnywayButton"));
    ASSERT_TRUE(app_.waitForText("uninstallPopUpHeadingLabel", "Uninstall Failed!")) << app_.output();
    EXPECT_TRUE(app_.visible("uninstallPopUpCloseButton"));
    EXPECT_FALSE(app_.visible("homeButton"));
    EXPECT_EQ(sent("uninstall"), 0);
    shot("SettingsViewController-failed");
    ASSERT_TRUE(app_.ok("click uninstallPopUpCloseButton"));
    ASSERT_TRUE(test::eventually([&] { return !app_.visible("uninstallPopUpView"); }));
    EXPECT_FALSE(app_.visible("overlayView"));
    EXPECT_TRUE(app_.visible("homeButton"));
    EXPECT_TRUE(app_.visible("uninstallKavloButtonProperty"));

    // Now it runs: "uninstall" at the first step, the helper told, held at 50.
    setMode("uninstall", "ok");
    ASSERT_TRUE(app_.ok("click uninstallKavloButtonProperty"));
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueAnywayButton"));
    ASSERT_TRUE(test::eventually([&] { return description("uninstallProgressBar") == "50"; })) << app_.output();
    EXPECT_EQ(app_.text("uninstallPopUpHeadingLabel"), "Uninstalling Kavlo");
    EXPECT_FALSE(app_.visible("uninstallPopUpCloseButton"));
    EXPECT_EQ(sent("uninstall"), 1);
    EXPECT_EQ(helperFile("said"), "sent\n");
    shot("SettingsViewController-running");
    openGate();
    ASSERT_TRUE(app_.waitForText("uninstallPopUpHeadingLabel", "Uninstall Complete!")) << app_.output();
    EXPECT_EQ(description("uninstallProgressBar"), "100");
    EXPECT_EQ(sent("uninstall"), 1);
    shot("SettingsViewController-done");
    EXPECT_EQ(ranActions(), "uninstall\nuninstall\n");
    // Close after success quits.
    ASSERT_TRUE(app_.ok("click uninstallPopUpCloseButton"));
    EXPECT_TRUE(test::eventually([&] { return !app_.running(); }));
}

TEST_F(PrivilegedScreensTest, AboutInEachUpdateStateThenTheUpdateScreen) {
    struct State {
        const char* name;
        Dictionary update;
        const char* line;
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 978307200;
    const std::string tenMinutesAgo = std::to_string(now - 600);
    const Dictionary version{{"updateShortVersion", Value("2.4")},
                             {"updateVersion", Value("2400")},
                             {"lastChecked", Value(tenMinutesAgo)},
                             {"updatePath", Value("/Library/Kavlo/Updates/kavlo_2.4.deb")}};
    auto with = [&](Dictionary extra) {
        Dictionary d = version;
        for (auto& [k, v] : extra) d[k] = v;
        return d;
    };
    const State states[] = {
        {"upToDate", Dictionary{{"lastChecked", Value(tenMinutesAgo)}}, "Your software is up to date."},
        {"checking", Dictionary{{"checkInProgress", Value("1")}}, "Checking for update ..."},
        {"available", with({{"updateAvailable", Value("1")}}), "2.4 (2400) available"},
        {"downloading",
         with({{"updateAvailable", Value("1")},
               {"updateDownloaded", Value("1")},
               {"downloadProgress", Value("40.000000")}}),
         "2.4 (2400)"},
    };
    startApp();
    signIn("parent@example.com");
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController")) << app_.output();
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        setUpdate(s.update);
        openFromMenu("aboutKavloButtonProperty", "AboutKavloViewController");
        ASSERT_TRUE(app_.waitForText("softwareStatusLabel", s.line)) << app_.output();
        if (std::string(s.name) != "checking") {
            EXPECT_EQ(description("lastCheckedLabel"), "Last checked: 10 minutes ago");
        }
        EXPECT_NE(app_.text("emailLabel").find("help@kavlo.example"), std::string::npos);
        EXPECT_NE(app_.text("helpdeskLabel").find("https://help.kavlo.example/support"), std::string::npos);
        shot(std::string("AboutKavloViewController-") + s.name);
        ASSERT_TRUE(app_.ok("click backButton"));
        ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
    }
    // Asked for the download once, for the one screen that saw it available.
    EXPECT_EQ(sent("updatecheck", "download"), 1);

    // Complete: on to the update screen; a refused package keeps the application with the reason.
    setUpdate(with({{"updateAvailable", Value("1")},
                    {"updateDownloaded", Value("1")},
                    {"downloadProgress", Value("100.000000")}}));
    openFromMenu("aboutKavloButtonProperty", "UpdateAvailableViewController");
    EXPECT_EQ(app_.text("versionInfoLabel"), "Version info: 2.4 (2400)");
    shot("UpdateAvailableViewController");
    setMode("install-update", "fail");
    ASSERT_TRUE(app_.ok("click updateButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_.text("updateMessageLabel").find("SHA-256") != std::string::npos; }))
        << app_.output();
    EXPECT_TRUE(app_.running());
    shot("UpdateAvailableViewController-failed");
    EXPECT_EQ(ranActions(), "install-update /Library/Kavlo/Updates/kavlo_2.4.deb\n");
    // Not now: About, which stays although the package is complete.
    ASSERT_TRUE(app_.ok("click notNowButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("AboutKavloViewController"));
    ASSERT_TRUE(app_.waitForText("softwareStatusLabel", "2.4 (2400) downloaded"));
    shot("AboutKavloViewController-downloaded");
    EXPECT_EQ(app_.screen(), "AboutKavloViewController");
    // Installed: the application quits.
    ASSERT_TRUE(app_.ok("click backButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
    setMode("install-update", "ok");
    openFromMenu("aboutKavloButtonProperty", "UpdateAvailableViewController");
    ASSERT_TRUE(app_.ok("click updateButtonProperty"));
    EXPECT_TRUE(test::eventually([&] { return !app_.running(); }));
}

TEST_F(PrivilegedScreensTest, TheHandOverScreenAndARefusedHelperKeepsThisEdition) {
    const fs::path older = root_.path() / "older" / "KavloSorvel-For-Mac";
    fs::create_directories(older.parent_path());
    std::ofstream(older) << "#!/bin/sh\necho started > '" << (older.parent_path() / "started").string() << "'\n";
    fs::permissions(older, fs::perms::owner_all);
    startApp({{"KAVLO_SORVEL_CONTROL_APPLICATION", older.string()}});
    signIn(kOlderEmail);
    ASSERT_TRUE(app_.waitForScreen("MigrationTransitionViewController")) << app_.output();
    EXPECT_TRUE(app_.visible("continueButtonProperty"));
    shot("MigrationTransitionViewController");
    setMode("to-older", "refuse");
    ASSERT_TRUE(app_.ok("click continueButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("migrationErrorLabel"); })) << app_.output();
    EXPECT_NE(app_.text("migrationErrorLabel").find("password was not given"), std::string::npos);
    EXPECT_TRUE(app_.visible("continueButtonProperty"));
    EXPECT_TRUE(app_.running());
    EXPECT_FALSE(fs::exists(older.parent_path() / "started"));
    shot("MigrationTransitionViewController-failed");
}

// --- The set-up wizard, with 1, 3 and 8 accounts on the computer -------------------------------

// The service of an unset computer: sign-in with three children, the registration's progress as
// the test scripts it (a 608 first when asked), "map" and "addchild" accepted.
class WizardService {
public:
    explicit WizardService(bool refuseFirst) : refuseFirst_(refuseFirst) {}
    ScriptedControlServer::Answer serve(const ScriptedRequest& r) {
        std::lock_guard lock(mutex_);
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "status") {
            Dictionary filter{{"loginprogress", Value(loggedIn_ ? 100 : 0)}};
            if (loggedIn_ && refuseFirst_) {
                refuseFirst_ = false;
                filter["lastsyncerrorcode"] = Value(608);
            }
            return {okReply(
                Dictionary{{"sync", Value(Dictionary{{"syncInProgress", Value("-1")}})}, {"filter", Value(filter)}})};
        }
        if (r.command == "firstlogin" || r.command == "login") {
            loggedIn_ = r.command == "login";
            Array profiles;
            for (const char* name : {"Ada", "bo", "Cleo Marie"})
                profiles.push_back(
                    Value(Dictionary{{"name", Value(name)}, {"identifier", Value(std::string("id-") + name[0])}}));
            return {
                okReply(Dictionary{{"user_name", Value("Pat")},
                                   {"user", Value(Dictionary{{"token", Value("0123456789abcdef0123456789abcdef")}})},
                                   {"profiles", Value(profiles)}})};
        }
        if (r.command == "addchild") {
            return {okReply(Dictionary{{"uuid", Value("id-new")},
                                       {"name", Value("Dora")},
                                       {"age", Value("6")},
                                       {"filter_level_id", Value("5")}})};
        }
        return {okReply({})};
    }

private:
    std::mutex mutex_;
    bool refuseFirst_;
    bool loggedIn_ = false;
};

class WizardScreenshotsTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        if (bus_.address().empty()) KAVLO_SKIP_MISSING() << "needs dbus-daemon for a private bus";
        const int n = GetParam();
        // An administrator, then standard accounts, the eighth a guest.
        std::ofstream passwd(root_.path() / "passwd");
        std::string members;
        const char* names[] = {"Pat Parent", "Ada Lovelace", "Bo Child", "Cleo", "Dmitri", "Eve", "Finn", "Guest"};
        for (int i = 0; i < n; ++i) {
            passwd << "user" << i << ":x:" << 1000 + i << ":" << 1000 + i << ":" << names[i] << ":/home/u" << i
                   << ":/bin/bash\n";
        }
        passwd.close();
        std::ofstream(root_.path() / "group") << "sudo:x:27:user0\n_guest:x:900:user7\n";
        std::ofstream(root_.path() / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(root_.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        service_ = std::make_unique<WizardService>(n == 8);
        server_ =
            std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) { return service_->serve(r); });
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            {"KAVLO_DBUS_ADDRESS", bus_.address()},
            {"KAVLO_ROOT", root_.path().string()},
            {"KAVLO_PASSWD_FILE", (root_.path() / "passwd").string()},
            {"KAVLO_GROUP_FILE", (root_.path() / "group").string()},
            {"KAVLO_LOGIN_DEFS", (root_.path() / "login.defs").string()},
            {"KAVLO_MACHINE_ID_FILE", (root_.path() / "machine-id").string()},
            {"KAVLO_THUMBNAIL_CACHE", (root_.path() / "cache").string()},
        };
        ASSERT_TRUE(app_.start(program().string(), display_, env)) << app_.error();
        ASSERT_TRUE(app_.waitForScreen("ViewController"));
    }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + "-" + std::to_string(GetParam()) + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
    }
    // The sender stays on the bus: a receiver checks the sender's credentials after the fact.
    void postStatusUIChanged() {
        if (!center_) {
            DistributedNotificationCenter::Options options;
            options.busAddress = bus_.address();
            center_ = std::make_unique<DistributedNotificationCenter>(options);
        }
        center_->post("com.kavlo.KavloService.statusUIChanged");
    }

    XvfbDisplay display_;
    test::OwnBus bus_;
    test::TempRoot root_;
    std::unique_ptr<WizardService> service_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
    std::unique_ptr<DistributedNotificationCenter> center_;
};

TEST_P(WizardScreenshotsTest, EveryScreenOfTheWizard) {
    const int n = GetParam();
    ASSERT_TRUE(app_.waitForText("loginTitleHeading", "Login to begin setup")) << app_.output();
    ASSERT_TRUE(app_.ok("type emailTextField parent@example.com"));
    ASSERT_TRUE(app_.ok("type passwordTextField secret"));
    ASSERT_TRUE(app_.ok("click loginButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("DataDisclosureAgreementViewController")) << app_.output();
    EXPECT_FALSE(app_.visible("backButton"));
    shot("DataDisclosureAgreementViewController");
    ASSERT_TRUE(app_.ok("click continueButton"));
    ASSERT_TRUE(app_.waitForScreen("UserSelectionViewController")) << app_.output();
    EXPECT_TRUE(app_.waitForText("recommendationLabel",
                                 "Kavlo recommends Pat to be the Administrator and assign a Standard account to your "
                                 "child for monitoring."));
    EXPECT_EQ(app_.widget("accountCard" + std::to_string(n == 1 ? 0 : 1))["description"].toString(), "selected");
    EXPECT_FALSE(app_.visible("secondaryCompleteSetupButtonProperty"));
    shot("UserSelectionViewController");
    if (n == 3) {
        ASSERT_TRUE(app_.ok("click learnMoreButtonProperty"));
        ASSERT_TRUE(test::eventually([&] { return app_.visible("learnMoreView"); }));
        shot("UserSelectionViewController-learnMore");
        ASSERT_TRUE(app_.ok("click learnMoreViewCrossButton"));
    }
    if (n == 1) {
        // The administrator is the only account: the warning, then on anyway.
        ASSERT_TRUE(app_.ok("click nextButtonProperty"));
        ASSERT_TRUE(test::eventually([&] { return app_.visible("adminAccountWarningView"); }));
        shot("UserSelectionViewController-adminWarning");
        ASSERT_TRUE(app_.ok("click adminAccountWarningViewContinueButton"));
    } else {
        ASSERT_TRUE(app_.ok("click nextButtonProperty"));
    }
    ASSERT_TRUE(app_.waitForScreen("KavloProfileSelectionViewController")) << app_.output();
    EXPECT_TRUE(app_.visible("backButton"));
    EXPECT_EQ(app_.widget("profileTile0")["description"].toString(), "highlighted");
    ASSERT_TRUE(app_.ok("click profileTile1"));
    ASSERT_TRUE(
        test::eventually([&] { return app_.widget("profileTile1")["description"].toString() == "highlighted"; }));
    shot("KavloProfileSelectionViewController");

    // Adding a child from here: a refused birthday first, then the new child as the last tile.
    ASSERT_TRUE(app_.ok("click addChildButton"));
    ASSERT_TRUE(app_.waitForScreen("AddChildUserViewController")) << app_.output();
    ASSERT_TRUE(app_.ok("type usernameTextfield Dora"));
    ASSERT_TRUE(app_.ok("click doneButton"));
    ASSERT_TRUE(app_.waitForText("statusText", "Sorry, minimum age allowed is 1 year!"));
    shot("AddChildUserViewController");
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(app_.ok("key yearComboBox Down"));
    ASSERT_TRUE(app_.ok("click doneButton"));
    ASSERT_TRUE(app_.waitForScreen("KavloProfileSelectionViewController")) << app_.output();
    ASSERT_TRUE(test::eventually([&] { return app_.text("profileTileName3") == "Dora"; }));
    ASSERT_TRUE(app_.ok("click continueButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("confirmationPopUpView"); }));
    EXPECT_NE(app_.text("confirmationPopUpViewTextLabel").find("Kavlo child user Ada."), std::string::npos);
    shot("KavloProfileSelectionViewController-confirm");
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_.waitForScreen("UserSelectionViewController"));
    ASSERT_TRUE(test::eventually(
        [&] { return app_.text("selectMacUserLabel").find("is secured by Kavlo.") != std::string::npos; }));
    shot("UserSelectionViewController-mapped");

    // Finishing: the registration step waits for the service, then the success screen.
    ASSERT_TRUE(app_.ok(std::string("click ") +
                        (n == 1 ? "completeSetupButtonProperty" : "secondaryCompleteSetupButtonProperty")));
    ASSERT_TRUE(app_.waitForScreen("KavloSetupViewController")) << app_.output();
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& r : server_->requests())
            if (r.command == "login") return true;
        return false;
    }));
    shot("KavloSetupViewController");
    postStatusUIChanged();
    if (n == 8) {
        ASSERT_TRUE(app_.waitForText("errorLabel", "Registration Failed! Device registered to another account."));
        EXPECT_EQ(app_.text("retryButtonProperty"), "Login");
        shot("KavloSetupViewController-error");
        postStatusUIChanged();
    }
    ASSERT_TRUE(app_.waitForScreen("KavloSetupSuccessViewController")) << app_.output();
    shot("KavloSetupSuccessViewController");
    bool mapped = false;
    for (const auto& r : server_->requests()) {
        if (r.command != "map") continue;
        auto params = r.params();
        const Array* list = params && params->count("mapping") ? params->at("mapping").asArray() : nullptr;
        mapped = list && list->size() == 1;
    }
    EXPECT_TRUE(mapped);
    ASSERT_TRUE(app_.ok("click backToHomeButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
}

INSTANTIATE_TEST_SUITE_P(Accounts, WizardScreenshotsTest, ::testing::Values(1, 3, 8));

// --- A set-up computer: home, reassigning, parent mode, disabling ------------------------------

constexpr const char* kMachineId = "5f3e2d1c0b0a09080706050403020100";

struct FixtureAccount {
    const char* name;
    const char* realName;
    std::int64_t uid;
};
// Pat administers the computer, Kim and Lee are children, Visitor is a guest.
constexpr FixtureAccount kPat{"pat", "Pat Parent", 1500};
constexpr FixtureAccount kKim{"kim", "Kim", 1501};
constexpr FixtureAccount kLee{"lee", "Lee", 1502};
constexpr FixtureAccount kVisitor{"visitor", "Visitor", 1503};

std::string uuidOf(const FixtureAccount& a) { return LocalAccounts::accountUUID(kMachineId, a.uid, a.name); }

// The service's side of a signed-in, set-up computer: Kim is filtered as Emma; "map" can be made
// to fail; parent mode is on while started and not stopped.
class SetUpService {
public:
    ScriptedControlServer::Answer serve(const ScriptedRequest& r) {
        std::lock_guard lock(mutex_);
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "status") {
            const bool on = parentMode || leeHeld;
            Dictionary filter{{"loginprogress", Value(100)}, {"parentmodeenabled", Value(on ? "1" : "0")}};
            return {
                okReply(Dictionary{{"sync", Value(Dictionary{{"syncInProgress", Value("0")}, {"code", Value("0")}})},
                                   {"filter", Value(filter)}})};
        }
        if (r.command == "firstlogin") {
            Array profiles{
                Value(Dictionary{{"name", Value("emma")}, {"identifier", Value("p-emma")}, {"age", Value(9)}}),
                Value(Dictionary{{"name", Value("noah")}, {"identifier", Value("p-noah")}, {"age", Value(12)}})};
            Array mapping{Value(Dictionary{{"uuid", Value(uuidOf(kKim))}, {"profileid", Value("p-emma")}})};
            Dictionary reply{{"user_name", Value("Pat")},
                             {"user", Value(Dictionary{{"token", Value("0123456789abcdef0123456789abcdef")}})},
                             {"profiles", Value(profiles)},
                             {"mapping", Value(mapping)}};
            // Lee in parent mode until the computer sleeps: out of the mapping, in the record.
            if (leeHeld) {
                reply["parentmode"] = Value(Dictionary{
                    {"key", Value(std::to_string(kLee.uid))},
                    {"durationString", Value("System Sleep")},
                    {"mapping",
                     Value(Array{Value(Dictionary{{"uuid", Value(uuidOf(kLee))}, {"profileid", Value("p-noah")}})})}});
            }
            return {okReply(reply)};
        }
        if (r.command == "map" && refuseMap) {
            return {errorReply(Dictionary{
                {"code", Value("202")}, {"message", Value("Invalid login token")}, {"domain", Value("KavloError")}})};
        }
        if (r.command == "enableparentmode") {
            auto params = r.params();
            const bool stop = params && params->count("parameter") && params->at("parameter").asString() &&
                              *params->at("parameter").asString() == "stop";
            parentMode = !stop;
        }
        return {okReply({})};
    }

    std::mutex mutex_;
    bool refuseMap = false;
    bool parentMode = false;  // the console account's, which a stop ends
    bool leeHeld = false;     // Lee's, which goes on
};

class DeviceScreenshotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        if (bus_.address().empty()) KAVLO_SKIP_MISSING() << "no dbus-daemon for a bus of the test's own";
        // Kim is at the console.
        test::FakeSeat seat;
        seat.sessionId = "c1";
        seat.uid = static_cast<uid_t>(consoleUid_);
        seat.leader = ::getpid();
        logind_ = std::make_unique<test::FakeLogind>(bus_.address(), seat);
        ASSERT_TRUE(logind_->ok()) << logind_->error();
        const fs::path dir = root_.path() / "accounts";
        fs::create_directories(dir);
        std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
        for (const auto* a : {&kPat, &kKim, &kLee, &kVisitor}) {
            passwd += std::string(a->name) + ":x:" + std::to_string(a->uid) + ":" + std::to_string(a->uid) + ":" +
                      a->realName + ":/home/" + a->name + ":/bin/bash\n";
        }
        std::ofstream(dir / "passwd") << passwd;
        std::ofstream(dir / "group") << "sudo:x:27:pat\n_guest:x:2000:visitor\n";
        std::ofstream(dir / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(dir / "machine-id") << kMachineId << "\n";
        server_ =
            std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) { return service_.serve(r); });
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            {"KAVLO_DBUS_ADDRESS", bus_.address()},
            {"KAVLO_ROOT", root_.path().string()},
            {"KAVLO_PASSWD_FILE", (dir / "passwd").string()},
            {"KAVLO_GROUP_FILE", (dir / "group").string()},
            {"KAVLO_LOGIN_DEFS", (dir / "login.defs").string()},
            {"KAVLO_MACHINE_ID_FILE", (dir / "machine-id").string()},
            {"TZ", "UTC"},
        };
        ASSERT_TRUE(app_.start(program().string(), display_, env)) << app_.error();
        ASSERT_TRUE(app_.waitForScreen("ViewController")) << app_.output();
        ASSERT_TRUE(app_.waitForText("loginTitleHeading", "Sign in")) << app_.output();
        ASSERT_TRUE(app_.ok("type emailTextField parent@example.com"));
        ASSERT_TRUE(app_.ok("type passwordTextField secret"));
        ASSERT_TRUE(app_.ok("click loginButtonProperty"));
        ASSERT_TRUE(app_.waitForScreen("UserAccountViewController")) << app_.output();
    }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }
    std::optional<Dictionary> lastParams(const std::string& command) {
        std::optional<Dictionary> out;
        for (const auto& r : server_->requests())
            if (r.command == command) out = r.params();
        return out;
    }
    std::size_t count(const std::string& command) {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.command == command;
        return n;
    }
    // The uuids "map" sent last, with the profile of each.
    std::map<std::string, std::string> lastMapping() {
        std::map<std::string, std::string> out;
        auto params = lastParams("map");
        const Array* list = params && params->count("mapping") ? params->at("mapping").asArray() : nullptr;
        for (const Value& v : list ? *list : Array{}) {
            const Dictionary* d = v.asDictionary();
            if (d && d->count("uuid") && d->count("profileid"))
                out[*d->at("uuid").asString()] = *d->at("profileid").asString();
        }
        return out;
    }
    // Home, the side menu, and one of its items.
    void fromMenu(const std::string& item, const std::string& screen) {
        ASSERT_TRUE(app_.ok("click hamburgerMenuButton"));
        ASSERT_TRUE(test::eventually([&] { return app_.visible(item); }));
        ASSERT_TRUE(app_.ok("click " + item));
        ASSERT_TRUE(app_.waitForScreen(screen)) << app_.output();
    }

    std::int64_t consoleUid_ = kKim.uid;
    XvfbDisplay display_;
    test::OwnBus bus_;
    std::unique_ptr<test::FakeLogind> logind_;
    test::TempRoot root_;
    SetUpService service_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
};

TEST_F(DeviceScreenshotsTest, HomeAndReassigningInTwoSteps) {
    // Standard accounts first, then the guest, then the administrator.
    EXPECT_EQ(app_.text("accountNameLabel0"), "Kim");
    EXPECT_EQ(app_.text("profileNameLabel0"), "Emma");
    EXPECT_EQ(app_.text("accountNameLabel3"), "Pat Parent");
    EXPECT_TRUE(app_.visible("filteringDisabledLabel1"));
    EXPECT_EQ(app_.text("subtextLabel").find("Standard account") != std::string::npos, true);
    shot("UserAccountViewController-mapped");

    // Lee, unmapped, from home: the profile choice with the first profile preselected.
    ASSERT_TRUE(app_.ok("click accountTile1"));
    ASSERT_TRUE(app_.waitForScreen("ReassignChildUserSelectionViewController"));
    EXPECT_EQ(app_.text("whoWillBeUsingAccountLabel"), "Who will be using Lee's account?");
    EXPECT_EQ(app_.widget("profileAvatar0")["description"].toString().toStdString().find("highlighted") == 0 ||
                  app_.widget("profileTile0")["description"].toString() == "highlighted",
              true);
    ASSERT_TRUE(app_.ok("click profileTile1"));
    ASSERT_TRUE(app_.ok("click continueButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("confirmationPopUpView"); }));
    EXPECT_EQ(app_.text("confirmationPopUpViewTextLabel"),
              "Lee\u2019s Mac account is now connected to Kavlo child user noah.");
    EXPECT_FALSE(app_.visible("backButton"));

    // Refused: the pop-up stays with the service's message, home still shows Lee unmapped.
    {
        std::lock_guard lock(service_.mutex_);
        service_.refuseMap = true;
    }
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_.waitForText("popUpErrorMessageLabel", "The change was not saved: Invalid login token"));
    shot("ReassignChildUserSelectionViewController-refused");
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewChangeButton"));
    ASSERT_TRUE(app_.ok("click homeButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
    EXPECT_TRUE(app_.visible("filteringDisabledLabel1"));

    // Step 1, which the screens ask for among themselves: administrators first, the first one
    // selected.
    {
        std::lock_guard lock(service_.mutex_);
        service_.refuseMap = false;
    }
    ASSERT_TRUE(app_.ok("nav reassignChildUser"));
    ASSERT_TRUE(app_.waitForScreen("ReassignChildMacUserSelectionViewController")) << app_.output();
    EXPECT_EQ(app_.text("accountNameLabel0"), "Pat Parent");
    ASSERT_TRUE(app_.ok("click accountTile2"));
    shot("ReassignChildMacUserSelectionViewController");
    ASSERT_TRUE(app_.ok("click nextButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("ReassignChildUserSelectionViewController"));
    EXPECT_EQ(app_.text("whoWillBeUsingAccountLabel"), "Who will be using Lee's account?");
    ASSERT_TRUE(app_.ok("click profileTile1"));
    shot("ReassignChildUserSelectionViewController");
    ASSERT_TRUE(app_.ok("click continueButton"));
    shot("ReassignChildUserSelectionViewController-confirm");
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController")) << app_.output();
    // The whole mapping went: Kim as before, Lee newly.
    EXPECT_EQ(lastMapping(), (std::map<std::string, std::string>{{uuidOf(kKim), "p-emma"}, {uuidOf(kLee), "p-noah"}}));
    EXPECT_EQ(app_.text("profileNameLabel1"), "Noah");
    shot("UserAccountViewController-reassigned");
}

TEST_F(DeviceScreenshotsTest, ParentModeForTheConsoleAccountAndHomeWhileItLasts) {
    fromMenu("enableParentModeButtonProperty", "EnablingParentModeViewController");
    EXPECT_EQ(app_.widget("thirtyMinsRadio")["description"].toString(), "selected");
    EXPECT_FALSE(app_.widget("hoursTextField")["enabled"].toBool());
    ASSERT_TRUE(app_.ok("click customRadio"));
    ASSERT_TRUE(test::eventually([&] { return app_.widget("hoursTextField")["enabled"].toBool(); }));
    // The validator refuses what is no hour.
    ASSERT_TRUE(app_.ok("type hoursTextField x"));
    ASSERT_TRUE(app_.ok("type hoursTextField 2"));
    ASSERT_TRUE(app_.ok("type hoursTextField 5"));
    EXPECT_EQ(app_.text("hoursTextField"), "2");
    ASSERT_TRUE(app_.ok("type minutesTextField 5"));
    shot("EnablingParentModeViewController");
    ASSERT_TRUE(app_.ok("click oneHoursRadio"));
    ASSERT_TRUE(app_.ok("click enableButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("ParentModeEnabledViewController")) << app_.output();
    auto params = lastParams("enableparentmode");
    ASSERT_TRUE(params);
    EXPECT_EQ(*params->at("uid").asString(), "1501");
    EXPECT_EQ(*params->at("uuid").asString(), uuidOf(kKim));
    EXPECT_EQ(*params->at("profileid").asString(), "p-emma");
    EXPECT_TRUE(params->at("endDate").isDate());
    EXPECT_EQ(params->count("parameter"), 0u);
    EXPECT_EQ(app_.text("durationLabel"), *params->at("durationString").asString());
    shot("ParentModeEnabledViewController");

    // Home while it lasts: Kim shows no filtering, and a click asks to end parent mode first.
    ASSERT_TRUE(app_.ok("click homeButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
    EXPECT_TRUE(app_.visible("filteringDisabledLabel0"));
    ASSERT_TRUE(app_.ok("click accountTile0"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("confirmationPopUpView"); }));
    EXPECT_EQ(app_.screen(), "UserAccountViewController");
    shot("UserAccountViewController-parentMode");
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(test::eventually([&] { return !app_.visible("confirmationPopUpView"); }));

    // The enabling screen turns into the enabled one; stop brings it back.
    fromMenu("enableParentModeButtonProperty", "ParentModeEnabledViewController");
    ASSERT_TRUE(app_.ok("click disableButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("EnablingParentModeViewController")) << app_.output();
    ASSERT_TRUE(app_.ok("click homeButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController"));
    EXPECT_EQ(app_.text("profileNameLabel0"), "Emma");
}

TEST_F(DeviceScreenshotsTest, DisablingFilteringForTickedAccounts) {
    fromMenu("disableKavloButtonProperty", "DisableKavloFilterViewController");
    EXPECT_FALSE(app_.widget("disableKavloFilterButtonProperty")["enabled"].toBool());
    // Pat, Kim, Lee, Visitor: only Kim has a tick.
    EXPECT_FALSE(app_.visible("tick0"));
    ASSERT_TRUE(app_.visible("tick1"));
    EXPECT_EQ(app_.widget("tick1")["description"].toString(), "normal");
    shot("DisableKavloFilterViewController-none");
    ASSERT_TRUE(app_.ok("click accountTile0"));
    EXPECT_FALSE(app_.widget("disableKavloFilterButtonProperty")["enabled"].toBool());
    ASSERT_TRUE(app_.ok("click accountTile1"));
    ASSERT_TRUE(test::eventually([&] { return app_.widget("tick1")["description"].toString() == "selected"; }));
    EXPECT_TRUE(app_.widget("disableKavloFilterButtonProperty")["enabled"].toBool());
    shot("DisableKavloFilterViewController");
    ASSERT_TRUE(app_.ok("click disableKavloFilterButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("confirmationPopUpView"); }));
    EXPECT_NE(app_.text("confirmationPopUpViewTextLabel").find("disabled for Kim."), std::string::npos);
    shot("DisableKavloFilterViewController-confirm");
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(app_.waitForScreen("UserAccountViewController")) << app_.output();
    EXPECT_TRUE(lastMapping().empty());
    EXPECT_EQ(count("map"), 1u);
    EXPECT_TRUE(app_.visible("filteringDisabledLabel0"));
    shot("UserAccountViewController-unmapped");
}

// Lee is in parent mode when the parent signs in; Kim is at the console.
class HeldParentModeScreenshotsTest : public DeviceScreenshotsTest {
protected:
    HeldParentModeScreenshotsTest() { service_.leeHeld = true; }
};

TEST_F(HeldParentModeScreenshotsTest, AnotherAccountsParentModeIsNotShownAsEndedWhileTheServiceKeepsIt) {
    EXPECT_TRUE(app_.visible("filteringDisabledLabel1"));
    fromMenu("enableParentModeButtonProperty", "EnablingParentModeViewController");
    ASSERT_TRUE(app_.ok("click enableButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("confirmationPopUpView"); })) << app_.output();
    EXPECT_EQ(app_.text("confirmationPopUpViewTextLabel"),
              "If you enable parent mode for \"Kim\", parent mode will disable for \"Lee\" mac user.");
    EXPECT_EQ(count("enableparentmode"), 0u);
    shot("EnablingParentModeViewController-conflict");
    // The service ends parent mode only for the account at the console: Lee's goes on, and the
    // screen says so instead of starting Kim's.
    ASSERT_TRUE(app_.ok("click confirmationPopUpViewContinueButton"));
    ASSERT_TRUE(test::eventually([&] { return app_.text("errorMessageLabel").find("goes on") != std::string::npos; }))
        << app_.output();
    EXPECT_EQ(count("enableparentmode"), 1u);  // the stop only
    EXPECT_EQ(app_.screen(), "EnablingParentModeViewController");
    shot("EnablingParentModeViewController-stillOn");
}

// Pat, who has no child profile, is at the console.
class UnmappedConsoleScreenshotsTest : public DeviceScreenshotsTest {
protected:
    UnmappedConsoleScreenshotsTest() { consoleUid_ = kPat.uid; }
};

TEST_F(UnmappedConsoleScreenshotsTest, EnableForAnAccountWithoutAChildProfileSendsNothing) {
    fromMenu("enableParentModeButtonProperty", "EnablingParentModeViewController");
    ASSERT_TRUE(app_.ok("click enableButtonProperty"));
    ASSERT_TRUE(test::eventually([&] { return app_.visible("noChildMappedPopUpView"); }));
    EXPECT_EQ(count("enableparentmode"), 0u);
    shot("EnablingParentModeViewController-noChild");
    ASSERT_TRUE(app_.ok("click noChildMappedPopUpViewOkButton"));
    ASSERT_TRUE(test::eventually([&] { return !app_.visible("noChildMappedPopUpView"); }));
}

}  // namespace
