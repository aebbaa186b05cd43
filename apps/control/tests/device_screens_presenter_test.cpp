// The screens of a set-up computer without a display, against a fake control port: home, both
// reassign steps, the parent-mode screens and disabling filtering. Each change goes to the service
// first; the application's mapping and parent-mode record change only when it was taken.

#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/control/core/AccountList.h"
#include "apps/control/core/DisableFilterPresenter.h"
#include "apps/control/core/HomePresenter.h"
#include "apps/control/core/ParentModePresenter.h"
#include "apps/control/core/ReassignPresenter.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/tests/ControlFakes.h"
#include "platform/time/LocalTime.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::control::test;

namespace {

// 2026-03-10 10:00:00 UTC.
constexpr double kNow = 1773136800;
constexpr double kDateEpoch = 978307200;

ui::KavloProfilePtr profile(const std::string& id, const std::string& name) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = id;
    p->name = name;
    return p;
}

ui::SystemUser account(const std::string& name, const std::string& uid, const std::string& uuid, int type) {
    ui::SystemUser u;
    u.name = name;
    u.uid = uid;
    u.uuid = uuid;
    u.type = type;
    u.admin = type == 0;
    return u;
}

std::shared_ptr<ui::KavloFilterStatus> parentModeStatus(bool on) {
    auto s = std::make_shared<ui::KavloFilterStatus>();
    s->reply["filter"] = Value(Dictionary{{"parentmodeenabled", Value(on ? "1" : "0")}});
    return s;
}

class DeviceScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        LocalTime::reloadTimeZone();
        emma_ = profile("p-emma", "emma");
        noah_ = profile("p-noah", "noah smith");
        app_.kavloProfiles = std::vector<ui::KavloProfilePtr>{emma_, noah_};
        app_.mapping = ui::KavloMapping{{"U-KIM", entry(emma_)}, {"U-LEE", entry(noah_)}};
        // Directory order.
        accounts_ = {account("Pat Parent", "1001", "U-PAT", 0), account("Kim", "1002", "U-KIM", 1),
                     account("Visitor", "1003", "U-VIS", 2), account("Lee", "1004", "U-LEE", 1),
                     account("Sam Admin", "1005", "U-SAM", 0)};
    }
    static ui::KavloProfileUIDPtr entry(ui::KavloProfilePtr p) {
        auto e = std::make_shared<ui::KavloProfileUID>();
        e->kavloProfile = std::move(p);
        return e;
    }
    ScreenDependencies deps() {
        ScreenDependencies d;
        d.app = &app_;
        d.navigator = &navigator_;
        d.localAccounts = [this] { return accounts_; };
        return d;
    }
    ParentModeDependencies parentModeDeps() {
        ParentModeDependencies d;
        d.screen = deps();
        d.control = control_;
        d.notifications = &bus_;
        d.consoleAccount = [this] { return console_; };
        d.fullNameForUid = [](const std::string& uid) { return uid == "1004" ? "Lee" : uid == "1002" ? "Kim" : uid; };
        d.now = [] { return kNow; };
        return d;
    }
    std::string mappedProfile(const std::string& uuid) const {
        auto it = app_.mapping->find(uuid);
        return it == app_.mapping->end() ? "" : it->second->kavloProfile->identifier;
    }
    // The record of parent mode for Lee (uid 1004).
    void leeInParentMode() {
        ui::ParentModeRecord r;
        r.key = "U-LEE";
        r.profile = entry(noah_);
        r.profile->uid = "1004";
        r.duration = "System Sleep";
        app_.parentModeMapping = r;
        app_.mapping->erase("U-LEE");
    }
    std::string lastShown() const { return navigator_.shown.empty() ? "" : navigator_.shown.back().identifier; }

    AppState app_;
    std::shared_ptr<FakeControlPort> control_ = std::make_shared<FakeControlPort>();
    RecordingNavigator navigator_;
    FakeNotifications bus_;
    std::vector<ui::SystemUser> accounts_;
    std::optional<ConsoleAccount> console_ = ConsoleAccount{"1002", "U-KIM", "Kim"};
    ui::KavloProfilePtr emma_, noah_;
};

