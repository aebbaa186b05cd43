// The settings screen's rules without a display: each switch turned at once and turned back when
// the service refuses (a gone session leads to the sign-in screen instead), and the removal: the
// bar follows the helper's steps, "uninstall" goes to the service once, at the first step, the
// helper hears that it went, and the end text says "Uninstall Complete!" only when the helper and
// the check-out both succeeded.

#include <gtest/gtest.h>

#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SettingsPresenter.h"
#include "apps/control/tests/ControlFakes.h"
#include "apps/control/tests/HelperFakes.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::control::test;

namespace {

class RecordingView : public SettingsView {
public:
    void render(const SettingsViewState& state) override {
        last = state;
        progressSeen.push_back(state.progress);
    }
    SettingsViewState last;
    std::vector<int> progressSeen;
};

class SettingsPresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<SettingsPresenter> make() {
        SettingsDependencies deps;
        deps.control = control_;
        deps.app = &app_;
        deps.navigator = &navigator_;
        deps.helper = helper_;
        deps.executor = executor_;
        deps.quit = [this] { ++quits_; };
        auto p = SettingsPresenter::create(std::move(deps), &view_);
        p->viewDidLoad();
        return p;
    }
    int sent(const std::string& command) const {
        int n = 0;
        for (const auto& p : control_->pending) n += p.command == command;
        return n + answered_[command];
    }
    // Answers the oldest call, which must be `command`.
    void answer(const std::string& command, OptError error = std::nullopt) {
        ASSERT_FALSE(control_->pending.empty()) << "nothing sent; expected " << command;
        auto p = control_->take();
        ASSERT_EQ(p.command, command);
        ++answered_[command];
        p.error(std::move(error));
    }

    std::shared_ptr<FakeControlPort> control_ = std::make_shared<FakeControlPort>();
    std::shared_ptr<FakeHelperRunner> helper_ = std::make_shared<FakeHelperRunner>();
    std::shared_ptr<InlineExecutor> executor_ = std::make_shared<InlineExecutor>();
    AppState app_;
    RecordingNavigator navigator_;
    RecordingView view_;
    int quits_ = 0;
    mutable std::map<std::string, int> answered_;
};

TEST_F(SettingsPresenterTest, SwitchesShowTheStatusFlagsAndAllOffWithoutAStatus) {
    auto p = make();
    EXPECT_EQ(view_.last.switches, (std::array<bool, 4>{false, false, false, false}));
    app_.status = std::make_shared<ui::KavloFilterStatus>();
    app_.status->notifierEnabled = true;
    app_.status->downloadUpdatesEnabled = true;
    auto q = make();
    EXPECT_EQ(view_.last.switches, (std::array<bool, 4>{true, false, true, false}));
    EXPECT_FALSE(view_.last.overlayShown);
    EXPECT_FALSE(view_.last.uninstallShown);
}

