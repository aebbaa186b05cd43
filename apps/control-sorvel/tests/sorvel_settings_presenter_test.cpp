// The settings page without a display: the switches (drawn at once, kept on success, turned back
// when refused, the session ended when the connection is gone) and the uninstall area through
// its states with the bar at 25 a step.

#include <gtest/gtest.h>

#include "apps/control-sorvel/core/SettingsPagePresenter.h"
#include "apps/control-sorvel/tests/SorvelFakes.h"

using namespace kavlo;
using namespace kavlo::sorvel;
using kavlo::sorvel::test::FakeCommands;
using kavlo::sorvel::test::serviceError;

namespace {

struct Page {
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    std::shared_ptr<SettingsPagePresenter> page;
    std::vector<std::pair<SorvelSwitch, bool>> saved;
    int expired = 0, requested = 0, quit = 0;

    explicit Page(SwitchStates initial = {}) {
        page = SettingsPagePresenter::create(commands, initial);
        page->onSwitchSaved = [this](SorvelSwitch w, bool on) { saved.emplace_back(w, on); };
        page->onSessionExpired = [this] { ++expired; };
        page->onUninstallRequested = [this] { ++requested; };
        page->onQuit = [this] { ++quit; };
    }
};

TEST(SorvelSettingsSwitches, EachSwitchSendsItsCommandAndShowsTheNewStateFirst) {
    const std::pair<SorvelSwitch, const char*> cases[] = {
        {SorvelSwitch::notifier, "notifierstate"},
        {SorvelSwitch::checkUpdates, "autoupdatecheck"},
        {SorvelSwitch::downloadUpdates, "autoupdatedownload"},
        {SorvelSwitch::sendDiagnostics, "senddiagnostics"},
        {SorvelSwitch::staging, "usestaging"},
    };
    for (const auto& [which, command] : cases) {
        SCOPED_TRACE(command);
        Page p;
        bool drawnOnBeforeSent = false;
        p.page->onChanged = [&] { drawnOnBeforeSent = p.commands->sent.empty() && p.page->switchOn(which); };
        p.page->switchPressed(which);
        EXPECT_TRUE(drawnOnBeforeSent);
        ASSERT_EQ(p.commands->sent.size(), 1u);
        EXPECT_EQ(p.commands->sent[0].name, command);
        EXPECT_TRUE(p.commands->sent[0].flag);
        p.commands->answer(0);
        EXPECT_TRUE(p.page->switchOn(which));
        EXPECT_EQ(p.saved, (std::vector<std::pair<SorvelSwitch, bool>>{{which, true}}));
    }
    EXPECT_FALSE(SettingsPagePresenter::switchVisible(SorvelSwitch::staging));
    EXPECT_TRUE(SettingsPagePresenter::switchVisible(SorvelSwitch::sendDiagnostics));
}

TEST(SorvelSettingsSwitches, RefusedTurnsBackAndConnectionGoneEndsTheSession) {
    struct Case {
        const char* what;
        OptError error;
        bool shownAfter;
        int expired;
    };
    const Case cases[] = {
        {"refused by the service", serviceError(202), true, 0},
        {"no token", ui::uiError(ui::uierror::kNoLoginToken), true, 0},
        {"connection gone", ui::uiError(ui::uierror::kConnectionClosed), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitchStates initial{};
        initial[static_cast<std::size_t>(SorvelSwitch::checkUpdates)] = true;
        Page p(initial);
        p.page->switchPressed(SorvelSwitch::checkUpdates);
        EXPECT_FALSE(p.page->switchOn(SorvelSwitch::checkUpdates));
        EXPECT_FALSE(p.commands->sent[0].flag);
        p.commands->answer(0, c.error);
        EXPECT_EQ(p.expired, c.expired);
        EXPECT_TRUE(p.saved.empty());
        if (!c.expired) {
            EXPECT_EQ(p.page->switchOn(SorvelSwitch::checkUpdates), c.shownAfter);
        }
    }
    // Without a connection the client answers before the call returns.
    Page p;
    p.commands->autoAnswer = OptError(ui::uiError(ui::uierror::kConnectionClosed));
    p.page->switchPressed(SorvelSwitch::notifier);
    EXPECT_EQ(p.expired, 1);
    p.page->switchPressed(SorvelSwitch::notifier);  // the page is done
    EXPECT_EQ(p.commands->sent.size(), 1u);
}

TEST(SorvelSettingsSwitches, ALateRefusalDoesNotUndoALaterPress) {
    Page p;
    p.page->switchPressed(SorvelSwitch::notifier);  // on
    p.page->switchPressed(SorvelSwitch::notifier);  // off
    p.commands->answer(0, serviceError(202));
    EXPECT_FALSE(p.page->switchOn(SorvelSwitch::notifier));
    p.commands->answer(1, serviceError(202));
    EXPECT_FALSE(p.page->switchOn(SorvelSwitch::notifier));  // back to what the service holds

    // The first taken, the second refused: the service holds "on".
    Page q;
    q.page->switchPressed(SorvelSwitch::notifier);
    q.page->switchPressed(SorvelSwitch::notifier);
    q.commands->answer(0);
    q.commands->answer(1, serviceError(500));
    EXPECT_TRUE(q.page->switchOn(SorvelSwitch::notifier));
}

TEST(SorvelSettingsUninstall, AreaThroughItsStates) {
    Page p;
    const UninstallArea& a = p.page->uninstall();
    EXPECT_EQ(a.state, UninstallState::idle);
    EXPECT_TRUE(a.buttonShown);
    EXPECT_FALSE(a.labelShown || a.yesShown || a.noShown || a.okShown || a.barShown);

    p.page->uninstallYesPressed();  // no question asked yet
    EXPECT_EQ(p.requested, 0);
    p.page->uninstallPressed();
    EXPECT_EQ(a.state, UninstallState::confirming);
    EXPECT_FALSE(a.buttonShown);
    EXPECT_TRUE(a.yesShown && a.noShown && a.labelShown);
    EXPECT_EQ(a.label, text::kUninstallQuestion);
    p.page->uninstallNoPressed();
    EXPECT_EQ(a.state, UninstallState::idle);
    EXPECT_TRUE(a.buttonShown);
    EXPECT_FALSE(a.labelShown || a.yesShown || a.noShown);
    EXPECT_EQ(a.labelFrame, (Frame{20, 31, 480, 20}));

    p.page->uninstallPressed();
    p.page->uninstallYesPressed();
    p.page->uninstallYesPressed();  // pressed again while the prompt comes up
    EXPECT_EQ(p.requested, 1);
    p.page->uninstallStarted();
    EXPECT_EQ(a.state, UninstallState::running);
    EXPECT_EQ(a.label, "Uninstalling Kavlo");
    EXPECT_EQ(a.labelFrame, (Frame{160, 31, 160, 20}));
    EXPECT_TRUE(a.barShown);
    EXPECT_EQ(a.bar, 5);
    EXPECT_FALSE(a.yesShown || a.noShown || a.okShown);
    std::vector<double> bars;
    for (int step : {1, 3, 0, 5}) {
        p.page->uninstallProgress(step);
        bars.push_back(a.bar);
    }
    EXPECT_EQ(bars, (std::vector<double>{25, 75, 0, 125}));

    p.page->uninstallFailed();
    EXPECT_EQ(a.state, UninstallState::failed);
    EXPECT_EQ(a.label, "Uninstall Failed!");
    EXPECT_EQ(a.labelFrame, (Frame{227, 31, 120, 20}));
    EXPECT_EQ(a.okTitle, "Ok");
    EXPECT_EQ(a.okFrame, (Frame{367, 21, 66, 40}));
    EXPECT_TRUE(a.okShown && a.labelShown);
    EXPECT_FALSE(a.barShown);
    p.page->uninstallProgress(4);  // a late step after the end
    EXPECT_FALSE(a.barShown);
    EXPECT_EQ(a.bar, 125);
    p.page->uninstallOkPressed();  // "Ok": back to the start, may run again
    EXPECT_EQ(a.state, UninstallState::idle);
    EXPECT_TRUE(a.buttonShown);
    EXPECT_EQ(p.quit, 0);

    p.page->uninstallPressed();
    p.page->uninstallYesPressed();
    p.page->uninstallStarted();
    p.page->uninstallDone();
    EXPECT_EQ(a.state, UninstallState::done);
    EXPECT_EQ(a.label, "Uninstall Complete!");
    EXPECT_EQ(a.labelFrame, (Frame{160, 30, 160, 20}));
    EXPECT_EQ(a.okTitle, "Close");
    EXPECT_EQ(a.okFrame, (Frame{360, 21, 120, 40}));
    p.page->uninstallFailed();  // no second outcome
    EXPECT_EQ(a.state, UninstallState::done);
    p.page->uninstallOkPressed();  // "Close": the application ends
    EXPECT_EQ(p.quit, 1);
}

TEST(SorvelSettingsUninstall, ARunThatCannotStartFailsFromTheQuestion) {
    Page p;
    p.page->uninstallPressed();
    p.page->uninstallFailed();  // nothing asked yet: no outcome
    EXPECT_EQ(p.page->uninstall().state, UninstallState::confirming);
    p.page->uninstallYesPressed();
    p.page->uninstallFailed();  // the prompt refused
    EXPECT_EQ(p.page->uninstall().state, UninstallState::failed);
    EXPECT_TRUE(p.page->uninstall().okShown);
    p.page->uninstallOkPressed();
    p.page->uninstallPressed();
    p.page->uninstallYesPressed();  // a new confirmation asks again
    EXPECT_EQ(p.requested, 2);
}

}  // namespace
