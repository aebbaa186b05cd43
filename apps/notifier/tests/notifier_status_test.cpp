// The notifier's reading of "status" replies and its panels, as tables, without a display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apps/notifier/core/NotifierPanels.h"
#include "apps/notifier/core/NotifierStatus.h"
#include "client/UIErrors.h"

using namespace kavlo;
using namespace kavlo::notifier;

namespace {

Dictionary goodSync() { return dict({{"code", "0"}, {"synctime", "700000000.000000"}, {"persist", "0"}}); }
Dictionary upToDate() {
    return dict({{"currentPackageVersion", "3.1"},
                 {"checkInProgress", "0"},
                 {"updateAvailable", "0"},
                 {"updateDownloaded", "0"},
                 {"downloadProgress", "0.000000"},
                 {"lastChecked", "700000000.000000"}});
}
Dictionary reply(Dictionary filter, Dictionary sync = goodSync(), Dictionary update = upToDate()) {
    return dict({{"filter", Value(std::move(filter))},
                 {"sync", Value(std::move(sync))},
                 {"update", Value(std::move(update))},
                 {"settings", Value(dict({{"notifierEnabled", "1"}}))}});
}
Dictionary filtered(std::initializer_list<std::pair<const std::string, Value>> more = {}) {
    Dictionary f = dict({{"filtering", "1"},
                         {"profile", "Sam"},
                         {"kavlodriverstatus", 0},
                         {"hotspot", "0"},
                         {"parentmodeenabled", "0"}});
    for (const auto& [k, v] : more) f[k] = v;
    return f;
}
Dictionary unfiltered(std::initializer_list<std::pair<const std::string, Value>> more = {}) {
    Dictionary f = dict({{"filtering", "0"}, {"kavlodriverstatus", 0}, {"hotspot", "0"}, {"parentmodeenabled", "0"}});
    for (const auto& [k, v] : more) f[k] = v;
    return f;
}

}  // namespace

