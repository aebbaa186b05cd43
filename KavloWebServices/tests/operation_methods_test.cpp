// What each operation method puts into its input: the shape's session blocks, its own keys, list
// wrapping, the all-users record, keys left out when their argument is missing, and the few
// methods with a rule of their own. Nothing is sent: the clock that fires the send timers never
// moves.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSCaptcha.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSManagedUser.h"
#include "KavloWebServices/DataTypes/WSManagedUserTask.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/tests/OperationTable.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using namespace kws::test;

namespace {

std::set<std::string> keysOf(const WSObjectDictionary& d) {
    std::set<std::string> out;
    for (const auto& [k, v] : d) out.insert(k);
    return out;
}

class OperationMethodsTest : public ::testing::Test {
protected:
    void SetUp() override { client_ = make(); }

    // The send timers hold their operations, and those the clock: let every timer run out (the
    // sends fail at once against a closed port, but on a loaded machine a failure can take a
    // while to come back and arm the next timer) so nothing is left holding the other.
    void TearDown() override {
        for (int quiet = 0, i = 0; quiet < 40 && i < 4000; ++i) {
            clock_->advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            quiet = clock_->pendingCount() == 0 ? quiet + 1 : 0;
        }
        client_.reset();
    }

    std::shared_ptr<KavloWebServices> make() {
        kavlo::Deployment deployment(
            {{"KAVLO_XML_DEFS_DIR", (kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs").string()},
             {"KAVLO_XML_PLACEHOLDER_KEY", "Ph8-char"}});
        KavloWebServicesOptions options;
        options.callerExecutor = caller_;
        options.clock = clock_;
        options.notificationCenter = std::make_shared<WSNotificationCenter>();
        auto client =
            KavloWebServices::kavloWebServiceWithBaseUrl("https://127.0.0.1:1/kavlo/", "k", deployment, options);
        EXPECT_TRUE(client);
        return client;
    }

    static RecordPtr record(const char* cls) {
        RecordPtr r = WSDataType::create(cls);
        EXPECT_TRUE(r) << cls;
        return r;
    }

    // Every argument given: a record per single key, and for a list one record and one
    // dictionary the caller built.
    static Args fullArgs(const OperationCase& c) {
        Args a(4);
        for (const InputKey& k : c.keys) {
            if (k.arg == 0) continue;
            if (*k.item) {
                a[k.arg - 1] =
                    WSObjectArray{WSObject(record(k.cls)), WSObjectDictionary{{k.item, WSObject(record(k.cls))}}};
            } else {
                a[k.arg - 1] = WSObject(record(k.cls));
            }
        }
        return a;
    }

    kavlo::DispatchQueuePtr caller_ = kavlo::DispatchQueue::create("Caller");
    std::shared_ptr<kavlo::ManualClock> clock_ = std::make_shared<kavlo::ManualClock>();
    std::shared_ptr<KavloWebServices> client_;
};

TEST_F(OperationMethodsTest, EveryMethodBuildsItsInputInItsShape) {
    for (const OperationCase& c : operationCases()) {
        if (!*c.api) continue;
        SCOPED_TRACE(c.selector);
        // Logins and sign-ups change what later calls wait for, never what they carry.
        std::shared_ptr<KavloWebServices> client = client_;
        Args a = fullArgs(c);
        WSOperationPtr op = c.call(*client, a);
        ASSERT_TRUE(op);
        EXPECT_EQ(op->apiName(), c.api);
        EXPECT_EQ(op->status(), WSOperation::kStatusScheduled);
        const WSObjectDictionary in = op->inputs();
        EXPECT_EQ(keysOf(in), c.rootKeys());

        switch (c.shape) {
            case Shape::Session:
                EXPECT_EQ(in.at("Client"), client->client());
                EXPECT_EQ(in.at("Api"), client->api());
                [[fallthrough]];
            case Shape::CallerClient: EXPECT_EQ(in.at("Session"), client->session()); break;
            case Shape::Background:
            case Shape::Credential: break;
        }
        for (const InputKey& k : c.keys) {
            SCOPED_TRACE(k.name);
            const WSObject& value = in.at(k.name);
            if (k.arg == 0) {
                auto captcha = value.asRecordOf<WSCaptcha>();
                ASSERT_TRUE(captcha);
                EXPECT_EQ(captcha->responseToken(), WSObject(" "));
            } else if (*k.item) {
                const WSObjectArray* list = value.asArray();
                const WSObjectArray* given = a[k.arg - 1].asArray();
                ASSERT_TRUE(list && list->size() == 2);
                EXPECT_EQ((*list)[0], WSObject(WSObjectDictionary{{k.item, (*given)[0]}})) << "a record is wrapped";
                EXPECT_EQ((*list)[1], (*given)[1]) << "a dictionary goes in as it is";
            } else {
                EXPECT_EQ(value, a[k.arg - 1]) << "the caller's own record";
            }
        }
    }
}

TEST_F(OperationMethodsTest, MissingArgumentsLeaveTheirKeysOut) {
    for (const OperationCase& c : operationCases()) {
        if (!*c.api) continue;
        SCOPED_TRACE(c.selector);
        std::shared_ptr<KavloWebServices> client = client_;
        WSOperationPtr op = c.call(*client, Args(4));
        ASSERT_TRUE(op);
        std::set<std::string> expected;
        if (c.shape == Shape::Session) expected = {"Session", "Client", "Api"};
        if (c.shape == Shape::CallerClient) expected = {"Session"};
        for (const InputKey& k : c.keys) {
            // A list the table does not mark as optional becomes an empty list; the captcha is
            // the method's own.
            if (k.arg == 0 || (*k.item && k.required)) expected.insert(k.name);
        }
        const WSObjectDictionary in = op->inputs();
        EXPECT_EQ(keysOf(in), expected);
        for (const InputKey& k : c.keys) {
            if (*k.item && in.count(k.name)) {
                const WSObjectArray* list = in.at(k.name).asArray();
                EXPECT_TRUE(list && list->empty()) << k.name;
            }
        }
    }
}

TEST_F(OperationMethodsTest, TheAllUsersRecordNamesNoUser) {
    auto dummy = std::make_shared<WSManagedUser>();
    dummy->setChildUserAccountId("dummy");
    auto someone = std::make_shared<WSManagedUser>();
    someone->setChildUserAccountId("c-1");
    KavloWebServices& c = *client_;
    const std::set<std::string> blocks{"Session", "Client", "Api"};
    struct Case {
        const char* what;
        std::function<WSOperationPtr()> call;
        std::set<std::string> keys;
    } cases[] = {
        {"settings/list", [&] { return c.listAllMindfulnessUserSettingsForUser(dummy); }, blocks},
        {"happiness/settings/list", [&] { return c.listAllHappinessUserSettingsForChildUser(dummy); }, blocks},
        {"usage/summary", [&] { return c.getScreentimeUsageSummaryforUser(dummy); }, blocks},
        {"filter/social_media/list", [&] { return c.listFilterSocialMediaForManagedUser(dummy); }, blocks},
        {"filter/videos/list", [&] { return c.listFilterVideosForManagedUser(dummy); }, blocks},
        {"managed_user/custom_tasks/list", [&] { return c.listAllTasksForUsers(dummy); }, blocks},
        {"device/apps/list", [&] { return c.listOfAppsInDevice(WSObject("any"), dummy, WSObject(7)); }, blocks},
        {"filter/videos/list, a user",
         [&] { return c.listFilterVideosForManagedUser(someone); },
         {"Session", "Client", "Api", "ManagedUser"}},
        // Only a WSManagedUser counts: a record of another class with that id is a user.
        {"usage/summary, not a managed user",
         [&] {
             auto other = std::make_shared<WSUser>();
             other->setUserAccountId("dummy");
             return c.getScreentimeUsageSummaryforUser(other);
         },
         {"Session", "Client", "Api", "ManagedUser"}},
        {"summary, no list", [&] { return c.listFilterSummaryForManagedUsers(WSObject()); }, blocks},
        {"summary, empty", [&] { return c.listFilterSummaryForManagedUsers(WSObjectArray{}); }, blocks},
        {"summary, all users first",
         [&] {
             return c.listFilterSummaryForManagedUsers(WSObjectArray{WSObject(dummy), WSObject(someone)});
         },
         blocks},
        {"summary, all users second",
         [&] {
             return c.listFilterSummaryForManagedUsers(WSObjectArray{WSObject(someone), WSObject(dummy)});
         },
         {"Session", "Client", "Api", "ManagedUsers"}},
        {"summary, a dictionary first",
         [&] {
             return c.listFilterSummaryForManagedUsers(
                 WSObjectArray{WSObjectDictionary{{"ManagedUser", WSObject(dummy)}}, WSObject(dummy)});
         },
         {"Session", "Client", "Api", "ManagedUsers"}},
    };
    for (const auto& tc : cases) {
        WSOperationPtr op = tc.call();
        ASSERT_TRUE(op) << tc.what;
        EXPECT_EQ(keysOf(op->inputs()), tc.keys) << tc.what;
    }
    WSOperationPtr both = c.listFilterSummaryForManagedUsers(WSObjectArray{WSObject(someone), WSObject(dummy)});
    EXPECT_EQ(both->inputs().at("ManagedUsers"),
              WSObject(WSObjectArray{WSObjectDictionary{{"ManagedUser", WSObject(someone)}},
                                     WSObjectDictionary{{"ManagedUser", WSObject(dummy)}}}));
}

TEST_F(OperationMethodsTest, LoginSignUpAndResetSetAutoLoginTheirOwnWay) {
    struct Case {
        const char* what;
        bool before;
        std::function<WSOperationPtr(KavloWebServices&)> call;
        bool after;
    } cases[] = {
        {"login with YES", false,
         [](KavloWebServices& c) { return c.login(WSObject(), WSObject(), WSObject(), WSObject(true)); }, true},
        {"login with 1", false,
         [](KavloWebServices& c) { return c.login(WSObject(), WSObject(), WSObject(), WSObject(1)); }, true},
        {"login with NO", true,
         [](KavloWebServices& c) { return c.login(WSObject(), WSObject(), WSObject(), WSObject(false)); }, false},
        {"login without a flag", true,
         [](KavloWebServices& c) { return c.login(WSObject(), WSObject(), WSObject(), WSObject()); }, false},
        {"sign-up", false, [](KavloWebServices& c) { return c.signUp(WSObject(), WSObject(), WSObject()); }, true},
        {"reset, off", false,
         [](KavloWebServices& c) { return c.resetPasswordInfoForUser(WSObject(), WSObject(), WSObject()); }, false},
        {"reset, on", true,
         [](KavloWebServices& c) { return c.resetPasswordInfoForUser(WSObject(), WSObject(), WSObject()); }, true},
    };
    for (const auto& tc : cases) {
        std::shared_ptr<KavloWebServices> client = make();
        client->webServiceSession()->setAutoLogin(tc.before);
        ASSERT_TRUE(tc.call(*client)) << tc.what;
        EXPECT_EQ(client->webServiceSession()->autoLogin(), tc.after) << tc.what;
    }
}

TEST_F(OperationMethodsTest, ATaskStatusForTheUserGetsEmptyNotesOnTheCallersRecord) {
    auto bare = std::make_shared<WSManagedUserTask>();
    WSOperationPtr op = client_->updateManagedUserTaskStatusForUser(bare);
    ASSERT_TRUE(op);
    EXPECT_EQ(bare->notes(), WSObject(""));
    EXPECT_EQ(op->inputs().at("ManagedUserTask"), WSObject(bare));

    auto noted = std::make_shared<WSManagedUserTask>();
    noted->setNotes("done early");
    client_->updateManagedUserTaskStatusForUser(noted);
    EXPECT_EQ(noted->notes(), WSObject("done early"));
    // Only that method does it.
    auto other = std::make_shared<WSManagedUserTask>();
    client_->updateManagedUserTaskStatus(other);
    EXPECT_TRUE(other->notes().isAbsent());
}

TEST_F(OperationMethodsTest, MethodsWithoutAnApiNameMakeNoOperation) {
    std::vector<std::string> selectors;
    for (const OperationCase& c : operationCases()) {
        if (*c.api) continue;
        selectors.push_back(c.selector);
        EXPECT_FALSE(c.call(*client_, fullArgs(c))) << c.selector;
    }
    EXPECT_EQ(selectors, (std::vector<std::string>{"registerClientDevice:", "activateAdminAccount:",
                                                   "deactivateAdminAccount:", "listAllAdminAccounts"}));
    EXPECT_TRUE(client_->pendingOperations().empty());
    EXPECT_EQ(clock_->pendingCount(), 0u) << "nothing is to be sent";
}

TEST_F(OperationMethodsTest, TheSlashApiKeepsItsSlash) {
    WSOperationPtr op =
        client_->getMindfulnessSessionSummaryForOrganizationWithFilters(WSDataType::create("WSMindfulnessFilters"));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->apiName(), "/organization/mindfulness/sessions/summary");
    EXPECT_EQ(op->operationId().rfind("/organization/mindfulness/sessions/summary-", 0), 0u);
}

TEST_F(OperationMethodsTest, SessionBlocksFollowTheSession) {
    // Before any login: the session's empty records.
    WSOperationPtr before = client_->listAllDevices();
    ASSERT_TRUE(before->inputs().at("Session").asRecordOf<WSSession>());
    ASSERT_TRUE(before->inputs().at("Client").asRecordOf<WSClient>());
    ASSERT_TRUE(before->inputs().at("Api").asRecordOf<WSApi>());
    // After a logout the session holds none: the null placeholder stands in for each.
    client_->webServiceSession()->clear();
    WSOperationPtr after = client_->listAllDevices();
    for (const char* key : {"Session", "Client", "Api"}) EXPECT_TRUE(after->inputs().at(key).isNull()) << key;
}

}  // namespace
