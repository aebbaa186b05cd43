// Screen-time allowances from the REST stand-in into the profiles: the weekday plans, vacation
// mode and today's dashboard summary.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/time/LocalTime.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/standins/EdmStandin.h"

namespace kavlo {
namespace {

using standin::EdmStandin;
using standin::RestStandin;
using test::Catcher;

// Hands the device-management screen-time reports to the account, as the service does.
struct AccountReports : EDMProtocol {
    explicit AccountReports(std::shared_ptr<KavloUser> u) : user(std::move(u)) {}
    void didReceiveScreenTimeConfiguration(const Value& c, const std::string& id) override {
        user->updateWithScreenTimeConfiguration(c, id);
    }
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        user->updateWithScreenTimeOverridesConfiguration(c, id);
    }
    void didRemoveScreenTimeConfiguration(const Value& c, const std::string& id) override {
        user->removeProfilesWithScreenTimeConfiguration(c, id);
    }
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        user->removeProfilesWithScreenTimeOverridesConfiguration(c, id);
    }
    void didReceiveForceSyncNotification() override {}
    std::shared_ptr<KavloUser> user;
};

template <class T>
T await(std::future<T>& f) {
    // A guard against a hang, not a timing assertion.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ADD_FAILURE() << "no completion";
    return f.get();
}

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

// The device-management channel and the dashboard summary each keep their own override: a
// refresh replaces the summary's pause and leaves the one the channel installed.
TEST_F(KavloUserAllowancesTest, AnOverrideFromTheDeviceManagementChannelOutlastsTheSummaryRefresh) {
    ASSERT_TRUE(signIn());
    rest->addChild(test::kParentEmail, {.uuid = "kid-1", .allowances = allowances({1, 2, 3, 4, 5, 6, 7}, Array{})});
    addStored("kid-1");

    EdmStandin::Options o;
    o.certificateChainFile = test::pkiFile("server-chain.pem");
    o.keyFile = test::pkiFile("server.key");
    EdmStandin edmServer(o);
    ASSERT_TRUE(edmServer.start());
    auto edmDevice = std::make_shared<KavloDevice>(store, std::make_shared<FakeDeviceInfo>());
    edmDevice->setUdid("UDID-1");
    edmDevice->setSerialNumber("PF2ABCDE");
    auto reports = std::make_shared<AccountReports>(user);  // held weakly by the client
    KavloEDMOptions edmOptions;
    edmOptions.clock = clock;
    edmOptions.caFile = test::pkiFile("ca.pem");
    auto edm = KavloEDM::create(edmDevice, store, reports, edmOptions);
    std::promise<OptError> enrolled;
    auto enrolledF = enrolled.get_future();
    edm->setupWithProfileURLString(edmServer.profileURL(), [&](OptError e) { enrolled.set_value(e); });
    ASSERT_FALSE(await(enrolledF));
    std::promise<OptError> checkedIn;
    auto checkedInF = checkedIn.get_future();
    edm->checkinWithCompletionHandler([&](OptError e) { checkedIn.set_value(e); });
    ASSERT_FALSE(await(checkedInF));
    const Dictionary override{{"PayloadIdentifier", "com.kavlo.edm.kavlosorvel.screentimeoverride.7"},
                              {"PayloadUUID", "OV7"},
                              {"UserUUID", "kid-1"},
                              {"OverrideType", 1},
                              {"DurationUntilRemoval", 600}};
    edmServer.queueCommand(dict({{"CommandUUID", "i1"},
                                 {"Command", dict({{"RequestType", "InstallProfile"},
                                                   {"Payload", toData(PropertyList::toXML(Value(override)))}})}}));
    std::promise<OptError> idled;
    auto idledF = idled.get_future();
    edm->sendIdleCommand([&](std::optional<Value>, OptError e) { idled.set_value(e); });
    ASSERT_FALSE(await(idledF));

    const KavloProfilePtr kid = user->kavloProfileForIdentifier("kid-1");
    auto fromChannel = [&] {
        auto o = kid->edmScreenTimeOverrides();
        return o ? PropertyList::toXML(Value(*o)) : std::string();
    };
    const std::string installed = fromChannel();
    ASSERT_NE(installed.find("<string>kid-1</string>"), std::string::npos) << "the channel's override is installed";

    const LocalDateTime now = LocalTime::partsAtUnix(clock->wallNow());
    const double pauseEnd = now.hour < 23 ? clock->wallNow() + 1800 : clock->wallNow() + 60;
    const LocalDateTime pauseParts = LocalTime::partsAtUnix(pauseEnd);
    auto summary = [](Value pause) {
        return Value(Array{Value(Dictionary{{"managed_user", Dictionary{{"uuid", "kid-1"}}},
                                            {"screentime_pause", std::move(pause)},
                                            {"freetime_override", Value()}})});
    };
    ASSERT_TRUE(rest->setDashboardSummary(test::kParentEmail,
                                          summary(Value(Dictionary{{"end_time", pauseEnd}, {"override_type", 2}}))));
    EXPECT_FALSE(refresh());
    EXPECT_EQ(fromChannel(), installed) << "the channel's override holds through a refresh";
    auto fromServer = kid->screenTimeOverrides();
    ASSERT_TRUE(fromServer) << "the summary's pause is its own";
    EXPECT_EQ(Value(*fromServer).integerFor("endTime"),
              std::optional<std::int64_t>(pauseParts.hour * 60 + pauseParts.minute));

    // The summary's next answer has no pause: only the summary's own entry goes.
    ASSERT_TRUE(rest->setDashboardSummary(test::kParentEmail, summary(Value())));
    EXPECT_FALSE(refresh());
    EXPECT_FALSE(kid->screenTimeOverrides());
    EXPECT_EQ(fromChannel(), installed);
}

}  // namespace
}  // namespace kavlo
