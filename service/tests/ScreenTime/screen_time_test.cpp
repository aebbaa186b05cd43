// The evaluation pass on a ManualClock: the decision table, the slot allowances and their
// days, counting only while the screen is on, and the usage upload's rules. Registered once per
// time zone, so the local-day rules run under zones with 23-, 23.5-, 24.5- and 25-hour days.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/log/Log.h"

#include "service/tests/ScreenTime/ScreenTimeWorld.h"

namespace kavlo::test {
namespace {

struct DecisionCase {
    const char* name;
    std::vector<Run> runs;
    int hour;
    int minute;
    std::optional<Dictionary> override;
    std::optional<Dictionary> vacation;
    const char* freetime;  // the day's free-time allowance (seconds, text)
    // Expected: the lock's kind and block end, or no lock at all.
    const char* kind;
    std::int64_t blockEnd;
    std::optional<Dictionary> edmOverride = {};  // a device-management profile's, beside the server's
};

const std::vector<Run> kNight = {{1320, 1440, 's'}, {0, 420, 's'}};

TEST(ScreenTimeDecision, EachRowOfTheTable) {
    const double nowAt2300 = LocalTime::unixFromLocal(2026, 3, 10, 23, 0);
    const std::vector<DecisionCase> cases = {
        {"night run before midnight ends with the morning", kNight, 23, 0, {}, {}, "3600", "nighttime", 420},
        {"night run after midnight", kNight, 2, 0, {}, {}, "3600", "nighttime", 420},
        {"a later sleep run keeps its own end",
         {{1320, 1440, 's'}, {0, 420, 's'}, {780, 840, 's'}},
         13,
         30,
         {},
         {},
         "3600",
         "nighttime",
         840},
        {"a table of nothing but sleep ends at midnight", {{0, 1440, 's'}}, 12, 0, {}, {}, "3600", "nighttime", 1440},
        {"closed", {{540, 600, 'c'}}, 9, 15, {}, {}, "3600", "daytime", 600},
        {"a closed run to the end of the day", {{1200, 1440, 'c'}}, 23, 59, {}, {}, "3600", "daytime", 1440},
        {"free time with 59 s left locks until the run ends", {{900, 960, 'w'}}, 12, 0, {}, {}, "59", "daytime", 900},
        {"free time with 60 s left does not lock", {{900, 960, 'w'}}, 12, 0, {}, {}, "60", nullptr, 0},
        {"family-time override in a sleep minute",
         kNight,
         23,
         0,
         Dictionary{{"endTime", 1410}, {"overrideType", 1}},
         {},
         "3600",
         "familytime",
         1410},
        {"another override type is daytime",
         {},
         12,
         0,
         Dictionary{{"endTime", "750"}, {"overrideType", 2}},
         {},
         "3600",
         "daytime",
         750},
        {"an override ending this minute has expired",
         {},
         12,
         30,
         Dictionary{{"endTime", 750}, {"overrideType", 1}},
         {},
         "3600",
         nullptr,
         0},
        {"a device-management override alone",
         {},
         12,
         0,
         {},
         {},
         "3600",
         "daytime",
         800,
         Dictionary{{"endTime", 800}, {"overrideType", 2}}},
        {"of two running overrides the later end holds, with its type",
         {},
         12,
         0,
         Dictionary{{"endTime", 750}, {"overrideType", 2}},
         {},
         "3600",
         "familytime",
         900,
         Dictionary{{"endTime", 900}, {"overrideType", 1}}},
        {"a later server pause holds over a device-management override",
         {},
         12,
         0,
         Dictionary{{"endTime", 900}, {"overrideType", 2}},
         {},
         "3600",
         "daytime",
         900,
         Dictionary{{"endTime", 750}, {"overrideType", 1}}},
        {"an ended server pause leaves the device-management override",
         {},
         12,
         30,
         Dictionary{{"endTime", 750}, {"overrideType", 1}},
         {},
         "3600",
         "daytime",
         800,
         Dictionary{{"endTime", 800}, {"overrideType", 2}}},
        {"vacation ignores sleep and closed minutes",
         kNight,
         23,
         0,
         {},
         Dictionary{{"end_type", "manual"}, {"time_limit", "3600"}, {"updated_time_limit", "-1"}},
         "0",
         nullptr,
         0},
        {"a spent vacation allowance locks until midnight",
         kNight,
         23,
         0,
         {},
         Dictionary{{"end_type", "manual"}, {"time_limit", "30"}, {"updated_time_limit", "-1"}},
         "3600",
         "daytime",
         1440},
        {"an automatic vacation ending now is still on",
         kNight,
         23,
         0,
         {},
         Dictionary{{"end_type", "auto"}, {"time_limit", "3600"}, {"end_time", std::to_string(nowAt2300)}},
         "3600",
         nullptr,
         0},
        {"an automatic vacation that ended gives the table back",
         kNight,
         23,
         0,
         {},
         Dictionary{{"end_type", "auto"}, {"time_limit", "3600"}, {"end_time", std::to_string(nowAt2300 - 1)}},
         "3600",
         "nighttime",
         420},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenTimeWorld w;
        w.sameTableEveryDay(dayTable(c.runs));
        w.profile->setDailySchedulesInformation(weekPlan(c.freetime));
        w.profile->setScreenTimeOverrides(c.override);
        w.profile->setEdmScreenTimeOverrides(c.edmOverride);
        w.profile->setVacationMode(c.vacation);
        w.at(c.hour, c.minute);
        const auto calls = w.pass();
        if (!c.kind) {
            for (const auto& call : calls) EXPECT_NE(call.what, "start");
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, "start");
        EXPECT_EQ(calls[0].user, kChildUser);
        EXPECT_EQ(calls[0].kind, c.kind);
        EXPECT_EQ(calls[0].blockEnd, c.blockEnd);
    }
}

TEST(ScreenTimeDecision, PassesChangeTheProfileAsTheyDecide) {
    ScreenTimeWorld w;
    w.profile->setScreenTimeOverrides(Dictionary{{"endTime", 720}, {"overrideType", 1}});
    w.at(12, 0);
    w.pass();
    EXPECT_FALSE(w.profile->screenTimeOverrides()) << "an override ending this minute is emptied";
    // Each source is emptied on its own end.
    w.profile->setScreenTimeOverrides(Dictionary{{"endTime", 800}, {"overrideType", 2}});
    w.profile->setEdmScreenTimeOverrides(Dictionary{{"endTime", 720}, {"overrideType", 1}});
    w.pass();
    EXPECT_FALSE(w.profile->edmScreenTimeOverrides()) << "a device-management override ending this minute is emptied";
    EXPECT_TRUE(w.profile->screenTimeOverrides()) << "a running server pause stays";

    const double now = w.clock->wallNow();
    w.profile->setVacationMode(
        Dictionary{{"end_type", "auto"}, {"time_limit", "3600"}, {"end_time", std::to_string(now - 1)}});
    w.pass();
    EXPECT_FALSE(w.profile->vacationMode()) << "an ended automatic vacation is emptied";
}

TEST(ScreenTimeDecision, SchedulesAreCountedAgainstTheirOwnLimit) {
    ScreenTimeWorld w;
    w.sameTableEveryDay(dayTable({{900, 1000, 'w', "sch-hw"}}));
    w.profile->setDailySchedulesInformation(weekPlan("3600", {{"sch-hw", Dictionary{{"time_limit", "120"}}}}));
    w.at(15, 0);
    EXPECT_TRUE(w.pass().empty());
    EXPECT_EQ(w.st->currentSlotFor(kKid), "sch-hw");
    EXPECT_EQ(w.st->allowanceFor(kKid, "sch-hw"), 120);
    w.clock->advance(45);
    EXPECT_TRUE(w.pass().empty());
    EXPECT_EQ(w.st->allowanceFor(kKid, "sch-hw"), 75);
    w.clock->advance(20);
    EXPECT_TRUE(w.pass().empty()) << "75 s were left when the pass began";
    EXPECT_EQ(w.st->allowanceFor(kKid, "sch-hw"), 55);
    const auto calls = w.pass();
    ASSERT_EQ(calls.size(), 1u) << "55 s left of the schedule";
    EXPECT_EQ(calls[0].kind, "daytime");
    EXPECT_EQ(calls[0].blockEnd, 1000);
    EXPECT_FALSE(w.st->allowanceFor(kKid, "freetime")) << "free time was never evaluated";
}

TEST(ScreenTimeDecision, NoProfileEndsTheRecordedLockAndNoSessionWaitsForTheLogin) {
    ScreenTimeWorld w;
    w.sameTableEveryDay(dayTable({{0, 1440, 'c'}}));
    w.sessions->present = false;
    EXPECT_TRUE(w.pass().empty()) << "no process of the user in the session: nothing to lock yet";
    EXPECT_TRUE(w.st->loginInProgress());
    EXPECT_DOUBLE_EQ(w.st->nextSyncInterval(), ScreenTime::kLoginSyncInterval);
    w.sessions->present = true;
    ASSERT_EQ(w.pass().size(), 1u);
    EXPECT_FALSE(w.st->loginInProgress());
    EXPECT_DOUBLE_EQ(w.st->nextSyncInterval(), ScreenTime::kSyncInterval);
    w.clock->advance(ScreenTime::kSyncInterval);
    EXPECT_DOUBLE_EQ(w.st->nextSyncInterval(), 0);

    w.account.user->setMacUserProfileMap(KavloUser::UidMap{});
    const auto calls = w.pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "stop");
    w.console->setCurrent(std::nullopt, false);
    EXPECT_TRUE(w.pass().empty());
}

TEST(ScreenTimeDecision, TheDashboardTokenIsTheAddressesLastPart) {
    ScreenTimeWorld w;
    w.sameTableEveryDay(dayTable({{0, 1440, 'c'}}));
    w.profile->setDashboardURL(std::string("https://dash.example/child/Tok3n?x=1"));
    auto calls = w.pass(true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].token, "Tok3n");
    EXPECT_TRUE(calls[0].force);
}

