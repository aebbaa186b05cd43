// The account's sign-in flows, registration and background re-login against the checking REST
// stand-in and the device-management stand-in, through the real facade and device-management
// client: the login status, device status and progress each step leaves, the delegate reports
// in their order, the failures of each step, the entry checks, the refusals of the re-login and
// the device's status at the server.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/standins/EdmStandin.h"
#include "tests/support/Eventually.h"

using namespace kavlo;
using standin::EdmStandin;
using standin::RestStandin;

namespace {

constexpr const char* kOtherPassword = "0D107D09F5BBE40CADE3DE5C71E9E9B7";

struct NoReports : EDMProtocol {
    void didReceiveScreenTimeConfiguration(const Value&, const std::string&) override {}
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary&, const std::string&) override {}
    void didRemoveScreenTimeConfiguration(const Value&, const std::string&) override {}
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary&, const std::string&) override {}
    void didReceiveForceSyncNotification() override {}
};

// Each report with the sign-in state the account holds when it is sent: "name L D P".
class StateRecorder : public KavloUserDelegate {
public:
    void watch(KavloUser* user) { user_ = user; }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    bool waitFor(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& e : events_)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    int count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    void didBeginLogin() override { add("beginLogin"); }
    void didLoginWithError(const OptError& e) override { add("login", e); }
    void didBeginFetchMDMProfile() override { add("beginProfile"); }
    void didFetchProfileWithError(const OptError& e) override { add("profile", e); }
    void didBeginCheckin() override { add("beginCheckin"); }
    void didCheckinWithError(const OptError& e) override { add("checkin", e); }
    void didBeginDeviceMigration() override { add("beginMigration"); }
    void didMigrateDeviceWithError(const OptError& e) override { add("migrate", e); }
    void didBeginRegisterDevice() override { add("beginRegister"); }
    void didRegisterDeviceWithError(const OptError& e) override { add("register", e); }
    void wasDeviceDeleted() override { add("deleted"); }

private:
    void add(const std::string& name, const OptError& error = std::nullopt) {
        std::string e = name;
        if (error) e += "!" + std::to_string(error->code);
        if (user_) {
            e += " " + std::to_string(user_->loginStatus()) + " " + std::to_string(user_->deviceStatus()) + " " +
                 std::to_string(static_cast<int>(user_->loginProgress()));
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    KavloUser* user_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class KavloUserSignInTest : public test::WebServicesWorld {
protected:
    void SetUp() override {
        WebServicesWorld::SetUp();
        rest->addChild(test::kParentEmail, {.uuid = "kid-1", .name = "Ada", .age = Value(9), .filterToken = "ft-ada"});
        edmServer = std::make_unique<EdmStandin>(edmOptions());
        ASSERT_TRUE(edmServer->start());
        rest->setEnrolmentProfileURL(edmServer->profileURL());
        store = test::openStore(root, clock);
        KavloEDMOptions o;
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        edm = KavloEDM::create(device, store, edmReports, o);
        user = makeUser();
    }

    void TearDown() override {
        user.reset();
        WebServicesWorld::TearDown();
    }

    static EdmStandin::Options edmOptions() {
        EdmStandin::Options o;
        o.certificateChainFile = test::pkiFile("server-chain.pem");
        o.keyFile = test::pkiFile("server.key");
        o.clientCaFile = test::pkiFile("ca.pem");
        const std::string bundle = test::readFile(test::pkiFile("client.p12"));
        o.identityBundle = Data(bundle.begin(), bundle.end());
        o.identityPassword = "test";
        return o;
    }

    std::shared_ptr<KavloUser> makeUser() {
        auto u = std::make_shared<KavloUser>(device, edm, ws, store, &recorder, test::noLocalAccounts(), clock);
        recorder.watch(u.get());
        return u;
    }

    using Start = void (KavloUser::*)(std::string, std::string, KavloUser::Completion);
    OptError signIn(Start start, const std::string& email = test::kParentEmail,
                    const std::string& password = test::kParentPassword) {
        std::promise<OptError> answer;
        ((*user).*start)(email, password, [&answer](const OptError& e) { answer.set_value(e); });
        auto f = answer.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return f.get();
    }

    // A new account signed in and registered.
    void signInAndRegister() {
        ASSERT_FALSE(signIn(&KavloUser::loginWithEmail));
        ASSERT_TRUE(recorder.waitFor("register"));
        ASSERT_EQ(user->loginStatus(), 4);
        ASSERT_EQ(user->deviceStatus(), 1);
        recorder.clear();
    }

    OptError relogin(bool force) {
        std::promise<OptError> answer;
        user->reloginWithCompletionHandler([&answer](const OptError& e) { answer.set_value(e); }, force);
        auto f = answer.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return f.get();
    }

    // The device steps answer on the facade's and the client's queues: a later login request
    // shows the re-login's own steps have been asked; these waits show they have answered.
    bool waitForRequests(const std::string& path, std::size_t count) {
        return rest->waitForRequests(count, std::chrono::seconds(60), path);
    }

    test::TempRoot root;
    std::unique_ptr<EdmStandin> edmServer;
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<NoReports> edmReports = std::make_shared<NoReports>();
    std::shared_ptr<KavloEDM> edm;
    StateRecorder recorder;
    std::shared_ptr<KavloUser> user;
};

}  // namespace

TEST_F(KavloUserSignInTest, ALoginOfANewAccountClimbsEveryStatusAndRegistersTheDevice) {
    ASSERT_FALSE(signIn(&KavloUser::loginWithEmail));
    ASSERT_TRUE(recorder.waitFor("register"));
    // Each report with the login status, device status and progress it finds.
    const std::vector<std::string> expected = {
        "beginLogin 0 0 0",    "login 1 0 10",   "beginProfile 1 0 10",  "profile 2 0 10",
        "beginCheckin 2 0 25", "checkin 3 0 70", "beginRegister 3 0 70", "register 4 1 100",
    };
    EXPECT_EQ(recorder.events(), expected);
    EXPECT_EQ(user->email(), std::optional<std::string>(test::kParentEmail));
    EXPECT_TRUE(edm->isCheckinDone());
    ASSERT_TRUE(device->uuid());
    EXPECT_EQ(rest->devices().size(), 1u);
    EXPECT_EQ(*device->uuid(), rest->devices()[0].uuid);
    // The registration fetches the children's filter tokens and writes the record.
    ASSERT_TRUE(test::eventually([&] {
        auto kid = user->kavloProfileForIdentifier("kid-1");
        return kid && kid->token() == std::optional<std::string>("ft-ada");
    }));
    ASSERT_TRUE(test::eventually([&] {
        auto record = store->secureDictionaryForKey(KavloUser::kRecordKey);
        return record && Value(*record).find(KavloUser::kLoginStatusKey) &&
               Value(*record).find(KavloUser::kLoginStatusKey)->asInteger() == 4;
    }));
}

TEST_F(KavloUserSignInTest, AFailingStepTakesANewAccountBackToNotSignedIn) {
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::string lastReport;  // the report of the failing step
        double progress;
        bool checkedOut;
    };
    const std::vector<Case> cases = {
        {"profile address refused",
         [this] { rest->script("device/mdm-profile", {.answer = RestStandin::Answer::code, .code = "301"}); },
         "profile!402", 10, false},
        {"enrolment profile unreadable", [this] { edmServer->setProfileBody("not a profile"); }, "profile 2 0 10", 25,
         false},
        {"check-in refused", [this] { edmServer->setMisbehaviour(EdmStandin::Misbehaviour::kStatus500); }, "checkin!",
         50, false},
        {"registration refused",
         [this] { rest->script("device/register", {.answer = RestStandin::Answer::code, .code = "500"}); },
         "register!402", 70, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rest->clearScripts();
        edmServer = std::make_unique<EdmStandin>(edmOptions());
        ASSERT_TRUE(edmServer->start());
        rest->setEnrolmentProfileURL(edmServer->profileURL());
        edm->resetKavloEDM();
        user->resetCredentials();
        recorder.clear();
        c.breakIt();

        // The caller hears only the credential check.
        ASSERT_FALSE(signIn(&KavloUser::loginWithEmail));
        ASSERT_TRUE(test::eventually([&] { return user->loginStatus() == 0 && user->syncError(); }));
        // Let the failing step's report arrive.
        ASSERT_TRUE(test::eventually([&] {
            auto e = recorder.events();
            return !e.empty() && e.back().rfind(c.lastReport, 0) == 0;
        })) << (recorder.events().empty() ? "" : recorder.events().back());
        EXPECT_FALSE(user->email());
        EXPECT_FALSE(user->password());
        EXPECT_FALSE(user->isValidUser());
        EXPECT_EQ(user->deviceStatus(), 0);
        EXPECT_EQ(user->loginProgress(), c.progress);
        EXPECT_NE(user->failingSince(), 0);
        if (c.checkedOut) {
            EXPECT_FALSE(edm->isCheckinDone());
        }
        EXPECT_EQ(recorder.count("register 4"), 0);
        // The next scheduled sync is refused for want of credentials.
        EXPECT_EQ(user->reloginRefusal(false)->code, kavloerror::kMissingCredentials);
    }
}

TEST_F(KavloUserSignInTest, WrongCredentialsChangeNothingButTheCaller) {
    signInAndRegister();
    const auto logins = rest->received("login").size();
    OptError error = signIn(&KavloUser::loginWithEmail, test::kParentEmail, kOtherPassword);
    test::expectKavloError(error, kavloerror::kWrongPassword, WebServices::kWrongPasswordText);
    EXPECT_EQ(rest->received("login").size(), logins + 1);
    EXPECT_EQ(user->loginStatus(), 4);
    EXPECT_EQ(user->deviceStatus(), 1);
    EXPECT_EQ(user->password(), std::optional<std::string>(test::kParentPassword));
    EXPECT_FALSE(user->syncError());
    EXPECT_FALSE(user->isAuthenticationInProgress());
    EXPECT_TRUE(recorder.events() == std::vector<std::string>{"beginLogin 4 1 100"});
}

TEST_F(KavloUserSignInTest, EntryChecksAnswerWithoutTheService) {
    signInAndRegister();
    struct Case {
        const char* what;
        KavloUserSignInTest::Start start;
        std::string email;
        std::string password;
        std::optional<std::int64_t> code;  // none: success
    };
    const Case cases[] = {
        {"login with another e-mail", &KavloUser::loginWithEmail, "Parent@example.com", test::kParentPassword, 100},
        {"migration login with another e-mail", &KavloUser::migrationLoginWithEmail, "other@example.com",
         test::kParentPassword, 100},
        {"first login on a registered Mac with another e-mail", &KavloUser::firstLoginWithEmail, "other@example.com",
         test::kParentPassword, 100},
        {"the stored credentials on a registered Mac", &KavloUser::loginWithEmail, test::kParentEmail,
         test::kParentPassword, std::nullopt},
    };
    // The sign-in's own refreshes may still be arriving: only a login would show a check.
    const auto requests = rest->received("login").size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OptError error = signIn(c.start, c.email, c.password);
        if (c.code) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *c.code);
            EXPECT_EQ(error->localizedDescription(), "Login Failed");
        } else {
            EXPECT_FALSE(error);
        }
        EXPECT_EQ(user->loginProgress(), 100);
    }
    EXPECT_EQ(rest->received("login").size(), requests);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(KavloUserSignInTest, FirstLoginStoresTheAccountAndStartsNoDeviceStep) {
    user->setEmail(std::string("earlier@example.com"));
    ASSERT_FALSE(signIn(&KavloUser::firstLoginWithEmail));
    EXPECT_EQ(user->email(), std::optional<std::string>(test::kParentEmail));
    EXPECT_EQ(user->userAccountId(), std::optional<std::string>("acct-1"));
    ASSERT_EQ(user->allKavloProfiles().size(), 1u);
    EXPECT_EQ(user->allKavloProfiles()[0]->name(), std::optional<std::string>("Ada"));
    EXPECT_EQ(user->loginStatus(), 0);
    EXPECT_EQ(user->loginProgress(), 0);
    EXPECT_TRUE(rest->received("device/mdm-profile").empty());
    EXPECT_TRUE(recorder.events().empty());
    // Not registered and not carried over: the background re-login is refused.
    user->setLastSyncTime(0);
    EXPECT_EQ(user->reloginRefusal(false)->code, kavloerror::kDeviceNotRegistered);
}