TEST_F(SettingsPresenterTest, ASwitchTurnsAtOnceAndKeepsOrRevertsByTheServicesAnswer) {
    struct Case {
        ServiceSwitch which;
        const char* command;
        std::optional<std::int64_t> errorCode;  // none: accepted
    };
    const Case cases[] = {
        {ServiceSwitch::notifier, "notifierstate", std::nullopt},
        {ServiceSwitch::checkUpdates, "autoupdatecheck", std::nullopt},
        {ServiceSwitch::downloadUpdates, "autoupdatedownload", 402},
        {ServiceSwitch::sendDiagnostics, "senddiagnostics", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        app_ = AppState();
        app_.status = std::make_shared<ui::KavloFilterStatus>();
        auto p = make();
        const int i = static_cast<int>(c.which);
        p->switchPressed(c.which);
        EXPECT_TRUE(view_.last.switches[i]) << "turned before the answer";
        ASSERT_EQ(control_->pending.size(), 1u);
        EXPECT_EQ(control_->pending.front().email, "1");  // the state sent
        answer(c.command, c.errorCode ? std::optional<Error>(serviceError(*c.errorCode, "no")) : std::nullopt);
        bool flag = false;
        switch (c.which) {
            case ServiceSwitch::notifier: flag = app_.status->notifierEnabled; break;
            case ServiceSwitch::checkUpdates: flag = app_.status->checkUpdatesEnabled; break;
            case ServiceSwitch::downloadUpdates: flag = app_.status->downloadUpdatesEnabled; break;
            case ServiceSwitch::sendDiagnostics: flag = app_.status->sendDiagnosticsEnabled; break;
        }
        EXPECT_EQ(view_.last.switches[i], !c.errorCode);
        EXPECT_EQ(flag, !c.errorCode) << "the flag changes only when the service took it";
        EXPECT_TRUE(navigator_.shown.empty());
    }
}

TEST_F(SettingsPresenterTest, TwoQuickPressesThenARefusalOfTheSecondEndWhereTheFirstLeftIt) {
    auto p = make();
    p->switchPressed(ServiceSwitch::notifier);  // on
    p->switchPressed(ServiceSwitch::notifier);  // off
    answer("notifierstate");
    EXPECT_FALSE(view_.last.switches[0]);
    answer("notifierstate", serviceError(7, "no"));
    // The refused press asked for off: the switch goes back to on, what the service holds.
    EXPECT_TRUE(view_.last.switches[0]);
}

TEST_F(SettingsPresenterTest, ASwitchWhoseSessionIsGoneLeadsToTheSignInScreen) {
    app_.mapping = ui::KavloMapping{};
    app_.kavloProfiles = std::vector<ui::KavloProfilePtr>{};
    auto p = make();
    p->switchPressed(ServiceSwitch::checkUpdates);
    answer("autoupdatecheck", clientError(8));
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_EQ(navigator_.shown[0].identifier, screen::kSignIn);
    EXPECT_TRUE(navigator_.shown[0].sessionExpired);
    EXPECT_FALSE(app_.mapping.has_value());
    EXPECT_FALSE(app_.kavloProfiles.has_value());
}

TEST_F(SettingsPresenterTest, ConfirmationShowsAndNoOrCloseHidesItWithoutRunningAnything) {
    auto p = make();
    p->uninstallKavloPressed();
    EXPECT_TRUE(view_.last.overlayShown);
    EXPECT_TRUE(view_.last.confirmationShown);
    p->confirmationNoPressed();
    EXPECT_FALSE(view_.last.overlayShown);
    EXPECT_FALSE(view_.last.confirmationShown);
    EXPECT_TRUE(view_.last.homeButtonsShown);
    p->uninstallKavloPressed();
    p->confirmationClosePressed();
    EXPECT_FALSE(view_.last.confirmationShown);
    EXPECT_TRUE(helper_->runs.empty());
    EXPECT_TRUE(control_->pending.empty());
}

TEST_F(SettingsPresenterTest, ProgressIsTwentyFivePerStep) {
    const std::pair<int, int> rows[] = {{0, 0}, {1, 25}, {2, 50}, {3, 75}, {4, 100}, {9, 100}, {-3, 0}};
    for (auto [step, percent] : rows) EXPECT_EQ(SettingsPresenter::progressForStep(step), percent) << step;
}

struct RemovalCase {
    const char* name;
    std::vector<int> steps;        // the helper's steps, in order
    bool answerCheckOutAfterStep;  // the service answers "uninstall" right after the steps
    std::optional<std::int64_t> checkOutError;
    bool helperFails;
    bool helperRefused;  // the prompt was dismissed before anything ran
    const char* heading;
    int uninstallsSent;
    std::vector<std::string> toHelper;  // what the helper was told
};

TEST_F(SettingsPresenterTest, RemovalEndsByTheHelperAndTheCheckOut) {
    const RemovalCase cases[] = {
        {"all good", {1, 2, 3, 4}, true, std::nullopt, false, false, text::kUninstallComplete, 1, {"sent\n"}},
        {"step 1 twice sends once",
         {1, 1, 2, 3, 4},
         true,
         std::nullopt,
         false,
         false,
         text::kUninstallComplete,
         1,
         {"sent\n"}},
        {"check-out refused", {1, 2, 3, 4}, true, 615, false, false, text::kUninstallFailed, 1, {"failed\n"}},
        {"helper fails later", {1, 2}, true, std::nullopt, true, false, text::kUninstallFailed, 1, {"sent\n"}},
        {"prompt refused", {}, false, std::nullopt, true, true, text::kUninstallFailed, 0, {}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        control_->pending.clear();
        answered_.clear();
        helper_->runs.clear();
        view_.progressSeen.clear();
        auto p = make();
        p->uninstallKavloPressed();
        p->confirmationContinueAnywayPressed();
        auto run = helper_->last();
        ASSERT_TRUE(run);
        EXPECT_EQ(run->action, apps::HelperAction::uninstall);
        EXPECT_TRUE(view_.last.uninstallShown);
        EXPECT_FALSE(view_.last.confirmationShown);
        EXPECT_TRUE(view_.last.overlayShown);
        EXPECT_FALSE(view_.last.closeShown);
        EXPECT_FALSE(view_.last.homeButtonsShown);
        EXPECT_EQ(view_.last.heading, text::kUninstalling);
        EXPECT_EQ(view_.last.progress, 5);
        for (int s : c.steps) run->step(s);
        if (!c.steps.empty()) {
            EXPECT_EQ(view_.last.progress, SettingsPresenter::progressForStep(c.steps.back()));
        }
        EXPECT_EQ(sent("uninstall"), c.uninstallsSent);
        if (c.answerCheckOutAfterStep && c.uninstallsSent) {
            answer("uninstall",
                   c.checkOutError ? std::optional<Error>(serviceError(*c.checkOutError, "no")) : std::nullopt);
        }
        EXPECT_EQ(view_.last.heading, text::kUninstalling) << "not over before the helper is";
        run->end(c.helperFails ? std::optional<Error>(c.helperRefused ? helperRefused()
                                                                      : Error::make("KavloAdmin", 1, "step failed"))
                               : std::nullopt);
        EXPECT_EQ(view_.last.heading, c.heading);
        EXPECT_EQ(run->input, c.toHelper);
        EXPECT_TRUE(view_.last.closeShown);
        EXPECT_FALSE(view_.last.progressShown);
        EXPECT_EQ(sent("uninstall"), c.uninstallsSent);
        if (c.heading == std::string(text::kUninstallFailed)) {
            EXPECT_TRUE(view_.last.detail.has_value());
        }
    }
}

TEST_F(SettingsPresenterTest, AHelperDoneBeforeTheCheckOutAnswerWaitsForIt) {
    auto p = make();
    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    auto run = helper_->last();
    for (int s : {1, 2, 3, 4}) run->step(s);
    run->end();
    EXPECT_EQ(view_.last.heading, text::kUninstalling);
    EXPECT_FALSE(view_.last.closeShown);
    answer("uninstall");
    EXPECT_EQ(view_.last.heading, text::kUninstallComplete);
    // Steps after the end change nothing.
    run->progress(1);
    EXPECT_EQ(sent("uninstall"), 1);
}

TEST_F(SettingsPresenterTest, ACheckOutNeverAnsweredEndsFailedOnceTheWaitIsOver) {
    auto p = make();
    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    auto run = helper_->last();
    for (int s : {1, 2, 3, 4}) run->step(s);
    run->end();
    ASSERT_EQ(executor_->delayed.size(), 1u);
    EXPECT_EQ(executor_->delayed[0].first, kCheckOutWait);
    EXPECT_EQ(view_.last.heading, text::kUninstalling);
    executor_->runDelayed();
    EXPECT_EQ(view_.last.heading, text::kUninstallFailed);
    EXPECT_EQ(view_.last.detail, std::string(text::kCheckOutFailed));
    // The late answer changes nothing.
    answer("uninstall");
    EXPECT_EQ(view_.last.heading, text::kUninstallFailed);
}

TEST_F(SettingsPresenterTest, CloseAfterAFailureRestoresTheScreenAndAfterSuccessQuits) {
    auto p = make();
    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    helper_->last()->end(helperRefused());
    EXPECT_EQ(view_.last.heading, text::kUninstallFailed);
    p->uninstallPopUpClosePressed();
    EXPECT_FALSE(view_.last.uninstallShown);
    EXPECT_FALSE(view_.last.overlayShown);
    EXPECT_TRUE(view_.last.homeButtonsShown);
    EXPECT_TRUE(view_.last.userBlueShown);
    EXPECT_EQ(quits_, 0);

    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    auto run = helper_->last();
    run->step(1);
    answer("uninstall");
    run->step(4);
    run->end();
    EXPECT_EQ(view_.last.heading, text::kUninstallComplete);
    p->uninstallPopUpClosePressed();
    EXPECT_EQ(quits_, 1);
}

TEST_F(SettingsPresenterTest, ARunningRemovalCannotBeStartedAgainOrClosed) {
    auto p = make();
    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    p->uninstallPopUpClosePressed();
    EXPECT_EQ(helper_->runs.size(), 1u);
    EXPECT_TRUE(view_.last.uninstallShown);
    EXPECT_EQ(quits_, 0);
}

TEST_F(SettingsPresenterTest, AGoneScreenIgnoresTheHelpersLateSteps) {
    auto p = make();
    p->uninstallKavloPressed();
    p->confirmationContinueAnywayPressed();
    auto run = helper_->last();
    p.reset();
    run->step(1);
    run->end();
    EXPECT_TRUE(control_->pending.empty());
}

}  // namespace
