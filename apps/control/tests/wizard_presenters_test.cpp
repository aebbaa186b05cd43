// The set-up wizard's presenters without a display: the account selection's walk and buttons
// for mixes of administrator, standard and guest accounts (mapped or not, with a mapping entry
// for an account that is not listed), the child-profile choice, the registration step's
// reaction to the service's progress and errors, and the add-child checks on a fixed date.

#include <gtest/gtest.h>

#include "apps/control/core/AddChildPresenter.h"
#include "apps/control/core/KavloProfileSelectionPresenter.h"
#include "apps/control/core/KavloSetupPresenter.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/UserSelectionPresenter.h"
#include "apps/control/tests/ControlFakes.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::control::test;

namespace {

ui::SystemUser user(const std::string& name, int type) {
    ui::SystemUser u;
    u.name = name;
    u.type = type;
    u.admin = type == 0;
    u.uuid = "UUID-" + name;
    u.uid = std::to_string(1000 + static_cast<int>(name[0]));
    return u;
}

ui::KavloProfilePtr profile(const std::string& id, const std::string& name) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = id;
    p->name = name;
    return p;
}

ui::KavloProfileUIDPtr entry(ui::KavloProfilePtr p) {
    auto e = std::make_shared<ui::KavloProfileUID>();
    e->kavloProfile = std::move(p);
    return e;
}

// Accounts by letter: A = administrator, S = standard, G = guest; the name is the letter and
// its position ("A0", "S1", ...).
std::vector<ui::SystemUser> accounts(const std::string& kinds) {
    std::vector<ui::SystemUser> out;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        out.push_back(user(std::string(1, kinds[i]) + std::to_string(i), kinds[i] == 'A'   ? 0
                                                                         : kinds[i] == 'S' ? 1
                                                                                           : 2));
    return out;
}

TEST(UserSelectionTest, TheWalkStartsAfterTheLastMappedAccountAndCountsOnlyListedOnes) {
    struct Row {
        const char* what;
        std::string kinds;        // in the files' order
        std::vector<int> mapped;  // positions in that order
        bool strangerEntry;       // an entry for an account not listed
        std::int64_t selection;   // in strip order (administrators, standard, guests)
        bool nextEnabled, completeShown, secondaryShown;
    };
    const Row rows[] = {
        {"two admins, two standard, none mapped", "AASS", {}, false, 2, true, false, false},
        {"first standard mapped", "AASS", {2}, false, 3, true, false, true},
        {"last standard mapped", "AASS", {3}, false, 4, false, false, true},
        {"standard before admins in the files", "SASG", {}, false, 1, true, false, false},
        {"admins only", "AA", {}, false, 0, true, false, false},
        {"guest only", "G", {}, false, 0, true, false, false},
        {"every account mapped", "ASG", {0, 1, 2}, false, 3, false, true, false},
        {"a stranger's entry does not finish the walk", "AS", {1}, true, 2, false, false, true},
        {"only the last of three mapped", "SSS", {2}, false, 3, false, false, true},
        {"no accounts", "", {}, false, 0, false, true, false},
    };
    for (const Row& r : rows) {
        AppState app;
        RecordingNavigator nav;
        auto listed = accounts(r.kinds);
        ui::KavloMapping mapping;
        for (int i : r.mapped) mapping[listed[static_cast<std::size_t>(i)].uuid] = entry(profile("p", "Ada"));
        if (r.strangerEntry) mapping["UUID-elsewhere"] = entry(profile("p", "Ada"));
        app.mapping = mapping;
        UserSelectionPresenter p(&app, &nav, [&] { return std::optional(listed); });
        p.viewDidLoad();
        const auto& s = p.state();
        EXPECT_EQ(s.currentProfileSelected, r.selection) << r.what;
        EXPECT_EQ(s.nextEnabled, r.nextEnabled) << r.what;
        EXPECT_EQ(s.completeSetupShown, r.completeShown) << r.what;
        EXPECT_EQ(s.nextShown, !r.completeShown) << r.what;
        EXPECT_EQ(s.skipShown, !r.completeShown) << r.what;
        EXPECT_EQ(s.secondaryCompleteSetupShown, r.secondaryShown) << r.what;
        // The join filled the uid of each listed account's entry, which the registration sends.
        for (int i : r.mapped)
            EXPECT_EQ(app.mapping->at(listed[static_cast<std::size_t>(i)].uuid)->uid,
                      listed[static_cast<std::size_t>(i)].uid)
                << r.what;
    }
}