TEST_F(KavloUserSignInTest, MigrationLoginMigratesAfterTheCheckInAndThenRegisters) {
    rest->addDevice({.uuid = "dev-old", .profileHash = test::kProfileHash, .mdmProfileUrl = edmServer->profileURL()});
    ASSERT_FALSE(signIn(&KavloUser::migrationLoginWithEmail));
    ASSERT_TRUE(recorder.waitFor("register"));
    const std::vector<std::string> expected = {
        "beginLogin 0 0 0", "login 1 0 10",          "beginProfile 1 0 10",  "profile 2 0 10",   "beginCheckin 2 0 25",
        "checkin 3 0 70",   "beginMigration 3 0 70", "beginRegister 3 0 85", "register 4 1 100",
    };
    EXPECT_EQ(recorder.events(), expected);
    EXPECT_EQ(rest->received("device/migrate").size(), 1u);
    EXPECT_EQ(device->uuid(), std::optional<std::string>("dev-old"));
}

// A sign-in is answered only once it is on disk: the store read afresh from its files in the
// completion itself already holds the account, so a crash right after the answer loses nothing.
class AnsweredSignInTest : public KavloUserSignInTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AnsweredSignInTest, IsAlreadyOnDisk) {
    const Start start = GetParam() ? &KavloUser::firstLoginWithEmail : &KavloUser::loginWithEmail;
    std::promise<std::string> stored;
    ((*user).*start)(test::kParentEmail, test::kParentPassword, [&](const OptError& e) {
        EXPECT_FALSE(e);
        const auto record = test::openStore(root, clock)->secureDictionaryForKey(KavloUser::kRecordKey);
        const Value value = record ? Value(*record) : Value();
        const Value* v = value.find(KavloUser::kEmailKey);
        stored.set_value(v && v->asString() ? *v->asString() : std::string());
    });
    auto f = stored.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), test::kParentEmail);
}

