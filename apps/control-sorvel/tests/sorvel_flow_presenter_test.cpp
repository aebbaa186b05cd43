// The older control application's flow controller without a display: the start-up status and
// the automatic sign-in, every branch of the sign-in result, the registration screen following
// the service's notifications, the service switch after code 8, and the two privileged runs that
// change the installation (uninstall, the move to the newer edition with its hand-over).

#include <gtest/gtest.h>

#include "apps/control-sorvel/core/KavloUIPresenter.h"
#include "apps/control-sorvel/tests/SorvelFakes.h"
#include "apps/control/tests/HelperFakes.h"
#include "client/UIErrors.h"

using namespace kavlo;
using namespace kavlo::sorvel;
using namespace kavlo::sorvel::test;
using kavlo::control::test::FakeHelperRunner;
using kavlo::control::test::InlineExecutor;

namespace {

struct Started {
    std::string path;
    std::vector<std::string> arguments;
    std::string input;
};

class FlowTest : public ::testing::Test {
protected:
    std::shared_ptr<KavloUIPresenter> make(ui::sorvel::LoginArguments args = {}) {
        FlowDependencies deps;
        deps.port = port_;
        deps.notifications = &bus_;
        deps.helper = helper_;
        deps.executor = executor_;
        deps.ownUid = 1000;
        deps.args = std::move(args);
        deps.checkForCertificateTrust = [this] { ++trustChecks_; };
        deps.start = [this](const std::string& path, const std::vector<std::string>& arguments,
                            const std::string& input) {
            started_.push_back({path, arguments, input});
            return startSucceeds_;
        };
        deps.newerApplication = "/opt/kavlo/bin/Kavlo-For-Mac";
        deps.quit = [this] { ++quits_; };
        auto flow = KavloUIPresenter::create(std::move(deps));
        flow->start();
        return flow;
    }
    static ui::sorvel::LoginArguments both() {
        ui::sorvel::LoginArguments a;
        a.userEmail = "parent@example.com";
        a.userPassword = "0123456789abcdef0123456789abcdef";
        return a;
    }
    static ui::KavloMapping mappingOf(std::vector<std::pair<std::string, std::string>> pairs) {
        ui::KavloMapping m;
        for (auto& [uuid, id] : pairs) {
            auto e = std::make_shared<ui::KavloProfileUID>();
            e->kavloProfile = std::make_shared<ui::KavloProfile>();
            e->kavloProfile->identifier = id;
            m[uuid] = e;
        }
        return m;
    }

