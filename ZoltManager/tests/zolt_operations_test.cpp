// Every operation of the table, sent through its named call to the REST stand-in: each arrives
// on its row's path, with its method, authentication kind and body, and passes the stand-in's
// own table of what that path takes. Also the template's early stops and its edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <variant>

#include "ZoltManager/Private/Session.h"
#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/Private/ZoltRequest.h"
#include "ZoltManager/tests/zolt_standin_fixture.h"
#include "tests/standins/RestStandinPaths.h"

namespace zolt {
namespace {

using kavlo::Array;
using kavlo::Dictionary;
using kavlo::Value;
using CE = ZoltResults::CustomError;
using Answer = test::RestStandin::Answer;

using DataCall = void (ZoltManager::*)(std::optional<Dictionary>, ZoltCompletion);
using PlainCall = void (ZoltManager::*)(ZoltCompletion);
struct NamedCall {
    std::string_view name;
    std::variant<DataCall, PlainCall> call;
};

// Each named call of the library, by the name of its row.
const NamedCall kCalls[] = {
    {"login", &ZoltManager::login},
    {"signup", &ZoltManager::signup},
    {"logout", &ZoltManager::logout},
    {"listAllUsers", &ZoltManager::listAllUsers},
    {"addUser", &ZoltManager::addUser},
    {"updateUser", &ZoltManager::updateUser},
    {"deleteUser", &ZoltManager::deleteUser},
    {"updateAssociateUsers", &ZoltManager::updateAssociateUsers},
    {"updateDisassociateUsers", &ZoltManager::updateDisassociateUsers},
    {"updateUserPassword", &ZoltManager::updateUserPassword},
    {"resetUserPassword", &ZoltManager::resetUserPassword},
    {"updateAccountStatus", &ZoltManager::updateAccountStatus},
    {"listAllManagedUsers", &ZoltManager::listAllManagedUsers},
    {"addManagedUser", &ZoltManager::addManagedUser},
    {"updateManagedUser", &ZoltManager::updateManagedUser},
    {"deleteManagedUser", &ZoltManager::deleteManagedUser},
    {"addManagedUserActivities", &ZoltManager::addManagedUserActivities},
    {"migrateAccount", &ZoltManager::migrateAccount},
    {"migrateDevice", &ZoltManager::migrateDevice},
    {"listAllDevices", &ZoltManager::listAllDevices},
    {"listAllDevicesForGivenIdentifier", &ZoltManager::listAllDevicesForGivenIdentifier},
    {"updateDevice", &ZoltManager::updateDevice},
    {"updateSuperviseStatus", &ZoltManager::updateSuperviseStatus},
    {"deleteDevice", &ZoltManager::deleteDevice},
    {"updateActiveUser", &ZoltManager::updateActiveUser},
    {"getDeviceInfo", &ZoltManager::getDeviceInfo},
    {"checkInDevice", &ZoltManager::checkInDevice},
    {"getMDMProfileForDevice", &ZoltManager::getMDMProfileForDevice},
    {"getFilterTokenForDevice", &ZoltManager::getFilterTokenForDevice},
    {"registerDevice", &ZoltManager::registerDevice},
    {"updateAppCohortTokens", &ZoltManager::updateAppCohortTokens},
    {"registerPushNotification", &ZoltManager::registerPushNotification},
    {"registerPushNotificationForParent", &ZoltManager::registerPushNotificationForParent},
    {"getParentDashboardSummary", &ZoltManager::getParentDashboardSummary},
    {"getDashboardActivityTimeline", &ZoltManager::getDashboardActivityTimeline},
    {"getDashboardActivityTimelineVideos", &ZoltManager::getDashboardActivityTimelineVideos},
    {"getChildDashboardSummary", &ZoltManager::getChildDashboardSummary},
    {"requestGraceTime", &ZoltManager::requestGraceTime},
    {"requestGraceTimeSessionlessCall", &ZoltManager::requestGraceTimeSessionlessCall},
    {"extendSchedule", &ZoltManager::extendSchedule},
    {"requestApps", &ZoltManager::requestApps},
    {"getChildDashboardUrl", &ZoltManager::getChildDashboardUrl},
    {"updateScreentimeUsage", &ZoltManager::updateScreentimeUsage},
    {"updateMDMEnd", &ZoltManager::updateMDMEnd},
    {"updateAppUsage", &ZoltManager::updateAppUsage},
    {"listAllSchedules", &ZoltManager::listAllSchedules},
    {"addSchedule", &ZoltManager::addSchedule},
    {"updateSchedule", &ZoltManager::updateSchedule},
    {"deleteSchedule", &ZoltManager::deleteSchedule},
    {"getParentScreentimeSummary", &ZoltManager::getParentScreentimeSummary},
    {"getChildScreentimeSummary", &ZoltManager::getChildScreentimeSummary},
    {"updateVacationMode", &ZoltManager::updateVacationMode},
    {"updateFreeTime", &ZoltManager::updateFreeTime},
    {"pauseScreentime", &ZoltManager::pauseScreentime},
    {"resumeScreentime", &ZoltManager::resumeScreentime},
    {"adjustScreentime", &ZoltManager::adjustScreentime},
    {"listAllAppsForManagedUser", &ZoltManager::listAllAppsForManagedUser},
    {"updateAppsForManagedUser", &ZoltManager::updateAppsForManagedUser},
    {"duplicateSettings", &ZoltManager::duplicateSettings},
    {"searchApps", &ZoltManager::searchApps},
    {"listAllAppLimits", &ZoltManager::listAllAppLimits},
    {"updateAppLimit", &ZoltManager::updateAppLimit},
    {"getContentSummary", &ZoltManager::getContentSummary},
    {"getContentsUpdateInfo", &ZoltManager::getContentsUpdateInfo},
    {"listAllPhraseOverrides", &ZoltManager::listAllPhraseOverrides},
    {"addPhraseOverridesForManagedUser", &ZoltManager::addPhraseOverridesForManagedUser},
    {"deletePhraseOverridesForManagedUser", &ZoltManager::deletePhraseOverridesForManagedUser},
    {"listAllWebsiteOverrides", &ZoltManager::listAllWebsiteOverrides},
    {"addWebsiteOverridesForManagedUser", &ZoltManager::addWebsiteOverridesForManagedUser},
    {"deleteWebsiteOverridesForManagedUser", &ZoltManager::deleteWebsiteOverridesForManagedUser},
    {"getAdvancedSettingForManagedUser", &ZoltManager::getAdvancedSettingForManagedUser},
    {"updateAdvancedSettingForManagedUser", &ZoltManager::updateAdvancedSettingForManagedUser},
    {"listAllNetworkOverrides", &ZoltManager::listAllNetworkOverrides},
    {"addNetworkOverridesForManagedUser", &ZoltManager::addNetworkOverridesForManagedUser},
    {"deleteNetworkOverridesForManagedUser", &ZoltManager::deleteNetworkOverridesForManagedUser},
    {"listAllWebCategoryOverrides", &ZoltManager::listAllWebCategoryOverrides},
    {"updateWebCategoryOverridesForManagedUser", &ZoltManager::updateWebCategoryOverridesForManagedUser},
    {"listAllNotificationSettings", &ZoltManager::listAllNotificationSettings},
    {"updateNotificationSetting", &ZoltManager::updateNotificationSetting},
    {"listAllParentMessages", &ZoltManager::listAllParentMessages},
    {"updateParentNotificationMessage", &ZoltManager::updateParentNotificationMessage},
    {"updateParentNotificationMessageSessionless", &ZoltManager::updateParentNotificationMessageSessionless},
    {"listAllChildMessages", &ZoltManager::listAllChildMessages},
    {"updateChildNotificationMessage", &ZoltManager::updateChildNotificationMessage},
    {"getLocationSummaryForManagedUser", &ZoltManager::getLocationSummaryForManagedUser},
    {"getLocationHistoryForManagedUser", &ZoltManager::getLocationHistoryForManagedUser},
    {"getSavedLocationsForManagedUser", &ZoltManager::getSavedLocationsForManagedUser},
    {"addSavedLocationsForManagedUser", &ZoltManager::addSavedLocationsForManagedUser},
    {"updateSavedLocationForManagedUser", &ZoltManager::updateSavedLocationForManagedUser},
    {"deleteSavedLocationForManagedUser", &ZoltManager::deleteSavedLocationForManagedUser},
    {"updateDeviceLocationForManagedUser", &ZoltManager::updateDeviceLocationForManagedUser},
    {"updateUserLocationShare", &ZoltManager::updateUserLocationShare},
    {"getLocationFamilyList", &ZoltManager::getLocationFamilyList},
    {"acknowledgeLocationShare", &ZoltManager::acknowledgeLocationShare},
    {"getParentLocation", &ZoltManager::getParentLocation},
    {"fetchAllSocialMediaSettings", &ZoltManager::fetchAllSocialMediaSettings},
    {"updateSocialMediaSetting", &ZoltManager::updateSocialMediaSetting},
    {"inviteSocialMedia", &ZoltManager::inviteSocialMedia},
    {"fetchSocialMediaProfile", &ZoltManager::fetchSocialMediaProfile},
    {"fetchSocialMediaActivities", &ZoltManager::fetchSocialMediaActivities},
    {"fetchSocialMediaActivitiesMediaURL", &ZoltManager::fetchSocialMediaActivitiesMediaURL},
    {"updateSocialMediaActivity", &ZoltManager::updateSocialMediaActivity},
    {"sendFeedbackUpdate", &ZoltManager::sendFeedbackUpdate},
    {"sendReferralInvite", &ZoltManager::sendReferralInvite},
    {"sendSupportMail", &ZoltManager::sendSupportMail},
    {"listAllFAQs", &ZoltManager::listAllFAQs},
    {"getParentingInfo", &ZoltManager::getParentingInfo},
    {"getCategoryMappings", &ZoltManager::getCategoryMappings},
    {"listAllFilterLevels", &ZoltManager::listAllFilterLevels},
    {"listAllRoles", &ZoltManager::listAllRoles},
    {"listAllAppCategories", &ZoltManager::listAllAppCategories},
    {"listAllAppCohorts", &ZoltManager::listAllAppCohorts},
    {"listAllWebCategories", &ZoltManager::listAllWebCategories},
    {"listAllReportTypes", &ZoltManager::listAllReportTypes},
    {"listAllReportFrequencies", &ZoltManager::listAllReportFrequencies},
};

const NamedOperation& rowNamed(std::string_view name) {
    for (const NamedOperation& o : kOperations) {
        if (o.name == name) return o;
    }
    ADD_FAILURE() << "no row " << name;
    return kOperations[0];
}

void invoke(ZoltManager& m, const NamedCall& c, std::optional<Dictionary> data, ZoltCompletion completion) {
    if (auto* d = std::get_if<DataCall>(&c.call)) {
        (m.**d)(std::move(data), std::move(completion));
    } else {
        (m.*std::get<PlainCall>(c.call))(std::move(completion));
    }
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return out;
}

// A value of the type, and one of another type that a careless test would let through.
Value sample(BodyValueType t, std::string_view key) {
    switch (t) {
        case BodyValueType::string: return Value("text/" + std::string(key));
        case BodyValueType::integer: return Value(7);
        case BodyValueType::dictionary: return Value(Dictionary{{"uuid", "u/" + std::string(key)}, {"n", 1}});
        case BodyValueType::arrayOfDictionaries:
            return Value(Array{Dictionary{{"uuid", "a"}}, Dictionary{{"uuid", "b"}}});
    }
    return {};
}
Value wrongSample(BodyValueType t, int variant) {
    switch (t) {
        case BodyValueType::string: return variant % 2 ? Value(7) : Value(Dictionary{});
        case BodyValueType::integer: return variant % 2 ? Value("1") : Value(1.5);
        case BodyValueType::dictionary: return variant % 2 ? Value(Array{Dictionary{}}) : Value("{}");
        case BodyValueType::arrayOfDictionaries:
            return variant % 2 ? Value(Dictionary{{"uuid", "a"}}) : Value(Array{Dictionary{{"uuid", "a"}}, Value("b")});
    }
    return {};
}

struct Call {
    Dictionary data;
    Dictionary expected;  // the row's members as they must arrive
};

// The data a caller gives the row (every key of the row, an unlisted key, the e-mail of a
// sessionless row) and the members that must arrive. `wrong`: every key of the wrong type, so
// none of them may arrive.
Call callFor(const ZoltOperation& op, bool wrong = false, int variant = 0) {
    Call c;
    c.data["unlisted"] = "never sent";
    if (op.sessionless) c.data[std::string(op.emailKey)] = test::kEmail;
    if (op.shape == ZoltOperation::Shape::wholeDictionary) {
        c.data["note"] = "a/b";
        c.expected[std::string(op.wireKey)] = c.data;
    }
    for (std::size_t i = 0; i < op.keyCount(); ++i) {
        const BodyKey& k = op.keys[i];
        const Value v = wrong ? wrongSample(k.type, variant + static_cast<int>(i)) : sample(k.type, k.wireKey);
        Dictionary* into = &c.data;
        if (!k.inside.empty()) {
            Value& outer = c.data[std::string(k.inside)];
            if (!outer.isDictionary()) outer = Dictionary{{"extra", "dropped"}};
            into = outer.asDictionary();
        }
        (*into)[std::string(k.sourceKey())] = v;
        if (wrong) continue;
        c.expected[std::string(k.wireKey)] = k.wrapped ? Value(Dictionary{{std::string(k.sourceKey()), v}}) : v;
    }
    if (!op.constantKey.empty()) c.expected[std::string(op.constantKey)] = op.constantValue;
    return c;
}

// The members of a request other than the blocks of its kind. A request refused before its
// body was read (on the wrong method, say) has none: that fails the row, and the rest go on.
Dictionary membersOf(const Value& request, bool sessionless) {
    const Dictionary* body = request.asDictionary();
    if (!body) {
        ADD_FAILURE() << "the stand-in read no request body";
        return {};
    }
    Dictionary out = *body;
    out.erase("api");
    out.erase("Session");
    if (!sessionless) out.erase("Client");
    return out;
}

// A request that lacks a member the server's table says it must carry is refused, naming the
// first such member; any other is taken.
void expectJudged(const test::RestStandin::Received& r, const Dictionary& members) {
    const kavlo::standin::RestPathRow* row = kavlo::standin::restPathRow(r.apiPath);
    ASSERT_TRUE(row) << r.apiPath;
    std::string missing;
    for (const std::string& m : kavlo::standin::requiredMembers(*row)) {
        if (missing.empty() && !members.count(m)) missing = m;
    }
    if (missing.empty()) {
        EXPECT_TRUE(r.accepted) << r.rejection;
        return;
    }
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.rejection, "member \"" + missing + "\" is missing");
    EXPECT_EQ(r.answerCode, "901");
}

class ZoltOperationsTest : public test::StandinTest {
protected:
    // Sends one call and returns what the stand-in received for it (accepted or not).
    std::optional<test::RestStandin::Received> send(const NamedCall& c, std::optional<Dictionary> data,
                                                    ZoltResults* results = nullptr) {
        const auto& row = rowNamed(c.name).operation;
        const std::size_t before = standin->received(row.path).size();
        test::Recorder r;
        invoke(*manager, c, std::move(data), r.completion(0));
        EXPECT_TRUE(r.waitFor(1)) << c.name;
        EXPECT_EQ(r.calls(0), 1) << c.name;
        if (results && r.calls(0)) *results = r.result(0);
        auto seen = standin->received(row.path);
        if (seen.size() != before + 1) {
            ADD_FAILURE() << c.name << ": " << seen.size() - before << " requests arrived";
            return std::nullopt;
        }
        return seen.back();
    }
    const NamedCall& named(std::string_view name) const {
        for (const NamedCall& c : kCalls) {
            if (c.name == name) return c;
        }
        throw std::logic_error("no call " + std::string(name));
    }
};

TEST_F(ZoltOperationsTest, EveryCallHasItsRowAndEveryPathIsServed) {
    std::set<std::string_view> rows, calls;
    for (const NamedOperation& o : kOperations) rows.insert(o.name);
    for (const NamedCall& c : kCalls) {
        calls.insert(c.name);
        // A data argument exactly where the row takes data.
        EXPECT_EQ(std::holds_alternative<DataCall>(c.call), rowNamed(c.name).operation.takesData()) << c.name;
    }
    EXPECT_EQ(rows.size(), 115u);
    EXPECT_EQ(calls, rows);
    // The library's paths and the stand-in's, written apart, are the same 115.
    std::set<std::string> libraryPaths, served;
    for (const NamedOperation& o : kOperations) libraryPaths.emplace(o.operation.path);
    for (const std::string& p : test::RestStandin::servedPaths()) served.insert(p);
    EXPECT_EQ(libraryPaths.size(), 115u);
    EXPECT_EQ(libraryPaths, served);
    // Sessionless rows are exactly the session's sessionless paths, sign-in rows its
    // session-independent ones.
    for (const NamedOperation& o : kOperations) {
        EXPECT_EQ(o.operation.sessionless, Session::isSessionless(o.operation.path)) << o.name;
        EXPECT_EQ(o.operation.authType == ZoltRequest::APIType::login, Session::isSessionIndependent(o.operation.path))
            << o.name;
    }
}

TEST_F(ZoltOperationsTest, EachOperationArrivesWithItsRowsPathMethodAuthenticationAndBody) {
    ASSERT_EQ(test::codeOf(login()), "000");
    const std::string sessionToken = *session()->authToken();
    int sent = 0;
    // One row's checks; a row that fails them stops there, and the next row goes on.
    auto check = [&](const NamedCall& c) {
        SCOPED_TRACE(std::string(c.name));
        const ZoltOperation& op = rowNamed(c.name).operation;
        Call call = callFor(op);
        if (c.name == "login") call.data = {{"email", test::kEmail}, {"password", test::kPassword}};
        if (c.name == "signup") call.data = {{"email", "new@example.com"}, {"password", "pw/1"}};
        if (c.name == "login" || c.name == "signup") call.expected = {{"User", call.data}};

        ZoltResults results(CE::other);
        auto r = send(c, op.takesData() ? std::optional<Dictionary>(call.data) : std::nullopt, &results);
        ASSERT_TRUE(r);
        ++sent;
        EXPECT_TRUE(r->accepted) << r->rejection;
        // The completion gets the server's answer unchanged (some are refusals of the scripted
        // state, for a device or child it does not know).
        EXPECT_NE(r->answerCode, "100");
        EXPECT_EQ(test::codeOf(results), r->answerCode);
        EXPECT_EQ(r->method, upper(rawValue(op.method)));
        EXPECT_EQ(membersOf(r->request, op.sessionless), call.expected);
        switch (op.sessionless ? ZoltRequest::APIType::noauth : op.authType) {
            case ZoltRequest::APIType::login:
                EXPECT_EQ(r->token, test::testSecrets().loginToken);
                EXPECT_TRUE(r->request.find("Client"));
                break;
            case ZoltRequest::APIType::auth:
                // The sign-up gave the session a token of its own.
                EXPECT_EQ(r->token, *session()->authToken());
                EXPECT_TRUE(r->request.find("Client"));
                break;
            case ZoltRequest::APIType::noauth: {
                const Value* block = r->request.find("Session");
                ASSERT_TRUE(block);
                const auto seconds = block->integerFor("timestamp");
                ASSERT_TRUE(seconds);
                EXPECT_EQ(r->token, test::RestStandin::sessionlessToken(test::kEmail, test::kShared, *seconds));
                EXPECT_EQ(*block->find("user"), Value(Dictionary{{"email", test::kEmail}}));
                EXPECT_FALSE(r->request.find("Client"));
                EXPECT_FALSE(r->request.find(std::string(op.emailKey)));
                break;
            }
        }
    };
    for (const NamedCall& c : kCalls) {
        if (c.name != "logout") check(c);  // logout last, below: it ends the session
    }
    EXPECT_NE(sessionToken, *session()->authToken());
    auto r = send(named("logout"), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->accepted) << r->rejection;
    EXPECT_EQ(membersOf(r->request, false), Dictionary{});
    EXPECT_FALSE(session()->authToken());
    EXPECT_EQ(sent + 1, 115);
}

TEST_F(ZoltOperationsTest, AValueOfAnotherTypeIsLeftOutAndTheRestStillGoes) {
    ASSERT_EQ(test::codeOf(login()), "000");
    for (int variant = 0; variant < 2; ++variant) {
        for (const NamedCall& c : kCalls) {
            const ZoltOperation& op = rowNamed(c.name).operation;
            if (op.keyCount() == 0) continue;
            SCOPED_TRACE(std::string(c.name) + " variant " + std::to_string(variant));
            auto r = send(c, callFor(op, true, variant).data);
            ASSERT_TRUE(r);
            const Dictionary members = membersOf(r->request, op.sessionless);
            EXPECT_EQ(members, Dictionary{});
            expectJudged(*r, members);
        }
    }
    standin->forgetRejections();  // each one was judged above
}

TEST_F(ZoltOperationsTest, EmptyDataSendsWholeDictionariesEmptyAndNoKeyedCopy) {
    ASSERT_EQ(test::codeOf(login()), "000");
    for (const NamedCall& c : kCalls) {
        const ZoltOperation& op = rowNamed(c.name).operation;
        if (!op.takesData() || op.authType == ZoltRequest::APIType::login) continue;
        SCOPED_TRACE(std::string(c.name));
        Dictionary data;
        if (op.sessionless) data[std::string(op.emailKey)] = "";  // an empty e-mail is an e-mail
        auto r = send(c, data);
        ASSERT_TRUE(r);
        Dictionary expected;
        if (op.shape == ZoltOperation::Shape::wholeDictionary) expected[std::string(op.wireKey)] = Dictionary{};
        if (!op.constantKey.empty()) expected[std::string(op.constantKey)] = op.constantValue;
        const Dictionary members = membersOf(r->request, op.sessionless);
        EXPECT_EQ(members, expected);
        expectJudged(*r, members);
    }
    standin->forgetRejections();  // each one was judged above
}

TEST_F(ZoltOperationsTest, CallsThatStopEarlySendNothingAndCompleteOnceAtOnce) {
    ASSERT_EQ(test::codeOf(login()), "000");
    const std::size_t before = standin->receivedCount();
    struct Case {
        const char* name;
        std::function<bool(const ZoltOperation&)> applies;
        std::function<std::optional<Dictionary>(const ZoltOperation&)> data;
    };
    const Case cases[] = {
        {"no data", [](const ZoltOperation& op) { return op.takesData() && !op.dataOptional; },
         [](const ZoltOperation&) { return std::nullopt; }},
        {"sessionless without an e-mail", [](const ZoltOperation& op) { return op.sessionless; },
         [](const ZoltOperation& op) {
             auto d = callFor(op).data;
             d.erase(std::string(op.emailKey));
             return std::optional<Dictionary>(d);
         }},
        {"sessionless with a number for the e-mail", [](const ZoltOperation& op) { return op.sessionless; },
         [](const ZoltOperation& op) {
             auto d = callFor(op).data;
             d[std::string(op.emailKey)] = 42;
             return std::optional<Dictionary>(d);
         }},
        // The account migration is named by "uuid": an "email" is not enough.
        {"account migration with an e-mail but no uuid",
         [](const ZoltOperation& op) { return op.path == apiPath("API.Account.migrate"); },
         [](const ZoltOperation&) {
             return std::optional<Dictionary>(Dictionary{{"email", test::kEmail}});
         }},
    };
    int stopped = 0;
    for (const Case& k : cases) {
        for (const NamedCall& c : kCalls) {
            const ZoltOperation& op = rowNamed(c.name).operation;
            if (!k.applies(op)) continue;
            SCOPED_TRACE(std::string(k.name) + ": " + std::string(c.name));
            test::Recorder r;
            invoke(*manager, c, k.data(op), r.completion(0));
            // Completed before the call returned.
            ASSERT_EQ(r.calls(0), 1);
            EXPECT_EQ(r.result(0).customError(), CE::failedToCreateRequest);
            ++stopped;
        }
    }
    EXPECT_EQ(stopped, 98 + 8 + 8 + 1);  // every data row but one, and the sessionless rows twice
    EXPECT_EQ(standin->receivedCount(), before);

    // Before set-up, every row stops, the no-data ones too.
    auto fresh = ZoltManager::create();
    for (const NamedCall& c : kCalls) {
        test::Recorder r;
        invoke(*fresh, c, callFor(rowNamed(c.name).operation).data, r.completion(0));
        ASSERT_EQ(r.calls(0), 1) << c.name;
        EXPECT_EQ(r.result(0).customError(), CE::failedToCreateRequest) << c.name;
    }
    EXPECT_EQ(standin->receivedCount(), before);

    // Resuming screen time goes without data, carrying only its blocks.
    auto r = send(named("resumeScreentime"), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->accepted) << r->rejection;
    EXPECT_EQ(membersOf(r->request, false), Dictionary{});
}

TEST_F(ZoltOperationsTest, SessionlessRowsSendANullClientWhenTheManagerHasNone) {
    manager->setWsClient(std::nullopt);
    for (const NamedCall& c : kCalls) {
        const ZoltOperation& op = rowNamed(c.name).operation;
        if (!op.sessionless) continue;
        SCOPED_TRACE(std::string(c.name));
        auto r = send(c, callFor(op).data);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->accepted) << r->rejection;
        const Value* block = r->request.find("Session");
        ASSERT_TRUE(block);
        const Value* client = block->find("client");
        ASSERT_TRUE(client) << "a missing key, not null";
        EXPECT_TRUE(client->isNull());
    }
    // No login was needed for any of them.
    EXPECT_TRUE(standin->received("login").empty());
}