INSTANTIATE_TEST_SUITE_P(FirstOrNot, AnsweredSignInTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "firstlogin" : "login"; });

TEST_F(KavloUserSignInTest, AFailedReRegistrationKeepsTheSignInAndOwesARegistration) {
    signInAndRegister();
    edm->checkOut();
    ASSERT_TRUE(test::eventually([&] { return !edm->isCheckinDone(); }));
    rest->setPassword(test::kParentEmail, kOtherPassword);
    rest->script("device/register", {.answer = RestStandin::Answer::code, .code = "500"});
    ASSERT_FALSE(signIn(&KavloUser::loginWithEmail, test::kParentEmail, kOtherPassword));
    ASSERT_TRUE(recorder.waitFor("register!"));
    EXPECT_EQ(recorder.events().back(), "register!402 4 2 70");
    EXPECT_EQ(user->password(), std::optional<std::string>(kOtherPassword));
    EXPECT_TRUE(user->isValidUser());
    EXPECT_FALSE(edm->isCheckinDone());

    // The next login registers straight from its answer, at 50.
    rest->clearScripts();
    recorder.clear();
    ASSERT_FALSE(signIn(&KavloUser::loginWithEmail, test::kParentEmail, kOtherPassword));
    ASSERT_TRUE(recorder.waitFor("register 4 1 100"));
    ASSERT_GE(recorder.events().size(), 2u);
    EXPECT_EQ(recorder.events()[1], "beginRegister 4 2 50");
}