    std::shared_ptr<FakeSorvelPort> port_ = std::make_shared<FakeSorvelPort>();
    FakeNotifications bus_;
    std::shared_ptr<FakeHelperRunner> helper_ = std::make_shared<FakeHelperRunner>();
    std::shared_ptr<InlineExecutor> executor_ = std::make_shared<InlineExecutor>();
    std::vector<Started> started_;
    bool startSucceeds_ = true;
    int quits_ = 0;
    int trustChecks_ = 0;
};

TEST_F(FlowTest, StartUpStatusArgumentsAndSignInResultDecideTheScreen) {
    using S = std::shared_ptr<ui::sorvel::KavloFilterStatus>;
    struct Case {
        const char* name;
        S status;  // null: the first status request fails
        bool withArguments;
        bool signInSucceeds;
        bool autoSignIn;
        bool badge;
        const char* screen;
    };
    const std::vector<Case> cases = {
        {"status fails: no automatic sign-in", nullptr, true, true, false, false, screen::kLogin},
        {"no arguments", statusWith(100), false, true, false, true, screen::kLogin},
        {"registering", statusWith(40, 1), true, true, true, true, screen::kRegistration},
        {"no account yet", statusWith(std::nullopt, -1), true, true, true, false, screen::kRegistration},
        {"registered", statusWith(100), true, true, true, true, screen::kUserSelect},
        {"registered, to move", statusWith(100, 0, "dravik"), true, true, true, true, screen::kOptForMigration},
        {"case counts", statusWith(100, 0, "Dravik"), true, true, true, true, screen::kUserSelect},
        {"migration before registration", statusWith(99, 0, "dravik"), true, true, true, true, screen::kRegistration},
        {"sign-in fails", statusWith(100), true, false, true, true, screen::kLogin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_ = std::make_shared<FakeSorvelPort>();
        auto flow = make(c.withArguments ? both() : ui::sorvel::LoginArguments{});
        ASSERT_EQ(port_->statusUids, std::vector<std::int64_t>{1000});
        EXPECT_EQ(flow->screen(), screen::kLogin);
        EXPECT_FALSE(flow->loginVC()->state().protectedBadge);
        if (c.status) {
            port_->answerStatus(c.status);
        } else {
            port_->answerStatus(nullptr, ui::uiError(8));
        }
        EXPECT_EQ(flow->loginVC()->state().protectedBadge, c.badge);
        ASSERT_EQ(port_->logins.size(), c.autoSignIn ? 1u : 0u);
        if (c.autoSignIn) {
            // The hash as it came, shown in the form, and held before the reply.
            EXPECT_EQ(port_->logins[0].md5, "0123456789abcdef0123456789abcdef");
            EXPECT_EQ(flow->loginVC()->state().password, "0123456789abcdef0123456789abcdef");
            EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "Please wait......");
            EXPECT_EQ(flow->userPassword(), "0123456789abcdef0123456789abcdef");
            port_->answerLogin(c.signInSucceeds ? OptError{} : OptError{Error::make("Kavlo", 611, "Bad password")}, {},
                               mappingOf({{"U1", "c1"}}));
            if (!c.signInSucceeds) {
                EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "Bad password");
                EXPECT_TRUE(flow->mapping().empty());
            } else {
                EXPECT_EQ(flow->mapping().size(), 1u);
            }
        }
        EXPECT_EQ(flow->screen(), c.screen);
        // A later notification never signs in again.
        bus_.deliver(apps::kStatusUIChangedNotification);
        port_->answerStatus(statusWith(100));
        EXPECT_EQ(port_->logins.size(), c.autoSignIn ? 1u : 0u);
    }
}

TEST_F(FlowTest, TheHeaderOfEachScreen) {
    auto flow = make(both());
    EXPECT_FALSE(flow->header().title);
    EXPECT_FALSE(flow->header().settingsVisible);
    port_->answerStatus(statusWith(100, 0, "dravik"));
    port_->answerLogin();
    EXPECT_EQ(trustChecks_, 1);
    EXPECT_FALSE(flow->header().rowVisible);
    EXPECT_EQ(flow->header().title, "Select a user");
    ASSERT_TRUE(flow->optForMigrationVC());
    flow->optForMigrationVC()->doItLaterPressed();
    EXPECT_EQ(flow->screen(), screen::kUserSelect);
    EXPECT_TRUE(flow->header().rowVisible);
    EXPECT_EQ(flow->header().subtitle, "Choose a user to set up kavlo filter");
    EXPECT_TRUE(flow->header().textAtLeft);
    EXPECT_FALSE(flow->optForMigrationVC());

    // The settings page over the strip, closed by the back button; the chooser goes first.
    flow->settingsButtonPressed();
    EXPECT_TRUE(flow->settingsOpen());
    EXPECT_TRUE(flow->header().backVisible);
    int cancelled = 0;
    flow->setChooserOpen([&] { ++cancelled; });
    flow->titleButtonPressed();
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(flow->settingsOpen());
    flow->titleButtonPressed();
    EXPECT_FALSE(flow->settingsOpen());
    EXPECT_FALSE(flow->header().backVisible);

    // An ended session: a new sign-in screen says so.
    flow->sessionExpired();
    EXPECT_EQ(flow->screen(), screen::kLogin);
    EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "Session Expired");
}

