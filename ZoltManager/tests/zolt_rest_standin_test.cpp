// The REST stand-in as the service's tests will use it: answers from its scripted state to the
// calls the service makes, and its refusals of requests that break its own table.

#include <gtest/gtest.h>

#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/tests/zolt_standin_fixture.h"

namespace zolt {
namespace {

using kavlo::Array;
using kavlo::Dictionary;
using kavlo::Value;
using test::RestStandin;

// "qorResponse" of the answer, or null.
Value qorOf(const ZoltResults& r) {
    if (!r.data()) return {};
    auto parsed = kavlo::Json::parse(*r.data());
    const Value* qor = parsed ? parsed.value.find("qorResponse") : nullptr;
    return qor ? *qor : Value();
}

class RestStandinStateTest : public test::StandinTest {
protected:
    void SetUp() override {
        test::StandinTest::SetUp();
        RestStandin::Child ada{.uuid = "kid-ada",
                               .name = "Ada",
                               .age = 9,
                               .gender = "f",
                               .sorvelId = "sv-1",
                               .kavloUserId = "ku-1",
                               .filterToken = "ft-ada",
                               .networks = {{"192.168.1.0", "255.255.255.0"}}};
        ada.allowances = Dictionary{{"freetimes", Array{Dictionary{{"day", "1"}, {"limit", "60"}, {"mode", "normal"}}}},
                                    {"schedules", Array{}},
                                    {"vacation_mode", Dictionary{{"status", "0"}}}};
        ada.dashboardUrl = "https://dash.example/ada";
        ada.usageAnswer = Dictionary{{"available_seconds", 1800}, {"schedule_uuid", ""}};
        RestStandin::Child nameless{.uuid = "kid-2"};
        standin->addAccount({.email = test::kEmail,
                             .password = test::kPassword,
                             .uuid = "acct-1",
                             .name = "Pat",
                             .children = {ada, nameless},
                             .dashboardSummary = Array{Dictionary{{"managed_user_uuid", "kid-ada"}}}});
        standin->addDevice(
            {.uuid = "dev-1", .profileHash = "ph-1", .accountUuid = "acct-1", .mdmProfileUrl = "https://mdm/p"});
        ASSERT_EQ(test::codeOf(login()), "000");
    }