TEST_F(KavloUserSignInTest, OneRegistrationIsInFlightAtATime) {
    signInAndRegister();
    user->setCurrentDeviceStatus(2);
    edm->checkOut();
    ASSERT_TRUE(test::eventually([&] { return !edm->isCheckinDone(); }));
    const auto registrations = rest->received("device/register").size();
    rest->script("device/register", {.answer = RestStandin::Answer::stall, .times = 1});
    rest->setPassword(test::kParentEmail, kOtherPassword);
    // The login answer starts a registration (device status 2); the profile step then enrols and
    // checks in again while that one is held, and must not start a second one.
    ASSERT_FALSE(signIn(&KavloUser::loginWithEmail, test::kParentEmail, kOtherPassword));
    ASSERT_TRUE(recorder.waitFor("checkin 4 2"));
    EXPECT_EQ(rest->stalledCount(), 1u);
    rest->releaseStalls();
    ASSERT_TRUE(recorder.waitFor("register 4 1"));
    EXPECT_EQ(recorder.count("beginRegister"), 1);
    EXPECT_EQ(rest->received("device/register").size(), registrations + 1);
    EXPECT_EQ(user->deviceStatus(), 1);
}

TEST_F(KavloUserSignInTest, ReloginRefusals) {
    const double now = clock->absoluteNow();
    struct Case {
        const char* what;
        bool credentials;
        bool inProgress;
        bool force;
        bool failing;
        double lastSyncAgo;
        std::int32_t loginStatus;
        bool migrated;
        std::optional<std::int64_t> code;  // none: it runs
        const char* text;
    };
    const Case cases[] = {
        {"no credentials", false, false, true, false, 1000, 4, false, 101, "Missing or invalid credentials"},
        {"another in progress", true, true, true, false, 1000, 4, false, 109, "Another authentication is in progress"},
        {"20 s after a success", true, false, false, false, 20, 4, false, 108, "Too soon since last authentication"},
        {"20 s after a success, forced", true, false, true, false, 20, 4, false, std::nullopt, ""},
        {"20 s after a failure", true, false, false, true, 20, 4, false, std::nullopt, ""},
        {"14 s after a failure", true, false, false, true, 14, 4, false, 108, "Too soon since last authentication"},
        {"30 s after a success", true, false, false, false, 30, 4, false, std::nullopt, ""},
        {"signed in, not registered", true, false, false, false, 1000, 3, false, 112, "Device not registered"},
        {"carried over from the older edition", true, false, false, false, 1000, 1, true, std::nullopt, ""},
        {"no credentials wins over the rest", false, true, false, true, 1, 0, false, 101,
         "Missing or invalid credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        user->setEmail(c.credentials ? std::optional<std::string>(test::kParentEmail) : std::nullopt);
        user->setPassword(std::string(test::kParentPassword));
        user->setAuthenticationInProgress(c.inProgress);
        user->setSyncError(c.failing ? KavloErrors::standardError(kavloerror::kWrongPassword) : std::nullopt);
        user->setLastSyncTime(now - c.lastSyncAgo);
        user->setCurrentLoginStatus(c.loginStatus);
        user->setMigratedDevice(c.migrated);
        OptError refusal = user->reloginRefusal(c.force);
        if (!c.code) {
            EXPECT_FALSE(refusal);
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->domain, "KavloError");
        EXPECT_EQ(refusal->code, *c.code);
        EXPECT_EQ(refusal->localizedDescription(), c.text);
        // Through the operation: answered at once, nothing asked, nothing changed.
        const auto requests = rest->received("login").size();
        OptError answered = relogin(c.force);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->code, *c.code);
        EXPECT_EQ(rest->received("login").size(), requests);
        EXPECT_EQ(user->lastSyncTime(), now - c.lastSyncAgo);
        EXPECT_EQ(user->isAuthenticationInProgress(), c.inProgress);
    }
}

