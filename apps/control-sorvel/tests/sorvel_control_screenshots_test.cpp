// KavloSorvel-For-Mac under a private X display against a scripted control port and a private
// bus, driven through its test hook: a picture of each state of the sign-in screen (plain, the
// fields missing, refused, protected while signing in automatically), of the registration screen
// (in progress, failed, done) and of the migration offer (as offered, after a failed move),
// written to screenshots/KavloSorvel-For-Mac/ in the build tree for a person to look at. The
// checks are on what the hook reports, not on pixels.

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

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

fs::path program() { return kavlo::test::binaryDir() / "apps" / "control-sorvel" / "KavloSorvel-For-Mac"; }

fs::path shots() { return kavlo::test::screenshotFolder("KavloSorvel-For-Mac"); }

// The older service as the screens see it: the account's progress, last error and migration
// status are the test's to set; "login" refuses one address and may be held.
struct OlderService {
    std::atomic<int> syncInProgress{-1};
    std::atomic<int> progress{0};
    std::atomic<int> lastError{0};
    std::atomic<bool> dravik{false};
    std::atomic<bool> holdLogin{false};

    ScriptedControlServer::Answer serve(const ScriptedRequest& r) {
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "status") {
            Dictionary filter{{"loginprogress", Value(std::int64_t{progress.load()})}};
            if (lastError.load() != 0) filter["lastsyncerrorcode"] = Value(std::int64_t{lastError.load()});
            Dictionary response{
                {"sync", Value(Dictionary{{"syncInProgress", Value(std::to_string(syncInProgress.load()))}})},
                {"filter", Value(filter)}};
            if (dravik) response["migrationStatus"] = Value("dravik");
            return {okReply(response)};
        }
        if (r.command == "login") {
            test::eventually([&] { return !holdLogin.load(); });
            if (r.body.find("wrong@example.com") != std::string::npos) {
                return {errorReply(Dictionary{{"code", Value("611")},
                                              {"message", Value("Invalid email or password")},
                                              {"domain", Value("KavloError")}})};
            }
            return {okReply(
                Dictionary{{"user", Value(Dictionary{{"token", Value("TOKEN-1")}})}, {"profiles", Value(Array{})}})};
        }
        return {okReply({})};
    }
};

class SorvelScreenshotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        if (bus_.address().empty()) KAVLO_SKIP_MISSING() << "no private bus";
    }
    void TearDown() override { service_.holdLogin = false; }
    // `firstScreen`: what the hook is first seen on (an automatic sign-in answered at once may
    // leave the sign-in screen before the first look).
    void startApp(std::vector<std::string> arguments = {}, std::string input = {},
                  const std::string& firstScreen = "LoginViewController") {
        server_ =
            std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) { return service_.serve(r); });
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            {"KAVLO_DBUS_ADDRESS", bus_.address()},
            {"KAVLO_ROOT", root_.path().string()},
            // A helper that always fails: the move stops at the offer.
            {"KAVLO_ADMIN_RUNNER", "direct"},
            {"KAVLO_ADMIN_HELPER", "/bin/false"},
        };
        ASSERT_TRUE(app_.start(program().string(), display_, env, nullptr, std::nullopt, std::move(arguments),
                               std::move(input)))
            << app_.error();
        ASSERT_TRUE(app_.waitForScreen(firstScreen)) << app_.output();
    }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }
    // The sender stays on the bus: the receiver checks its credentials after the fact.
    void postStatusUIChanged() {
        if (!center_) {
            DistributedNotificationCenter::Options options;
            options.busAddress = bus_.address();
            center_ = std::make_unique<DistributedNotificationCenter>(options);
        }
        center_->post("com.kavlo.KavloService.statusUIChanged");
    }
    std::size_t statusRequests() const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.command == "status";
        return n;
    }
    // Posts until the application has asked for status again and the field shows `text`.
    bool followUntil(const std::string& name, const std::string& text) {
        return test::eventually(
            [&] {
                const std::size_t before = statusRequests();
                postStatusUIChanged();
                test::eventually([&] { return statusRequests() > before; }, std::chrono::seconds(2));
                return app_.text(name) == text;
            },
            std::chrono::seconds(30));
    }

    XvfbDisplay display_;
    test::OwnBus bus_;
    test::TempRoot root_;
    OlderService service_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
    std::unique_ptr<DistributedNotificationCenter> center_;
};

