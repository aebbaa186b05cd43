// The older notifier without a display: the state code and icon of a reply, the filter, sync and
// update lines, the popover's render of a record, relative times, what a button's click asks for,
// and the notifications' schedule on an injected clock, kept in a file across restarts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "apps/notifier-sorvel/core/NotificationSchedule.h"
#include "apps/notifier-sorvel/core/SorvelStatus.h"
#include "apps/notifier-sorvel/core/StatusViewModel.h"
#include "platform/log/Log.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::sorvel;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

Dictionary d(std::initializer_list<std::pair<const std::string, Value>> entries) { return Dictionary(entries); }

const Dictionary kSynced = d({{"code", Value("0")}, {"synctime", Value("700000000.000000")}, {"persist", Value("0")}});
const Dictionary kSyncFailed = d({{"code", Value("500")}, {"synctime", Value("700000000.000000")}});

TEST(SorvelStateCode, FilterConditionsAndSyncGiveTheCodeTheIconAndTheFilterLines) {
    struct Case {
        const char* what;
        Dictionary filter;
        Dictionary sync;
        int code;
        const char* image;
        const char* status;
        const char* profile;
    };
    const Case cases[] = {
        {"filtered, synced", d({{"filtering", Value("1")}, {"profile", Value("Sam")}}), kSynced, 0x10, "active.pdf",
         "Filtering Enabled", "Sam"},
        {"filtered on a hotspot", d({{"filtering", Value("1")}, {"profile", Value("Sam")}, {"hotspot", Value("1")}}),
         kSynced, 0x12, "active_hotspot.pdf", "Wifi hotspot!", "Wifi hotspot!"},
        {"filtered, exempted network",
         d({{"filtering", Value("1")}, {"profile", Value("Sam")}, {"networkexempted", Value("1")}}), kSynced, 0x11,
         "active_exemptnetwork.pdf", "Exempted network!", "Exempted network!"},
        {"hotspot wins over an exempted network",
         d({{"filtering", Value("1")}, {"hotspot", Value("1")}, {"networkexempted", Value("1")}}), kSynced, 0x12,
         "active_hotspot.pdf", "Wifi hotspot!", "Wifi hotspot!"},
        {"not filtered, sync failed", d({{"filtering", Value("0")}}), kSyncFailed, 0x03, "disabled_error.pdf",
         "Filtering Disabled", ""},
        {"filtered, sync failed", d({{"filtering", Value("1")}, {"profile", Value("Sam")}}), kSyncFailed, 0x13,
         "active_error.pdf", "Filtering Enabled", "Sam"},
        {"driver 7 wins over a hotspot and a failed sync",
         d({{"filtering", Value("1")},
            {"profile", Value("Sam")},
            {"kavlodriverstatus", Value(std::int64_t{7})},
            {"hotspot", Value("1")}}),
         kSyncFailed, 0x13, "active_error.pdf", "User Permission Required!", ""},
        {"driver status as decimal text", d({{"filtering", Value("0")}, {"kavlodriverstatus", Value("7")}}), kSynced,
         0x03, "disabled_error.pdf", "User Permission Required!", ""},
        {"another driver status is an error", d({{"filtering", Value("1")}, {"kavlodriverstatus", Value("2")}}),
         kSynced, 0x13, "active_error.pdf", "Driver Error!", ""},
        {"a hotspot while not filtered", d({{"hotspot", Value("1")}}), kSyncFailed, 0x02, "disabled_hotspot.pdf",
         "Wifi hotspot!", "Wifi hotspot!"},
        {"no filter part (root's poll)", Dictionary{}, kSynced, 0x00, "disabled.pdf", "Filtering Disabled", ""},
        {"filtering as a number is not \"1\"", d({{"filtering", Value(std::int64_t{1})}}), kSynced, 0x00,
         "disabled.pdf", "Filtering Disabled", ""},
        {"a driver status that is no integer counts as 0",
         d({{"filtering", Value("1")}, {"kavlodriverstatus", Value("7x")}}), kSynced, 0x10, "active.pdf",
         "Filtering Enabled", ""},
    };
    for (const auto& c : cases) {
        const StatusReading r = readStatus(&c.filter, &c.sync, nullptr);
        EXPECT_EQ(r.stateCode, c.code) << c.what;
        EXPECT_EQ(r.imageName, c.image) << c.what;
        EXPECT_EQ(r.info.filteringStatus, c.status) << c.what;
        EXPECT_EQ(r.info.filteringProfile, c.profile) << c.what;
    }
    // The icon for every code the two nibbles can make.
    for (int high : {0x00, 0x10, 0x20}) {
        for (int low = 0; low < 16; ++low) {
            const std::string name = imageNameForId(high | low);
            const std::string base = high == 0x10 ? "active" : "disabled";
            const std::string tail = low == 1   ? "_exemptnetwork.pdf"
                                     : low == 2 ? "_hotspot.pdf"
                                     : low == 3 ? "_error.pdf"
                                                : ".pdf";
            EXPECT_EQ(name, base + tail) << (high | low);
        }
    }
}