// "opendashboard": the console user's window, with no kind and no block end, marked as opened
// on request; nothing for a console user without a mapped profile.
TEST(ScreenTimeDecision, TheDashboardOpensForTheMappedConsoleUserOnly) {
    ScreenTimeWorld w;
    w.profile->setDashboardURL(std::string("https://dash.example/child/D4sh"));
    w.st->launchDashboard();
    w.drain();
    auto calls = w.lock->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "start");
    EXPECT_EQ(calls[0].user, kChildUser);
    EXPECT_EQ(calls[0].kind, "");
    EXPECT_EQ(calls[0].blockEnd, -1);
    EXPECT_EQ(calls[0].token, "D4sh");
    EXPECT_FALSE(calls[0].force);
    EXPECT_TRUE(w.lock->isDashboardOpen(std::to_string(kChildUid)));

    w.account.user->setMacUserProfileMap(KavloUser::UidMap{});
    w.lock->closeAllDashboards();
    w.st->launchDashboard();
    w.drain();
    EXPECT_TRUE(w.lock->take().empty());
    EXPECT_FALSE(w.lock->isDashboardOpen(std::to_string(kChildUid)));
}

// --- Counting ------------------------------------------------------------------------------

TEST(ScreenTimeCounting, OnlyWhileTheScreenIsOnUnlockedAwakeAndNoDashboardIsOpen) {
    ScreenTimeWorld w;
    w.profile->setDailySchedulesInformation(weekPlan("3600"));
    w.pass();
    EXPECT_EQ(w.freetime(), 3600);
    w.clock->advance(50);
    w.pass();
    EXPECT_EQ(w.freetime(), 3550);

    struct Pause {
        const char* name;
        std::function<void()> begin;
        std::function<void()> end;
    };
    const std::vector<Pause> pauses = {
        {"locked", [&] { w.st->didLockScreen(); }, [&] { w.st->didUnlockScreen(); }},
        {"asleep", [&] { w.st->willScreenSleep(); }, [&] { w.st->didScreenWake(); }},
        {"screens asleep", [&] { w.st->didScreenSleep(); }, [&] { w.st->didUnlockScreen(); }},
        {"display off", [&] { w.setDisplay(false); }, [&] { w.setDisplay(true); }},
        {"dashboard open", [&] { w.lock->setDashboardOpen(std::to_string(kChildUid)); },
         [&] { w.lock->closeDashboard(std::to_string(kChildUid)); }},
    };
    for (const Pause& p : pauses) {
        SCOPED_TRACE(p.name);
        const double before = w.freetime();
        p.begin();
        w.clock->advance(50);
        w.lock->running = true;
        const auto calls = w.pass();
        EXPECT_EQ(w.freetime(), before);
        p.end();
        // The unlocked pass ends a running lock program, except over an open dashboard.
        EXPECT_EQ(calls.size(), std::string(p.name) == "dashboard open" ? 0u : 1u);
        w.lock->running = false;
        w.clock->advance(50);
        w.pass();
        EXPECT_EQ(w.freetime(), before) << "the paused time is not counted afterwards either";
        w.clock->advance(50);
        w.pass();
        EXPECT_EQ(w.freetime(), before - 50) << "counting resumes after the pause";
    }
}

TEST(ScreenTimeCounting, AStepIsCappedByTheGapAndClampedWhenTheClockGoesBack) {
    ScreenTimeWorld w;
    w.profile->setDailySchedulesInformation(weekPlan("3600"));
    w.pass();
    w.clock->advance(30);
    w.pass();
    EXPECT_EQ(w.freetime(), 3570);
    w.clock->advance(300);
    w.pass();
    EXPECT_EQ(w.freetime(), 3510) << "a gap counts 60 s";
    w.clock->setWallTime(w.clock->wallNow() - 600);
    w.pass();
    EXPECT_EQ(w.freetime(), 3510) << "the clock went back: nothing counted";
    w.clock->advance(40);
    w.pass();
    EXPECT_EQ(w.freetime(), 3470);
}

TEST(ScreenTimeCounting, UsingUpTheRestSetsItToZeroAndLocks) {
    ScreenTimeWorld w;
    w.profile->setDailySchedulesInformation(weekPlan("100"));
    EXPECT_TRUE(w.pass().empty());
    w.clock->advance(110);
    const auto calls = w.pass();
    EXPECT_EQ(w.freetime(), 0);
    ASSERT_EQ(calls.size(), 1u) << "the spent allowance locks at once";
    EXPECT_EQ(calls[0].what, "start");
}

TEST(ScreenTimeAllowance, ANewLocalDayReadsTheDaysFreeTimeAgainEachSlotByItself) {
    ScreenTimeWorld w;
    w.sameTableEveryDay(dayTable({{1200, 1260, 'w', "sch-hw"}}));
    w.profile->setDailySchedulesInformation(weekPlan("3600", {{"sch-hw", Dictionary{{"time_limit", "600"}}}}));
    w.at(19, 59);
    w.pass();
    w.at(20, 0);
    w.pass();
    w.at(20, 1);
    w.pass();
    EXPECT_EQ(w.st->allowanceFor(kKid, "sch-hw"), 540);
    w.at(21, 0);
    w.pass();
    w.clock->advance(60);
    w.pass();
    const double left = w.freetime();
    EXPECT_LT(left, 3600);
    // No upload ever succeeded: later passes of the same day still count down.
    w.clock->advance(60);
    w.pass();
    EXPECT_EQ(w.freetime(), left - 60);

    w.at(0, 5, 2026, 3, 11);
    w.pass();
    // The day's free time again, less the 60 s a gap counts.
    EXPECT_EQ(w.freetime(), 3600 - 60) << "the first free-time pass of the next day";
    EXPECT_EQ(w.st->allowanceFor(kKid, "sch-hw"), 540) << "the schedule waits for its own first pass";
    w.at(20, 0, 2026, 3, 11);
    w.pass();
    EXPECT_EQ(w.st->allowanceFor(kKid, "sch-hw"), 600 - 60);
}

TEST(ScreenTimeAllowance, AnUpdatedFreeTimeIsUsedOnce) {
    ScreenTimeWorld w;
    Array plan = weekPlan("3600");
    w.pass();
    w.profile->setDailySchedulesInformation(plan);
    w.at(12, 0);
    w.pass();
    for (Value& day : plan) day["updated_freetime"] = "900";
    w.profile->setDailySchedulesInformation(plan);
    w.at(12, 1);
    w.pass();
    EXPECT_EQ(w.freetime(), 900 - 60);
    const Array after = w.profile->dailySchedulesInformation();
    const int weekday = LocalTime::partsAtUnix(w.clock->wallNow()).weekday;
    EXPECT_EQ(*after[static_cast<std::size_t>(weekday - 1)].stringFor("updated_freetime"), "-1");
    w.clock->advance(40);
    w.pass();
    EXPECT_EQ(w.freetime(), 800);
}

TEST(ScreenTimeAllowance, AVacationLimitAdjustedByTheServerReplacesTheCountOnce) {
    ScreenTimeWorld w;
    w.profile->setVacationMode(
        Dictionary{{"end_type", "manual"}, {"time_limit", "3600"}, {"updated_time_limit", "-1"}});
    w.pass();
    w.clock->advance(50);
    w.pass();
    EXPECT_EQ(w.freetime(), 3550) << "\"-1\": the count goes on";
    w.profile->setVacationMode(
        Dictionary{{"end_type", "manual"}, {"time_limit", "3600"}, {"updated_time_limit", "7200"}});
    w.clock->advance(10);
    w.pass();
    EXPECT_EQ(w.freetime(), 7200 - 10);
    w.clock->advance(10);
    w.pass();
    EXPECT_EQ(w.freetime(), 7200 - 20);
}

TEST(ScreenTimeAllowance, WeekdayDictionariesArePlacedByTheirWeekDay) {
    ScreenTimeWorld w;
    // Monday 2026-03-09 is weekday 2. The plan lacks Saturday and comes in another order.
    Array plan;
    for (int d : {6, 2, 1, 5, 3, 4}) {
        plan.emplace_back(Dictionary{
            {"weekDay", std::to_string(d)}, {"freetime", std::to_string(d * 100)}, {"updated_freetime", "-1"}});
    }
    w.profile->setDailySchedulesInformation(plan);
    w.at(12, 0, 2026, 3, 9);
    w.pass();
    EXPECT_EQ(w.freetime(), 200);
    w.at(12, 0, 2026, 3, 14);  // Saturday: no dictionary, free time to midnight
    w.pass();
    EXPECT_EQ(w.freetime(), 12 * 3600 - 60) << "less the 60 s a gap counts";
}

TEST(ScreenTimeAllowance, WithoutAPlanTheDayRunsToMidnightAlsoOnShortAndLongDays) {
    // Every day of 2026 whose length is not 24 hours in this zone, and an ordinary one.
    std::vector<double> days = {LocalTime::startOfDayUnix(LocalTime::unixFromLocal(2026, 1, 15, 12, 0))};
    for (int d = 0; d < 365; ++d) {
        const double noon = LocalTime::unixFromLocal(2026, 1, 1 + d, 12, 0);
        if (LocalTime::dayLengthSeconds(noon) != 86400) days.push_back(LocalTime::startOfDayUnix(noon));
    }
    for (double start : days) {
        SCOPED_TRACE(start);
        ScreenTimeWorld w;
        w.clock->setWallTime(start + 1800);
        w.pass();
        EXPECT_EQ(w.freetime(), LocalTime::dayLengthSeconds(start + 1800) - 1800);
        // The next local day starts again, whatever the day's length.
        w.clock->setWallTime(LocalTime::nextMidnightUnix(start + 1800) + 60);
        w.pass();
        // Less the 60 s a gap counts.
        EXPECT_EQ(w.freetime(), LocalTime::dayLengthSeconds(w.clock->wallNow()) - 60 - 60);
    }
}

// --- Upload ------------------------------------------------------------------------------

// Two counted intervals of the free time, ready for the upload.
void countTwice(ScreenTimeWorld& w, const char* freetime = "300") {
    w.profile->setDailySchedulesInformation(weekPlan(freetime));
    w.pass();
    w.clock->advance(30);
    w.pass();
    w.clock->advance(30);
    w.pass();
}

TEST(ScreenTimeUpload, OneChainAtATimeAndAReplyTimeLimit) {
    ScreenTimeWorld w;
    countTwice(w);
    w.st->sendScreenTimeUsageToWebservice(0);
    w.st->sendScreenTimeUsageToWebservice(0);
    w.drain();
    ASSERT_EQ(w.uploadCount(), 1u) << "the second chain waits for the first";
    const Array first = w.upload(0).items;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(*first[0].integerFor("used_seconds"), 30);
    EXPECT_EQ(w.upload(0).child, kKid);

    // No reply: the time limit fails the step, so the next chain sends the same intervals.
    ASSERT_FALSE(w.clock->pendingDelays().empty());
    w.clock->advance(120);
    w.drain();
    w.st->sendScreenTimeUsageToWebservice(0);
    w.drain();
    ASSERT_EQ(w.uploadCount(), 2u);
    EXPECT_EQ(w.upload(1).items, first);
    // The late reply of the first changes nothing.
    w.upload(0).completion(Value(Dictionary{{"available_seconds", 5}}), std::nullopt);
    w.drain();
    EXPECT_EQ(w.freetime(), 240);
    w.upload(1).completion(Value(Dictionary{{"available_seconds", 250}}), std::nullopt);
    w.drain();
    EXPECT_EQ(w.freetime(), 250);
    EXPECT_TRUE(w.st->lastSuccessfulSendDate());
    w.clock->advance(30);
    w.pass();
    w.st->sendScreenTimeUsageToWebservice(0);
    w.drain();
    ASSERT_EQ(w.uploadCount(), 3u);
    ASSERT_EQ(w.upload(2).items.size(), 1u) << "what was sent is gone";
    EXPECT_GT(*w.upload(2).items[0].integerFor("start_time"), *first[1].integerFor("start_time"));
}

TEST(ScreenTimeUpload, TheRepliesRemainingTime) {
    struct Case {
        const char* name;
        Value reply;
        double expected;
        bool locks;
    };
    const std::vector<Case> cases = {
        {"a smaller remaining time", Value(Dictionary{{"available_seconds", 250}}), 250, false},
        {"no remaining time locks", Value(Dictionary{{"available_seconds", 0}}), 0, true},
        {"a text number", Value(Dictionary{{"available_seconds", "120"}}), 120, false},
        {"missing keeps the allowance", Value(Dictionary{}), 240, false},
        {"not a number keeps the allowance", Value(Dictionary{{"available_seconds", "soon"}}), 240, false},
        {"null keeps the allowance", Value(Dictionary{{"available_seconds", Value()}}), 240, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenTimeWorld w;
        countTwice(w);
        w.st->sendScreenTimeUsageToWebservice(0);
        w.drain();
        ASSERT_EQ(w.uploadCount(), 1u);
        w.upload(0).completion(c.reply, std::nullopt);
        w.drain();
        w.drain();
        EXPECT_EQ(w.freetime(), c.expected);
        const auto calls = w.lock->take();
        EXPECT_EQ(!calls.empty() && calls.back().what == "start", c.locks);
    }
}

TEST(ScreenTimeUpload, AFailedUploadKeepsTheIntervalsAndNewAllowanceUnlocks) {
    ScreenTimeWorld w;
    countTwice(w, "300");
    w.st->sendScreenTimeUsageToWebservice(0);
    w.drain();
    w.upload(0).completion(std::nullopt, Error::make("test", 1, "down"));
    w.drain();
    EXPECT_FALSE(w.st->lastSuccessfulSendDate());
    w.st->setAllowance(kKid, "freetime", 0);
    w.lock->running = true;
    w.st->sendScreenTimeUsageToWebservice(0);
    w.drain();
    ASSERT_EQ(w.uploadCount(), 2u);
    EXPECT_EQ(w.upload(1).items, w.upload(0).items);
    w.upload(1).completion(Value(Dictionary{{"available_seconds", 600}}), std::nullopt);
    w.drain();
    w.drain();
    const auto calls = w.lock->take();
    ASSERT_FALSE(calls.empty()) << "crossing zero forces a pass";
    EXPECT_EQ(calls.back().what, "stop");
}

// A lock control that counts the passes that reached it.
struct CountingLockControl : FakeLockControl {
    void reconcile() override { ++passes; }
    std::atomic<int> passes{0};
};

// The service attaches the lock control after create() has requested the first pass. Only an owner
// that never gives one hears about its absence; attaching one runs a pass with it.
TEST(ScreenTimeLockControl, APassBeforeTheControlIsAttachedLogsNoAbsenceAndAttachingRunsAPass) {
    ScreenTimeWorld w;  // its account, console user and sessions
    const std::string absence = "no lock program control";
    std::mutex linesMutex;
    std::vector<std::string> lines;
    log::resetSinks();
    log::setMask(log::kAll);
    log::addCallbackSink([&](log::Level, const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    const auto absenceLogs = [&] {
        std::lock_guard lock(linesMutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(absence) != std::string::npos; });
    };
    for (const bool attachedLater : {false, true}) {
        SCOPED_TRACE(attachedLater ? "attached later" : "never attached");
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }
        ScreenTimeOptions o;
        o.clock = w.clock;
        o.consoleUser = w.console;  // the child is at the console from the start
        o.sessions = w.sessions;
        o.lockControlAttachedLater = attachedLater;
        auto st = ScreenTime::create(w.account.user, nullptr, w.account.store, std::move(o));
        st->configureForUserUpdate(false);
        st->taskQueue()->sync([] {});
        EXPECT_EQ(absenceLogs(), attachedLater ? 0 : 1);
        if (!attachedLater) continue;
        auto control = std::make_shared<CountingLockControl>();
        st->setLockControl(control);
        st->taskQueue()->sync([] {});
        EXPECT_GE(control->passes.load(), 1);
        EXPECT_EQ(absenceLogs(), 0);
        st->setLockControl(nullptr);
    }
    log::resetSinks();
}

}  // namespace
}  // namespace kavlo::test
