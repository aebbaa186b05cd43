// The sign-in screen's rules without a display, against a fake control port: the heading mode,
// the typed sign-in and the next screen it opens (status x outcome x the notifier's request), the
// hand-over started by launch arguments, the password-reset group, reveal and the carousel.

#include <gtest/gtest.h>

#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SignInPresenter.h"
#include "apps/control/tests/ControlFakes.h"
#include "client/KavloAdditions.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::control::test;

namespace {

class RecordingView : public SignInView {
public:
    void render(const SignInViewState& state) override {
        last = state;
        ++renders;
    }
    void setCredentialFields(const std::string& email, const std::string& password) override {
        fields = {email, password};
    }
    SignInViewState last;
    int renders = 0;
    std::pair<std::string, std::string> fields;
};

class CountingTrust : public CertificateTrust {
public:
    void checkForCertificateTrust() override { ++checks; }
    int checks = 0;
};

ui::KavloProfilePtr profile(const std::string& id, const std::string& name) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = id;
    p->name = name;
    return p;
}

class SignInPresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<SignInPresenter> make(std::optional<ui::LoginArguments> args = std::nullopt) {
        SignInDependencies deps;
        deps.control = control_;
        deps.app = &app_;
        deps.navigator = &navigator_;
        deps.trust = &trust_;
        deps.notifications = &bus_;
        deps.localAccountUids = [this] { return accounts_; };
        deps.ownUid = 1000;
        auto p = SignInPresenter::create(std::move(deps), &view_, std::move(args));
        p->viewDidLoad();
        return p;
    }
    // Shows the screen and answers its status request.
    std::shared_ptr<SignInPresenter> shown(std::shared_ptr<ui::KavloFilterStatus> status, OptError error = {},
                                           std::optional<ui::LoginArguments> args = std::nullopt) {
        auto p = make(std::move(args));
        p->viewWillAppear();
        answerStatus(std::move(status), std::move(error));
        return p;
    }
    void answerStatus(std::shared_ptr<ui::KavloFilterStatus> status, OptError error = {}) {
        auto call = takeCall("status");
        if (call.status) call.status(std::move(status), std::move(error));
    }
    FakeControlPort::Pending takeCall(const std::string& command) {
        for (auto it = control_->pending.begin(); it != control_->pending.end(); ++it) {
            if (it->command == command) {
                auto p = std::move(*it);
                control_->pending.erase(it);
                return p;
            }
        }
        ADD_FAILURE() << "no " << command << " was sent";
        return {};
    }
    bool sent(const std::string& command) const {
        for (const auto& p : control_->pending)
            if (p.command == command) return true;
        return false;
    }
    std::string lastScreen() const { return navigator_.shown.empty() ? "" : navigator_.shown.back().identifier; }

    std::shared_ptr<FakeControlPort> control_ = std::make_shared<FakeControlPort>();
    AppState app_;
    RecordingNavigator navigator_;
    CountingTrust trust_;
    FakeNotifications bus_;
    RecordingView view_;
    std::map<std::string, std::string> accounts_;
};

TEST_F(SignInPresenterTest, TheHeadingFollowsWhetherTheServiceHoldsAnAccount) {
    shown(statusWith(-1, Value(0)));
    EXPECT_EQ(view_.last.heading, "Login to begin setup");
    EXPECT_TRUE(view_.last.signUpShown);
    EXPECT_EQ(view_.last.loginTitle, "Login");
    EXPECT_EQ(control_->pending.size(), 0u);

    shown(statusWith(0, Value(100)));
    EXPECT_EQ(view_.last.heading, "Sign in");
    EXPECT_FALSE(view_.last.signUpShown);
    EXPECT_EQ(view_.last.loginTitle, "Sign in");
    EXPECT_TRUE(app_.status);

    // An error reply leaves the screen's own texts and no status.
    app_.status.reset();
    view_.last = {};
    shown(nullptr, clientError(8));
    EXPECT_EQ(view_.last.heading, "Login to begin setup");
    EXPECT_FALSE(app_.status);
}