TEST(SorvelStateCode, ThePermissionNotificationFollowsTheDriverStatus) {
    std::vector<NotificationChange> notes;
    KavloStatusViewInfo info;
    updateViewInfoWithFilterStatus(info, d({{"kavlodriverstatus", Value(std::int64_t{7})}}), notes);
    EXPECT_THAT(notes, ::testing::ElementsAre(NotificationChange{kPermissionNotification, true, ""}));
    notes.clear();
    updateViewInfoWithFilterStatus(info, d({{"kavlodriverstatus", Value(std::int64_t{0})}}), notes);
    EXPECT_THAT(notes, ::testing::ElementsAre(NotificationChange{kPermissionNotification, false, ""}));
    // A driver error neither asks for the permission nor withdraws it.
    notes.clear();
    updateViewInfoWithFilterStatus(info, d({{"kavlodriverstatus", Value(std::int64_t{3})}}), notes);
    EXPECT_TRUE(notes.empty());
}

TEST(SorvelSyncLine, EachSyncStateReadsAsItsLine) {
    struct Case {
        Dictionary sync;
        const char* line;
        double time;
        bool inProgress;
        int code;
    };
    const Case cases[] = {
        {d({{"syncInProgress", Value("1")}, {"code", Value("0")}, {"synctime", Value("5.0")}}), "Sync in progress", 0,
         true, 0x10},
        {d({{"syncInProgress", Value("-1")}}), "Account not setup", 0, false, 0x10},
        {d({{"persist", Value("-25300")}, {"code", Value("0")}}), "Keychain Error (-25300)", 0, false, 0x10},
        {kSynced, "Successfully synced", 700000000, false, 0x10},
        {kSyncFailed, "Sync failed (500)", 700000000, false, 3},
        {d({{"code", Value("-1009")}, {"domain", Value("NSURLErrorDomain")}, {"synctime", Value("9.5")}}),
         "No Internet Connection", 9.5, false, 3},
        {d({{"code", Value("-1005")}, {"domain", Value("NSURLErrorDomain")}}), "No Internet Connection", 0, false, 3},
        {d({{"code", Value("-1009")}, {"domain", Value("KavloError")}}), "Sync failed (-1009)", 0, false, 3},
        {d({{"code", Value("0")}, {"synctime", Value("nan")}}), "Successfully synced", 0, false, 0x10},
        {Dictionary{}, "Sync failed ()", 0, false, 3},
    };
    for (const auto& c : cases) {
        KavloStatusViewInfo info;
        EXPECT_EQ(updateViewInfoWithAccountStatus(info, c.sync), c.code) << c.line;
        EXPECT_EQ(info.lastSyncStatus, c.line);
        EXPECT_EQ(info.lastSyncTime, c.time) << c.line;
        EXPECT_EQ(info.syncInProgress, c.inProgress) << c.line;
    }
}