TEST(NotifierStatusTest, RepliesGiveStateIconTextsAndPanel) {
    struct Case {
        const char* name;
        Dictionary response;
        int state;
        const char* icon;
        const char* status;
        std::optional<std::string> profile;
        const char* syncStatus;
        PanelKind panel;
        int height;
    };
    const Case cases[] = {
        {"filtered", reply(filtered()), 16, "active.pdf", "Filtering Enabled", "Sam", "Successfully synced",
         PanelKind::filterEnabled, 339},
        {"hotspot", reply(filtered({{"hotspot", "1"}, {"networkexempted", "1"}})), 18, "active_hotspot.pdf",
         "Wifi hotspot!", "Wifi hotspot!", "Successfully synced", PanelKind::filteringDisabled, 286},
        {"exempted network", reply(filtered({{"networkexempted", "1"}})), 17, "active_exemptnetwork.pdf",
         "Exempted network!", "Sam", "Successfully synced", PanelKind::networkExempted, 301},
        {"parent mode",
         reply(unfiltered(
             {{"parentmodeenabled", "1"}, {"parentmodeprofile", "Parent"}, {"durationstring", "System Sleep"}})),
         0, "disabled.pdf", "Parent Mode", "Parent", "Successfully synced", PanelKind::parentMode, 348},
        {"parent mode counts only while not filtered", reply(filtered({{"parentmodeenabled", "1"}})), 16, "active.pdf",
         "Filtering Enabled", "Sam", "Successfully synced", PanelKind::filterEnabled, 339},
        {"permission", reply(filtered({{"kavlodriverstatus", 7}, {"hotspot", "1"}})), 19, "active_error.pdf",
         "User Permission Required!", "", "Successfully synced", PanelKind::filteringDisabled, 286},
        {"driver error", reply(unfiltered({{"kavlodriverstatus", 5}})), 3, "disabled_error.pdf", "Driver Error!", "",
         "Successfully synced", PanelKind::filteringDisabled, 286},
        {"no internet connection",
         reply(filtered(), dict({{"code", "-1009"}, {"domain", "NSURLErrorDomain"}, {"synctime", "5.0"}})), 19,
         "active_error.pdf", "Filtering Enabled", "Sam", "No Internet Connection", PanelKind::filterEnabled, 339},
        {"the same code elsewhere", reply(filtered(), dict({{"code", "-1009"}, {"domain", "KavloError"}})), 19,
         "active_error.pdf", "Filtering Enabled", "Sam", "Sync failed (-1009)", PanelKind::filterEnabled, 339},
        {"sync failure hidden by a filter condition",
         reply(filtered({{"hotspot", "1"}}), dict({{"code", "12"}, {"domain", "KavloError"}})), 18,
         "active_hotspot.pdf", "Wifi hotspot!", "Wifi hotspot!", "Sync failed (12)", PanelKind::filteringDisabled, 286},
        {"sync failure while not filtered",
         reply(unfiltered(), dict({{"code", "-1005"}, {"domain", "NSURLErrorDomain"}})), 3, "disabled_error.pdf",
         "Filtering Disabled", "", "No Internet Connection", PanelKind::filteringDisabled, 286},
        {"sync running wins over its code", reply(filtered(), dict({{"syncInProgress", "1"}, {"code", "0"}})), 16,
         "active.pdf", "Filtering Enabled", "Sam", "Sync in progress", PanelKind::filterEnabled, 339},
        {"no account", reply(filtered(), dict({{"syncInProgress", "-1"}, {"code", "0"}})), 16, "active.pdf",
         "Filtering Enabled", "Sam", "Account not setup", PanelKind::filterEnabled, 339},
        {"keychain error hides a failed code", reply(filtered(), dict({{"persist", "3"}, {"code", "-1009"}})), 16,
         "active.pdf", "Filtering Enabled", "Sam", "Keychain Error (3)", PanelKind::filterEnabled, 339},
        // Wrong types count as absent.
        {"everything of the wrong type",
         dict({{"filter", Value(dict({{"filtering", 1}, {"kavlodriverstatus", "7"}, {"hotspot", true}}))},
               {"sync", "not a dictionary"},
               {"update", Value(Array{})},
               {"settings", Value(dict({{"notifierEnabled", 1}}))}}),
         3, "disabled_error.pdf", "Filtering Disabled", "", "Sync failed ()", PanelKind::filteringDisabled, 286},
        {"nothing at all", Dictionary{}, 3, "disabled_error.pdf", "Filtering Disabled", "", "Sync failed ()",
         PanelKind::filteringDisabled, 286},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusReading r = readStatusReply(c.response);
        EXPECT_EQ(r.stateCode, c.state);
        EXPECT_EQ(r.iconName, c.icon);
        EXPECT_EQ(r.info.filteringStatus, c.status);
        EXPECT_EQ(r.info.filteringProfile, c.profile);
        EXPECT_EQ(r.info.lastSyncStatus, c.syncStatus);
        EXPECT_EQ(panelFor(r.info), c.panel);
        EXPECT_EQ(panelHeight(panelFor(r.info)), c.height);
    }
}

TEST(NotifierStatusTest, NotifierEnabledOnlyByTheTextOne) {
    EXPECT_TRUE(readStatusReply(reply(filtered())).notifierEnabled);
    Dictionary r = reply(filtered());
    r["settings"] = Value(dict({{"notifierEnabled", "0"}}));
    EXPECT_FALSE(readStatusReply(r).notifierEnabled);
    r["settings"] = Value(dict({{"notifierEnabled", true}}));
    EXPECT_FALSE(readStatusReply(r).notifierEnabled);
    r.erase("settings");
    EXPECT_FALSE(readStatusReply(r).notifierEnabled);
}

TEST(NotifierStatusTest, IconNamesOfEveryStateCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "disabled.pdf"},
        {1, "disabled_exemptnetwork.pdf"},
        {2, "disabled_hotspot.pdf"},
        {3, "disabled_error.pdf"},
        {16, "active.pdf"},
        {17, "active_exemptnetwork.pdf"},
        {18, "active_hotspot.pdf"},
        {19, "active_error.pdf"},
        {4, "disabled.pdf"},
        {32, "disabled.pdf"},
        {256 + 16, "active.pdf"},
        {-1, "disabled.pdf"},
        {256 + 19, "active_error.pdf"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(iconName(code), name) << code;
}