TEST_F(SignInPresenterTest, TypedSignInOpensTheScreenItsStatusAndOutcomeCallFor) {
    struct Row {
        const char* label;
        std::shared_ptr<ui::KavloFilterStatus> status;  // null: the status request failed
        const char* clicked;                            // "kavlo.field.clicked" object, or none
        OptError error;
        std::string screen;  // "" : stays, with the message
        std::string message;
    };
    const Row rows[] = {
        {"set up", statusWith(0, Value(100)), nullptr, {}, screen::kHome, ""},
        {"set up, parent mode asked", statusWith(0, Value(100)), "parentmode", {}, screen::kEnablingParentMode, ""},
        {"set up, reassign asked", statusWith(0, Value(100)), "reassign", {}, screen::kHome, ""},
        {"set up, progress as text", statusWith(0, Value("100")), nullptr, {}, screen::kHome, ""},
        {"not set up", statusWith(-1, Value(0)), "parentmode", {}, screen::kDataDisclosureAgreement, ""},
        {"no status", nullptr, nullptr, {}, screen::kDataDisclosureAgreement, ""},
        {"other edition", statusWith(0, Value(100)), nullptr, serviceError(600, "x"), screen::kMigrationTransition, ""},
        {"refused", statusWith(0, Value(100)), nullptr, serviceError(101, "Invalid email or password"), "",
         "Invalid email or password"},
        {"gone", nullptr, nullptr, clientError(8), "", "The operation couldn\u2019t be completed. (KavloUI error 8.)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        navigator_.shown.clear();
        control_->pending.clear();
        trust_.checks = 0;
        auto p = r.status ? shown(r.status) : shown(nullptr, clientError(8));
        if (r.clicked) bus_.deliver("own:kavlo.field.clicked", r.clicked);
        p->loginPressed(" Parent@Example.com ", "secret ");
        EXPECT_EQ(view_.last.message, std::optional<std::string>("Logging In... Please Wait..."));
        auto login = takeCall("firstlogin");
        // The e-mail as typed; the hash of the password as typed (its blank included).
        EXPECT_EQ(login.email, " Parent@Example.com ");
        EXPECT_EQ(login.password, *ui::MD5String("secret "));
        ui::LoginReply reply;
        reply.profiles = {profile("kid-1", "Ada")};
        reply.accountName = "Pat";
        login.login(reply, r.error);
        EXPECT_EQ(lastScreen(), r.screen);
        if (r.screen.empty()) {
            EXPECT_EQ(view_.last.message, std::optional<std::string>(r.message));
        }
        if (r.screen == screen::kMigrationTransition) {
            EXPECT_EQ(navigator_.shown.back().userEmail, std::optional<std::string>(" Parent@Example.com "));
            EXPECT_EQ(navigator_.shown.back().userPassword, ui::MD5String("secret "));
        }
        const bool signedIn = !r.error;
        EXPECT_EQ(trust_.checks, signedIn ? 1 : 0);
        if (signedIn) {
            EXPECT_EQ(app_.userEmail, std::optional<std::string>("Parent@Example.com"));
            EXPECT_EQ(app_.userName, std::optional<std::string>("Pat"));
            ASSERT_TRUE(app_.kavloProfiles);
            EXPECT_EQ(app_.kavloProfiles->size(), 1u);
        }
        app_ = AppState{};
    }
}

TEST_F(SignInPresenterTest, BlankCredentialsSendNothing) {
    auto p = shown(statusWith(-1, Value(0)));
    for (auto [email, password] :
         std::vector<std::pair<std::string, std::string>>{{" \t ", "pw"}, {"a@b.cd", "  "}, {"", ""}}) {
        p->loginPressed(email, password);
        EXPECT_EQ(view_.last.message, std::optional<std::string>("Email and Password are required"));
        EXPECT_FALSE(sent("firstlogin"));
    }
}

TEST_F(SignInPresenterTest, AReplyAfterTheScreenIsGoneDoesNothing) {
    auto p = shown(statusWith(0, Value(100)));
    p->loginPressed("a@b.cd", "pw");
    auto login = takeCall("firstlogin");
    p.reset();
    login.login(ui::LoginReply{}, std::nullopt);
    EXPECT_TRUE(navigator_.shown.empty());
    EXPECT_FALSE(app_.userEmail);
}

TEST_F(SignInPresenterTest, HandOverSignsInMergesThePairsAndMapsAtProgress100) {
    accounts_ = {{"UUID-KID", "1001"}, {"UUID-TEEN", "1002"}};
    ui::LoginArguments args;
    args.userEmail = " p@example.com";
    args.userPassword = "HASH";
    // Kid to Ada, an account not on this computer to Bo, the teen to a profile nobody has, and
    // an unpaired last entry.
    args.userMappingArray = {"UUID-KID", "ada", "UUID-GONE", "bo", "UUID-TEEN", "nobody", "UUID-TEEN"};
    auto p = make(args);
    p->viewWillAppear();
    EXPECT_EQ(view_.fields, (std::pair<std::string, std::string>{" p@example.com", "HASH"}));
    EXPECT_TRUE(view_.last.progressShown);
    EXPECT_FALSE(view_.last.loginShown);
    EXPECT_EQ(bus_.observers("service:com.kavlo.KavloService.statusUIChanged"), 1u);
    auto migrate = takeCall("migratelogin");
    EXPECT_EQ(migrate.email, " p@example.com");
    EXPECT_EQ(migrate.password, "HASH");
    ui::LoginReply reply;
    reply.profiles = {profile("ada", "Ada"), profile("bo", "Bo")};
    // The reply maps the teen already; the join gives it its uid.
    auto teen = std::make_shared<ui::KavloProfileUID>();
    teen->kavloProfile = reply.profiles[1];
    reply.mapping = {{"UUID-TEEN", teen}};
    migrate.login(reply, std::nullopt);
    ASSERT_TRUE(app_.mapping);
    const auto& m = *app_.mapping;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("UUID-KID")->kavloProfile->identifier, "ada");
    EXPECT_EQ(m.at("UUID-KID")->uid, std::optional<std::string>("1001"));
    EXPECT_EQ(m.at("UUID-GONE")->uid, std::nullopt);
    EXPECT_EQ(m.at("UUID-TEEN")->kavloProfile->identifier, "bo");
    EXPECT_EQ(m.at("UUID-TEEN")->uid, std::optional<std::string>("1002"));
    EXPECT_EQ(app_.userEmail, std::optional<std::string>("p@example.com"));
    EXPECT_EQ(app_.userPassword, std::optional<std::string>("HASH"));
    EXPECT_TRUE(navigator_.shown.empty());

    // Progress 99 waits; 100 maps; a good map goes home.
    answerStatus(statusWith(1, Value(10)));  // the screen's own heading request
    bus_.deliver("service:com.kavlo.KavloService.statusUIChanged");
    takeCall("status").status(statusWith(1, Value(99)), std::nullopt);
    EXPECT_FALSE(sent("map"));
    bus_.deliver("service:com.kavlo.KavloService.statusUIChanged");
    takeCall("status").status(statusWith(0, Value(100)), std::nullopt);
    auto map = takeCall("map");
    EXPECT_EQ(map.mapping.size(), 3u);
    map.error(std::nullopt);
    EXPECT_EQ(lastScreen(), screen::kHome);
    EXPECT_FALSE(view_.last.progressShown);
    EXPECT_EQ(trust_.checks, 1);
}