Dictionary updatePart(const char* available, const char* downloaded, const char* progress,
                      const char* version = "320") {
    return d({{"currentPackageVersion", Value("3.1")},
              {"checkInProgress", Value("0")},
              {"updateAvailable", Value(available)},
              {"updateShortVersion", Value("3.2")},
              {"updateVersion", Value(version)},
              {"updateDownloaded", Value(downloaded)},
              {"downloadProgress", Value(progress)},
              {"updatePath", Value("/Library/Kavlo/Updates/kavlo-3.2.pkg")},
              {"lastChecked", Value("700000100.0")}});
}

TEST(SorvelUpdateLine, AnUpdateGoesFromAvailableToDownloadingToDownloaded) {
    struct Case {
        Dictionary update;
        const char* line;
        bool download, progress, install;
        double fraction;
        const char* path;
        NotificationChange note;
    };
    const NotificationChange post{kUpdateNotification, true, "3.2 (320)"};
    const Case cases[] = {
        {updatePart("1", "0", "0.000000"), "3.2 (320) available", true, false, false, 0, "", post},
        {updatePart("1", "1", "0.420000"), "3.2 (320)", false, true, false, 0.42, "", post},
        {updatePart("1", "1", "100.000000"), "3.2 (320) downloaded", false, false, true, 0,
         "/Library/Kavlo/Updates/kavlo-3.2.pkg", post},
        {updatePart("0", "0", "0.000000"), "Up to date", false, false, false, 0, "", {kUpdateNotification, false, ""}},
    };
    for (const auto& c : cases) {
        KavloStatusViewInfo info;
        std::vector<NotificationChange> notes;
        EXPECT_EQ(updateViewInfoWithUpdateStatus(info, c.update, notes), 0x10);
        EXPECT_EQ(info.packageVersion, "Version: 3.1");
        EXPECT_EQ(info.updateAvailabilityStatus, c.line);
        EXPECT_EQ(info.showDownloadButton, c.download) << c.line;
        EXPECT_EQ(info.showProgress, c.progress) << c.line;
        EXPECT_EQ(info.showUpdateButton, c.install) << c.line;
        EXPECT_EQ(info.downloadProgress, c.fraction) << c.line;
        EXPECT_EQ(info.updatePath, c.path) << c.line;
        EXPECT_EQ(info.lastUpdateCheckTime, 700000100.0) << c.line;
        EXPECT_THAT(notes, ::testing::ElementsAre(c.note)) << c.line;
    }
    // A check under way: no buttons, no check time, and the notifications left alone.
    KavloStatusViewInfo info;
    std::vector<NotificationChange> notes;
    Dictionary checking = updatePart("1", "0", "0");
    checking["checkInProgress"] = Value("1");
    updateViewInfoWithUpdateStatus(info, checking, notes);
    EXPECT_EQ(info.updateAvailabilityStatus, "Checking for update ...");
    EXPECT_EQ(info.lastUpdateCheckTime, 0);
    EXPECT_FALSE(info.showDownloadButton || info.showProgress || info.showUpdateButton);
    EXPECT_TRUE(notes.empty());
    // No update part at all.
    const StatusReading none = readStatus(nullptr, nullptr, nullptr);
    EXPECT_EQ(none.info.updateAvailabilityStatus, "Up to date");
    EXPECT_EQ(none.imageName, "disabled_error.pdf");
}

TEST(SorvelReply, TheNotifierIsWantedOnlyWhenTheSettingsSaySo) {
    const std::pair<Dictionary, bool> cases[] = {
        {d({{"settings", Value(d({{"notifierEnabled", Value("1")}}))}}), true},
        {d({{"settings", Value(d({{"notifierEnabled", Value(true)}}))}}), true},
        {d({{"settings", Value(d({{"notifierEnabled", Value("0")}}))}}), false},
        {d({{"settings", Value(d({{"notifierEnabled", Value(false)}}))}}), false},
        {d({{"settings", Value(d({}))}}), false},
        {d({{"settings", Value("1")}}), false},
        {Dictionary{}, false},
    };
    for (const auto& [response, enabled] : cases) EXPECT_EQ(notifierEnabled(response), enabled);
}