TEST_F(KavloUserSignInTest, ABackgroundReloginRefusesASecondOneWhileItsCallIsOutstanding) {
    signInAndRegister();
    clock->advance(60);
    rest->script("login", {.answer = RestStandin::Answer::stall, .times = 1});
    std::promise<OptError> first;
    user->reloginWithCompletionHandler([&first](const OptError& e) { first.set_value(e); }, true);
    ASSERT_TRUE(rest->waitForRequests(1, std::chrono::seconds(60), "login") &&
                test::eventually([&] { return rest->stalledCount() == 1; }));
    OptError second = relogin(true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, kavloerror::kAuthInProgress);
    rest->releaseStalls();
    EXPECT_FALSE(first.get_future().get());
    EXPECT_FALSE(user->isAuthenticationInProgress());
    EXPECT_EQ(user->lastSyncTime(), clock->absoluteNow());
}

TEST_F(KavloUserSignInTest, TheReloginsDeviceSteps) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int32_t loginStatus;
        std::int32_t deviceStatus;
        bool credentials;
        bool registersAgain;
    };
    const std::vector<Case> cases = {
        {"still checked in and active", [] {}, 4, 1, true, false},
        {"inactive at the server", [this] { rest->setDeviceStatus(*device->uuid(), "inactive"); }, 4, 2, true, false},
        // A reset, not a check-out: the check-out message would go out on the clock's next move and
        // hold the client's one exchange while the re-login checks in.
        {"no longer checked in", [this] { edm->resetKavloEDM(); }, 4, 1, true, true},
        {"deleted at the server", [this] { rest->setDeviceStatus(*device->uuid(), "deleted"); }, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        user->resetCredentials();
        edm->resetKavloEDM();
        recorder.clear();
        signInAndRegister();
        c.arrange();
        if (c.registersAgain) {
            ASSERT_TRUE(test::eventually([&] { return !edm->isCheckinDone(); }));
        }
        const auto infos = rest->received("device/device-info").size();
        const auto registrations = rest->received("device/register").size();
        clock->advance(100);
        ASSERT_FALSE(relogin(false));
        if (c.registersAgain) {
            ASSERT_TRUE(recorder.waitFor("register"));
            EXPECT_EQ(rest->received("device/register").size(), registrations + 1);
            EXPECT_TRUE(edm->isCheckinDone());
        } else {
            ASSERT_TRUE(waitForRequests("device/device-info", infos + 1));
        }
        ASSERT_TRUE(test::eventually([&] {
            return user->loginStatus() == c.loginStatus && user->deviceStatus() == c.deviceStatus &&
                   user->isValidUser() == c.credentials;
        })) << user->loginStatus()
            << " " << user->deviceStatus();
        if (!c.credentials) {
            ASSERT_TRUE(recorder.waitFor("deleted"));
            EXPECT_TRUE(user->allKavloProfiles().empty());
            EXPECT_FALSE(device->uuid());
            EXPECT_EQ(user->reloginRefusal(false)->code, kavloerror::kMissingCredentials);
        }
        // The background re-login never writes the progress.
        EXPECT_EQ(user->loginProgress(), c.credentials ? 100 : 0);
    }
}

TEST_F(KavloUserSignInTest, AFailedBackgroundRegistrationOwesARegistrationAndStaysCheckedIn) {
    signInAndRegister();
    edm->resetKavloEDM();
    rest->script("device/register", {.answer = RestStandin::Answer::code, .code = "500"});
    const auto registrations = rest->received("device/register").size();
    clock->advance(100);
    ASSERT_FALSE(relogin(false));
    ASSERT_TRUE(waitForRequests("device/register", registrations + 1));
    ASSERT_TRUE(test::eventually([&] { return user->deviceStatus() == 2; }));
    EXPECT_EQ(user->loginStatus(), 4);
    EXPECT_TRUE(user->syncError());
    EXPECT_TRUE(user->isValidUser());
    EXPECT_TRUE(edm->isCheckinDone());
    EXPECT_EQ(recorder.count("register"), 0);
}