    ZoltResults call(void (ZoltManager::*op)(std::optional<Dictionary>, ZoltCompletion), Dictionary data) {
        test::Recorder r;
        ((*manager).*op)(std::move(data), r.completion(0));
        EXPECT_TRUE(r.waitFor(1));
        return r.result(0);
    }
};

TEST_F(RestStandinStateTest, SignInAnswerCarriesTheAccountAndItsChildrenInOrder) {
    auto r = login();
    const Value qor = qorOf(r);
    EXPECT_EQ(*qor.find("user")->stringFor("uuid"), "acct-1");
    EXPECT_TRUE(qor.find("user")->find("thumbnail")->isNull());
    const Array& kids = *qor.find("managed_users")->asArray();
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(*kids[0].stringFor("uuid"), "kid-ada");
    EXPECT_EQ(kids[0].integerFor("age"), 9);
    EXPECT_EQ(*kids[0].stringFor("kavlo_user_id"), "ku-1");
    EXPECT_TRUE(kids[1].find("name")->isNull());
    EXPECT_TRUE(kids[1].find("age")->isNull());
    // A wrong password is refused with "102".
    EXPECT_EQ(test::codeOf(login({{"email", test::kEmail}, {"password", "nope"}})), "102");
}

TEST_F(RestStandinStateTest, DeviceAndChildCallsAnswerFromTheState) {
    struct Case {
        const char* name;
        void (ZoltManager::*op)(std::optional<Dictionary>, ZoltCompletion);
        Dictionary data;
        std::string code;
        std::string member;  // of "qorResponse"
        Value expected;      // null: only the code is checked
    };
    const Case cases[] = {
        {"MDM profile",
         &ZoltManager::getMDMProfileForDevice,
         {{"profile_hash", "ph-1"}},
         "000",
         "device",
         Dictionary{{"mdm_profile_url", "https://mdm/p"}}},
        {"MDM profile of an unknown device",
         &ZoltManager::getMDMProfileForDevice,
         {{"profile_hash", "ph-x"}},
         "301",
         "",
         {}},
        {"filter tokens",
         &ZoltManager::getFilterTokenForDevice,
         {{"device", Dictionary{{"uuid", "dev-1"}}}},
         "000",
         "filter_tokens",
         Array{Dictionary{{"filter_token", "ft-ada"}, {"managed_user_uuid", "kid-ada"}},
               Dictionary{{"filter_token", Value()}, {"managed_user_uuid", "kid-2"}}}},
        {"exempted networks",
         &ZoltManager::listAllNetworkOverrides,
         {},
         "000",
         "managed_users",
         Array{
             Dictionary{{"uuid", "kid-ada"},
                        {"managed_networks", Array{Dictionary{{"address", "192.168.1.0"}, {"mask", "255.255.255.0"}}}}},
             Dictionary{{"uuid", "kid-2"}, {"managed_networks", Array{}}}}},
        {"allowances",
         &ZoltManager::getParentScreentimeSummary,
         {},
         "000",
         "screentime_summaries",
         Array{Dictionary{{"managed_user_uuid", "kid-ada"},
                          {"screentime_summary", standin->account(test::kEmail)->children[0].allowances}}}},
        {"dashboard summary",
         &ZoltManager::getParentDashboardSummary,
         {{"date_range", Dictionary{{"from_date", 1}, {"to_date", 86341}}}},
         "000",
         "summary",
         Array{Dictionary{{"managed_user_uuid", "kid-ada"}}}},
        {"dashboard address",
         &ZoltManager::getChildDashboardUrl,
         {{"managed_user", Dictionary{{"uuid", "kid-ada"}}}},
         "000",
         "url",
         "https://dash.example/ada"},
        {"dashboard address of an unknown child",
         &ZoltManager::getChildDashboardUrl,
         {{"managed_user", Dictionary{{"uuid", "kid-x"}}}},
         "301",
         "",
         {}},
        {"usage upload",
         &ZoltManager::updateScreentimeUsage,
         {{"email", test::kEmail},
          {"device", Dictionary{{"uuid", "dev-1"}}},
          {"managed_user", Dictionary{{"uuid", "kid-ada"}}},
          {"screentime_usages", Array{Dictionary{{"used_seconds", 60}}}}},
         "000",
         "screentime_usage",
         Dictionary{{"available_seconds", 1800}, {"schedule_uuid", ""}}},
        {"password reset", &ZoltManager::resetUserPassword, {{"email", test::kEmail}}, "000", "", {}},
        {"password reset of an unknown account",
         &ZoltManager::resetUserPassword,
         {{"email", "x@example.com"}},
         "105",
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.op, c.data);
        EXPECT_EQ(test::codeOf(r), c.code);
        if (c.expected.isNull()) continue;
        const Value qor = qorOf(r);
        const Value* member = qor.find(c.member);
        ASSERT_TRUE(member);
        EXPECT_EQ(*member, c.expected);
    }
}

TEST_F(RestStandinStateTest, RegisteringAddingAChildAndAskingForGraceTimeChangeTheState) {
    auto registered = call(&ZoltManager::registerDevice, {{"device", Dictionary{{"profile_hash", "ph-new"}}},
                                                          {"managed_user", Dictionary{{"uuid", ""}}}});
    const Value answer = qorOf(registered);
    const std::string* uuid = answer.find("device") ? answer.find("device")->stringFor("uuid") : nullptr;
    ASSERT_TRUE(uuid);
    EXPECT_EQ(standin->device("ph-new")->uuid, *uuid);
    auto info = call(&ZoltManager::getDeviceInfo, {{"uuid", *uuid}});
    EXPECT_EQ(*qorOf(info).find("device")->stringFor("status"), "1");

    auto added = call(&ZoltManager::addManagedUser, {{"user", Dictionary{{"name", "Bo"}, {"age", 7}}},
                                                     {"managers", Array{Dictionary{{"uuid", "acct-1"}}}}});
    const Value child = *qorOf(added).find("managed_user");
    EXPECT_EQ(*child.stringFor("name"), "Bo");
    EXPECT_EQ(standin->account(test::kEmail)->children.size(), 3u);

    const Dictionary grace{{"managed_user_uuid", "kid-ada"}, {"required_time", 900}, {"notes", "homework"}};
    EXPECT_EQ(test::codeOf(call(&ZoltManager::requestGraceTime, {{"grace_time", grace}})), "000");
    EXPECT_EQ(test::codeOf(
                  call(&ZoltManager::requestGraceTime, {{"grace_time", Dictionary{{"managed_user_uuid", "kid-x"}}}})),
              "301");
    ASSERT_EQ(standin->graceTimeRequests().size(), 2u);
    EXPECT_EQ(standin->graceTimeRequests()[0], Value(grace));

    // State changed by the test shows in the next answer.
    ASSERT_TRUE(standin->updateChild("kid-2", [](RestStandin::Child& c) { c.filterToken = "ft-2"; }));
    auto tokens = call(&ZoltManager::getFilterTokenForDevice, {{"device", Dictionary{{"uuid", "dev-1"}}}});
    EXPECT_EQ(*qorOf(tokens).find("filter_tokens")->asArray()->at(1).stringFor("filter_token"), "ft-2");
}

TEST_F(RestStandinStateTest, RequestsThatBreakTheServersTableAreRefused) {
    struct Case {
        const char* name;
        ZoltOperation row;
        Dictionary data;
        std::string why;
    };
    const Case cases[] = {
        {"wrong method",
         {.path = apiPath("API.Device.list"), .method = HttpMethod::put, .shape = ZoltOperation::Shape::noData},
         {},
         "method PUT is not POST"},
        {"unlisted member",
         {.path = apiPath("API.Device.list"), .shape = ZoltOperation::Shape::wholeDictionary, .wireKey = "device"},
         {},
         "member \"device\" is not one of this path's"},
        {"wrong type",
         {.path = apiPath("API.Device.register"), .keys = {{BodyKey{"device", BodyValueType::string}}}},
         {{"device", "dev-1"}},
         "member \"device\" has the wrong type"},
        {"missing member",
         {.path = apiPath("API.User.update"),
          .method = HttpMethod::put,
          .keys = {{BodyKey{"user", BodyValueType::dictionary}}}},
         {{"user", Dictionary{{"uuid", "u-1"}}}},
         "member \"role\" is missing"},
        {"missing confirmation",
         {.path = apiPath("API.Schedule.delete"),
          .shape = ZoltOperation::Shape::wholeDictionary,
          .wireKey = "schedule"},
         {},
         "member \"confirm\" is missing"},
        {"sessionless path sent with a session",
         {.path = apiPath("API.Location.update"), .shape = ZoltOperation::Shape::noData},
         {},
         "a Client block in a sessionless request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Recorder r;
        manager->perform(c.row, c.data, r.completion(0));
        ASSERT_TRUE(r.waitFor(1));
        EXPECT_EQ(test::codeOf(r.result(0)), "901");
        EXPECT_EQ(r.result(0).response()->httpStatusCode(), 400);
        EXPECT_EQ(standin->rejectedCount(), 1);
        EXPECT_NE(standin->lastRejection().find(c.why), std::string::npos) << standin->lastRejection();
        standin->forgetRejections();
    }
    // A client key the server does not share: every checksum is wrong.
    manager->setup(standin->baseURL(), "B7C19F0A3D86E", "1.0", "another key", "hash", "2", "5.1", test::kShared, 0);
    EXPECT_EQ(test::codeOf(login()), "901");
    EXPECT_NE(standin->lastRejection().find("wrong checksum"), std::string::npos);
    standin->forgetRejections();
}

}  // namespace
}  // namespace zolt