constexpr double kNow = 800000000;

KavloStatusViewInfo record(std::function<void(KavloStatusViewInfo&)> change) {
    KavloStatusViewInfo info;
    info.filteringStatus = "Filtering Enabled";
    info.filteringProfile = "Sam";
    info.showEnabled = true;
    info.lastSyncStatus = "Successfully synced";
    info.lastSyncTime = kNow - 90;
    info.packageVersion = "Version: 3.1";
    info.updateAvailabilityStatus = "Up to date";
    info.lastUpdateCheckTime = kNow - 3 * 3600;
    change(info);
    return info;
}

TEST(SorvelPopoverRender, TheRowsFollowTheRecord) {
    // Filtering on with a working driver: the profile's name as the filter line.
    StatusView v = showStatusForCurrentInfo(record([](auto&) {}), false, kNow, false);
    EXPECT_EQ(v.filterStatusLabel, "Sam");
    EXPECT_EQ(v.settingsButtonTitle, "Settings");
    EXPECT_TRUE(v.settingsButtonVisible);
    EXPECT_EQ(v.accountIcon, "icon_filter_active.png");
    EXPECT_EQ(v.syncIcon, "icon_sync.png");
    EXPECT_EQ(v.syncTimeLabel, "1 minute ago");
    EXPECT_TRUE(v.updateCheckVisible);
    EXPECT_EQ(v.updateCheckTimeLabel, "3 hours ago");
    EXPECT_EQ(v.updateButtonTitle, "Check Now");
    EXPECT_EQ(v.updateButtonState, checkForUpdate);
    EXPECT_EQ(v.aboutTint, StatusView::AboutTint::white);
    EXPECT_FALSE(v.progressRing);

    struct Case {
        const char* what;
        KavloStatusViewInfo info;
        bool fixAvailable;
        const char* filterLine;
        const char* settings;
        bool settingsVisible;
        const char* accountIcon;
    };
    const Case cases[] = {
        {"disabled", record([](auto& i) { i.showEnabled = false, i.filteringStatus = "Filtering Disabled"; }), true,
         "Filtering Disabled", "Enable Filter", true, "icon_filter.png"},
        {"permission wanted, disabled, an address set", record([](auto& i) {
             i.showEnabled = false, i.driverStatus = 7, i.filteringStatus = "User Permission Required!";
         }),
         true, "User Permission Required!", "Fix", true, "icon_filter.png"},
        {"permission wanted, no address: no Fix",
         record([](auto& i) { i.driverStatus = 7, i.filteringStatus = "User Permission Required!"; }), false,
         "User Permission Required!", "Fix", false, "icon_filter_active.png"},
        {"driver error while filtered keeps the status line",
         record([](auto& i) { i.driverStatus = 2, i.filteringStatus = "Driver Error!"; }), false, "Driver Error!",
         "Settings", true, "icon_filter_active.png"},
    };
    for (const auto& c : cases) {
        v = showStatusForCurrentInfo(c.info, false, kNow, c.fixAvailable);
        EXPECT_EQ(v.filterStatusLabel, c.filterLine) << c.what;
        EXPECT_EQ(v.settingsButtonTitle, c.settings) << c.what;
        EXPECT_EQ(v.settingsButtonVisible, c.settingsVisible) << c.what;
        EXPECT_EQ(v.accountIcon, c.accountIcon) << c.what;
    }

    // No sync or check time: both hidden; a sync under way turns the sync icon.
    v = showStatusForCurrentInfo(
        record([](auto& i) { i.lastSyncTime = 0, i.lastUpdateCheckTime = 0, i.syncInProgress = true; }), false, kNow,
        false);
    EXPECT_FALSE(v.syncTimeLabel);
    EXPECT_FALSE(v.updateCheckVisible);
    EXPECT_EQ(v.syncIcon, "icon_sync_active.png");
}