std::vector<std::string> names(const std::vector<ui::SystemUser>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.name);
    return out;
}

// --- Home --------------------------------------------------------------------------------------

TEST_F(DeviceScreensTest, HomeListsStandardGuestAdminWithProfilesAndFillsTheMappingsUids) {
    auto home = HomePresenter::create(deps(), nullptr);
    home->viewDidLoad();
    const auto& users = home->state().systemUsers;
    EXPECT_EQ(names(users), (std::vector<std::string>{"Kim", "Lee", "Visitor", "Pat Parent", "Sam Admin"}));
    EXPECT_EQ(home->state().currentProfileSelected, -1);
    EXPECT_EQ(HomePresenter::profileLine(users[0]), "Emma");
    EXPECT_EQ(HomePresenter::profileLine(users[1]), "Noah Smith");
    EXPECT_EQ(HomePresenter::profileLine(users[2]), "Filtering disabled");
    // The entries learn their accounts' uids: "map" sends only entries that have one.
    EXPECT_EQ(app_.mapping->at("U-KIM")->uid, std::optional<std::string>("1002"));
    EXPECT_EQ(app_.mapping->at("U-LEE")->uid, std::optional<std::string>("1004"));

    app_.mapping.reset();
    home->viewDidLoad();
    for (const auto& u : home->state().systemUsers) EXPECT_EQ(HomePresenter::profileLine(u), "Filtering disabled");
}

TEST_F(DeviceScreensTest, HomeClickOpensTheProfileChoiceUnlessTheAccountIsInParentMode) {
    leeInParentMode();
    auto home = HomePresenter::create(deps(), nullptr);
    home->viewDidLoad();
    // Lee (index 1) is in parent mode: shows "Filtering disabled" and the pop-up.
    EXPECT_EQ(HomePresenter::profileLine(home->state().systemUsers[1]), "Filtering disabled");
    home->handleProfileClick(1);
    EXPECT_TRUE(home->state().popUpShown);
    EXPECT_TRUE(navigator_.shown.empty());
    home->popUpContinueButtonPressed();
    EXPECT_FALSE(home->state().popUpShown);
    // Out of range: nothing.
    home->handleProfileClick(5);
    home->handleProfileClick(-1);
    EXPECT_TRUE(navigator_.shown.empty());
    // Unmapped or mapped alike.
    home->handleProfileClick(2);
    ASSERT_EQ(lastShown(), screen::kReassignChildUserSelection);
    ASSERT_TRUE(navigator_.shown.back().systemUser);
    EXPECT_EQ(navigator_.shown.back().systemUser->uuid, "U-VIS");
    EXPECT_EQ(home->state().currentProfileSelected, 2);
}

// --- Reassign, step 1 --------------------------------------------------------------------------

TEST_F(DeviceScreensTest, ReassignAccountStepStartsOnTheFirstAdministratorAndGuardsNext) {
    auto step = ReassignAccountPresenter::create(deps(), nullptr);
    step->viewDidLoad();
    EXPECT_EQ(names(step->state().systemUsers),
              (std::vector<std::string>{"Pat Parent", "Sam Admin", "Kim", "Lee", "Visitor"}));
    EXPECT_TRUE(step->state().nextEnabled);
    step->nextButtonPressed();
    ASSERT_EQ(lastShown(), screen::kReassignChildUserSelection);
    EXPECT_EQ(navigator_.shown.back().systemUser->name, "Pat Parent");

    leeInParentMode();
    step->handleProfileClick(3);
    step->nextButtonPressed();
    EXPECT_TRUE(step->state().popUpShown);
    EXPECT_EQ(navigator_.shown.size(), 1u);
    step->popUpContinueButtonPressed();
    EXPECT_FALSE(step->state().popUpShown);

    // No account at all: Next is off and does nothing.
    accounts_.clear();
    auto empty = ReassignAccountPresenter::create(deps(), nullptr);
    empty->viewDidLoad();
    EXPECT_FALSE(empty->state().nextEnabled);
    empty->nextButtonPressed();
    EXPECT_EQ(navigator_.shown.size(), 1u);
}

// --- Reassign, step 2 --------------------------------------------------------------------------