TEST_F(SignInPresenterTest, HandOverTroubleShowsItsTextAndTryAgainRepeatsTheLaunchArguments) {
    ui::LoginArguments args;
    args.userEmail = "p@example.com";
    args.userPassword = "HASH";
    struct Row {
        const char* label;
        std::shared_ptr<ui::KavloFilterStatus> status;
        OptError error;
        std::string message;
    };
    const Row rows[] = {
        {"taken",
         statusWith(0, Value(50), Value(608)),
         {},
         "Registration Failed! Device registered to another account."},
        {"not authorised", statusWith(0, Value(50), Value(615)), {}, "Not Authorized"},
        {"other", statusWith(0, Value(50), Value(777)), {}, "Registration failed - 777"},
        {"status failed", nullptr, serviceError(9, "boom"), "Registration status failed with Error - 9 boom"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        control_->pending.clear();
        auto p = make(args);
        p->viewWillAppear();
        takeCall("migratelogin").login(ui::LoginReply{}, std::nullopt);
        bus_.deliver("service:com.kavlo.KavloService.statusUIChanged");
        control_->pending.pop_front();  // the heading's status
        takeCall("status").status(r.status, r.error);
        EXPECT_EQ(view_.last.message, std::optional<std::string>(r.message));
        EXPECT_TRUE(view_.last.tryAgainShown);
        EXPECT_FALSE(view_.last.progressShown);
        p->tryAgainPressed();
        EXPECT_FALSE(view_.last.tryAgainShown);
        EXPECT_TRUE(view_.last.progressShown);
        EXPECT_EQ(takeCall("migratelogin").email, "p@example.com");
    }

    // "map" refused: code 8 is an expired session, anything else its text.
    for (std::int64_t code : {8, 42}) {
        SCOPED_TRACE(code);
        control_->pending.clear();
        navigator_.shown.clear();
        app_.kavloProfiles.emplace();
        auto p = make(args);
        p->viewWillAppear();
        takeCall("migratelogin").login(ui::LoginReply{}, std::nullopt);
        control_->pending.pop_front();
        bus_.deliver("service:com.kavlo.KavloService.statusUIChanged");
        takeCall("status").status(statusWith(0, Value(100)), std::nullopt);
        takeCall("map").error(code == 8 ? clientError(8) : serviceError(code, "no"));
        if (code == 8) {
            ASSERT_EQ(navigator_.shown.size(), 1u);
            EXPECT_EQ(navigator_.shown[0].identifier, screen::kSignIn);
            EXPECT_TRUE(navigator_.shown[0].sessionExpired);
            EXPECT_FALSE(app_.kavloProfiles);
            EXPECT_FALSE(app_.mapping);
        } else {
            EXPECT_EQ(view_.last.message,
                      std::optional<std::string>("Error Code:42 Profile Mapping Error. Please contact support."));
            EXPECT_TRUE(view_.last.tryAgainShown);
        }
    }
}

TEST_F(SignInPresenterTest, WithoutBothLaunchArgumentsNoHandOverStarts) {
    ui::LoginArguments args;
    args.userEmail = "p@example.com";
    auto p = make(args);
    p->viewWillAppear();
    EXPECT_EQ(control_->commands(), std::vector<std::string>{"status"});
    EXPECT_EQ(bus_.observers("service:com.kavlo.KavloService.statusUIChanged"), 0u);
}

TEST_F(SignInPresenterTest, TheResetAddressMustMatchTheWholePattern) {
    struct Row {
        const char* address;
        bool valid;
    };
    const Row rows[] = {
        {"a@b.cd", true},      {"First.Last+tag_1%x-y@mail-host.example.CO.uk", true}, {"UPPER@EXAMPLE.COM", true},
        {"a@b.c", false},       // one letter after the last dot
        {"a@b.abcde", false},   // five
        {"a@b.c0", false},      // a digit there
        {"a@b..cd", false},     // two dots in a row after the at sign
        {"a@bcd", false},       // no dot after it
        {"a b@c.de", false},    // a blank inside
        {"x a@b.cd y", false},  // the pattern must cover all of it
        {"a@b.cd\n", false},
    };
    for (const Row& r : rows) EXPECT_EQ(SignInPresenter::isValidEmail(r.address), r.valid) << r.address;
    EXPECT_EQ(SignInPresenter::validateForgotPasswordInput(" \t"), std::optional<std::string>("Email is required."));
    EXPECT_EQ(SignInPresenter::validateForgotPasswordInput("a@b"), std::optional<std::string>("Invalid email format."));
    EXPECT_EQ(SignInPresenter::validateForgotPasswordInput("  a@b.cd\t"), std::nullopt);
}

TEST_F(SignInPresenterTest, ResetGroupSendsTheTrimmedAddressAndShowsWhereItWent) {
    auto p = shown(statusWith(-1, Value(0)));
    p->forgotPasswordPressed();
    EXPECT_TRUE(view_.last.resetGroup);
    EXPECT_TRUE(view_.last.backShown);
    p->sendLinkClicked("nope");
    EXPECT_EQ(view_.last.message, std::optional<std::string>("Invalid email format."));
    EXPECT_FALSE(sent("resetpassword"));

    p->sendLinkClicked("  parent@example.com ");
    EXPECT_FALSE(view_.last.message);
    // A second click while the first is out sends a second request.
    p->sendLinkClicked("  parent@example.com ");
    auto first = takeCall("resetpassword");
    EXPECT_EQ(first.email, "parent@example.com");
    first.error(serviceError(1, "no"));
    EXPECT_EQ(view_.last.message, std::optional<std::string>("Could not send password reset link!"));
    EXPECT_TRUE(view_.last.resetGroup);
    takeCall("resetpassword").error(std::nullopt);
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_EQ(navigator_.shown[0].identifier, screen::kEmailSent);
    EXPECT_EQ(navigator_.shown[0].userEnteredEmail, std::optional<std::string>("parent@example.com"));
    EXPECT_EQ(emailSentText("parent@example.com"), "Email has been sent to your email ID\nparent@example.com");

    p->goBack();
    EXPECT_FALSE(view_.last.resetGroup);
    EXPECT_FALSE(view_.last.backShown);
    EXPECT_FALSE(view_.last.message);
}

TEST_F(SignInPresenterTest, RevealAndCarousel) {
    auto p = shown(statusWith(-1, Value(0)));
    EXPECT_TRUE(view_.last.passwordSecure);
    p->revealPasswordToggled();
    EXPECT_FALSE(view_.last.passwordSecure);
    p->revealPasswordToggled();
    EXPECT_TRUE(view_.last.passwordSecure);

    const std::pair<double, int> ends[] = {{0.6, 2}, {0.4, 1}, {0.5, 2}, {0.0, 1}, {1.0, 2}};
    for (auto [fraction, page] : ends) {
        p->scrollViewDidEndScrolling(fraction * 440, 440);
        EXPECT_EQ(view_.last.page, page) << fraction;
    }
    // Past the last page nothing changes.
    p->scrollViewDidEndScrolling(2 * 440, 440);
    EXPECT_EQ(view_.last.page, 2);
    EXPECT_STREQ(kCarouselPages[0].mainText, "Manage your child's device usage!");
    EXPECT_NE(std::string(kCarouselPages[1].description).find("child\u2019s"), std::string::npos);
}

TEST_F(SignInPresenterTest, TheLastFieldClickedIsKeptOnlyFromTheOwnUserObservation) {
    auto p = shown(statusWith(0, Value(100)));
    EXPECT_EQ(bus_.observers("own:kavlo.field.clicked"), 1u);
    bus_.deliver("own:kavlo.field.clicked", "account");
    bus_.deliver("own:kavlo.field.clicked", "parentmode");
    EXPECT_EQ(p->vcToBeOpened(), std::optional<std::string>("parentmode"));
    p.reset();
    EXPECT_EQ(bus_.observers("own:kavlo.field.clicked"), 0u);
}

}  // namespace