TEST(SorvelPopoverRender, TheUpdateButtonTheRingAndTheAboutTint) {
    struct Case {
        const char* what;
        KavloStatusViewInfo info;
        const char* icon;
        const char* title;
        ButtonState state;
        std::optional<double> ring;
    };
    const Case cases[] = {
        {"downloading", record([](auto& i) { i.showProgress = true, i.downloadProgress = 0.42; }),
         "icon_version_downloading.png", "Downloading", downloading, 0.42},
        {"a fraction past one is a whole ring", record([](auto& i) { i.showProgress = true, i.downloadProgress = 7; }),
         "icon_version_downloading.png", "Downloading", downloading, 1.0},
        {"download", record([](auto& i) { i.showDownloadButton = true; }), "icon_version.png", "Download Now", download,
         std::nullopt},
        {"install", record([](auto& i) { i.showUpdateButton = true; }), "icon_version_active.png", "Update Now",
         install, std::nullopt},
    };
    for (const auto& c : cases) {
        const StatusView v = showStatusForCurrentInfo(c.info, false, kNow, false);
        EXPECT_EQ(v.versionIcon, c.icon) << c.what;
        EXPECT_EQ(v.updateButtonTitle, c.title) << c.what;
        EXPECT_EQ(v.updateButtonState, c.state) << c.what;
        EXPECT_EQ(v.progressRing, c.ring) << c.what;
        // While an update is on its way the about row is mint and the last check is not shown.
        EXPECT_EQ(v.aboutTint, StatusView::AboutTint::mint) << c.what;
        EXPECT_FALSE(v.updateCheckVisible) << c.what;
        // The once-a-second refresh leaves the tint as the hover left it.
        EXPECT_EQ(showStatusForCurrentInfo(c.info, true, kNow, false).aboutTint, StatusView::AboutTint::unchanged);
    }
    EXPECT_EQ(showStatusForCurrentInfo(record([](auto&) {}), true, kNow, false).aboutTint,
              StatusView::AboutTint::unchanged);
}

TEST(SorvelRelativeTime, SecondsToDatesAndNothingPastAYear) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::pair<double, const char*> cases[] = {
        {-30, "Just now"},
        {0, "Just now"},
        {1, "Just now"},
        {1.5, "1 seconds ago"},
        {59.9, "59 seconds ago"},
        {60, "1 minute ago"},
        {90, "1 minute ago"},
        {120, "2 minutes ago"},
        {3599, "59 minutes ago"},
        {3600, "1 hour ago"},
        {7200, "2 hours ago"},
        {86399, "23 hours ago"},
        {86400, "1 day ago"},
        {172799, "1 day ago"},
        // 800000000 s after 2001 is 2026-05-09 06:13:20 UTC.
        {3 * 86400, "May 6, 2026"},
        {31536000, "May 9, 2025"},
        {31536001, ""},
    };
    for (const auto& [ago, text] : cases) EXPECT_EQ(readableTimeSinceReferenceInterval(kNow - ago, kNow), text) << ago;
    EXPECT_EQ(readableTimeSinceReferenceInterval(std::nan(""), kNow), "Just now");
}