TEST_F(ZoltOperationsTest, AnExpiredAnswerOnASignInPathIsHandedOnNotHeld) {
    for (std::string_view name : {"login", "signup", "resetUserPassword"}) {
        SCOPED_TRACE(std::string(name));
        const std::string_view path = rowNamed(name).operation.path;
        standin->script(std::string(path), {.answer = Answer::code, .code = "100", .times = 1});
        ZoltResults results(CE::other);
        auto r = send(named(name), Dictionary{{"email", "x@example.com"}, {"password", "p"}}, &results);
        ASSERT_TRUE(r);
        EXPECT_EQ(test::codeOf(results), "100");
        EXPECT_FALSE(results.error());
        EXPECT_EQ(session()->pendingCount(), 0u);
        EXPECT_FALSE(session()->refreshInProgress());
        EXPECT_EQ(standin->received(path).size(), 1u);
    }
}

// Rows whose Notes depart from the template, each with the body that must arrive.
TEST_F(ZoltOperationsTest, RowsWithTheirOwnRulesSendWhatTheirRuleSays) {
    ASSERT_EQ(test::codeOf(login()), "000");
    const Dictionary kid{{"uuid", "kid-1"}};
    struct Case {
        const char* name;
        Dictionary data;
        Dictionary expected;
    };
    const Case cases[] = {
        {"acknowledgeLocationShare",
         {{"share_info", Dictionary{{"managed_user", kid}, {"acknowledge", 1}, {"more", "x"}}}},
         {{"managed_user", kid}, {"share_info", Dictionary{{"acknowledge", 1}}}}},
        {"acknowledgeLocationShare",
         {{"share_info", Dictionary{{"managed_user", kid}, {"acknowledge", "1"}}}},
         {{"managed_user", kid}}},
        {"acknowledgeLocationShare", {{"share_info", Dictionary{{"acknowledge", 1.5}}}}, {}},
        // Outside "share_info" the child is not looked for.
        {"acknowledgeLocationShare", {{"managed_user", kid}, {"acknowledge", 1}}, {}},
        {"acknowledgeLocationShare", {{"share_info", "not a dictionary"}}, {}},
        {"updateDeviceLocationForManagedUser",
         {{"email", test::kEmail},
          {"location", Dictionary{{"lat", 1}}},
          {"saved_place", Dictionary{}},
          {"entry_type", 3}},
         {}},
        {"updateDeviceLocationForManagedUser",
         {{"email", test::kEmail}, {"device_location", Dictionary{{"lat", 1}}}, {"saved_place", "home"}},
         {{"location", Dictionary{{"lat", 1}}}, {"saved_place", "home"}}},
        {"deleteSchedule",
         {{"uuid", "s-1"}, {"days", Array{1, 2}}},
         {{"schedule", Dictionary{{"uuid", "s-1"}, {"days", Array{1, 2}}}}, {"confirm", 1}}},
        {"updateAssociateUsers", {{"User", kid}, {"ManagedUsers", Array{kid}}}, {}},
        {"listAllNetworkOverrides", {{"managed_user", kid}}, {}},
        {"updateWebCategoryOverridesForManagedUser", {{"Categories", Array{kid}}}, {}},
        {"listAllAppsForManagedUser", {{"managed_user", kid}}, {{"ManagedUser", Dictionary{{"managed_user", kid}}}}},
        {"addManagedUser",
         {{"uuid", "x"}, {"user", kid}, {"managers", Array{kid}}},
         {{"ManagedUser", kid}, {"managers", Array{kid}}}},
        {"migrateAccount", {{"uuid", test::kEmail}, {"device", kid}}, {}},
        {"getDashboardActivityTimeline", {{"flagged", 1}, {"activity_type", 2}}, {{"flagged", 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = send(named(k.name), k.data);
        ASSERT_TRUE(r);
        const Dictionary members = membersOf(r->request, rowNamed(k.name).operation.sessionless);
        EXPECT_EQ(members, k.expected);
        expectJudged(*r, members);
    }
    standin->forgetRejections();  // each one was judged above
    // The account migration's e-mail is its "uuid", in the block and in the token.
    auto migrate = standin->received("account/migrate").back();
    EXPECT_EQ(*migrate.request.find("Session")->find("user"), Value(Dictionary{{"email", test::kEmail}}));
}

TEST_F(ZoltOperationsTest, SessionRowsWaitForALoginAndSessionlessOnesDoNot) {
    ASSERT_EQ(test::codeOf(login()), "000");
    clock->advance(840);  // the session has lapsed
    test::Recorder r;
    manager->requestGraceTime(Dictionary{{"grace_time", Dictionary{{"managed_user_uuid", "k"}}}}, r.completion(0));
    manager->requestGraceTimeSessionlessCall(
        Dictionary{{"email", test::kEmail}, {"grace_time", Dictionary{{"managed_user_uuid", "k"}}}}, r.completion(1));
    manager->listAllReportFrequencies(r.completion(2));
    ASSERT_TRUE(r.waitFor(3));
    // The session rows went only after the re-login; the sessionless one was not held for it.
    std::vector<std::string> order;
    for (const auto& x : standin->received()) order.push_back(x.apiPath);
    const auto relogin = std::find(std::find(order.begin(), order.end(), "login") + 1, order.end(), "login");
    ASSERT_NE(relogin, order.end());
    EXPECT_NE(std::find(relogin, order.end(), "managed-user/grace-time/request"), order.end());
    EXPECT_NE(std::find(relogin, order.end(), "defaults/report-frequencies"), order.end());
    EXPECT_EQ(std::count(order.begin(), order.end(), "managed-user/grace-time/request-ios"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "login"), 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.calls(i), 1);
}

}  // namespace
}  // namespace zolt