TEST_F(FlowTest, SignInErrorTexts) {
    struct Case {
        Error error;
        const char* text;
        bool switchService;
    };
    const std::vector<Case> cases = {
        {ui::uiError(8), "", true},
        {Error::make("Kavlo", 8, "whatever it says"), "", true},
        {Error(kURLErrorDomain, -1005), "No Internet Connection", false},
        {Error(kURLErrorDomain, -1009), "No Internet Connection", false},
        {Error(kURLErrorDomain, -1001), "Network Error - 1001", false},
        {Error::make(kURLErrorDomain, -1200, "has a text"), "Network Error - 1200", false},
        {Error::make("Kavlo", 611, "Invalid credentials"), "Invalid credentials", false},
        {Error("KavloUI", 7), "Login Failed - -7", false},
        {Error("Kavlo", -3), "Login Failed - 3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = loginErrorText(c.error);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.switchService, c.switchService);
    }
}

TEST_F(FlowTest, TheRegistrationScreenFollowsTheServicesNotifications) {
    auto flow = make(both());
    port_->answerStatus(statusWith(0, 1));
    port_->answerLogin();
    ASSERT_EQ(flow->screen(), screen::kRegistration);
    EXPECT_EQ(flow->header().title, "Registering this Mac");
    EXPECT_EQ(flow->header().subtitle, "");
    EXPECT_FALSE(flow->header().logoVisible);
    EXPECT_EQ(flow->registrationVC()->state().registrationTitle, "Gathering Device Details");

    struct Case {
        std::optional<std::int64_t> progress;
        std::optional<std::int64_t> lastError;
        const char* title;  // after the flow's title call
        const char* error;  // none: no error state
    };
    const std::vector<Case> cases = {
        {24, {}, "Gathering device details", nullptr},
        {25, {}, "Enabling screentime support", nullptr},
        {50, {}, "Finishing up!", nullptr},
        {75, {}, "Registering with Kavlo", nullptr},
        {std::nullopt, {}, "Gathering device details", nullptr},
        {40, 608, "Setting Up Filtering", "Registration Failed! Device registered to another account"},
        {40, 615, "Setting Up Filtering", "Not Authorized"},
        {40, 607, "Setting Up Filtering", "Registration failed - 607"},
        {100, {}, "Successfully Registered this Mac!", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        bus_.deliver(apps::kStatusUIChangedNotification);
        port_->answerStatus(statusWith(c.progress, 1, {}, c.lastError));
        const auto& s = flow->registrationVC()->state();
        EXPECT_EQ(s.registrationTitle, c.title);
        EXPECT_EQ(s.errorVisible, c.error != nullptr);
        EXPECT_EQ(s.tryAgainVisible, c.error != nullptr);
        if (c.error) {
            EXPECT_EQ(s.errorMessage, c.error);
        }
    }
    EXPECT_TRUE(flow->registrationVC()->state().allSetToGoVisible);

    // A failed status request changes nothing.
    bus_.deliver(apps::kStatusUIChangedNotification);
    port_->answerStatus(nullptr, ui::uiError(4));
    EXPECT_EQ(flow->registrationVC()->state().registrationTitle, "Successfully Registered this Mac!");

    flow->registrationVC()->allSetToGoButtonPressed();
    EXPECT_EQ(flow->screen(), screen::kUserSelect);
    // On the strip, notifications only keep the status.
    bus_.deliver(apps::kStatusUIChangedNotification);
    port_->answerStatus(statusWith(12));
    EXPECT_EQ(integerOf(flow->status()->loginProgress), 12);
    EXPECT_EQ(flow->screen(), screen::kUserSelect);
}

TEST_F(FlowTest, TryAgainGivesANewSignInScreen) {
    auto flow = make(both());
    port_->answerStatus(statusWith(10, 1));
    port_->answerLogin();
    bus_.deliver(apps::kStatusUIChangedNotification);
    port_->answerStatus(statusWith(40, 1, {}, 615));
    auto registration = flow->registrationVC();
    registration->tryAgainPressedDown();
    EXPECT_TRUE(registration->state().tryAgainPressed);
    registration->tryAgainReleased();
    EXPECT_EQ(flow->screen(), screen::kLogin);
    EXPECT_FALSE(flow->registrationVC());
    EXPECT_EQ(flow->loginVC()->state().email, "");
    EXPECT_EQ(flow->header().title, "Registering this Mac");
}

TEST_F(FlowTest, CodeEightSwitchesTheServiceAndResendsTheOriginalHash) {
    auto flow = make(both());
    port_->answerStatus(statusWith(100));
    ASSERT_EQ(port_->logins.size(), 1u);
    port_->answerLogin(ui::uiError(8));
    // The switch runs first, then the message line is emptied.
    ASSERT_EQ(helper_->runs.size(), 1u);
    EXPECT_EQ(helper_->last()->action, apps::HelperAction::useOlderService);
    EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "");
    helper_->last()->end();
    // The wait is a timer, not a blocked thread; nothing is sent before it ends.
    ASSERT_EQ(executor_->delayed.size(), 1u);
    EXPECT_EQ(executor_->delayed[0].first, std::chrono::seconds(5));
    EXPECT_EQ(port_->logins.size(), 1u);
    executor_->runDelayed();
    ASSERT_EQ(port_->logins.size(), 2u);
    // Not the hash of the hash the password field holds.
    EXPECT_EQ(port_->logins[1].email, "parent@example.com");
    EXPECT_EQ(port_->logins[1].md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "Logging In... Please Wait...");

    // Still nobody: no second switch, and the line says why.
    port_->answerLogin(ui::uiError(8));
    EXPECT_EQ(helper_->runs.size(), 1u);
    EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "Kavlo service is not running");

    // Typed by hand later: a refused switch sends nothing and says so.
    flow->loginVC()->emailEdited("parent@example.com");
    flow->loginVC()->passwordEdited("secret");
    flow->loginVC()->enterPressedOnPasswordField();
    ASSERT_EQ(port_->logins.size(), 3u);
    EXPECT_EQ(port_->logins[2].md5, passwordDigest("secret"));
    port_->answerLogin(ui::uiError(8));
    ASSERT_EQ(helper_->runs.size(), 2u);
    helper_->last()->end(control::test::helperRefused());
    EXPECT_TRUE(executor_->delayed.empty());
    EXPECT_EQ(port_->logins.size(), 3u);
    EXPECT_NE(flow->loginVC()->state().errorStatusMessage->find("could not be started"), std::string::npos);
}