TEST(NotifierStatusTest, UpdateStatesFlagsAndNotifications) {
    struct Case {
        const char* name;
        Dictionary update;
        const char* status;
        bool progress, download, install;
        std::optional<std::string> path;
        std::optional<double> checked;
        std::optional<NotificationRequest> note;
        const char* button;
    };
    auto update = [](std::initializer_list<std::pair<const std::string, Value>> more) {
        Dictionary u = upToDate();
        u["updateShortVersion"] = "3.2";
        u["updateVersion"] = "320";
        for (const auto& [k, v] : more) u[k] = v;
        return u;
    };
    const NotificationRequest post{"update", true, "3.2 (320)"};
    const NotificationRequest withdraw{"update", false, ""};
    const Case cases[] = {
        {"up to date", upToDate(), "Up to date", false, false, false, std::nullopt, 700000000.0, withdraw, "Check now"},
        {"checking", update({{"checkInProgress", "1"}, {"updateAvailable", "1"}}), "Checking for update ...", false,
         false, false, std::nullopt, 0.0, std::nullopt, "Check now"},
        {"available", update({{"updateAvailable", "1"}}), "3.2 (320) available", false, true, false, std::nullopt,
         700000000.0, post, "Download Now"},
        {"downloaded",
         update({{"updateAvailable", "1"},
                 {"updateDownloaded", "1"},
                 {"downloadProgress", "100.000000"},
                 {"updatePath", "/Library/Kavlo/Updates/k.deb"}}),
         "3.2 (320) downloaded", false, false, true, "/Library/Kavlo/Updates/k.deb", 700000000.0, post, "Update Now"},
        {"downloading",
         update(
             {{"updateAvailable", "1"}, {"updateDownloaded", "1"}, {"downloadProgress", "99.5"}, {"updatePath", "/x"}}),
         "3.2 (320)", true, false, false, std::nullopt, 700000000.0, post, "Downloading"},
        {"progress with blanks is not a number",
         update({{"updateAvailable", "1"}, {"updateDownloaded", "1"}, {"downloadProgress", " 100"}}), "3.2 (320)", true,
         false, false, std::nullopt, 700000000.0, post, "Downloading"},
        {"a check time that is not a number", update({{"lastChecked", "0x10"}}), "Up to date", false, false, false,
         std::nullopt, std::nullopt, withdraw, "Check now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KavloStatusInfo info;
        std::vector<NotificationRequest> notes;
        readUpdateStatus(c.update, info, notes);
        EXPECT_EQ(info.packageVersion, "About Kavlo (v. 3.1)");
        EXPECT_EQ(info.updateAvailabilityStatus, c.status);
        EXPECT_EQ(info.showProgress, c.progress);
        EXPECT_EQ(info.showDownloadButton, c.download);
        EXPECT_EQ(info.showUpdateButton, c.install);
        EXPECT_EQ(info.updatePath, c.path);
        EXPECT_EQ(info.lastUpdateCheckTime, c.checked);
        if (c.note) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0], *c.note);
        } else {
            EXPECT_TRUE(notes.empty());
        }
        EXPECT_EQ(versionButton(info).title, c.button);
    }
}

TEST(NotifierStatusTest, VersionButtonFirstFlagWins) {
    struct Case {
        std::optional<bool> progress, download, install;
        const char* title;
        PanelAction action;
    };
    const Case cases[] = {
        {true, true, true, "Downloading", PanelAction::downloading},
        {false, true, true, "Download Now", PanelAction::downloadNow},
        {std::nullopt, std::nullopt, true, "Update Now", PanelAction::updateNow},
        {false, false, false, "Check now", PanelAction::checkForUpdate},
        {std::nullopt, std::nullopt, std::nullopt, "Check now", PanelAction::checkForUpdate},
    };
    for (const auto& c : cases) {
        KavloStatusInfo info;
        info.showProgress = c.progress;
        info.showDownloadButton = c.download;
        info.showUpdateButton = c.install;
        const CellButton b = versionButton(info);
        EXPECT_EQ(b.title, c.title);
        EXPECT_EQ(b.action, c.action);
    }
}

