// The facade's screen-time calls against the REST stand-in: the allowance reader's day records,
// schedules, lunch pseudo-schedule and vacation records; grace time; the sessionless usage
// upload; the dashboard summary's day and the child's dashboard address.

#include <gtest/gtest.h>

#include "platform/time/LocalTime.h"
#include "platform/value/Json.h"
#include "service/tests/support/WebServicesWorld.h"

namespace kavlo {
namespace {

using test::Catcher;
using test::expectKavloError;
using Answer = standin::RestStandin::Answer;
using Script = standin::RestStandin::Script;

Value json(const char* text) {
    JsonResult r = Json::parse(text);
    EXPECT_TRUE(r) << text;
    return r.value;
}

// Six free-time days in scrambled order, one on vacation; a school schedule with lunch on days
// 2 and 4, a sleep schedule with lunch_time but no school name, an inactive one, one without
// slots whose days run past the list; vacation on until a given time.
constexpr const char* kAllowances = R"({
  "freetimes": [
    {"day": 3, "limit": 90, "mode": "normal"},
    {"day": "1", "limit": "60", "mode": "normal"},
    {"day": 7, "limit": 1.5, "mode": "Vacation"},
    {"day": 2, "limit": 30, "mode": "normal"},
    {"day": 6, "limit": 0, "mode": "normal"},
    {"day": 5, "limit": 45, "mode": "normal"},
    {"day": 4, "limit": 30, "mode": "normal"}
  ],
  "schedules": [
    {"status": 1, "uuid": "sch-school", "mode": "block", "whitelist_only": 1, "preset": "1", "name": "school",
     "time_limit": 60, "slots": [{"start_time": "08:00", "end_time": "15:00"}], "lunch_time": true,
     "lunch_start_time": "12:00", "lunch_end_time": "12:45", "active_days": "2,4"},
    {"status": "1", "uuid": "sch-sleep", "mode": "block", "whitelist_only": false, "preset": 1, "name": "Sleep",
     "time_limit": 0, "slots": [], "lunch_time": 1, "lunch_start_time": "1", "lunch_end_time": "2",
     "active_days": " 1, 6"},
    {"status": "0", "uuid": "sch-off", "name": "off", "active_days": "1,2,3,4,5,6"},
    {"status": 1, "uuid": "sch-loose", "mode": "limit", "whitelist_only": 0, "preset": 0, "name": "Homework",
     "time_limit": 30, "active_days": "3,0,9,x,-1"}
  ],
  "vacation_mode": {"status": "1", "schedule": {"time_limit": 120}, "end_type": "auto", "end_time": 1767225600}
})";

class WebServicesScreenTimeTest : public test::WebServicesWorld {};