TEST_F(FlowTest, UninstallSendsTheCheckOutOnceAtStepOne) {
    auto flow = make();
    std::vector<std::string> events;
    UninstallObserver observer;
    observer.started = [&] { events.push_back("started"); };
    observer.progress = [&](int step) { events.push_back("step " + std::to_string(step)); };
    observer.failed = [&](const std::string&) { events.push_back("failed"); };
    observer.done = [&] { events.push_back("done"); };
    flow->didPressUninstall(observer);
    ASSERT_EQ(helper_->runs.size(), 1u);
    auto run = helper_->last();
    EXPECT_EQ(run->action, apps::HelperAction::uninstall);
    EXPECT_EQ(port_->uninstalls, 0);  // not before the prompt was answered
    run->step(1);
    run->step(1);
    EXPECT_EQ(port_->uninstalls, 1);
    EXPECT_EQ(run->input, std::vector<std::string>{"sent\n"});
    for (int s = 2; s <= 5; ++s) run->step(s);
    run->end();
    EXPECT_EQ(events, (std::vector<std::string>{"started", "step 1", "step 1", "step 2", "step 3", "step 4", "step 5",
                                                "done"}));

    // A refused prompt: no check-out, the page says it failed; a new press runs again.
    events.clear();
    flow->didPressUninstall(observer);
    helper_->last()->end(control::test::helperRefused());
    EXPECT_EQ(port_->uninstalls, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"started", "failed"}));
    port_->uninstallError = ui::uiError(8);
    flow->didPressUninstall(observer);
    helper_->last()->step(1);
    EXPECT_EQ(helper_->last()->input, std::vector<std::string>{"failed\n"});
}

TEST_F(FlowTest, TheMoveHandsOverOnlyAfterTheHelperSucceeded) {
    auto flow = make(both());
    port_->answerStatus(statusWith(100, 0, "dravik"));
    port_->answerLogin(std::nullopt, {}, mappingOf({{"U1", "c1"}, {"U2", "c2"}, {"U3", ""}}));
    auto offer = flow->optForMigrationVC();
    ASSERT_TRUE(offer);

    // Refused: the offer stays, says why, and can be pressed again.
    offer->updateNowPressed();
    EXPECT_FALSE(offer->state().buttonsShown);
    EXPECT_EQ(offer->state().heading, "Please wait.......");
    ASSERT_EQ(helper_->runs.size(), 1u);
    EXPECT_EQ(helper_->last()->action, apps::HelperAction::toNewer);
    offer->updateNowPressed();  // the buttons are gone: nothing more runs
    EXPECT_EQ(helper_->runs.size(), 1u);
    helper_->last()->end(control::test::helperRefused());
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(flow->screen(), screen::kOptForMigration);
    EXPECT_TRUE(offer->state().buttonsShown);
    ASSERT_TRUE(offer->state().error);
    EXPECT_NE(offer->state().error->find("The move to the new edition failed"), std::string::npos);

    // Succeeded: the newer application with the pairs; the hash only on its standard input.
    offer->updateNowPressed();
    helper_->last()->end();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].path, "/opt/kavlo/bin/Kavlo-For-Mac");
    EXPECT_EQ(started_[0].arguments,
              (std::vector<std::string>{"-u", "parent@example.com", "-p", "-", "U1", "c1", "U2", "c2"}));
    EXPECT_EQ(started_[0].input, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(quits_, 1);
}

