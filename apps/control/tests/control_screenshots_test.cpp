// Kavlo-For-Mac under a private X display against a scripted control port, driven through its
// test hook: a picture of every screen and state the sign-in and reset screens have (both
// carousel pages, the error line, "Logging In...", the reset form, the e-mail-sent screen) and of
// the side menu open over the home screen, written to screenshots/Kavlo-For-Mac/ in the build
// tree for a person to look at. The checks here are on what the hook reports, not on pixels.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "client/tests/UITestSupport.h"
#include "platform/notify/DistributedNotificationCenter.h"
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

fs::path program() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "apps" / "control" / "Kavlo-For-Mac";
}

fs::path shots() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    const fs::path out = fs::path(dir ? dir : ".") / "screenshots" / "Kavlo-For-Mac";
    fs::create_directories(out);
    return out;
}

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
        };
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

}  // namespace