TEST_F(SorvelScreenshotsTest, SignInPlainMissingFieldsAndRefused) {
    startApp();
    // No account signed in: the plain presentation, no header texts.
    ASSERT_TRUE(test::eventually([&] { return statusRequests() >= 1; }));
    EXPECT_TRUE(app_.visible("loginLabel"));
    EXPECT_FALSE(app_.visible("protectedLabel"));
    EXPECT_FALSE(app_.visible("titleText"));
    EXPECT_FALSE(app_.visible("settingsButton"));
    shot("LoginViewController-plain");

    ASSERT_TRUE(app_.ok("click loginButton"));
    ASSERT_TRUE(app_.waitForText("errorStatusMessage", "Email and Password are required"));
    shot("LoginViewController-required");

    ASSERT_TRUE(app_.ok("type email wrong@example.com"));
    // Typing clears the line.
    EXPECT_FALSE(app_.visible("errorStatusMessage"));
    ASSERT_TRUE(app_.ok("type password secret"));
    ASSERT_TRUE(app_.ok("key password Return"));
    ASSERT_TRUE(app_.waitForText("errorStatusMessage", "Invalid email or password")) << app_.output();
    EXPECT_EQ(app_.screen(), "LoginViewController");
    shot("LoginViewController-refused");
    // The hash of what was typed went out, never the password.
    bool sawLogin = false;
    for (const auto& r : server_->requests()) {
        if (r.command != "login") continue;
        sawLogin = true;
        EXPECT_NE(r.body.find("5ebe2294ecd0e0f08eab7690d2a6ee69"), std::string::npos);
        EXPECT_EQ(r.body.find(">secret<"), std::string::npos);
    }
    EXPECT_TRUE(sawLogin);
}

TEST_F(SorvelScreenshotsTest, AutomaticSignInAndTheRegistrationStages) {
    service_.syncInProgress = 1;
    service_.progress = 10;
    service_.holdLogin = true;
    startApp({"-u", "parent@example.com", "-p", "-"}, std::string(kHash) + "\n");
    ASSERT_TRUE(app_.waitForText("errorStatusMessage", "Please wait......")) << app_.output();
    EXPECT_TRUE(app_.visible("protectedLabel"));
    EXPECT_FALSE(app_.visible("loginLabel"));
    EXPECT_EQ(app_.text("email"), "parent@example.com");
    shot("LoginViewController-protected");
    service_.holdLogin = false;

    ASSERT_TRUE(app_.waitForScreen("RegistrationViewController")) << app_.output();
    EXPECT_EQ(app_.text("titleText"), "Registering this Mac");
    service_.progress = 50;
    ASSERT_TRUE(followUntil("progressPercentageIndicator", "50%")) << app_.output();
    EXPECT_EQ(app_.text("stepIndicator"), "Step 2");
    EXPECT_EQ(app_.text("registrationTitle"), "Finishing up!");
    EXPECT_TRUE(app_.visible("progressView"));
    shot("RegistrationViewController-progress");

    service_.lastError = 608;
    ASSERT_TRUE(followUntil("errorMessage", "Registration Failed! Device registered to another account"));
    EXPECT_TRUE(app_.visible("tryAgainButton"));
    EXPECT_FALSE(app_.visible("progressView"));
    shot("RegistrationViewController-error");

    // Try again: a new sign-in screen; signing in again opens a new registration screen.
    service_.lastError = 0;
    ASSERT_TRUE(app_.ok("click tryAgainButton"));
    ASSERT_TRUE(app_.waitForScreen("LoginViewController"));
    ASSERT_TRUE(app_.ok("type email parent@example.com"));
    ASSERT_TRUE(app_.ok("type password secret"));
    ASSERT_TRUE(app_.ok("click loginButton"));
    ASSERT_TRUE(app_.waitForScreen("RegistrationViewController"));
    service_.progress = 100;
    ASSERT_TRUE(followUntil("registrationTitle", "Successfully Registered this Mac!"));
    EXPECT_TRUE(app_.visible("allSetToGoButton"));
    EXPECT_FALSE(app_.visible("stepIndicator"));
    shot("RegistrationViewController-success");
    ASSERT_TRUE(app_.ok("click allSetToGoButton"));
    ASSERT_TRUE(app_.waitForScreen("UserSelectViewController"));
    EXPECT_EQ(app_.text("titleText"), "Select a user");
    EXPECT_TRUE(app_.visible("settingsButton"));
}

TEST_F(SorvelScreenshotsTest, TheMigrationOfferAndAFailedMove) {
    service_.syncInProgress = 0;
    service_.progress = 100;
    service_.dravik = true;
    startApp({"-u", "parent@example.com", "-p", "-"}, std::string(kHash) + "\n", "OptForMigrationViewController");
    EXPECT_FALSE(app_.visible("titleView"));
    EXPECT_TRUE(app_.visible("updateNowButtonProperty"));
    shot("OptForMigrationViewController");

    ASSERT_TRUE(app_.ok("click updateNowButtonProperty"));
    // The helper fails: the offer stays, says so, and offers both buttons again.
    ASSERT_TRUE(test::eventually([&] { return app_.visible("errorLabel"); })) << app_.output();
    EXPECT_NE(app_.text("errorLabel").find("The move to the new edition failed"), std::string::npos);
    EXPECT_TRUE(app_.visible("updateNowButtonProperty"));
    EXPECT_EQ(app_.screen(), "OptForMigrationViewController");
    EXPECT_TRUE(app_.running());
    shot("OptForMigrationViewController-failed");

    ASSERT_TRUE(app_.ok("click doItLaterButtonProperty"));
    ASSERT_TRUE(app_.waitForScreen("UserSelectViewController"));
    EXPECT_TRUE(app_.visible("titleView"));
}

}  // namespace