TEST_F(WebServicesScreenTimeTest, AllowancesBecomeSortedDaysWithTheirSchedulesAndAVacationRecord) {
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-1", .allowances = json(kAllowances)}));
    ASSERT_TRUE(
        rest->addChild(test::kParentEmail, {.uuid = "kid-2", .allowances = json(R"({"freetimes": [], "schedules": [],
                                  "vacation_mode": {"status": 1, "end_type": "manual", "end_time": 5,
                                                    "schedule": {"time_limit": "15"}}})")}));
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-3", .allowances = json("{}")}));
    ASSERT_TRUE(signIn());

    Catcher<std::optional<Dictionary>, std::optional<Dictionary>, OptError> done;
    ws->listScreentimeAllowancesWithCompletionHandler(done.completion());
    ASSERT_TRUE(done.wait());
    ASSERT_FALSE(done.get<2>());
    const Dictionary allowances = *done.get<0>();
    const Dictionary vacations = *done.get<1>();
    // The reader asks for every child: no "managed_user" in the request.
    EXPECT_FALSE(requestOf("screentime/summary").find("managed_user"));

    const Array& days = *allowances.at("kid-1").asArray();
    ASSERT_EQ(days.size(), 6u);
    for (std::size_t i = 0; i < days.size(); ++i) {
        EXPECT_EQ(*days[i].stringFor("weekDay"), std::to_string(i + 1));
        EXPECT_EQ(*days[i].stringFor("updated_freetime"), "-1");
        EXPECT_EQ(*days[i].stringFor("mode"), "normal");
    }
    EXPECT_EQ(*days[0].stringFor("freetime"), "60");
    EXPECT_EQ(*days[2].stringFor("freetime"), "90");

    const Value school = Value(Dictionary{{"time_limit", "60"},
                                          {"mode", "block"},
                                          {"whitelist_only", "1"},
                                          {"preset", "1"},
                                          {"name", "school"},
                                          {"slots", json(R"([{"start_time": "08:00", "end_time": "15:00"}])")}});
    const Value lunch = Value(Dictionary{{"time_limit", "60"},
                                         {"mode", "block"},
                                         {"whitelist_only", "1"},
                                         {"preset", "0"},
                                         {"name", "school_lunch_freetime"},
                                         {"slots", json(R"([{"start_time": "12:00", "end_time": "12:45"}])")}});
    for (std::size_t position : {1u, 3u}) {  // active days 2 and 4
        SCOPED_TRACE(position);
        ASSERT_TRUE(days[position].find("sch-school"));
        EXPECT_EQ(*days[position].find("sch-school"), school);
        ASSERT_TRUE(days[position].find("school_lunch_freetime_uuid"));
        EXPECT_EQ(*days[position].find("school_lunch_freetime_uuid"), lunch);
    }
    // A preset named Sleep has no lunch, even with lunch_time on; its days " 1" and " 6" read
    // as positions 1 and 6.
    for (std::size_t position : {0u, 5u}) {
        SCOPED_TRACE(position);
        ASSERT_TRUE(days[position].find("sch-sleep"));
        EXPECT_EQ(*days[position].find("sch-sleep")->stringFor("whitelist_only"), "0");
        EXPECT_FALSE(days[position].find("school_lunch_freetime_uuid"));
    }
    for (const Value& day : days) EXPECT_FALSE(day.find("sch-off"));
    // Positions 0, 9, "x" and -1 name no day; the schedule without slots has no "slots" key.
    ASSERT_TRUE(days[2].find("sch-loose"));
    EXPECT_FALSE(days[2].find("sch-loose")->find("slots"));
    std::size_t looseDays = 0;
    for (const Value& day : days) looseDays += day.find("sch-loose") ? 1 : 0;
    EXPECT_EQ(looseDays, 1u);

    EXPECT_EQ(vacations.at("kid-1"), Value(Dictionary{{"vacation_mode_status", "1"},
                                                      {"time_limit", "120"},
                                                      {"end_type", "auto"},
                                                      {"updated_time_limit", "-1"},
                                                      {"end_time", "1767225600"}}));
    EXPECT_EQ(vacations.at("kid-2"), Value(Dictionary{{"vacation_mode_status", "1"},
                                                      {"time_limit", "15"},
                                                      {"end_type", "manual"},
                                                      {"updated_time_limit", "-1"}}));
    EXPECT_TRUE(allowances.at("kid-2").asArray()->empty());
    // No vacation object at all: the text of a missing value.
    EXPECT_EQ(vacations.at("kid-3"), Value(Dictionary{{"vacation_mode_status", "(null)"}}));
}

TEST_F(WebServicesScreenTimeTest, AllowanceReplyEdgesAreReadWithoutFailingTheReply) {
    struct Case {
        const char* name;
        const char* reply;
        Dictionary allowances;
        Dictionary vacations;
    };
    const Case cases[] = {
        {"no summaries", R"({"status": {"code": "000"}})", {}, {}},
        {"summaries not a list", R"({"screentime_summaries": {"a": 1}})", {}, {}},
        {"entry without a child", R"({"screentime_summaries": [{"screentime_summary": {}}]})", {}, {}},
        {"vacation off", R"({"screentime_summaries": [{"managed_user_uuid": "k",
            "screentime_summary": {"vacation_mode": {"status": "0", "end_type": "auto", "end_time": 4}}}]})",
         Dictionary{{"k", Array{}}}, Dictionary{{"k", Dictionary{{"vacation_mode_status", "0"}}}}},
        {"lists of the wrong type", R"({"screentime_summaries": [{"managed_user_uuid": "k",
            "screentime_summary": {"freetimes": "x", "schedules": 3}}]})",
         Dictionary{{"k", Array{}}}, Dictionary{{"k", Dictionary{{"vacation_mode_status", "(null)"}}}}},
        // A later entry for the same child replaces the earlier one.
        {"same child twice", R"({"screentime_summaries": [
            {"managed_user_uuid": "k", "screentime_summary": {"freetimes": [{"day": 1, "limit": 5, "mode": "m"}]}},
            {"managed_user_uuid": "k", "screentime_summary": {}}]})",
         Dictionary{{"k", Array{}}}, Dictionary{{"k", Dictionary{{"vacation_mode_status", "(null)"}}}}},
        {"school lunch without its slot", R"({"screentime_summaries": [{"managed_user_uuid": "k",
            "screentime_summary": {"freetimes": [{"day": 1, "limit": 5, "mode": "m"}],
              "schedules": [{"status": 1, "uuid": "s", "preset": 1, "name": "School", "lunch_time": 1,
                             "lunch_start_time": "12:00", "active_days": 1}]}}]})",
         Dictionary{{"k", Array{Value(Dictionary{{"weekDay", "1"},
                                                 {"freetime", "5"},
                                                 {"updated_freetime", "-1"},
                                                 {"mode", "m"},
                                                 {"s", Dictionary{{"time_limit", "(null)"},
                                                                  {"mode", "(null)"},
                                                                  {"whitelist_only", "(null)"},
                                                                  {"preset", "1"},
                                                                  {"name", "School"}}}})}}},
         Dictionary{{"k", Dictionary{{"vacation_mode_status", "(null)"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary allowances;
        Dictionary vacations;
        WebServices::readAllowances(*json(c.reply).asDictionary(), allowances, vacations);
        EXPECT_EQ(Value(allowances), Value(c.allowances));
        EXPECT_EQ(Value(vacations), Value(c.vacations));
    }
}

TEST_F(WebServicesScreenTimeTest, EveryAllowanceFailureIsOne403) {
    ASSERT_TRUE(signIn());
    const Script scripts[] = {
        {.answer = Answer::code, .code = "205"},
        {.answer = Answer::status, .httpStatus = 500, .body = "{}"},
        {.answer = Answer::garbage, .body = "not json"},
        {.answer = Answer::body, .body = R"({"qorResponse": {"status": {"code": 0}}})"},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(static_cast<int>(script.answer));
        Script s = script;
        s.times = 1;
        rest->script("screentime/summary", s);
        Catcher<std::optional<Dictionary>, std::optional<Dictionary>, OptError> done;
        ws->listScreentimeAllowancesWithCompletionHandler(done.completion());
        ASSERT_TRUE(done.wait());
        EXPECT_FALSE(done.get<0>());
        EXPECT_FALSE(done.get<1>());
        expectKavloError(done.get<2>(), 403, "Failed to fetch daily screentime allowances");
        settle();
        EXPECT_EQ(done.calls(), 1);
    }
}

TEST_F(WebServicesScreenTimeTest, GraceTimeIsSentUnchangedAndItsStatusJudged) {
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-1"}));
    ASSERT_TRUE(signIn());
    const Dictionary request{
        {"grace_time", Dictionary{{"managed_user_uuid", "kid-1"}, {"required_time", 900}, {"notes", "homework"}}}};

    Catcher<std::optional<Dictionary>, OptError> ok;
    ws->requestGraceTimeWithDict(request, ok.completion());
    ASSERT_TRUE(ok.wait());
    EXPECT_FALSE(ok.get<0>());
    EXPECT_FALSE(ok.get<1>());
    ASSERT_EQ(rest->graceTimeRequests().size(), 1u);
    EXPECT_EQ(rest->graceTimeRequests()[0], request.at("grace_time"));

    struct Case {
        const char* name;
        std::optional<Script> script;
        const char* child;
        std::int64_t code;
        std::optional<std::string> errorCode;
    };
    const Case cases[] = {
        {"unknown child", std::nullopt, "kid-x", 402, "301"},
        // The error reply keeps its code inside "status": no code at the top.
        {"HTTP 401", Script{.answer = Answer::status, .httpStatus = 401, .body = "{}", .times = 1}, "kid-1", 403,
         std::nullopt},
        {"garbage", Script{.answer = Answer::garbage, .body = "x", .times = 1}, "kid-1", 403, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script) rest->script("managed-user/grace-time/request", *c.script);
        Catcher<std::optional<Dictionary>, OptError> done;
        ws->requestGraceTimeWithDict(
            Dictionary{
                {"grace_time", Dictionary{{"managed_user_uuid", c.child}, {"required_time", 60}, {"notes", ""}}}},
            done.completion());
        ASSERT_TRUE(done.wait());
        EXPECT_FALSE(done.get<0>());
        expectKavloError(done.get<1>(), c.code, "Request Grace Time Error", c.errorCode);
    }
}

TEST_F(WebServicesScreenTimeTest, UsageGoesOutWithoutASessionAndHandsBackTheServersUsage) {
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-1", .usageAnswer = json(R"({"available_seconds": 1200,
                                  "curr_time": 1700000000, "schedule_uuid": "sch-1"})")}));
    device->setUuid(std::string("dev-1"));
    const Array usages{Value(Dictionary{{"start_time", 1700000000}, {"end_time", 1700000600}, {"used_seconds", 600}})};

    Catcher<std::optional<Value>, OptError> done;
    ws->updateScreenTimeUsages(usages, WSManagedUser{"kid-1"}, test::kParentEmail, done.completion());
    ASSERT_TRUE(done.wait());
    ASSERT_FALSE(done.get<1>()) << done.get<1>()->localizedDescription();
    ASSERT_TRUE(done.get<0>());
    EXPECT_EQ(*done.get<0>()->integerFor("available_seconds"), 1200);
    EXPECT_TRUE(rest->received("login").empty());
    const Value sent = requestOf("user/managed_user/screen_time/usage/update");
    EXPECT_EQ(*sent.find("managed_user")->stringFor("uuid"), "kid-1");
    EXPECT_EQ(*sent.find("device")->stringFor("uuid"), "dev-1");
    EXPECT_EQ(*sent.find("screentime_usages"), Value(usages));

    rest->script("user/managed_user/screen_time/usage/update",
                 {.answer = Answer::status, .httpStatus = 500, .body = "{}", .times = 1});
    Catcher<std::optional<Value>, OptError> failed;
    ws->updateScreenTimeUsages(usages, WSManagedUser{"kid-1"}, test::kParentEmail, failed.completion());
    ASSERT_TRUE(failed.wait());
    expectKavloError(failed.get<1>(), 402, "Update Screen Time Usage Error", "500");

    // Without an e-mail or records there is nothing to send: refused at once.
    const std::size_t before = rest->receivedCount();
    Catcher<std::optional<Value>, OptError> noEmail;
    ws->updateScreenTimeUsages(usages, WSManagedUser{"kid-1"}, "", noEmail.completion());
    ASSERT_EQ(noEmail.calls(), 1);
    expectKavloError(noEmail.get<1>(), 403, "Update Screen Time Usage Error");
    Catcher<std::optional<Value>, OptError> noRecords;
    ws->updateScreenTimeUsages({}, WSManagedUser{"kid-1"}, test::kParentEmail, noRecords.completion());
    ASSERT_EQ(noRecords.calls(), 1);
    settle();
    EXPECT_EQ(rest->receivedCount(), before);
}

TEST_F(WebServicesScreenTimeTest, DashboardSummaryCoversOneLocalDayAndLogsItsSteps) {
    rest->setDashboardSummary(test::kParentEmail, json(R"([{"managed_user_uuid": "kid-1", "remaining": 10}])"));
    ASSERT_TRUE(signIn());
    zolt::test::LogCapture logs;
    const double at = 1700000000 + 37800.5;  // some time of a day
    Catcher<std::optional<Value>, OptError> done;
    ws->getParentDashboardSummaryForDate(at, done.completion());
    ASSERT_TRUE(done.wait());
    ASSERT_FALSE(done.get<1>());
    EXPECT_EQ(*done.get<0>(), json(R"([{"managed_user_uuid": "kid-1", "remaining": 10}])"));
    const Value range = *requestOf("dashboard/summary").find("date_range");
    const std::int64_t from = *range.integerFor("from_date");
    EXPECT_EQ(from, static_cast<std::int64_t>(LocalTime::startOfDayUnix(at)));
    EXPECT_EQ(*range.integerFor("to_date"), from + 86340);
    EXPECT_TRUE(logs.find("getParentDashboardSummary response recieved!"));
    EXPECT_TRUE(logs.find("getParentDashboardSummary SUCCESS response recieved!"));

    struct Case {
        Script script;
        std::string errorCode;
        const char* line;
    };
    const Case cases[] = {
        {{.answer = Answer::status, .httpStatus = 500, .body = "{}", .times = 1},
         "500",
         "getParentDashboardSummary no SUCCESS response recieved!"},
        {{.answer = Answer::code, .code = "205", .times = 1},
         "205",
         "getParentDashboardSummary no SUCCESS response recieved!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorCode);
        rest->script("dashboard/summary", c.script);
        Catcher<std::optional<Value>, OptError> failed;
        ws->getParentDashboardSummaryForDate(at, failed.completion());
        ASSERT_TRUE(failed.wait());
        EXPECT_FALSE(failed.get<0>());
        expectKavloError(failed.get<1>(), 402, "Get Parent Dashboard Summary Error", c.errorCode);
        EXPECT_TRUE(logs.find(c.line));
    }
}

TEST_F(WebServicesScreenTimeTest, DashboardDayIsTruncatedEpochSecondsAndNeverWraps) {
    const Value near = Value(WebServices::dashboardDateRange(1700000000.9));
    const std::int64_t start = static_cast<std::int64_t>(LocalTime::startOfDayUnix(1700000000.9));
    EXPECT_EQ(*near.find("date_range")->integerFor("from_date"), start);
    EXPECT_EQ(*near.find("date_range")->integerFor("to_date"), start + 86340);
    // Past January 2038 a 32-bit number would wrap to 1901: the whole number is sent.
    const Value late = Value(WebServices::dashboardDateRange(4102444800.0 + 3600));
    EXPECT_GT(*late.find("date_range")->integerFor("from_date"), std::int64_t{2147483647});
    EXPECT_EQ(*late.find("date_range")->integerFor("to_date") - *late.find("date_range")->integerFor("from_date"),
              86340);
}

TEST_F(WebServicesScreenTimeTest, ChildDashboardUrlPutsTheErrorFirst) {
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-1", .dashboardUrl = "https://dash/kid-1?t=abc"}));
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-2"}));
    ASSERT_TRUE(signIn());

    Catcher<OptError, std::optional<std::string>> ok;
    ws->getChildDashboardUrlForUser(WSManagedUser{"kid-1"}, ok.completion());
    ASSERT_TRUE(ok.wait());
    EXPECT_FALSE(ok.get<0>());
    EXPECT_EQ(ok.get<1>(), "https://dash/kid-1?t=abc");

    Catcher<OptError, std::optional<std::string>> none;
    ws->getChildDashboardUrlForUser(WSManagedUser{"kid-2"}, none.completion());
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(none.get<1>(), "<null>");

    // No identifier: the request names "(null)", which the server does not know.
    Catcher<OptError, std::optional<std::string>> unknown;
    ws->getChildDashboardUrlForUser(WSManagedUser{}, unknown.completion());
    ASSERT_TRUE(unknown.wait());
    expectKavloError(unknown.get<0>(), 402, "Get Child Dashboard URL Error", "301");
    EXPECT_FALSE(unknown.get<1>());
    EXPECT_EQ(*requestOf("child/web-url", 2).find("managed_user")->stringFor("uuid"), "(null)");

    rest->script("child/web-url", {.answer = Answer::status, .httpStatus = 500, .body = "{}", .times = 1});
    Catcher<OptError, std::optional<std::string>> failed;
    ws->getChildDashboardUrlForUser(WSManagedUser{"kid-1"}, failed.completion());
    ASSERT_TRUE(failed.wait());
    expectKavloError(failed.get<0>(), 402, "Get Child Dashboard URL Error", "500");
}

}  // namespace
}  // namespace kavlo