TEST(NotifierStatusTest, DriverStatusPostsOrWithdrawsThePermissionNotification) {
    auto notesOf = [](Dictionary filter) {
        KavloStatusInfo info;
        std::vector<NotificationRequest> notes;
        readFilterStatus(filter, info, notes);
        return notes;
    };
    EXPECT_EQ(notesOf(filtered({{"kavlodriverstatus", 7}})),
              (std::vector<NotificationRequest>{{"permission", true, ""}}));
    EXPECT_EQ(notesOf(filtered({{"kavlodriverstatus", 0}})),
              (std::vector<NotificationRequest>{{"permission", false, ""}}));
    EXPECT_TRUE(notesOf(filtered({{"kavlodriverstatus", 5}})).empty());
    // Absent (or not an integer): the driver step is skipped.
    EXPECT_TRUE(notesOf(dict({{"filtering", "1"}, {"kavlodriverstatus", "7"}})).empty());
}

TEST(NotifierStatusTest, EachNotificationAtMostOncePerRun) {
    NotificationGate gate;
    EXPECT_TRUE(gate.takePost("update"));
    EXPECT_FALSE(gate.takePost("update"));
    EXPECT_TRUE(gate.takePost("permission"));
    EXPECT_FALSE(gate.takePost("permission"));
    EXPECT_FALSE(gate.takePost("other"));
}

TEST(NotifierStatusTest, DecimalNumbersAreTheWholeText) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"100.000000", 100.0}, {"-3.5", -3.5},          {"1e3", 1000.0},         {" 1", std::nullopt},
        {"1 ", std::nullopt},  {"", std::nullopt},      {"0x10", std::nullopt},  {"nan", std::nullopt},
        {"inf", std::nullopt}, {"1e999", std::nullopt}, {"12abc", std::nullopt},
    };
    for (const auto& [t, v] : cases) {
        const std::string s = t;
        EXPECT_EQ(decimalNumber(&s), v) << t;
    }
    EXPECT_EQ(decimalNumber(nullptr), std::nullopt);
}

class RelativeTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(RelativeTimeTest, AgesOnAnInjectedClock) {
    // 4 March 2024 12:00 UTC.
    const double t = referenceTimeFromUnix(1709553600);
    const std::pair<double, const char*> cases[] = {
        {-5, "Just now"},
        {0, "Just now"},
        {1, "Just now"},
        {1.5, "1 secs ago"},
        {59.5, "59 secs ago"},
        {60, "1 min ago"},
        {90, "1 min ago"},
        {119.9, "1 min ago"},
        {120, "2 mins ago"},
        {3599, "59 mins ago"},
        {3600, "1 hr ago"},
        {7200, "2 hrs ago"},
        {3 * 3600, "3 hrs ago"},
        {86399, "23 hrs ago"},
        {86400, "1 day ago"},
        {172800, "Mar 4, 2024"},
        {10 * 86400, "Mar 4, 2024"},
        {31536000, "Mar 4, 2024"},
        {31536001, ""},
        {400 * 86400.0, ""},
    };
    for (const auto& [age, text] : cases) EXPECT_EQ(relativeTimeText(t, t + age), text) << age;
    // A time of 0 (a check or a sync running) is long past.
    EXPECT_EQ(relativeTimeText(0, t), "");
}

TEST_F(RelativeTimeTest, RowsOfTheFourPanels) {
    const double now = referenceTimeFromUnix(1709553600);
    KavloStatusInfo info = readStatusReply(reply(filtered())).info;
    info.lastSyncTime = now - 90;
    info.lastUpdateCheckTime = 0;

    struct Case {
        PanelKind kind;
        std::vector<std::pair<const char*, int>> rows;
    };
    const Case cases[] = {
        {PanelKind::filterEnabled,
         {{"CustomFilteringTableCellView", 81},
          {"CustomParentModeDisabledTableCellView", 53},
          {"CustomMyAccountTableCellView", 53},
          {"CustomRefreshTableCellView", 62},
          {"CustomAboutKavloTableCellView", 90}}},
        {PanelKind::parentMode,
         {{"CustomFilteringTableCellView", 81},
          {"CustomParentModeEnabledTableCellView", 62},
          {"CustomMyAccountTableCellView", 53},
          {"CustomRefreshTableCellView", 62},
          {"CustomAboutKavloTableCellView", 90}}},
        {PanelKind::networkExempted,
         {{"CustomNetworkExemptionFilteringTableCellView", 96},
          {"CustomMyAccountTableCellView", 53},
          {"CustomRefreshTableCellView", 62},
          {"CustomAboutKavloTableCellView", 90}}},
        {PanelKind::filteringDisabled,
         {{"CustomFilteringTableCellView", 81},
          {"CustomMyAccountTableCellView", 53},
          {"CustomRefreshTableCellView", 62},
          {"CustomAboutKavloTableCellView", 90}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(panelClassName(c.kind));
        ASSERT_EQ(numberOfRows(c.kind), static_cast<int>(c.rows.size()));
        int total = 0;
        for (int i = 0; i < numberOfRows(c.kind); ++i) {
            const PanelRow row = makeRow(c.kind, i, info, "Sam Doe", now);
            EXPECT_EQ(row.identifier, c.rows[static_cast<std::size_t>(i)].first) << i;
            EXPECT_EQ(row.height, c.rows[static_cast<std::size_t>(i)].second) << i;
            total += row.height;
        }
        EXPECT_EQ(total, panelHeight(c.kind));
        // Past the last row: the version row, with no height.
        const PanelRow past = makeRow(c.kind, 7, info, "Sam Doe", now);
        EXPECT_EQ(past.identifier, "CustomAboutKavloTableCellView");
        EXPECT_EQ(past.height, 0);
        // The sync and version rows read the same in every panel.
        const PanelRow sync = makeRow(c.kind, numberOfRows(c.kind) - 2, info, "Sam Doe", now);
        EXPECT_EQ(sync.label("lastSyncTimeIndicatorLabel")->text, "Last Synced:1 min ago");
        EXPECT_EQ(sync.label("lastSyncTimeIndicatorLabel")->visible, true);
        const PanelRow version = makeRow(c.kind, numberOfRows(c.kind) - 1, info, "Sam Doe", now);
        EXPECT_EQ(version.label("versionUpdatedTimeIndicatorLabel")->text, "Updated: ");
        EXPECT_EQ(version.label("currentVersionLabel")->text, "About Kavlo (v. 3.1)");
        EXPECT_FALSE(version.separator);
    }
}

// A command made field by field: brace-initialising one inside a table of cases trips GCC 12's
// maybe-uninitialized warning at -O3.
PanelCommand panelCommand(PanelCommand::Kind kind, std::string argument = {}) {
    PanelCommand c;
    c.kind = kind;
    c.argument = std::move(argument);
    return c;
}

TEST(NotifierPanelsTest, StatusRowsAndButtonsOfEachPanel) {
    KavloStatusInfo info;
    info.filteringProfile = "Sam";
    info.updatePath = "/Library/Kavlo/Updates/k.deb";
    struct Case {
        PanelKind kind;
        std::optional<std::string> filteringStatus;
        const char* icon;
        const char* title;
        ButtonLook look;
        PanelCommand command;
        std::optional<std::string> statusText;
        std::optional<bool> profileVisible;
    };
    const std::vector<Case> cases = {
        {PanelKind::filterEnabled, "Filtering Enabled", "iconEnable.png", "Reassign child user", ButtonLook::standard,
         panelCommand(PanelCommand::openControlApplication, "reassign"), "Filtering Enabled", std::nullopt},
        {PanelKind::parentMode,
         "Parent Mode",
         "iconParentModeEnable.png",
         "Reassign child user",
         ButtonLook::inactive,
         {},
         std::nullopt,
         std::nullopt},
        {PanelKind::networkExempted, "Exempted network!", "networkExemptionMode.png", "Reassign child user",
         ButtonLook::standard, panelCommand(PanelCommand::openControlApplication, "reassign"), std::nullopt,
         std::nullopt},
        {PanelKind::filteringDisabled, "Driver Error!", "iconDisabled.png", "Enable", ButtonLook::inverted,
         panelCommand(PanelCommand::openControlApplication, "reassign"), "Driver Error!", false},
        {PanelKind::filteringDisabled, std::nullopt, "iconDisabled.png", "Enable", ButtonLook::inverted,
         panelCommand(PanelCommand::openControlApplication, "reassign"), "Filtering disabled", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(panelClassName(c.kind));
        info.filteringStatus = c.filteringStatus;
        const PanelRow row = makeRow(c.kind, 0, info, "Sam Doe", 0);
        EXPECT_EQ(row.statusIcon, c.icon);
        const CellButton* b = row.button("reassignChildButton");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->title, c.title);
        EXPECT_EQ(b->look, c.look);
        EXPECT_EQ(commandFor(b->action, info), c.command);
        EXPECT_EQ(row.label("filterStatusLabel")->text, c.statusText);
        EXPECT_EQ(row.label("kavloProfileNameLabel")->visible, c.profileVisible);
        EXPECT_EQ(row.label("MacUserNameLabel")->text, "Sam Doe");
    }
}

TEST(NotifierPanelsTest, ParentModeDurationAndTheOtherRowsButtons) {
    KavloStatusInfo info;
    const std::pair<const char*, const char*> durations[] = {{"System Sleep", "On until System Sleep"},
                                                             {"system sleep", "system sleep"},
                                                             {"Until 5:00 PM", "Until 5:00 PM"}};
    for (const auto& [given, shown] : durations) {
        info.parentModeDuration = given;
        const PanelRow row = makeRow(PanelKind::parentMode, 1, info, std::nullopt, 0);
        EXPECT_EQ(row.label("timeIndicatorLabel")->text, shown);
        EXPECT_EQ(row.button("disableButton")->look, ButtonLook::inverted);
        EXPECT_EQ(commandFor(row.button("disableButton")->action, info),
                  (PanelCommand{PanelCommand::openControlApplication, "parentmode"}));
    }
    const std::pair<PanelAction, PanelCommand> presses[] = {
        {PanelAction::enableParentMode, {PanelCommand::openControlApplication, "parentmode"}},
        {PanelAction::viewMyAccount, {PanelCommand::openControlApplication, "account"}},
        {PanelAction::refresh, {PanelCommand::sync, ""}},
        {PanelAction::checkForUpdate, {PanelCommand::updateCheck, ""}},
        {PanelAction::downloadNow, {PanelCommand::download, ""}},
        {PanelAction::downloading, {}},
        {PanelAction::inactive, {}},
        // No package path: nothing.
        {PanelAction::updateNow, {}},
    };
    for (const auto& [action, command] : presses) EXPECT_EQ(commandFor(action, info), command);
    info.updatePath = "/p.deb";
    EXPECT_EQ(commandFor(PanelAction::updateNow, info), (PanelCommand{PanelCommand::updateWithPath, "/p.deb"}));
}

TEST(NotifierPanelsTest, LastSyncLabelBranches) {
    KavloStatusInfo info;
    info.syncInProgress = true;
    info.lastSyncStatus = "Sync in progress";
    info.lastSyncTime = 0;
    auto label = [&] {
        return *makeRow(PanelKind::filterEnabled, 3, info, std::nullopt, 100000).label("lastSyncTimeIndicatorLabel");
    };
    EXPECT_EQ(label().text, "Sync in progress");
    EXPECT_EQ(label().visible, std::nullopt);
    // Account not set up: hidden, text left as it is.
    info.syncInProgress = false;
    info.lastSyncStatus = "Account not setup";
    EXPECT_EQ(label().text, std::nullopt);
    EXPECT_EQ(label().visible, false);
    // Absent time counts as 0.
    info.lastSyncTime.reset();
    EXPECT_EQ(label().visible, false);
    // A failed sync with a known time shows its time.
    info.lastSyncStatus = "Sync failed (12)";
    info.lastSyncTime = 100000 - 3 * 3600;
    EXPECT_EQ(label().text, "Last Synced:3 hrs ago");
}

TEST(NotifierStatusTest, OnlyAMissingServiceShowsAsNotRunning) {
    const std::pair<OptError, bool> cases[] = {
        {std::nullopt, false},
        {Error(ui::kUIErrorDomain, ui::uierror::kConnectionClosed, {}), true},
        // Also a port that another user's process serves.
        {Error(ui::kUIErrorDomain, ui::uierror::kNotConnected, {}), true},
        {Error(ui::kUIErrorDomain, ui::uierror::kRequestNotBuilt, {}), false},
        // An error reply of the service: it runs.
        {Error("KavloError", 8, {}), false},
    };
    for (const auto& [error, gone] : cases) EXPECT_EQ(serviceUnreachable(error), gone);
    const StatusReading r = notRunningReading();
    EXPECT_EQ(r.iconName, "disabled_error.pdf");
    EXPECT_EQ(panelFor(r.info), PanelKind::filteringDisabled);
    EXPECT_EQ(makeRow(PanelKind::filteringDisabled, 0, r.info, std::nullopt, 0).label("filterStatusLabel")->text,
              "Kavlo is not running");
}