TEST(SorvelButtons, EachClickAsksForItsAction) {
    const KavloStatusViewInfo plain = record([](auto&) {});
    const KavloStatusViewInfo permission = record([](auto& i) { i.driverStatus = 7; });
    struct Case {
        PopoverButton button;
        ButtonState state;
        const KavloStatusViewInfo* info;
        ButtonAction action;
    };
    const Case cases[] = {
        {PopoverButton::settings, checkForUpdate, &plain, ButtonAction::settings},
        {PopoverButton::settings, checkForUpdate, &permission, ButtonAction::openSystemPrefs},
        {PopoverButton::sync, checkForUpdate, &plain, ButtonAction::sync},
        {PopoverButton::sync, downloading, &permission, ButtonAction::sync},
        {PopoverButton::update, checkForUpdate, &plain, ButtonAction::updateCheck},
        {PopoverButton::update, download, &plain, ButtonAction::download},
        {PopoverButton::update, install, &plain, ButtonAction::install},
        {PopoverButton::update, downloading, &plain, ButtonAction::none},
        {PopoverButton::update, static_cast<ButtonState>(9), &plain, ButtonAction::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(didClickButton(c.button, c.state, *c.info), c.action)
            << static_cast<int>(c.button) << " " << static_cast<int>(c.state);
    }
}

// The schedule on a clock the test moves.
struct Clocked {
    double now = 1.8e9;
    NotificationSchedule::WallClock clock() {
        return [this] { return now; };
    }
};

TEST(SorvelSchedule, FirstAfterTenSecondsThenADayThenWeeklyFourTimesThenEveryThirtyDays) {
    Clocked t;
    NotificationSchedule schedule("", t.clock());
    EXPECT_TRUE(schedule.schedule(kUpdateNotification, "3.2 (320)"));
    std::vector<double> gaps;
    double last = t.now;
    for (int shown = 0; shown < 8; ++shown) {
        ASSERT_TRUE(schedule.nextDue());
        // Nothing before its time.
        t.now = *schedule.nextDue() - 0.5;
        EXPECT_TRUE(schedule.due().empty());
        t.now = *schedule.nextDue();
        ASSERT_EQ(schedule.due().size(), 1u);
        gaps.push_back(t.now - last);
        last = t.now;
        schedule.delivered(kUpdateNotification);
        // A reply asking for the same one again changes nothing.
        EXPECT_FALSE(schedule.schedule(kUpdateNotification, "3.2 (320)"));
    }
    using S = NotificationSchedule;
    EXPECT_THAT(gaps,
                ::testing::ElementsAre(10, S::kDay, S::kWeek, S::kWeek, S::kWeek, S::kWeek, S::kMonth, S::kMonth));
    EXPECT_EQ(schedule.find(kUpdateNotification)->count, 8);
}

TEST(SorvelSchedule, ANewVersionStartsAgainAndARemovalEndsIt) {
    Clocked t;
    NotificationSchedule schedule("", t.clock());
    schedule.schedule(kUpdateNotification, "3.2 (320)");
    schedule.schedule(kPermissionNotification);
    t.now += 10;
    schedule.delivered(kUpdateNotification);
    schedule.delivered(kPermissionNotification);
    t.now += 100;
    EXPECT_TRUE(schedule.schedule(kUpdateNotification, "3.3 (330)"));
    const auto* update = schedule.find(kUpdateNotification);
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, (NotificationSchedule::Entry{kUpdateNotification, "3.3 (330)", 0, t.now + 10}));
    // The permission notification has no version: asked again, it stays where it is.
    EXPECT_FALSE(schedule.schedule(kPermissionNotification));
    EXPECT_EQ(schedule.find(kPermissionNotification)->count, 1);
    EXPECT_TRUE(schedule.remove(kPermissionNotification));
    EXPECT_FALSE(schedule.remove(kPermissionNotification));
    EXPECT_EQ(schedule.find(kPermissionNotification), nullptr);
    EXPECT_EQ(schedule.entries().size(), 1u);
    EXPECT_FALSE(schedule.schedule("other"));
}