TEST(UserSelectionTest, LabelsSkipClicksAndTheAdministratorWarning) {
    AppState app;
    app.userName = "Pat";
    RecordingNavigator nav;
    auto listed = accounts("ASSSS");
    std::vector<ui::SystemUser> reload = listed;
    UserSelectionPresenter fresh(&app, &nav, [&] { return std::optional(reload); });
    fresh.viewDidLoad();
    EXPECT_EQ(
        fresh.state().recommendationLabel,
        "Kavlo recommends Pat to be the Administrator and assign a Standard account to your child for monitoring.");
    EXPECT_TRUE(fresh.state().learnMoreShown);

    // Coming back after mapping the third of five: the fourth is selected, the third named.
    app.mapping = ui::KavloMapping{{listed[2].uuid, entry(profile("p", "Ada"))}};
    UserSelectionPresenter p(
        &app, &nav, [&] { return std::optional(reload); }, listed[2]);
    p.viewDidLoad();
    const auto& s = p.state();
    EXPECT_EQ(s.currentProfileSelected, 3);
    EXPECT_EQ(s.selectMacUserLabel, "S2's account is secured by Kavlo.");
    EXPECT_EQ(s.recommendationLabel, "Do you want to continue setting up Kavlo for other Mac accounts?");
    EXPECT_FALSE(s.learnMoreShown);
    EXPECT_FALSE(s.childDeviceSetupLabelShown);
    EXPECT_EQ(p.scrollOnAppear(), 0);

    // Skip moves on and rebuilds; past the last only "Complete setup" is left.
    const int builds = s.stripBuild;
    p.skipPressed();
    EXPECT_EQ(s.currentProfileSelected, 4);
    EXPECT_EQ(s.stripBuild, builds + 1);
    EXPECT_EQ(p.scrollOnAppear(), 1);
    p.skipPressed();
    EXPECT_EQ(s.currentProfileSelected, 5);
    EXPECT_TRUE(s.completeSetupShown);
    EXPECT_FALSE(s.nextShown);
    p.skipPressed();
    EXPECT_EQ(s.currentProfileSelected, 5);

    // A click selects again; Next on the administrator warns, close chooses again.
    p.tileClicked(0);
    EXPECT_EQ(s.currentProfileSelected, 0);
    p.nextPressed();
    EXPECT_TRUE(s.adminAccountWarningShown);
    EXPECT_TRUE(s.overlayShown);
    EXPECT_TRUE(nav.shown.empty());
    p.adminAccountWarningClosePressed();
    EXPECT_FALSE(s.adminAccountWarningShown);
    EXPECT_EQ(s.currentProfileSelected, 3);  // after the last mapped account
    p.tileClicked(0);
    p.nextPressed();
    p.adminAccountWarningContinuePressed();
    ASSERT_EQ(nav.shown.size(), 1u);
    EXPECT_EQ(nav.shown[0].identifier, screen::kKavloProfileSelection);
    EXPECT_EQ(nav.shown[0].systemUser->uuid, listed[0].uuid);
    p.tileClicked(4);
    p.nextPressed();
    EXPECT_EQ(nav.shown.back().systemUser->uuid, listed[4].uuid);
    p.completeSetupPressed();
    EXPECT_EQ(nav.shown.back().identifier, screen::kKavloSetup);

    // Every listed account mapped: clicks change nothing.
    for (const auto& u : listed) (*app.mapping)[u.uuid] = entry(profile("p", "Ada"));
    UserSelectionPresenter done(&app, &nav, [&] { return std::optional(reload); });
    done.viewDidLoad();
    done.tileClicked(1);
    EXPECT_EQ(done.state().currentProfileSelected, 5);
    EXPECT_FALSE(done.state().nextEnabled);
}

TEST(UserSelectionTest, TheAgreementLeadsToAddingAChildWhenThereIsNone) {
    AppState app;
    EXPECT_EQ(agreementContinueTarget(app).identifier, screen::kAddChildUser);
    EXPECT_EQ(agreementContinueTarget(app).cameFromViewController, screen::kDataDisclosureAgreement);
    app.kavloProfiles = std::vector<ui::KavloProfilePtr>{profile("p", "Ada")};
    EXPECT_EQ(agreementContinueTarget(app).identifier, screen::kUserSelection);
}

TEST(ProfileSelectionTest, FirstProfileChosenConfirmWritesTheEntry) {
    AppState app;
    RecordingNavigator nav;
    auto ada = profile("ada", "Ada"), bo = profile("bo", "Bo");
    app.kavloProfiles = std::vector<ui::KavloProfilePtr>{ada, bo};
    auto keep = entry(bo);
    app.mapping = ui::KavloMapping{{"UUID-other", keep}, {"UUID-S1", entry(bo)}};
    KavloProfileSelectionPresenter p(&app, &nav, user("S1", 1));
    p.viewDidLoad();
    EXPECT_EQ(p.state().currentProfileSelected, 0);
    EXPECT_EQ(p.state().whoWillBeUsingAccountLabel, "Who will be using S1's account?");
    EXPECT_EQ(p.state().popUpText, "S1\u2019s Mac account is now connected to Kavlo child user Ada.");
    p.profileClicked(1);
    EXPECT_EQ(p.state().popUpText, "S1\u2019s Mac account is now connected to Kavlo child user Bo.");
    p.profileClicked(0);
    p.continuePressed();
    EXPECT_TRUE(p.state().popUpShown);
    p.popUpClosed();
    EXPECT_FALSE(p.state().popUpShown);
    EXPECT_EQ(app.mapping->at("UUID-S1")->kavloProfile, bo);  // nothing recorded yet
    p.confirmPressed();
    EXPECT_EQ(app.mapping->at("UUID-S1")->kavloProfile, ada);
    EXPECT_EQ(app.mapping->at("UUID-S1")->uid, user("S1", 1).uid);
    EXPECT_EQ(app.mapping->at("UUID-other"), keep);
    ASSERT_EQ(nav.shown.size(), 1u);
    EXPECT_EQ(nav.shown[0].identifier, screen::kUserSelection);
    EXPECT_EQ(nav.shown[0].lastMappedSystemUser->uuid, "UUID-S1");

    // No profiles: nothing chosen, and confirming removes the account's entry.
    app.kavloProfiles = std::vector<ui::KavloProfilePtr>{};
    KavloProfileSelectionPresenter empty(&app, &nav, user("S1", 1));
    empty.viewDidLoad();
    EXPECT_EQ(empty.state().currentProfileSelected, -1);
    empty.confirmPressed();
    EXPECT_FALSE(app.mapping->count("UUID-S1"));
    empty.addChildPressed();
    EXPECT_EQ(nav.shown.back().identifier, screen::kAddChildUser);
    EXPECT_EQ(nav.shown.back().cameFromViewController, screen::kKavloProfileSelection);
    empty.goBack();
    EXPECT_EQ(nav.shown.back().identifier, screen::kUserSelection);
}

class KavloSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_.userEmail = "parent@example.com";
        app_.userPassword = "HASH";
        auto known = entry(profile("ada", "Ada"));
        known->uid = "1001";
        auto stale = entry(profile("bo", "Bo"));
        stale->uid = "1002";  // not the uid this computer lists under that UUID
        app_.mapping = ui::KavloMapping{{"UUID-1", known}, {"UUID-2", stale}, {"UUID-3", entry(profile("c", "C"))}};
        KavloSetupDependencies deps;
        deps.control = control_;
        deps.app = &app_;
        deps.navigator = &nav_;
        deps.notifications = &bus_;
        deps.localAccountUids = [] {
            return std::map<std::string, std::string>{{"UUID-1", "1001"}, {"UUID-2", "1009"}};
        };
        deps.ownUid = 1000;
        presenter_ = KavloSetupPresenter::create(deps, [] {});
        presenter_->viewDidLoad();
        auto login = control_->take();
        ASSERT_EQ(login.command, "login");
        EXPECT_EQ(login.email, "parent@example.com");
        login.login({}, std::nullopt);
    }
    void notify() { bus_.deliver(std::string("service:") + apps::kStatusUIChangedNotification); }
    void answerStatus(std::optional<Value> progress, std::optional<Value> error = std::nullopt) {
        notify();
        auto call = control_->take();
        ASSERT_EQ(call.command, "status");
        EXPECT_EQ(call.uid, 1000);
        call.status(statusWith(0, std::move(progress), std::move(error)), std::nullopt);
    }

    AppState app_;
    RecordingNavigator nav_;
    FakeNotifications bus_;
    std::shared_ptr<FakeControlPort> control_ = std::make_shared<FakeControlPort>();
    std::shared_ptr<KavloSetupPresenter> presenter_;
};

TEST_F(KavloSetupTest, FollowsTheProgressToOneHundredThenSendsOnlyThisComputersEntries) {
    answerStatus(Value(50));
    answerStatus(Value(70));
    EXPECT_TRUE(control_->pending.empty());
    EXPECT_TRUE(presenter_->state().inProgressShown);
    answerStatus(Value(100));
    auto map = control_->take();
    ASSERT_EQ(map.command, "map");
    ASSERT_EQ(map.mapping.size(), 1u);
    EXPECT_TRUE(map.mapping.count("UUID-1"));
    map.error(std::nullopt);
    ASSERT_EQ(nav_.shown.size(), 1u);
    EXPECT_EQ(nav_.shown[0].identifier, screen::kKavloSetupSuccess);
}

TEST_F(KavloSetupTest, EveryErrorTextLeavesAWayOn) {
    struct Row {
        std::int64_t code;
        const char* text;
        const char* button;
    };
    for (const Row& r : {Row{608, "Registration Failed! Device registered to another account.", "Login"},
                         Row{615, "Not Authorized", "Retry"}, Row{302, "Registration failed - 302", "Retry"}}) {
        answerStatus(Value(100), Value(r.code));
        EXPECT_TRUE(control_->pending.empty()) << r.code;  // no map with an error
        EXPECT_EQ(presenter_->state().errorText, r.text);
        EXPECT_EQ(presenter_->state().retryTitle, r.button);
        EXPECT_TRUE(presenter_->state().retryShown);
        EXPECT_FALSE(presenter_->state().inProgressShown);
    }
    // A failed status request and a failed map show their text with the button too.
    notify();
    control_->take().status(nullptr, serviceError(2, "down"));
    EXPECT_EQ(presenter_->state().errorText, "Registration status failed with Error - 2 down");
    answerStatus(Value(100));
    control_->take().error(serviceError(203, "bad"));
    EXPECT_EQ(presenter_->state().errorText, "Error Code:203 Profile Mapping Error. Please contact support.");
    EXPECT_TRUE(presenter_->state().retryShown);
    presenter_->retryPressed();
    EXPECT_EQ(nav_.shown.back().identifier, screen::kSignIn);
    // A closed connection at the map: the session is gone.
    answerStatus(Value(100));
    control_->take().error(clientError(8));
    EXPECT_TRUE(nav_.shown.back().sessionExpired);
    EXPECT_FALSE(app_.mapping);
    EXPECT_FALSE(app_.kavloProfiles);
}

TEST_F(KavloSetupTest, AFailedLoginShowsItsTextWithRetry) {
    AppState app;
    RecordingNavigator nav;
    auto control = std::make_shared<FakeControlPort>();
    KavloSetupDependencies deps;
    deps.control = control;
    deps.app = &app;
    deps.navigator = &nav;
    auto p = KavloSetupPresenter::create(deps, [] {});
    p->viewDidLoad();
    control->take().login({}, serviceError(104, "Username or password incorrect. Please try again."));
    EXPECT_EQ(p->state().errorText, "Username or password incorrect. Please try again.");
    EXPECT_TRUE(p->state().retryShown);
    // A screen gone before its answer: nothing runs.
    p->statusChangeNotificationReceived();
    auto call = control->take();
    p.reset();
    call.status(statusWith(0, Value(100)), std::nullopt);
    EXPECT_TRUE(control->pending.empty());
}

TEST(AddChildTest, TheChecksInTheirOrderOnAFixedDate) {
    const CalendarDate today{2026, 6, 15};
    struct Row {
        std::string name, day;
        int month;
        std::string year;
        const char* problem;  // none: accepted
        int age;
    };
    const std::string fifty(50, 'a');
    const Row rows[] = {
        {"", "01", 0, "2020", addchildtext::kEmpty, 0},
        {"   ", "01", 0, "2020", addchildtext::kSpecial, 0},
        {"Ann-Marie", "01", 0, "2020", addchildtext::kSpecial, 0},
        {"O'Neil", "01", 0, "2020", addchildtext::kSpecial, 0},
        {"Ann\tMarie", "01", 0, "2020", addchildtext::kSpecial, 0},  // only a space counts as one
        {fifty + "a", "01", 0, "2020", addchildtext::kTooLong, 0},
        {fifty, "01", 0, "2020", nullptr, 6},
        {"Ann Marie", "01", 0, "2020", nullptr, 6},
        {"\u00c9lodie", "01", 0, "2020", nullptr, 6},
        {"\u674e\u5c0f\u9f99", "01", 0, "2020", nullptr, 6},
        {"Ada", "31", 3, "2020", addchildtext::kBadBirthday, 0},  // 31 April
        {"Ada", "29", 1, "2023", addchildtext::kBadBirthday, 0},  // not a leap year
        {"Ada", "29", 1, "2024", nullptr, 2},
        {"Ada", "01", -1, "2020", addchildtext::kBadBirthday, 0},  // no month chosen
        {"Ada", "16", 5, "2025", addchildtext::kTooYoung, 0},      // first birthday tomorrow
        {"Ada", "15", 5, "2025", nullptr, 1},                      // turned 1 today
        {"Ada", "15", 5, "2005", addchildtext::kTooOld, 0},        // turned 21 today
        {"Ada", "16", 5, "2005", nullptr, 20},                     // 21 tomorrow
    };
    for (const Row& r : rows) {
        int age = -1;
        auto problem = checkChildEntries({r.name, r.day, r.month, r.year}, today, &age);
        if (r.problem) {
            EXPECT_EQ(problem.value_or("(accepted)"), r.problem) << r.name << " " << r.day << "/" << r.month;
        } else {
            EXPECT_FALSE(problem) << r.name << ": " << problem.value_or("");
            EXPECT_EQ(age, r.age) << r.name;
        }
    }
    EXPECT_EQ(monthText(2), "03");
    EXPECT_EQ(monthText(11), "12");
    EXPECT_EQ(monthText(-1), "00");
}

TEST(AddChildTest, SendsTheRequestAppendsTheChildAndGoesWhereItCameFrom) {
    struct Row {
        const char* from;
        const char* target;
        bool backShown;
    };
    for (const Row& r : {Row{screen::kKavloProfileSelection, screen::kKavloProfileSelection, true},
                         Row{screen::kDataDisclosureAgreement, screen::kUserSelection, false},
                         Row{screen::kReassignChildUserSelection, screen::kReassignChildUserSelection, true}}) {
        AppState app;
        app.kavloProfiles = std::vector<ui::KavloProfilePtr>{profile("ada", "Ada")};
        RecordingNavigator nav;
        auto control = std::make_shared<FakeControlPort>();
        AddChildDependencies deps{control, &app, &nav,
                                  [] {
                                      return CalendarDate{2026, 6, 15};
                                  },
                                  [] { return std::string("Europe/Berlin"); }};
        auto p = AddChildPresenter::create(deps, user("S1", 1), r.from, [] {});
        p->viewWillAppear();
        EXPECT_EQ(p->state().backShown, r.backShown) << r.from;
        p->monitorOnlyClicked();
        p->pictureTaken(Data{1, 2, 3});
        p->pictureTaken(std::nullopt);  // a cancelled or undrawable picture keeps the first
        p->donePressed({"Bo Jr", "07", 2, "2018"});
        EXPECT_FALSE(p->state().doneEnabled);
        EXPECT_FALSE(p->state().backShown);
        p->donePressed({"Bo Jr", "07", 2, "2018"});  // one press, one request
        ASSERT_EQ(control->pending.size(), 1u);
        auto call = control->take();
        EXPECT_EQ(call.child.name, "Bo Jr");
        EXPECT_EQ(call.child.dob, "20180307");
        EXPECT_EQ(call.child.age, "8");
        EXPECT_EQ(call.child.filterLevel, "4");
        EXPECT_EQ(call.child.timezone, "Europe/Berlin");
        EXPECT_EQ(call.child.imageData, (Data{1, 2, 3}));

        // A failure: the text, the button back, the entries kept, nothing added.
        call.reply(std::nullopt, serviceError(402, "refused"));
        EXPECT_EQ(p->state().statusText, "Add child failed!");
        EXPECT_TRUE(p->state().doneEnabled);
        EXPECT_EQ(p->state().backShown, r.backShown);
        EXPECT_EQ(app.kavloProfiles->size(), 1u);
        EXPECT_TRUE(nav.shown.empty());

        // Leaving and coming back resets the choice to monitor and manage.
        p->viewWillAppear();
        p->donePressed({"Bo Jr", "07", 2, "2018"});
        auto again = control->take();
        EXPECT_EQ(again.child.filterLevel, "5");
        again.reply(Dictionary{{"uuid", Value("bo")},
                               {"name", Value("Bo Jr")},
                               {"thumbnail", Value("https://p/bo.png")},
                               {"age", Value("8")},
                               {"filter_level_id", Value("5")}},
                    std::nullopt);
        ASSERT_EQ(app.kavloProfiles->size(), 2u);
        EXPECT_EQ(app.kavloProfiles->back()->identifier, "bo");
        EXPECT_EQ(app.kavloProfiles->back()->thumbnailURL, "https://p/bo.png");
        ASSERT_EQ(nav.shown.size(), 1u);
        EXPECT_EQ(nav.shown[0].identifier, r.target);
        if (std::string(r.target) != screen::kUserSelection) {
            EXPECT_EQ(nav.shown[0].systemUser->uuid, "UUID-S1");
        }
    }
}

TEST(AddChildTest, WithoutAPictureNoImageIsSentAndAReplyWithoutIdentifierIsAFailure) {
    AppState app;
    RecordingNavigator nav;
    auto control = std::make_shared<FakeControlPort>();
    AddChildDependencies deps{control, &app, &nav, [] { return CalendarDate{2026, 6, 15}; }, {}};
    auto p = AddChildPresenter::create(deps, std::nullopt, screen::kDataDisclosureAgreement, [] {});
    p->donePressed({"Ada", "01", 0, "2020"});
    auto call = control->take();
    EXPECT_FALSE(call.child.imageData);
    call.reply(Dictionary{{"name", Value("Ada")}}, std::nullopt);
    EXPECT_EQ(p->state().statusText, "Add child failed!");
    EXPECT_FALSE(app.kavloProfiles);
    p->goBack();  // no way back to the agreement
    EXPECT_TRUE(nav.shown.empty());
}

}  // namespace