class ReassignProfileTest : public DeviceScreensTest {
protected:
    std::shared_ptr<ReassignProfilePresenter> open(const std::string& uuid) {
        auto users = listAccounts(accounts_, AccountOrder::administratorsFirst, *app_.mapping);
        for (const auto& u : users) {
            if (u.uuid == uuid) {
                auto p = ReassignProfilePresenter::create(deps(), control_, u, nullptr);
                p->viewDidLoad();
                return p;
            }
        }
        return nullptr;
    }
};

TEST_F(ReassignProfileTest, PreselectsTheCurrentProfileElseTheFirst) {
    EXPECT_EQ(open("U-LEE")->state().currentProfileSelected, 1);
    auto visitor = open("U-VIS");
    EXPECT_EQ(visitor->state().currentProfileSelected, 0);
    EXPECT_EQ(visitor->state().whoWillBeUsing, "Who will be using Visitor's account?");
    // Until a tile is clicked, the pop-up keeps its own wording.
    EXPECT_EQ(visitor->state().confirmationText, text::kReassignConfirmDefault);
    visitor->handleProfileClick(1);
    EXPECT_EQ(visitor->state().confirmationText,
              "Visitor\u2019s Mac account is now connected to Kavlo child user noah smith.");
}

TEST_F(ReassignProfileTest, TheChoiceReachesTheMappingOnlyOnceTheServiceTookIt) {
    auto step = open("U-VIS");
    step->handleProfileClick(1);
    step->continueButtonPressed();
    EXPECT_TRUE(step->state().popUpShown);
    EXPECT_FALSE(step->state().backShown);
    step->confirmationPopUpViewContinueButtonPressed();
    ASSERT_EQ(control_->commands(), std::vector<std::string>{"map"});
    // A second press while it is out sends nothing more.
    step->confirmationPopUpViewContinueButtonPressed();
    EXPECT_EQ(control_->pending.size(), 1u);
    const auto sent = control_->pending.front().mapping;
    // The whole mapping goes, the new entry with its uid.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.at("U-VIS")->kavloProfile->identifier, "p-noah");
    EXPECT_EQ(sent.at("U-VIS")->uid, std::optional<std::string>("1003"));
    EXPECT_EQ(sent.at("U-KIM")->kavloProfile->identifier, "p-emma");
    EXPECT_EQ(mappedProfile("U-VIS"), "");

    control_->take().error(std::nullopt);
    EXPECT_EQ(mappedProfile("U-VIS"), "p-noah");
    EXPECT_EQ(lastShown(), screen::kHome);
}