TEST(SorvelSchedule, TheScheduleIsKeptAcrossARestartInTheUsersOwnFile) {
    test::TempRoot root;
    const fs::path file = root.path() / "state" / "kavlo" / "sorvel-notifier.json";
    Clocked t;
    {
        NotificationSchedule schedule(file.string(), t.clock());
        schedule.schedule(kUpdateNotification, "3.2 (320)");
        t.now += 10;
        schedule.delivered(kUpdateNotification);
        schedule.schedule(kPermissionNotification);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    t.now += 3600;
    NotificationSchedule again(file.string(), t.clock());
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(
        *again.find(kUpdateNotification),
        (NotificationSchedule::Entry{kUpdateNotification, "3.2 (320)", 1, t.now - 3600 + NotificationSchedule::kDay}));
    EXPECT_EQ(again.find(kPermissionNotification)->count, 0);
    // The same version after the restart: the repeats go on, nothing new at 10 s.
    EXPECT_FALSE(again.schedule(kUpdateNotification, "3.2 (320)"));
    EXPECT_EQ(again.nextDue(), t.now - 3600 + 10);
}

TEST(SorvelSchedule, AnUnreadableOrMalformedFileIsReplacedByAFreshSchedule) {
    const char* const bad[] = {
        "",
        "not json",
        "[]",
        "{\"notifications\": {}}",
        "{\"notifications\": [1]}",
        "{\"notifications\": [{\"type\": \"update\", \"version\": \"1\", \"count\": -1, \"due\": 5}]}",
        "{\"notifications\": [{\"type\": \"other\", \"version\": \"\", \"count\": 0, \"due\": 5}]}",
        "{\"notifications\": [{\"type\": \"update\", \"version\": \"1\", \"count\": 0}]}",
        "{\"notifications\": [{\"type\": \"permission\", \"version\": \"\", \"count\": 0, \"due\": 5},"
        " {\"type\": \"permission\", \"version\": \"\", \"count\": 0, \"due\": 6}]}",
    };
    std::mutex mutex;
    std::vector<std::string> lines;
    log::addCallbackSink([&](log::Level, const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    test::TempRoot root;
    const fs::path file = root.path() / "sorvel-notifier.json";
    Clocked t;
    for (const char* text : bad) {
        std::ofstream(file, std::ios::trunc) << text;
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        NotificationSchedule schedule(file.string(), t.clock());
        EXPECT_TRUE(schedule.entries().empty()) << text;
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(lines.size(), 1u) << text;
            EXPECT_THAT(lines[0], HasSubstr("starting a new schedule")) << text;
        }
        // The fresh schedule is what the file now holds, and it works.
        EXPECT_TRUE(NotificationSchedule(file.string(), t.clock()).entries().empty());
        EXPECT_TRUE(schedule.schedule(kPermissionNotification));
        EXPECT_EQ(NotificationSchedule(file.string(), t.clock()).entries().size(), 1u);
    }
    // A folder where the file should be, and a file too large to be ours.
    fs::remove(file);
    fs::create_directories(file);
    {
        NotificationSchedule schedule(file.string(), t.clock());
        EXPECT_TRUE(schedule.entries().empty());
        EXPECT_TRUE(schedule.schedule(kPermissionNotification));
    }
    fs::remove_all(file);
    std::ofstream(file) << std::string(NotificationSchedule::kMaxFileBytes + 1, ' ');
    EXPECT_TRUE(NotificationSchedule(file.string(), t.clock()).entries().empty());
    EXPECT_LE(fs::file_size(file), NotificationSchedule::kMaxFileBytes);
    // A due time years ahead (a clock set back) is brought within its repeat delay.
    std::ofstream(file, std::ios::trunc)
        << "{\"notifications\": [{\"type\": \"update\", \"version\": \"3.2 (320)\", \"count\": 1, \"due\": 9e12}]}";
    EXPECT_EQ(NotificationSchedule(file.string(), t.clock()).nextDue(), t.now + NotificationSchedule::kDay);
    log::resetSinks();
}

TEST(SorvelSchedule, TheFileIsUnderTheUsersStateFolder) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string saved = state ? state : "";
    ::setenv("XDG_STATE_HOME", "/tmp/st", 1);
    EXPECT_EQ(NotificationSchedule::defaultFile("n.json"), "/tmp/st/kavlo/n.json");
    // A relative value is not taken.
    ::setenv("XDG_STATE_HOME", "relative", 1);
    ::setenv("HOME", "/home/kid", 1);
    EXPECT_EQ(NotificationSchedule::defaultFile("n.json"), "/home/kid/.local/state/kavlo/n.json");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(NotificationSchedule::defaultFile("n.json"), "/home/kid/.local/state/kavlo/n.json");
    if (state) ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace
