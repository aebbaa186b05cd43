// Screen-time allowances from the REST stand-in into the profiles: the weekday plans, vacation
// mode and today's dashboard summary.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/WebServicesWorld.h"

namespace kavlo {
namespace {

using standin::RestStandin;
using test::Catcher;

Value slot(std::int64_t start, std::int64_t end) { return Value(Dictionary{{"start_time", start}, {"end_time", end}}); }

// A server schedule on the given positions of the day list.
Value schedule(const std::string& uuid, const std::string& activeDays, std::int64_t start, std::int64_t end) {
    return Value(Dictionary{{"uuid", uuid},
                            {"status", "1"},
                            {"active_days", activeDays},
                            {"name", "Sleep"},
                            {"preset", "1"},
                            {"whitelist_only", "0"},
                            {"time_limit", "0"},
                            {"mode", "daily"},
                            {"slots", Array{slot(start, end)}}});
}

Value allowances(const std::vector<int>& days, Array schedules, Value vacation = Value()) {
    Array freetimes;
    for (int d : days) freetimes.emplace_back(Dictionary{{"day", d}, {"limit", 3600}, {"mode", "daily"}});
    Dictionary a{{"freetimes", std::move(freetimes)}, {"schedules", std::move(schedules)}};
    if (!vacation.isNull()) a["vacation_mode"] = std::move(vacation);
    return Value(std::move(a));
}

std::size_t countOf(const Data& table, std::uint8_t letter) {
    return static_cast<std::size_t>(std::count(table.begin(), table.end(), letter));
}

class KavloUserAllowancesTest : public test::WebServicesWorld {
protected:
    void SetUp() override {
        WebServicesWorld::SetUp();
        store = test::openStore(root, clock);
        user = std::make_shared<KavloUser>(device, nullptr, ws, store, nullptr, test::noLocalAccounts(), clock);
    }
    void addStored(const std::string& id) {
        auto store = user->profiles().value_or(KavloUser::ProfileStore{});
        store[id] = test::makeProfile(id, std::string("t"));
        user->setProfiles(std::move(store));
    }
    OptError refresh() {
        Catcher<OptError> done;
        user->updateProfilesWithScreentimeAllowancesWithCompletionHandler(done.completion());
        EXPECT_TRUE(done.wait());
        settle();
        EXPECT_EQ(done.calls(), 1);
        return done.calls() ? done.get<0>() : OptError();
    }
    int today() const { return LocalTime::partsAtUnix(clock->wallNow()).weekday; }
    std::string updatedFreetime(const KavloProfilePtr& p, int weekday) const {
        for (const Value& day : p->dailySchedulesInformation()) {
            const std::string* named = day.stringFor("weekDay");
            if (named && *named == std::to_string(weekday)) {
                return day.stringFor("updated_freetime") ? *day.stringFor("updated_freetime") : "(none)";
            }
        }
        return "(no day)";
    }

    test::TempRoot root;
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<KavloUser> user;
};

TEST_F(KavloUserAllowancesTest, WeekdayPlansArePlacedByTheirDayAndAMissingDayHasNoSchedule) {
    ASSERT_TRUE(signIn());
    // No Tuesday: the list is 1, 2, 4, 5, 6, 7, so position 3 is Wednesday.
    rest->addChild(
        test::kParentEmail,
        {.uuid = "kid-1", .allowances = allowances({1, 2, 4, 5, 6, 7}, Array{schedule("s-1", "3", 1000, 1100)})});
    addStored("kid-1");
    EXPECT_FALSE(refresh());
    auto p = user->kavloProfileForIdentifier("kid-1");
    auto week = p->dailyScTimes();
    ASSERT_EQ(week.size(), 7u);
    for (int weekday = 1; weekday <= 7; ++weekday) {
        SCOPED_TRACE(weekday);
        const Data letters = week[static_cast<std::size_t>(weekday - 1)]->minOfDay();
        EXPECT_EQ(countOf(letters, 's'), weekday == 4 ? 60u : 0u);
    }
}

TEST_F(KavloUserAllowancesTest, TodaysSummaryGivesFreeTimeOnlyFromANumberAndAPauseOnlyWhenThereIsOne) {
    ASSERT_TRUE(signIn());
    const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7};
    for (const char* id : {"kid-1", "kid-2", "kid-3", "kid-4"}) {
        rest->addChild(test::kParentEmail, {.uuid = id, .allowances = allowances(all, Array{})});
        addStored(id);
    }
    const LocalDateTime now = LocalTime::partsAtUnix(clock->wallNow());
    const double pauseEnd = LocalTime::unixFromLocal(now.year, now.month, now.day, 18, 45);
    auto entry = [](const char* id, Value remaining) {
        return Dictionary{{"managed_user", Dictionary{{"uuid", id}}},
                          {"screentime_usage_summary",
                           Dictionary{{"freetime_usage", Dictionary{{"remaining_freetime", std::move(remaining)}}}}},
                          {"freetime_override", Value()}};
    };
    Dictionary paused = entry("kid-1", Value(1200));
    paused["screentime_pause"] = Dictionary{{"end_time", pauseEnd}, {"override_type", 2}};
    Dictionary noKey = entry("kid-2", Value(0));
    Dictionary nullPause = entry("kid-3", Value());
    nullPause["screentime_pause"] = Value();
    Dictionary textRemaining = entry("kid-4", Value("20"));
    ASSERT_TRUE(rest->setDashboardSummary(
        test::kParentEmail, Value(Array{Value(paused), Value(noKey), Value(nullPause), Value(textRemaining)})));
    // A pause left from before must go when the server has none.
    user->kavloProfileForIdentifier("kid-2")->setScreenTimeOverrides(Dictionary{{"endTime", 5}});

    EXPECT_FALSE(refresh());
    struct Expect {
        const char* id;
        std::string freetime;
        std::optional<std::int64_t> pauseEnd;
    };
    const Expect expected[] = {{"kid-1", "1200", 1125},
                               {"kid-2", "0", std::nullopt},
                               {"kid-3", "-1", std::nullopt},
                               {"kid-4", "-1", std::nullopt}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        auto p = user->kavloProfileForIdentifier(e.id);
        EXPECT_EQ(updatedFreetime(p, today()), e.freetime);
        auto overrides = p->screenTimeOverrides();
        if (!e.pauseEnd) {
            EXPECT_FALSE(overrides);
            continue;
        }
        ASSERT_TRUE(overrides);
        EXPECT_EQ(Value(*overrides).integerFor("endTime"), e.pauseEnd);
        EXPECT_EQ(Value(*overrides).integerFor("overrideType"), std::optional<std::int64_t>(2));
    }
}

TEST_F(KavloUserAllowancesTest, VacationModeAndItsAdjustmentFollowTheServer) {
    ASSERT_TRUE(signIn());
    const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7};
    const Value on(Dictionary{{"status", "1"}, {"end_type", "manual"}, {"schedule", Dictionary{{"time_limit", "20"}}}});
    const Value off(Dictionary{{"status", "0"}});
    struct Case {
        const char* id;
        Value vacation;
        std::int64_t adjusted;
        double validFor;                   // seconds from now
        std::optional<std::string> limit;  // "updated_time_limit"; none: no vacation mode
    };
    const Case cases[] = {
        {"kid-less", on, -30, 600, "0"},
        {"kid-more", on, 15, 600, "35"},
        {"kid-late", on, 15, -1, "-1"},
        {"kid-off", off, 15, 600, std::nullopt},
    };
    Array summary;
    for (const Case& c : cases) {
        rest->addChild(test::kParentEmail, {.uuid = c.id, .allowances = allowances(all, Array{}, c.vacation)});
        addStored(c.id);
        user->kavloProfileForIdentifier(c.id)->setVacationMode(Dictionary{{"vacation_mode_status", "1"}});
        summary.emplace_back(Dictionary{{"managed_user", Dictionary{{"uuid", c.id}}},
                                        {"screentime_pause", Value()},
                                        {"freetime_override", Dictionary{{"adjusted_time", std::to_string(c.adjusted)},
                                                                         {"valid_till", clock->wallNow() + c.validFor},
                                                                         {"is_extend", "1"}}}});
    }
    ASSERT_TRUE(rest->setDashboardSummary(test::kParentEmail, Value(std::move(summary))));
    EXPECT_FALSE(refresh());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto vacation = user->kavloProfileForIdentifier(c.id)->vacationMode();
        ASSERT_EQ(vacation.has_value(), c.limit.has_value());
        if (!vacation) continue;
        const Value record(*vacation);
        const std::string* limit = record.stringFor("updated_time_limit");
        ASSERT_TRUE(limit);
        EXPECT_EQ(*limit, *c.limit);
    }
}

TEST_F(KavloUserAllowancesTest, EachFailedRequestCompletesOnceWith401) {
    ASSERT_TRUE(signIn());
    rest->addChild(test::kParentEmail, {.uuid = "kid-1", .allowances = allowances({1, 2, 3, 4, 5, 6, 7}, Array{})});
    addStored("kid-1");
    for (const char* path : {"screentime/summary", "dashboard/summary"}) {
        SCOPED_TRACE(path);
        rest->clearScripts();
        rest->script(path, {.answer = RestStandin::Answer::code, .code = "500"});
        OptError error = refresh();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kavloerror::kScreenTimeFetch);
    }
}

}  // namespace
}  // namespace kavlo