TEST_F(ReassignProfileTest, RefusedOrLostMapLeavesTheMappingAsItWas) {
    struct Case {
        const char* name;
        Error error;
        bool expired;
    } cases[] = {
        {"token refused", serviceError(202, "Invalid token"), false},
        {"bad parameter", serviceError(203, "Missing parameter"), false},
        {"connection closed", clientError(8), true},
        {"code 8 of another domain", serviceError(8, "closed"), true},
        {"no service", clientError(2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        navigator_.shown.clear();
        auto step = open("U-KIM");
        step->handleProfileClick(1);
        step->continueButtonPressed();
        step->confirmationPopUpViewContinueButtonPressed();
        control_->take().error(c.error);
        if (c.expired) {
            ASSERT_EQ(navigator_.shown.size(), 1u);
            EXPECT_TRUE(navigator_.shown[0].sessionExpired);
            EXPECT_FALSE(app_.mapping);
            EXPECT_FALSE(app_.kavloProfiles);
            continue;
        }
        EXPECT_TRUE(navigator_.shown.empty());
        EXPECT_EQ(mappedProfile("U-KIM"), "p-emma");
        EXPECT_TRUE(step->state().popUpShown);
        ASSERT_TRUE(step->state().message);
        EXPECT_NE(step->state().message->find(c.error.localizedDescription()), std::string::npos);
        // Change closes it; pressing Continue again sends the whole mapping again.
        step->confirmationPopUpViewContinueButtonPressed();
        EXPECT_EQ(control_->commands(), std::vector<std::string>{"map"});
        control_->take();
    }
}

TEST_F(ReassignProfileTest, WithoutProfilesContinueUnmapsTheAccount) {
    app_.kavloProfiles = std::vector<ui::KavloProfilePtr>{};
    auto step = open("U-KIM");
    step->handleProfileClick(0);  // no tile: ignored
    step->continueButtonPressed();
    step->confirmationPopUpViewContinueButtonPressed();
    ASSERT_EQ(control_->commands(), std::vector<std::string>{"map"});
    EXPECT_EQ(control_->pending.front().mapping.count("U-KIM"), 0u);
    control_->take().error(std::nullopt);
    EXPECT_EQ(app_.mapping->count("U-KIM"), 0u);
    EXPECT_EQ(mappedProfile("U-LEE"), "p-noah");
}

TEST_F(ReassignProfileTest, AddChildOpensItsScreenForTheAccount) {
    auto step = open("U-KIM");
    step->addChildButtonPressed();
    ASSERT_EQ(lastShown(), screen::kAddChildUser);
    EXPECT_EQ(navigator_.shown.back().systemUser->uuid, "U-KIM");
    EXPECT_EQ(navigator_.shown.back().cameFromViewController,
              std::optional<std::string>(screen::kReassignChildUserSelection));
}

// --- Parent mode: the texts --------------------------------------------------------------------

TEST(ParentModeTexts, EndTimesDurationsHeadingsAndTheConflict) {
    ::setenv("TZ", "UTC", 1);
    LocalTime::reloadTimeZone();
    const double midnight = LocalTime::unixFromLocal(2026, 3, 10);
    struct End {
        int hour, minute;
        const char* text;
    } ends[] = {{0, 5, "12:05 am"},   {9, 30, "9:30 am"}, {11, 59, "11:59 am"}, {12, 0, "12:00 pm"},
                {12, 30, "12:30 pm"}, {13, 0, "1:00 pm"}, {23, 59, "11:59 pm"}};
    for (const auto& e : ends) EXPECT_EQ(endTimeText(midnight + e.hour * 3600 + e.minute * 60), e.text) << e.text;
    // A time tomorrow reads as a time, the heading says tomorrow.
    EXPECT_EQ(endTimeText(midnight + 86400 + 7 * 3600 + 5 * 60), "7:05 am");

    struct Duration {
        int option;
        const char* hours;
        const char* minutes;
        std::optional<std::int32_t> seconds;
        const char* parameter;
        const char* fixedText;
    } durations[] = {
        {1, "", "", 1800, nullptr, nullptr},
        {2, "", "", 3600, nullptr, nullptr},
        {3, "2", "5", 7500, nullptr, nullptr},
        {3, "", "45", 2700, nullptr, nullptr},
        {3, "", "", 0, nullptr, nullptr},
        {3, "23", "59", 86340, nullptr, nullptr},
        {3, "abc", "", std::nullopt, nullptr, nullptr},
        {3, "24", "", std::nullopt, nullptr, nullptr},
        {3, "0", "", std::nullopt, nullptr, nullptr},
        {3, "1", "60", std::nullopt, nullptr, nullptr},
        {4, "", "", 86400, "shutdown", "System Close"},
        {5, "", "", 86400, "sleep", "System Sleep"},
        {0, "", "", 0, nullptr, nullptr},
        {6, "", "", 0, nullptr, nullptr},
    };
    for (const auto& d : durations) {
        SCOPED_TRACE(std::to_string(d.option) + " " + d.hours + ":" + d.minutes);
        EXPECT_EQ(durationInSeconds(d.option, d.hours, d.minutes), d.seconds);
        const DurationOption* o = durationOption(d.option);
        if (!o) continue;
        EXPECT_STREQ(o->parameter ? o->parameter : "", d.parameter ? d.parameter : "");
        if (d.fixedText) {
            EXPECT_EQ(durationStringFor(d.option, 86400, midnight), d.fixedText);
        } else if (d.seconds) {
            EXPECT_EQ(durationStringFor(d.option, *d.seconds, midnight), endTimeText(midnight + *d.seconds));
        }
    }

    const double now = midnight + 10 * 3600;
    EXPECT_EQ(parentModeEnabledHeading(midnight + 86340, now), "Parent mode enabled until");
    EXPECT_EQ(parentModeEnabledHeading(midnight + 86341, now), "Parent mode enabled until tomorrow");
    EXPECT_EQ(parentModeEnabledHeading(now + 1800, now), "Parent mode enabled until");

    EXPECT_EQ(conflictText("Kim", "Lee"),
              "If you enable parent mode for \"Kim\", parent mode will disable for \"Lee\" mac user.");
}

// --- Parent mode: starting ---------------------------------------------------------------------

TEST_F(DeviceScreensTest, EnableStartsForTheConsoleAccountAndCommitsOnlyOnSuccess) {
    auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
    screen->viewDidLoad();
    EXPECT_EQ(screen->state().selectedOption, 1);
    EXPECT_FALSE(screen->state().customFieldsEnabled);
    EXPECT_FALSE(screen->state().overlayShown());
    EXPECT_FALSE(screen->viewDidAppear());
    app_.mapping->at("U-KIM")->uid = "1002";
    screen->radioClicked(2);
    screen->enableButtonPressed("", "");
    ASSERT_EQ(control_->commands(), std::vector<std::string>{"enableparentmode"});
    const ParentModeStart start = control_->pending.front().start;
    EXPECT_DOUBLE_EQ(start.endDate, kNow + 3600 - kDateEpoch);
    EXPECT_FALSE(start.parameter);
    EXPECT_EQ(start.durationString, "11:00 am");
    EXPECT_EQ(start.profileId, "p-emma");
    EXPECT_EQ(start.uid, "1002");
    EXPECT_EQ(start.uuid, "U-KIM");
    // Nothing changes before the answer.
    EXPECT_EQ(mappedProfile("U-KIM"), "p-emma");
    EXPECT_FALSE(app_.parentModeMapping);

    control_->take().error(std::nullopt);
    EXPECT_EQ(app_.mapping->count("U-KIM"), 0u);
    ASSERT_TRUE(app_.parentModeMapping);
    EXPECT_EQ(app_.parentModeMapping->key, std::optional<std::string>("U-KIM"));
    EXPECT_EQ(app_.parentModeMapping->profile->uid, std::optional<std::string>("1002"));
    EXPECT_EQ(app_.parentModeMapping->duration, std::optional<std::string>("11:00 am"));
    ASSERT_TRUE(app_.parentModeMapping->endDate);
    EXPECT_DOUBLE_EQ(unixFromDate(*app_.parentModeMapping->endDate), kNow + 3600);
    EXPECT_EQ(lastShown(), screen::kParentModeEnabled);

    // Shown again while the console account is in parent mode: the enabled screen instead.
    auto again = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
    EXPECT_TRUE(again->viewDidAppear());
    // Ending puts the profile back.
    app_.disableParentMode();
    EXPECT_EQ(mappedProfile("U-KIM"), "p-emma");
}

TEST_F(DeviceScreensTest, AStartTheServiceTookIsRecordedEvenWhenTheScreenHasGone) {
    auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
    screen->viewDidLoad();
    screen->enableButtonPressed("", "");
    ASSERT_EQ(control_->pending.size(), 1u);
    screen.reset();
    control_->take().error(std::nullopt);
    ASSERT_TRUE(app_.parentModeMapping);
    EXPECT_EQ(app_.mapping->count("U-KIM"), 0u);
    EXPECT_TRUE(navigator_.shown.empty());
}

TEST_F(DeviceScreensTest, EnableUntilSleepOrShutdownSendsTheParameterAndNoEndInTheRecord) {
    for (int option : {4, 5}) {
        SetUp();
        auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
        screen->viewDidLoad();
        screen->radioClicked(option);
        screen->enableButtonPressed("", "");
        ASSERT_EQ(control_->pending.size(), 1u);
        const ParentModeStart start = control_->pending.front().start;
        EXPECT_EQ(start.parameter, std::optional<std::string>(option == 4 ? "shutdown" : "sleep"));
        EXPECT_EQ(start.durationString, option == 4 ? "System Close" : "System Sleep");
        EXPECT_DOUBLE_EQ(start.endDate, kNow + 86400 - kDateEpoch);
        control_->take().error(std::nullopt);
        ASSERT_TRUE(app_.parentModeMapping);
        EXPECT_FALSE(app_.parentModeMapping->endDate);
    }
}

TEST_F(DeviceScreensTest, EnableRefusalsAndWhatIsNeverSent) {
    // A refused start: nothing local changes, the error shows.
    {
        auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
        screen->viewDidLoad();
        screen->enableButtonPressed("", "");
        control_->take().error(serviceError(202, "Invalid token"));
        EXPECT_EQ(mappedProfile("U-KIM"), "p-emma");
        EXPECT_FALSE(app_.parentModeMapping);
        ASSERT_TRUE(screen->state().message);
        EXPECT_NE(screen->state().message->find("Invalid token"), std::string::npos);
        EXPECT_TRUE(navigator_.shown.empty());
    }
    // A custom text the validator refuses.
    {
        auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
        screen->viewDidLoad();
        screen->radioClicked(3);
        EXPECT_TRUE(screen->state().customFieldsEnabled);
        screen->enableButtonPressed("x1", "");
        EXPECT_EQ(screen->state().message, std::optional<std::string>(text::kBadCustomDuration));
        EXPECT_TRUE(control_->pending.empty());
    }
    // The console account has no child profile, or nobody is at the console.
    for (auto console : {std::optional<ConsoleAccount>(ConsoleAccount{"1001", "U-PAT", "Pat Parent"}),
                         std::optional<ConsoleAccount>()}) {
        console_ = console;
        auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
        screen->viewDidLoad();
        screen->enableButtonPressed("", "");
        EXPECT_TRUE(screen->state().noChildPopUpShown);
        EXPECT_TRUE(control_->pending.empty());
        screen->popUpOkButtonPressed();
        EXPECT_FALSE(screen->state().overlayShown());
    }
    // The session gone.
    console_ = ConsoleAccount{"1002", "U-KIM", "Kim"};
    auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
    screen->viewDidLoad();
    screen->enableButtonPressed("", "");
    control_->take().error(clientError(8));
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_TRUE(navigator_.shown[0].sessionExpired);
    EXPECT_FALSE(app_.parentModeMapping);
}

TEST_F(DeviceScreensTest, AnotherAccountsParentModeIsClearedOnlyWhenTheServiceEndedIt) {
    leeInParentMode();
    for (bool endedAtService : {false, true}) {
        SCOPED_TRACE(endedAtService ? "ended" : "goes on");
        auto screen = EnablingParentModePresenter::create(parentModeDeps(), nullptr);
        screen->viewDidLoad();
        EXPECT_FALSE(screen->viewDidAppear());
        screen->enableButtonPressed("", "");
        EXPECT_TRUE(screen->state().confirmationPopUpShown);
        EXPECT_EQ(screen->state().confirmationText,
                  "If you enable parent mode for \"Kim\", parent mode will disable for \"Lee\" mac user.");
        EXPECT_TRUE(control_->pending.empty());
        screen->popUpCancelButtonPressed();
        EXPECT_FALSE(screen->state().overlayShown());
        EXPECT_TRUE(control_->pending.empty());

        screen->enableButtonPressed("", "");
        screen->popUpContinueButtonPressed();
        ASSERT_EQ(control_->commands(), std::vector<std::string>{"stopparentmode"});
        control_->take().error(std::nullopt);
        // Whether Lee's parent mode is over is asked of the service.
        ASSERT_EQ(control_->commands(), std::vector<std::string>{"status"});
        EXPECT_EQ(control_->pending.front().uid, 1004);
        control_->take().status(parentModeStatus(!endedAtService), std::nullopt);
        if (!endedAtService) {
            ASSERT_TRUE(app_.parentModeMapping);
            EXPECT_EQ(app_.parentModeMapping->key, std::optional<std::string>("U-LEE"));
            ASSERT_TRUE(screen->state().message);
            EXPECT_NE(screen->state().message->find("\"Lee\""), std::string::npos);
            EXPECT_TRUE(control_->pending.empty());
            continue;
        }
        // Lee's profile is back, and Kim's parent mode starts with the option still chosen.
        EXPECT_EQ(mappedProfile("U-LEE"), "p-noah");
        ASSERT_EQ(control_->commands(), std::vector<std::string>{"enableparentmode"});
        EXPECT_EQ(control_->pending.front().start.uid, "1002");
        control_->take().error(std::nullopt);
        EXPECT_EQ(app_.parentModeMapping->key, std::optional<std::string>("U-KIM"));
    }
}

// --- Parent mode: the enabled screen -----------------------------------------------------------

TEST_F(DeviceScreensTest, EnabledScreenTexts) {
    struct Case {
        const char* duration;
        std::optional<double> end;
        const char* heading;
        const char* line;
    } cases[] = {
        {"System Sleep", std::nullopt, "Parent mode enabled until", "System Sleep or System Close"},
        {"System Close", kNow + 86400, "Parent mode enabled until", "System Sleep or System Close"},
        {"10:30 am", kNow + 1800, "Parent mode enabled until", "10:30 am"},
        {"7:00 am", kNow + 21 * 3600, "Parent mode enabled until tomorrow", "7:00 am"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        ui::ParentModeRecord r;
        r.key = "U-KIM";
        r.profile = entry(emma_);
        r.profile->uid = "1002";
        r.duration = c.duration;
        if (c.end) r.endDate = dateFromUnix(*c.end);
        app_.parentModeMapping = r;
        auto screen = ParentModeEnabledPresenter::create(parentModeDeps(), nullptr);
        screen->viewDidLoad();
        screen->viewWillAppear();
        EXPECT_EQ(screen->state().heading, c.heading);
        EXPECT_EQ(screen->state().duration, c.line);
    }
}

TEST_F(DeviceScreensTest, StopAndTheEndAnnouncementBringTheEnablingScreenBack) {
    auto inParentMode = [&] {
        ui::ParentModeRecord r;
        r.key = "U-KIM";
        r.profile = entry(emma_);
        r.profile->uid = "1002";
        r.duration = "11:00 am";
        r.endDate = dateFromUnix(kNow + 3600);
        app_.mapping->erase("U-KIM");
        app_.parentModeMapping = r;
    };
    inParentMode();
    auto screen = ParentModeEnabledPresenter::create(parentModeDeps(), nullptr);
    screen->viewDidLoad();
    screen->viewWillAppear();
    EXPECT_EQ(bus_.observers("service:com.kavlo.service.parentmodeupdate"), 1u);

    // The service answers the stop but the status still says on: not shown as done.
    screen->disableButtonPressed();
    control_->take().error(std::nullopt);
    ASSERT_EQ(control_->commands(), std::vector<std::string>{"status"});
    EXPECT_EQ(control_->pending.front().uid, 1002);
    control_->take().status(parentModeStatus(true), std::nullopt);
    EXPECT_TRUE(navigator_.shown.empty());
    EXPECT_TRUE(app_.parentModeMapping);
    EXPECT_TRUE(screen->state().message);

    // A refused stop.
    screen->disableButtonPressed();
    control_->take().error(serviceError(202, "Invalid token"));
    EXPECT_TRUE(navigator_.shown.empty());
    EXPECT_TRUE(app_.parentModeMapping);

    // Done at the service.
    screen->disableButtonPressed();
    control_->take().error(std::nullopt);
    control_->take().status(parentModeStatus(false), std::nullopt);
    EXPECT_EQ(lastShown(), screen::kEnablingParentMode);
    EXPECT_FALSE(app_.parentModeMapping);
    EXPECT_EQ(mappedProfile("U-KIM"), "p-emma");

    // The announcement alone does it too.
    inParentMode();
    navigator_.shown.clear();
    auto other = ParentModeEnabledPresenter::create(parentModeDeps(), nullptr);
    other->viewDidLoad();
    bus_.deliver("service:com.kavlo.service.parentmodeupdate");
    EXPECT_EQ(lastShown(), screen::kEnablingParentMode);
    EXPECT_FALSE(app_.parentModeMapping);
    other.reset();
    screen.reset();
    EXPECT_EQ(bus_.observers("service:com.kavlo.service.parentmodeupdate"), 0u);
}

// --- Disabling filtering -----------------------------------------------------------------------

TEST(DisableTexts, NamesInTheOrderChosen) {
    EXPECT_EQ(namesListText({}), "");
    EXPECT_EQ(namesListText({"A"}), "A.");
    EXPECT_EQ(namesListText({"A", "B"}), "A and B.");
    EXPECT_EQ(namesListText({"A", "B", "C"}), "A, B and C.");
    EXPECT_EQ(namesListText({"A", "B", "C", "D"}), "A, B, C and D.");
    EXPECT_EQ(namesListText({"C", "A"}), "C and A.");
}

TEST_F(DeviceScreensTest, DisableTicksOnlyMappedAccountsAndSendsTheRest) {
    auto screen = DisableFilterPresenter::create(deps(), control_, nullptr);
    screen->viewDidLoad();
    const auto& s = screen->state();
    // Pat, Sam, Kim, Lee, Visitor: ticks on Kim and Lee.
    EXPECT_EQ(s.tickImage(0), nullptr);
    EXPECT_STREQ(s.tickImage(2), "checkMarkNormal.png");
    EXPECT_FALSE(s.disableEnabled);
    screen->handleProfileClick(0);
    EXPECT_TRUE(s.macUsersSelected.empty());
    EXPECT_FALSE(s.disableEnabled);
    screen->handleProfileClick(3);
    screen->handleProfileClick(2);
    EXPECT_STREQ(s.tickImage(2), "checkMarkSelected.png");
    EXPECT_TRUE(s.disableEnabled);
    screen->disableKavloFilterButtonPressed();
    EXPECT_EQ(s.confirmationText, "Kavlo monitoring will be disabled for Lee and Kim.");
    // Cancel keeps the choice.
    screen->confirmationPopUpViewCancelButtonPressed();
    EXPECT_FALSE(s.popUpShown);
    EXPECT_EQ(s.macUsersSelected, (std::vector<std::int64_t>{3, 2}));
    // Unchoosing the last one turns the button off.
    screen->handleProfileClick(3);
    screen->handleProfileClick(2);
    EXPECT_FALSE(s.disableEnabled);
    EXPECT_STREQ(s.tickImage(3), "checkMarkNormal.png");
    screen->disableKavloFilterButtonPressed();
    EXPECT_FALSE(s.popUpShown);

    screen->handleProfileClick(2);
    screen->disableKavloFilterButtonPressed();
    EXPECT_EQ(s.confirmationText, "Kavlo monitoring will be disabled for Kim.");
    screen->confirmationPopUpViewContinueButtonPressed();
    ASSERT_EQ(control_->commands(), std::vector<std::string>{"map"});
    const auto sent = control_->pending.front().mapping;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.count("U-LEE"), 1u);
    EXPECT_EQ(sent.at("U-LEE")->uid, std::optional<std::string>("1004"));

    // Refused: Kim stays mapped and the error shows over the open pop-up.
    control_->take().error(serviceError(202, "Invalid token"));
    EXPECT_EQ(mappedProfile("U-KIM"), "p-emma");
    EXPECT_TRUE(s.popUpShown);
    ASSERT_TRUE(s.message);
    EXPECT_TRUE(navigator_.shown.empty());

    screen->confirmationPopUpViewContinueButtonPressed();
    control_->take().error(std::nullopt);
    EXPECT_EQ(mappedProfile("U-KIM"), "");
    EXPECT_EQ(mappedProfile("U-LEE"), "p-noah");
    EXPECT_EQ(lastShown(), screen::kHome);
}

TEST_F(DeviceScreensTest, DisablingEveryMappedAccountSendsAnEmptyListAndALostSessionKeepsNothing) {
    auto screen = DisableFilterPresenter::create(deps(), control_, nullptr);
    screen->viewDidLoad();
    screen->handleProfileClick(2);
    screen->handleProfileClick(3);
    screen->disableKavloFilterButtonPressed();
    screen->confirmationPopUpViewContinueButtonPressed();
    ASSERT_EQ(control_->pending.size(), 1u);
    EXPECT_TRUE(control_->pending.front().mapping.empty());
    control_->take().error(clientError(8));
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_TRUE(navigator_.shown[0].sessionExpired);
    EXPECT_FALSE(app_.mapping);
}

}  // namespace
