// KavloNotifier against the whole KavloDravikService in a private network namespace, signed in
// to the REST stand-in: the notifier shows the service's status, "Sync now" makes the service sign
// in again with the maker's server, and the service's status-changed notice after it makes the
// notifier poll at once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/common/tests/support/AppDriver.h"
#include "apps/notifier/core/NotifierPanels.h"
#include "service/tests/support/SignInStandins.h"
#include "tests/standins/EdmStandin.h"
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
using standin::RestStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "parent@example.com";
constexpr const char* kPassword = "5F4DCC3B5AA765D61D8327DEB882CF99";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path notifier() { return kavlo::test::binaryDir() / "apps" / "notifier" / "KavloNotifier"; }

class NotifierServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "the service runs as root";
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        writeFile(fixtures() / "passwd", "root:x:0:0:root:/root:/bin/bash\nkid:x:1000:1000::/home/kid:/bin/bash\n");
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");
        rest_ = std::make_unique<RestStandin>(test::signInRestOptions());
        rest_->addAccount({.email = kEmail, .password = kPassword, .uuid = "acct-1", .name = "Pat"});
        rest_->addChild(kEmail, {.uuid = "kid-1", .name = "Ada", .filterToken = "ft-ada"});
        edm_ = std::make_unique<EdmStandin>(test::signInEdmOptions());
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = rest_->start() && edm_->start(); }, &error)) << error;
        ASSERT_TRUE(started);
        rest_->setEnrolmentProfileURL(edm_->profileURL());

        test::ServiceProcessOptions options;
        options.host = &host_;
        options.env = test::withFixtureHost(
            fixtures(), {
                            {"KAVLO_ROOT", root_.path().string()},
                            {"KAVLO_DBUS_ADDRESS", test::privateBusAddress()},
                            {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
                            {"KAVLO_REST_API_HOST", "127.0.0.1:" + std::to_string(rest_->server().port())},
                        });
        options.env.merge(test::serviceSecrets());
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }
    void TearDown() override {
        app_.stop();
        if (service_ && service_->running()) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
        }
    }
    fs::path fixtures() const { return root_.path() / "fixtures"; }

    test::TestHost host_;
    test::TempRoot root_;
    XvfbDisplay display_;
    std::unique_ptr<RestStandin> rest_;
    std::unique_ptr<EdmStandin> edm_;
    std::unique_ptr<test::ServiceProcess> service_;
    AppDriver app_;
};

TEST_F(NotifierServiceTest, SyncNowMakesTheServiceSyncAndItsNoticeBringsAPollAtOnce) {
    if (test::privateBusAddress().empty()) KAVLO_SKIP_MISSING() << "no private bus in this run";
    // Signed in through the control port, as the control application would.
    auto control = test::connectControl(host_);
    ASSERT_TRUE(control->ok());
    ASSERT_EQ(control->exchange(test::bare("initialize")).status, 200);
    const Dictionary credentials{{"user", Value(Dictionary{{"email", Value(kEmail)}, {"passwd", Value(kPassword)}})}};
    const test::Reply login = control->exchange(test::request("firstlogin", test::xmlBody(credentials)));
    ASSERT_EQ(login.status, 200) << login.body;
    // Then this computer is registered.
    const test::Reply registered = control->exchange(test::request("login", test::xmlBody(credentials)));
    ASSERT_EQ(registered.status, 200) << registered.body;
    auto syncPart = [&]() -> Dictionary {
        const test::Reply r = control->exchange(
            test::request("status", test::xmlBody(Dictionary{{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
        const Value* response = r.response();
        const Value* sync = response ? response->find("sync") : nullptr;
        return sync && sync->asDictionary() ? *sync->asDictionary() : Dictionary{};
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const Dictionary sync = syncPart();
            auto it = sync.find("currentloginstatus");
            return it != sync.end() && it->second.asInteger() == 4;
        },
        std::chrono::seconds(60)));
    auto syncTime = [&] {
        const Dictionary sync = syncPart();
        auto it = sync.find("synctime");
        return it != sync.end() && it->second.asString() ? *it->second.asString() : std::string();
    };

    std::map<std::string, std::string> env{
        {"KAVLO_CONTROL_HOST", "127.0.0.1"},
        {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
        {"KAVLO_DBUS_ADDRESS", test::privateBusAddress()},
        {"KAVLO_APPS_ENV", (root_.path() / "apps.env").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-session-bus").string()},
    };
    ASSERT_TRUE(app_.start(notifier().string(), display_, env, &host_, std::nullopt, {"--popover"})) << app_.error();
    // Root's own status: filtering is not on for root, so the disabled panel.
    ASSERT_TRUE(app_.waitForScreen("ContainerFilteringDisabledViewController")) << app_.output();

    const std::string before = syncTime();
    // The service takes a new sync only some time after the last one (30 s).
    const double last = std::strtod(before.c_str(), nullptr);
    ASSERT_TRUE(test::eventually(
        [&] {
            using namespace std::chrono;
            return notifier::referenceTimeFromUnix(duration<double>(system_clock::now().time_since_epoch()).count()) >
                   last + 31;
        },
        std::chrono::seconds(60)));
    const std::size_t pressed = app_.output().size();
    ASSERT_TRUE(app_.ok("click syncNowButton"));
    // The service syncs again (a new sync time)...
    ASSERT_TRUE(test::eventually([&] { return syncTime() != before; }, std::chrono::seconds(60))) << before << "\n"
                                                                                                  << app_.output();
    // ...and says its status changed, which the notifier answers with a poll at once.
    EXPECT_TRUE(
        test::eventually([&] { return app_.output().find("statusChanged: polling now", pressed) != std::string::npos; },
                         std::chrono::seconds(60)))
        << app_.output();
}

}  // namespace