TEST_F(FlowTest, TheMoveStaysWhenTheNewerApplicationDoesNotStart) {
    startSucceeds_ = false;
    auto flow = make(both());
    port_->answerStatus(statusWith(100, 0, "dravik"));
    port_->answerLogin();
    flow->optForMigrationVC()->updateNowPressed();
    helper_->last()->end();
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(flow->optForMigrationVC()->state().error, text::kNewerNotStarted);
}

}  // namespace

// The settings page over the strip: a switch the service took is kept in the status record; the
// staging server's drops the profiles and the map (the other server's), so closing the page
// signs in again with "Session Expired" instead of showing a strip of stale profiles.
TEST_F(FlowTest, TheStagingSwitchEndsTheSessionWhenThePageCloses) {
    for (const bool staging : {false, true}) {
        SCOPED_TRACE(staging ? "staging" : "notifier");
        port_ = std::make_shared<FakeSorvelPort>();
        auto flow = make(both());
        port_->answerStatus(statusWith(100));
        auto profile = std::make_shared<ui::KavloProfile>();
        profile->identifier = "c1";
        port_->answerLogin({}, {profile}, mappingOf({{"U1", "c1"}}));
        ASSERT_EQ(flow->screen(), screen::kUserSelect);
        flow->settingsButtonPressed();
        ASSERT_TRUE(flow->settingsOpen());
        EXPECT_TRUE(flow->header().backVisible);

        flow->switchSaved(staging ? SorvelSwitch::staging : SorvelSwitch::notifier, true);
        EXPECT_TRUE(staging ? flow->status()->stagingServerEnabled : flow->status()->notifierEnabled);
        flow->titleButtonPressed();
        EXPECT_FALSE(flow->settingsOpen());
        if (staging) {
            EXPECT_EQ(flow->screen(), screen::kLogin);
            EXPECT_EQ(flow->loginVC()->state().errorStatusMessage, "Session Expired");
            EXPECT_TRUE(flow->kavloProfiles().empty());
            EXPECT_TRUE(flow->mapping().empty());
            EXPECT_FALSE(flow->header().settingsVisible);
            EXPECT_FALSE(flow->header().title.has_value());
        } else {
            EXPECT_EQ(flow->screen(), screen::kUserSelect);
            EXPECT_EQ(flow->kavloProfiles().size(), 1u);
            EXPECT_EQ(flow->mapping().size(), 1u);
        }
    }
}

// The strip's and the chooser's header rows: a text of none hides it, a logo of none leaves it.
TEST_F(FlowTest, HeaderRowsOfTheScreensApplyToTheHeader) {
    auto flow = make();
    flow->applyHeader(stripHeader(true));
    EXPECT_EQ(flow->header().title, std::optional<std::string>(text::kSelectUser));
    EXPECT_FALSE(flow->header().logoVisible);
    EXPECT_TRUE(flow->header().textAtLeft);
    EXPECT_TRUE(flow->header().settingsVisible);
    flow->applyHeader(chooserHeader());
    EXPECT_TRUE(flow->header().backVisible);
    EXPECT_FALSE(flow->header().settingsVisible);
    EXPECT_FALSE(flow->header().logoVisible);  // left as it was
    EXPECT_FALSE(flow->header().textAtLeft);
    flow->applyHeader(sessionExpiredHeader());
    EXPECT_TRUE(flow->header().logoVisible);
    EXPECT_FALSE(flow->header().title.has_value());
}
