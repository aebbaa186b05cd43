// The client against the XML stand-in over HTTPS: logins, held-back calls, re-logins, failures and
// what reaches the server. Time runs on a ManualClock (the 0.1 s timers and the 900 s lapse).

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSOrganization.h"
#include "KavloWebServices/DataTypes/WSPrivilege.h"
#include "KavloWebServices/DataTypes/WSRole.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Private/XMLAdditions.h"
#include "KavloWebServices/tests/XmlStandinFixture.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/value/PropertyList.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using kavlo::dict;
using kavlo::standin::XmlStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientKey = "test-client-key";
constexpr const char* kPlaceholder = "Ph8-char";
constexpr const char* kEmail = "parent@example.com";

struct Seen {
    std::string name;
    WSOperationPtr operation;
    std::string thread;
    int status = -1;
};

// API lists the tests add to the shipped ones.
void writeTestDefinitions(const fs::path& folder) {
    auto write = [&](const std::string& file, kavlo::Dictionary d) {
        std::ofstream(folder / file) << kavlo::PropertyList::toXML(kavlo::Value(std::move(d)));
    };
    write("test_profile.plist",
          dict({{"api", "profile/update"},
                {"url", "ws/"},
                {"notification", "UpdateActiveUserNotification"},
                {"input",
                 dict({{"APIDef", dict({{"Session", "WSSession"}, {"name", "NSString"}, {"username", "NSString"}})},
                       {"mapping", "username:user_name;name:full_name"}})},
                {"output", dict({{"APIDef", dict({{"Status", "WSStatus"}})}})}}));
    write("test_location.plist",
          dict({{"api", "location/update"},
                {"url", "ws/"},
                {"notification", "UpdateDeviceLocationNotification"},
                {"input",
                 dict({{"APIDef", dict({{"Session", "WSSession"}, {"label", "NSString"}, {"count", "NSNumber"}})}})},
                {"output", dict({{"APIDef", dict({{"Status", "WSStatus"}})}})}}));
    write("test_task.plist",
          dict({{"api", "managed_user/background/custom_task/status/update"},
                {"url", "ws/"},
                {"notification", "UpdateCustomTaskStatusInBackgroundNotification"},
                {"input", dict({{"APIDef", dict({{"Session", "WSSession"}, {"label", "NSString"}})}})},
                {"output", dict({{"APIDef", dict({{"Status", "WSStatus"}})}})}}));
}

class KavloWebServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs", root_.path() / "PlistDefs",
                 fs::copy_options::recursive);
        writeTestDefinitions(root_.path() / "PlistDefs" / "APIDefs");

        XmlStandin::Options o =
            kws::test::xmlStandinOptions(root_.path() / "PlistDefs" / "APIDefs", kClientKey, kPlaceholder, kEmail);
        standin_ = std::make_unique<XmlStandin>(o);
        ASSERT_TRUE(standin_->start());

        caller_ = kavlo::DispatchQueue::create("Caller");
        clock_ = std::make_shared<kavlo::ManualClock>();
        center_ = std::make_shared<WSNotificationCenter>();
        for (const char* name :
             {LoginNotification, LogoutNotification, GetOrganizationNotification, ListAllOrganizationUsersNotification,
              AddOrganizationUserNotification, ListAllRolesNotification, SessionRefreshFailedNotification,
              UpdateActiveUserNotification, UpdateDeviceLocationNotification, SignUpNotification,
              UpdateCustomTaskStatusInBackgroundNotification}) {
            center_->addObserver(name, [this](const WSNotificationCenter::Notification& note) {
                char thread[16] = {};
                pthread_getname_np(pthread_self(), thread, sizeof thread);
                std::lock_guard lock(mutex_);
                seen_.push_back({note.name, note.object, thread, note.object ? note.object->status() : -1});
            });
        }
        client_ = make();
        ASSERT_TRUE(client_);
    }

    void TearDown() override {
        releaseLogin();
        client_.reset();
        standin_->stop();
    }

    // The `n`th login request from now on waits on the server's thread until releaseLogin() (or
    // the end of the test), so what a test sees while a re-login runs does not depend on how fast
    // the re-login's round trips are.
    void holdLogin(int n = 1) {
        {
            std::lock_guard lock(gateMutex_);
            loginHeld_ = loginReleased_ = false;
        }
        auto logins = std::make_shared<std::atomic<int>>(0);
        standin_->setRequestHook([this, logins, n](const kavlo::standin::XmlStandinRequest& r) {
            if (r.api != "login" || ++*logins != n) return;
            std::unique_lock lock(gateMutex_);
            loginHeld_ = true;
            gate_.wait(lock, [&] { return loginReleased_; });
        });
    }
    bool loginHeld() {
        std::lock_guard lock(gateMutex_);
        return loginHeld_;
    }
    void releaseLogin() {
        {
            std::lock_guard lock(gateMutex_);
            loginReleased_ = true;
        }
        gate_.notify_all();
    }

    std::shared_ptr<KavloWebServices> make(std::string baseUrl = {}) {
        kavlo::Deployment deployment({{"KAVLO_XML_DEFS_DIR", (root_.path() / "PlistDefs").string()},
                                      {"KAVLO_XML_PLACEHOLDER_KEY", kPlaceholder},
                                      {"KAVLO_CA_FILE", kavlo::test::pkiFile("ca.pem")}});
        KavloWebServicesOptions options;
        options.callerExecutor = caller_;
        options.clock = clock_;
        options.notificationCenter = center_;
        return KavloWebServices::kavloWebServiceWithBaseUrl(baseUrl.empty() ? standin_->baseURL() : baseUrl, kClientKey,
                                                            deployment, options);
    }

    // Moves the clock in tenths of a second while real work (TLS, the server) goes on, until the
    // condition holds; false after a real-time guard against hangs.
    template <class Pred>
    bool pumpUntil(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            clock_->advance(0.1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    // A few more ticks, to show nothing else arrives.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            clock_->advance(0.1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<Seen> seenFor(const WSOperationPtr& op) {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        for (const Seen& s : seen_) {
            if (s.operation == op) out.push_back(s);
        }
        return out;
    }
    std::size_t seenNamed(const std::string& name) {
        std::lock_guard lock(mutex_);
        return std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.name == name; });
    }
    // Waits for the operation's one announcement.
    Seen await(const WSOperationPtr& op) {
        EXPECT_TRUE(pumpUntil([&] { return !seenFor(op).empty(); })) << op->apiName() << " was not announced";
        std::vector<Seen> s = seenFor(op);
        return s.empty() ? Seen{} : s.front();
    }

    WSObjectDictionary credentials() {
        auto user = std::make_shared<WSUser>();
        user->setEmail(kEmail);
        user->setCurrentPassword(*XMLAdditions::MD5String("secret"));
        auto client = std::make_shared<WSClient>();
        client->setClientId("B7C19F0A3D86E");
        client->setVersion("1.0");
        auto api = std::make_shared<WSApi>();
        api->setVersion("1.0");
        api->setApp_version("2.1");
        return {{"User", user}, {"Client", client}, {"Api", api}};
    }
    WSObjectDictionary sessionInput() {
        return {{"Session", client_->session()}, {"Client", client_->client()}, {"Api", client_->api()}};
    }
    std::string sessionToken() {
        auto session = client_->session().asRecordOf<WSSession>();
        return session ? session->token().stringValue() : std::string();
    }
    static std::string statusCode(const WSOperationPtr& op) {
        auto status = op->results().count("Status") ? op->results().at("Status").asRecordOf<WSStatus>() : nullptr;
        return status ? status->code().stringValue() : std::string();
    }

    WSOperationPtr login() {
        client_->webServiceSession()->setAutoLogin(true);
        WSOperationPtr op = client_->scheduledOperationForApi("login", credentials());
        EXPECT_TRUE(op);
        Seen s = await(op);
        EXPECT_EQ(s.status, WSOperation::kStatusDone);
        EXPECT_EQ(statusCode(op), "000");
        return op;
    }

    kavlo::test::TempRoot root_;
    std::unique_ptr<XmlStandin> standin_;
    kavlo::DispatchQueuePtr caller_;
    std::shared_ptr<kavlo::ManualClock> clock_;
    std::shared_ptr<WSNotificationCenter> center_;
    std::shared_ptr<KavloWebServices> client_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool loginHeld_ = false;
    bool loginReleased_ = false;
};

TEST_F(KavloWebServicesTest, LoginStoresTheSessionAndIsAnnouncedOnceOnTheWorker) {
    // Before any login the session blocks are empty records.
    auto before = client_->session().asRecordOf<WSSession>();
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->token().isAbsent());
    EXPECT_TRUE(client_->client().asRecordOf<WSClient>());

    WSOperationPtr op = login();
    EXPECT_EQ(op->operationId().rfind("login-", 0), 0u);
    settle();
    std::vector<Seen> seen = seenFor(op);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, LoginNotification);
    EXPECT_EQ(seen[0].thread, "WebServiceThrea");
    EXPECT_FALSE(op->webServiceConnection());

    WSObjectDictionary results = op->results();
    EXPECT_FALSE(results.count("Session"));
    auto organization = results.at("Organization").asRecordOf<WSOrganization>();
    ASSERT_TRUE(organization);
    auto user = organization->User().asRecordOf<WSUser>();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->migrationStatus(), WSObject("done"));

    std::string token = sessionToken();
    EXPECT_TRUE(standin_->liveTokens().count(token)) << token;
    EXPECT_TRUE(client_->webServiceSession()->isValid());
    EXPECT_FALSE(client_->webServiceSession()->isCurrentlyLoggingIn());
    // The login's records are kept for re-logins.
    auto storedClient = client_->client().asRecordOf<WSClient>();
    ASSERT_TRUE(storedClient);
    EXPECT_EQ(storedClient->clientId(), WSObject("B7C19F0A3D86E"));
    auto storedUser = client_->webServiceSession()->state().wsUser.asRecordOf<WSUser>();
    ASSERT_TRUE(storedUser);
    EXPECT_EQ(storedUser->email(), WSObject(kEmail));

    ASSERT_EQ(standin_->requestsFor("login").size(), 1u);
    EXPECT_EQ(standin_->requestsFor("login")[0].signingKey, kPlaceholder);
    EXPECT_EQ(standin_->rejectedCount(), 0) << standin_->lastRejection();
}

TEST_F(KavloWebServicesTest, AnswersWithAccountRecordsAndValuesSurviveTheRoundTrip) {
    const std::string awkward = "a<b & \"c\" 'd' > &amp; &#65; \xF0\x9F\x98\x80";
    for (bool asText : {false, true}) {
        SCOPED_TRACE(asText ? "String as text" : "String as elements");
        standin_->setStringAsText(asText);
        if (!client_->webServiceSession()->isValid()) login();

        auto user = std::make_shared<WSUser>();
        user->setEmail(asText ? "kid2@example.com" : "kid1@example.com");
        user->setUserName(awkward);
        auto privilege = std::make_shared<WSPrivilege>();
        privilege->setPrivilegeName("filters");
        privilege->setIsHidden(0);
        auto role = std::make_shared<WSRole>();
        role->setRoleName("Parent & Admin");
        role->setPrivileges(WSObjectArray{WSObjectDictionary{{"Privilege", privilege}}});
        WSObjectDictionary input = sessionInput();
        input["User"] = user;
        input["Role"] = role;
        WSOperationPtr add = client_->scheduledOperationForApi("user/add", input);
        ASSERT_TRUE(add);
        EXPECT_EQ(add->status(), WSOperation::kStatusScheduled);
        EXPECT_EQ(await(add).status, WSOperation::kStatusDone);
        EXPECT_EQ(statusCode(add), "000");

        WSOperationPtr list = client_->scheduledOperationForApi("user/list", sessionInput());
        ASSERT_TRUE(list);
        EXPECT_EQ(await(list).status, WSOperation::kStatusDone);
        const WSObjectDictionary listResults = list->results();
        const WSObjectArray* users = listResults.at(WSOutputUsers).asArray();
        ASSERT_TRUE(users);
        ASSERT_FALSE(users->empty());
        auto listed = users->back().asRecordOf<WSUser>();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->userName(), WSObject(awkward));
        auto listedRole = listed->Role().asRecordOf<WSRole>();
        ASSERT_TRUE(listedRole);
        EXPECT_EQ(listedRole->roleName(), WSObject("Parent & Admin"));
        const WSObject privilegeList = listedRole->Privileges();
        const WSObjectArray* privileges = privilegeList.asArray();
        ASSERT_TRUE(privileges && privileges->size() == 1);
        auto listedPrivilege = (*privileges)[0].asRecordOf<WSPrivilege>();
        ASSERT_TRUE(listedPrivilege);
        EXPECT_EQ(listedPrivilege->privilegeName(), WSObject("filters"));
        EXPECT_EQ(listedPrivilege->isHidden(), WSObject(0LL));
    }
    for (const auto& r : standin_->requestsFor("user/add")) {
        EXPECT_EQ(r.document->textAt("User/userName"), awkward);
        EXPECT_EQ(r.document->at("Role/Privileges")->attribute("type"), "array");
    }
    EXPECT_EQ(standin_->rejectedCount(), 0) << standin_->lastRejection();
}

TEST_F(KavloWebServicesTest, ChecksumsVerifyIndependently) {
    login();
    WSOperationPtr op = client_->scheduledOperationForApi("organization", sessionInput());
    await(op);
    ASSERT_EQ(statusCode(op), "000");
    std::vector<kavlo::standin::XmlStandinRequest> requests = standin_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].signingKey, kPlaceholder);
    EXPECT_EQ(requests[1].signingKey, sessionToken());
    const std::string script =
        "import hmac, hashlib, sys\n"
        "key = open(sys.argv[1], 'rb').read()\n"
        "inner = open(sys.argv[2], 'rb').read()\n"
        "print(hmac.new(key, key + inner + sys.argv[3].encode(), hashlib.sha256).hexdigest())\n";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // The inner text is the document after its declaration: it starts and ends with a line break.
        EXPECT_EQ(r.innerText.rfind("\n<Request>", 0), 0u);
        EXPECT_EQ(r.innerText.substr(r.innerText.size() - 11), "</Request>\n");
        fs::path keyFile = root_.path() / ("key" + std::to_string(i));
        fs::path innerFile = root_.path() / ("inner" + std::to_string(i));
        std::ofstream(keyFile, std::ios::binary) << r.signingKey;
        std::ofstream(innerFile, std::ios::binary) << r.innerText;
        kavlo::test::ChildResult result =
            kavlo::test::ChildProcess::run({"python3", "-c", script, keyFile.string(), innerFile.string(), kClientKey});
        ASSERT_TRUE(result.succeeded()) << result.describe();
        EXPECT_EQ(result.out, r.checksum + "\n");
        EXPECT_NE(r.http.body.find("<Checksum>" + r.checksum + "</Checksum></qorRequest>"), std::string::npos);
    }
}

TEST_F(KavloWebServicesTest, LapsedSessionHoldsCallsAndReplaysThemAfterARelogin) {
    login();
    const std::string oldToken = sessionToken();
    // Exactly 900 s after the last refreshing answer.
    std::optional<double> updatedAt = client_->webServiceSession()->state().updatedAt;
    ASSERT_TRUE(updatedAt);
    clock_->advance(900 - (clock_->monotonicNow() - *updatedAt) - 1e-6);
    EXPECT_TRUE(client_->webServiceSession()->isValid()) << "900 s is still valid";
    clock_->advance(1);
    EXPECT_FALSE(client_->webServiceSession()->isValid()) << "901 s is not";

    // The first two attempts are refused; the third succeeds. The first waits until all three
    // calls are in.
    standin_->refuseNextLogins(2, "101");
    holdLogin();
    std::vector<WSOperationPtr> ops;
    for (const char* api : {"organization", "user/list", "roles/list"}) {
        WSOperationPtr op = client_->scheduledOperationForApi(api, sessionInput());
        ASSERT_TRUE(op);
        EXPECT_EQ(op->status(), WSOperation::kStatusScheduled);
        ops.push_back(op);
    }
    EXPECT_EQ(client_->pendingOperations(), (std::vector<std::string>{"organization", "user/list", "roles/list"}));
    releaseLogin();
    for (const WSOperationPtr& op : ops) {
        Seen s = await(op);
        EXPECT_EQ(s.status, WSOperation::kStatusDone) << op->apiName();
        EXPECT_EQ(statusCode(op), "000") << op->apiName();
    }
    settle();
    for (const WSOperationPtr& op : ops) EXPECT_EQ(seenFor(op).size(), 1u) << op->apiName();
    EXPECT_TRUE(client_->pendingOperations().empty());
    EXPECT_EQ(standin_->requestsFor("login").size(), 4u) << "one login, then three attempts";
    EXPECT_EQ(seenNamed(LoginNotification), 1u) << "a re-login is not announced";

    const std::string newToken = sessionToken();
    EXPECT_NE(newToken, oldToken);
    std::vector<std::string> order;
    for (const auto& r : standin_->requests()) {
        if (r.api == "login") continue;
        order.push_back(r.api);
        EXPECT_EQ(r.document->textAt("Session/token"), newToken) << r.api;
        EXPECT_EQ(r.signingKey, newToken) << r.api;
    }
    // Replayed in queue order, but the transfers run side by side: arrival order may differ.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"organization", "roles/list", "user/list"}));
}

TEST_F(KavloWebServicesTest, FailedReloginAnnouncesEveryHeldCallOnce) {
    login();
    clock_->advance(901);
    standin_->refuseNextLogins(3, "101", "Account locked");
    holdLogin();  // the first attempt waits until both calls are held
    WSOperationPtr a = client_->scheduledOperationForApi("organization", sessionInput());
    WSOperationPtr b = client_->scheduledOperationForApi("user/list", sessionInput());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(client_->pendingOperations(), (std::vector<std::string>{"organization", "user/list"}));
    releaseLogin();
    for (const WSOperationPtr& op : {a, b}) {
        Seen s = await(op);
        EXPECT_EQ(s.status, WSOperation::kStatusConnectionFailed);
        ASSERT_TRUE(op->error());
        EXPECT_EQ(op->error()->domain, KavloWebServiceErrorDomain);
        EXPECT_EQ(op->error()->code, 7);
        EXPECT_EQ(op->error()->localizedDescription(), "Error returned by Autologin Request : Account locked");
    }
    settle();
    EXPECT_EQ(seenFor(a).size(), 1u);
    EXPECT_EQ(seenFor(b).size(), 1u);
    EXPECT_EQ(seenNamed(SessionRefreshFailedNotification), 1u);
    EXPECT_EQ(standin_->requestsFor("login").size(), 4u);
    EXPECT_TRUE(standin_->requestsFor("organization").empty());
    EXPECT_TRUE(client_->pendingOperations().empty());
    EXPECT_FALSE(client_->webServiceSession()->isBeingRefreshed());
    EXPECT_FALSE(client_->webServiceSession()->isCurrentlyLoggingIn());

    // The records and auto-login stay: the next lapsed call logs in again.
    EXPECT_TRUE(client_->webServiceSession()->autoLogin());
    EXPECT_TRUE(client_->webServiceSession()->state().wsUser.asRecordOf<WSUser>());
    EXPECT_FALSE(client_->webServiceSession()->isLoggedIn());
    WSOperationPtr c = client_->scheduledOperationForApi("organization", sessionInput());
    EXPECT_EQ(await(c).status, WSOperation::kStatusDone);
    EXPECT_EQ(statusCode(c), "000");
}

TEST_F(KavloWebServicesTest, TransferFailures) {
    login();
    standin_->stop();
    // A call whose transfer fails carries the transport's code.
    WSOperationPtr direct = client_->scheduledOperationForApi("organization", sessionInput());
    Seen s = await(direct);
    EXPECT_EQ(s.status, WSOperation::kStatusConnectionFailed);
    ASSERT_TRUE(direct->error());
    EXPECT_EQ(direct->error()->domain, KavloWebServiceErrorDomain);
    EXPECT_EQ(direct->error()->code, kavlo::urlerror::kCannotConnectToHost);

    // A re-login whose three attempts all fail in transfer reports the transport's text.
    clock_->advance(901);
    WSOperationPtr held = client_->scheduledOperationForApi("organization", sessionInput());
    s = await(held);
    EXPECT_EQ(s.status, WSOperation::kStatusConnectionFailed);
    ASSERT_TRUE(held->error());
    EXPECT_EQ(held->error()->code, 7);
    EXPECT_EQ(held->error()->localizedDescription(), direct->error()->localizedDescription());
    settle();
    EXPECT_EQ(seenFor(held).size(), 1u);
    EXPECT_EQ(seenNamed(SessionRefreshFailedNotification), 1u);
}

TEST_F(KavloWebServicesTest, ATransferThatCannotStartFailsAndEndsTheLogin) {
    client_ = make(standin_->baseURL() + "with space/");
    ASSERT_TRUE(client_);
    client_->webServiceSession()->setAutoLogin(true);
    WSOperationPtr op = client_->scheduledOperationForApi("login", credentials());
    ASSERT_TRUE(op);
    Seen s = await(op);
    EXPECT_EQ(s.status, WSOperation::kStatusConnectionFailed);
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->error()->code, kavlo::urlerror::kBadURL);
    EXPECT_FALSE(client_->webServiceSession()->isCurrentlyLoggingIn());
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(KavloWebServicesTest, ServerPagesAndUnreadableAnswers) {
    struct Case {
        int httpStatus;
        std::string body;
        int status;
        int errorCode;     // 0: none
        std::string code;  // the Status code read, for status 8
    } cases[] = {
        {502, "<html><head></head><body>Bad gateway</body></html>", WSOperation::kStatusServerError, 9, ""},
        {500, "<p>Internal Server Error</p>", WSOperation::kStatusDone, 0, "500"},
        {200, "<qorResponse><Status><code>500</code><message>x</message></Status></qorResponse>",
         WSOperation::kStatusDone, 0, "500"},
        {404, "<r><code>404</code><error>Not Found</error></r>", WSOperation::kStatusDone, 0, "404"},
        {200, "<qorResponse><Status><message>Something went wrong</message></Status></qorResponse>",
         WSOperation::kStatusServerError, 9, ""},
        {200, "not xml at all", WSOperation::kStatusResponseInvalid, 6, ""},
        {200, "<qorResponse/>", WSOperation::kStatusResponseInvalid, 6, ""},
    };
    for (const auto& c : cases) {
        standin_->setHandler("organization", [c](const kavlo::standin::XmlStandinRequest&) {
            return kavlo::standin::XmlAnswer{c.httpStatus, c.body, "text/html"};
        });
        WSOperationPtr op = client_->scheduledOperationForApi("organization", sessionInput());
        ASSERT_TRUE(op);
        Seen s = await(op);
        EXPECT_EQ(s.status, c.status) << c.body;
        if (c.errorCode) {
            ASSERT_TRUE(op->error()) << c.body;
            EXPECT_EQ(op->error()->code, c.errorCode) << c.body;
            if (c.errorCode == 6) {
                EXPECT_EQ(op->error()->localizedDescription(), ErrorResponseInvalid);
            }
        } else {
            EXPECT_FALSE(op->error()) << c.body;
            EXPECT_EQ(statusCode(op), c.code) << c.body;
        }
    }
}

TEST_F(KavloWebServicesTest, MappingOfNameDoesNotHitUsername) {
    WSObjectDictionary input = sessionInput();
    input["name"] = "Pat";
    input["username"] = "pat1";
    WSOperationPtr op = client_->scheduledOperationForApi("profile/update", input);
    ASSERT_TRUE(op);
    await(op);
    auto requests = standin_->requestsFor("profile/update");
    ASSERT_EQ(requests.size(), 1u);
    const auto& doc = *requests[0].document;
    EXPECT_EQ(doc.textAt("full_name"), "Pat");
    EXPECT_EQ(doc.textAt("user_name"), "pat1");
    EXPECT_FALSE(doc.child("name"));
    EXPECT_FALSE(doc.child("username"));
}

TEST_F(KavloWebServicesTest, CallsWithoutADefinitionAreRefusedAtOnce) {
    EXPECT_FALSE(client_->scheduledOperationForApi("", sessionInput()));
    EXPECT_FALSE(client_->scheduledOperationForApi("no/such/api", sessionInput()));
    settle();
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(KavloWebServicesTest, RequestsThatDoNotFormatAreAnnouncedWithStatus2) {
    WSObjectDictionary input = sessionInput();  // "user/add" requires "User" and "Role"
    input["Role"] = std::make_shared<WSRole>();
    WSOperationPtr op = client_->scheduledOperationForApi("user/add", input);
    ASSERT_TRUE(op);
    Seen s = await(op);
    EXPECT_EQ(s.status, WSOperation::kStatusRequestInvalid);
    EXPECT_EQ(s.thread, "WebServiceThrea");
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->error()->code, 2);
    EXPECT_EQ(op->error()->localizedDescription(), "Validation Error, data not given in the request : Request - User");
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(KavloWebServicesTest, ALoginDuringALoginIsNotSentButLearnsItsOutcome) {
    client_->webServiceSession()->setAutoLogin(true);
    WSOperationPtr first = client_->scheduledOperationForApi("login", credentials());
    WSOperationPtr held = client_->scheduledOperationForApi("organization", {});
    WSOperationPtr second = client_->scheduledOperationForApi("login", credentials());
    ASSERT_TRUE(first && held && second);
    EXPECT_EQ(second->status(), WSOperation::kStatusScheduled);
    EXPECT_EQ(client_->pendingOperations(), std::vector<std::string>{"organization"});

    EXPECT_EQ(await(first).status, WSOperation::kStatusDone);
    EXPECT_EQ(await(second).status, WSOperation::kStatusDone);
    EXPECT_EQ(statusCode(second), "000");
    EXPECT_EQ(await(held).status, WSOperation::kStatusDone);
    EXPECT_EQ(statusCode(held), "000") << "replayed with the new session";
    settle();
    EXPECT_EQ(seenFor(first).size(), 1u);
    EXPECT_EQ(seenFor(second).size(), 1u);
    EXPECT_EQ(standin_->requestsFor("login").size(), 1u);
    ASSERT_EQ(standin_->requestsFor("organization").size(), 1u);
    EXPECT_EQ(standin_->requestsFor("organization")[0].document->textAt("Session/token"), sessionToken());
}

TEST_F(KavloWebServicesTest, LoginAnsweredWithoutASessionStillEndsTheLogin) {
    standin_->setLoginWithoutSession(true);
    WSOperationPtr op = login();
    EXPECT_FALSE(client_->webServiceSession()->isCurrentlyLoggingIn());
    EXPECT_TRUE(client_->webServiceSession()->isLoggedIn());
    EXPECT_TRUE(client_->session().isNull());
    // Later calls are not held back behind a login that never ends.
    WSOperationPtr next = client_->scheduledOperationForApi("organization", sessionInput());
    EXPECT_EQ(await(next).status, WSOperation::kStatusDone);
    EXPECT_EQ(standin_->requestsFor("organization").size(), 1u);
}

TEST_F(KavloWebServicesTest, LogoutClearsTheSessionAndAutoLogin) {
    login();
    WSOperationPtr out = client_->scheduledOperationForApi("logout", sessionInput());
    EXPECT_EQ(await(out).status, WSOperation::kStatusDone);
    EXPECT_TRUE(client_->session().isNull());
    EXPECT_TRUE(client_->client().isNull());
    EXPECT_TRUE(client_->api().isNull());
    EXPECT_FALSE(client_->webServiceSession()->autoLogin());
    // No re-login any more: the call goes out with the null placeholder (no Session element).
    clock_->advance(901);
    WSOperationPtr op = client_->scheduledOperationForApi("organization", sessionInput());
    EXPECT_EQ(await(op).status, WSOperation::kStatusDone);
    EXPECT_EQ(statusCode(op), "102");
    EXPECT_EQ(standin_->requestsFor("login").size(), 1u);
    ASSERT_EQ(standin_->requestsFor("organization").size(), 1u);
    EXPECT_FALSE(standin_->requestsFor("organization")[0].document->child("Session"));
}

TEST_F(KavloWebServicesTest, BackgroundCallsKeepTheirOwnSession) {
    login();
    clock_->advance(901);
    auto callerSession = std::make_shared<WSSession>();
    callerSession->setToken("caller-token");
    holdLogin();
    // Sent without a valid session: goes out at once, not held back.
    WSOperationPtr task = client_->scheduledOperationForApi("managed_user/background/custom_task/status/update",
                                                            {{"Session", callerSession}, {"label", "t"}});
    // Held back for the re-login, then replayed with its own "Session".
    WSOperationPtr location =
        client_->scheduledOperationForApi("location/update", {{"Session", callerSession}, {"count", 5}});
    ASSERT_TRUE(task && location);
    EXPECT_EQ(client_->pendingOperations(), std::vector<std::string>{"location/update"});
    releaseLogin();
    await(task);
    await(location);
    auto sent = standin_->requestsFor("location/update");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].document->textAt("Session/token"), "caller-token");
    EXPECT_EQ(sent[0].document->at("count")->attribute("type"), "integer");
    ASSERT_EQ(standin_->requestsFor("managed_user/background/custom_task/status/update").size(), 1u);
    // Their answers do not refresh the session time.
    auto updatedAt = client_->webServiceSession()->state().updatedAt;
    WSOperationPtr again = client_->scheduledOperationForApi("location/update", {{"Session", callerSession}});
    await(again);
    EXPECT_EQ(client_->webServiceSession()->state().updatedAt, updatedAt);
}

TEST_F(KavloWebServicesTest, ACancelledCallIsNeitherSentNorAnnounced) {
    WSOperationPtr op = client_->scheduledOperationForApi("organization", sessionInput());
    ASSERT_TRUE(op);
    EXPECT_TRUE(op->cancel());
    settle();
    EXPECT_TRUE(seenFor(op).empty());
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(KavloWebServicesTest, EachInstanceHasItsOwnWorkerAndSession) {
    std::shared_ptr<KavloWebServices> other = make();
    ASSERT_TRUE(other);
    EXPECT_NE(other->webServiceThread(), client_->webServiceThread());
    EXPECT_EQ(other->webServiceThread()->name(), "WebServiceThread");
    login();
    EXPECT_TRUE(client_->webServiceSession()->isLoggedIn());
    EXPECT_FALSE(other->webServiceSession()->isLoggedIn());
}

TEST_F(KavloWebServicesTest, LogoutClearsTheSessionWhateverItsCode) {
    for (const char* code : {"000", "500", "102"}) {
        SCOPED_TRACE(code);
        login();
        standin_->setHandler("logout", [this, code](const kavlo::standin::XmlStandinRequest& r) {
            return standin_->answer(XmlStandin::statusXML(code, "Bye"), r.signingKey);
        });
        WSOperationPtr out = client_->scheduledOperationForApi("logout", sessionInput());
        EXPECT_EQ(await(out).status, WSOperation::kStatusDone);
        EXPECT_EQ(statusCode(out), code);
        EXPECT_TRUE(client_->session().isNull());
        EXPECT_TRUE(client_->client().isNull());
        EXPECT_TRUE(client_->api().isNull());
        EXPECT_FALSE(client_->webServiceSession()->isLoggedIn());
        EXPECT_FALSE(client_->webServiceSession()->autoLogin());
    }
    // A logout whose transfer fails clears nothing.
    login();
    standin_->stop();
    WSOperationPtr lost = client_->scheduledOperationForApi("logout", sessionInput());
    EXPECT_EQ(await(lost).status, WSOperation::kStatusConnectionFailed);
    EXPECT_TRUE(client_->session().asRecordOf<WSSession>());
    EXPECT_TRUE(client_->webServiceSession()->isLoggedIn());
    EXPECT_TRUE(client_->webServiceSession()->autoLogin());
}

TEST_F(KavloWebServicesTest, SignUpStoresItsRecordsForLaterRelogins) {
    auto user = std::make_shared<WSUser>();
    user->setEmail("new@example.com");
    user->setPassword(*XMLAdditions::MD5String("fresh"));
    user->setCurrentPassword(*XMLAdditions::MD5String("fresh"));
    auto clientRecord = std::make_shared<WSClient>();
    clientRecord->setClientId("B7C19F0A3D86E");
    auto apiRecord = std::make_shared<WSApi>();
    apiRecord->setVersion("1.0");
    WSOperationPtr op = client_->signUp(user, clientRecord, apiRecord);
    ASSERT_TRUE(op);
    EXPECT_TRUE(client_->webServiceSession()->autoLogin()) << "on before the answer";
    Seen s = await(op);
    EXPECT_EQ(s.name, SignUpNotification);
    EXPECT_EQ(statusCode(op), "000");
    EXPECT_FALSE(op->results().count("Session"));
    WebServiceSession::State state = client_->webServiceSession()->state();
    EXPECT_EQ(state.wsUser, WSObject(user));
    EXPECT_EQ(state.wsClient, WSObject(clientRecord));
    EXPECT_EQ(state.wsApi, WSObject(apiRecord));
    EXPECT_TRUE(state.isLoggedIn);
    EXPECT_TRUE(standin_->liveTokens().count(sessionToken()));

    // A lapsed session logs in again with the sign-up's records.
    clock_->advance(901);
    WSOperationPtr later = client_->getOrganizationInfo();
    EXPECT_EQ(await(later).status, WSOperation::kStatusDone);
    EXPECT_EQ(statusCode(later), "000");
    auto logins = standin_->requestsFor("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].document->textAt("User/email"), "new@example.com");

    // A refused sign-up still leaves auto-login on and the stored records as they were.
    client_->webServiceSession()->setAutoLogin(false);
    auto taken = std::make_shared<WSUser>();
    taken->setEmail("new@example.com");
    WSOperationPtr refused = client_->signUp(taken, clientRecord, apiRecord);
    await(refused);
    EXPECT_EQ(statusCode(refused), "105");
    EXPECT_TRUE(client_->webServiceSession()->autoLogin());
    EXPECT_EQ(client_->webServiceSession()->state().wsUser, WSObject(user));
}

TEST_F(KavloWebServicesTest, ReloginAnsweredWithoutASessionSucceedsAndReplaysWithNone) {
    login();
    clock_->advance(901);
    standin_->setLoginWithoutSession(true);
    holdLogin();
    WSOperationPtr held = client_->scheduledOperationForApi("organization", sessionInput());
    ASSERT_TRUE(held);
    EXPECT_EQ(client_->pendingOperations(), std::vector<std::string>{"organization"});
    releaseLogin();
    Seen s = await(held);
    EXPECT_EQ(s.status, WSOperation::kStatusDone);
    // Replayed with the null placeholder as its session: the server does not know it.
    EXPECT_EQ(statusCode(held), "102");
    settle();
    EXPECT_EQ(seenNamed(SessionRefreshFailedNotification), 0u);
    EXPECT_EQ(seenFor(held).size(), 1u);
    EXPECT_TRUE(client_->webServiceSession()->isLoggedIn());
    EXPECT_FALSE(client_->webServiceSession()->isBeingRefreshed());
    EXPECT_TRUE(client_->session().isNull());
    EXPECT_EQ(standin_->requestsFor("login").size(), 2u);
    ASSERT_EQ(standin_->requestsFor("organization").size(), 1u);
    EXPECT_FALSE(standin_->requestsFor("organization")[0].document->child("Session"));
}

TEST_F(KavloWebServicesTest, EachRefreshResetsTheAttemptsLeft) {
    login();
    clock_->advance(901);
    // Four attempts are refused, the fifth succeeds; the third waits until the test lets it go.
    standin_->refuseNextLogins(4, "101", "Try again");
    holdLogin(3);
    WSOperationPtr first = client_->scheduledOperationForApi("organization", sessionInput());
    ASSERT_TRUE(pumpUntil([&] { return loginHeld(); }));
    EXPECT_EQ(client_->webServiceSession()->state().refreshSessionAttempts, 1);
    // A second call while the re-login runs starts none of its own but resets the count.
    WSOperationPtr second = client_->scheduledOperationForApi("user/list", sessionInput());
    EXPECT_TRUE(pumpUntil([&] { return client_->webServiceSession()->state().refreshSessionAttempts == 3; }));
    releaseLogin();
    for (const WSOperationPtr& op : {first, second}) {
        EXPECT_EQ(await(op).status, WSOperation::kStatusDone);
        EXPECT_EQ(statusCode(op), "000") << op->apiName();
    }
    EXPECT_EQ(standin_->requestsFor("login").size(), 6u) << "one login, then five attempts";
    EXPECT_EQ(seenNamed(SessionRefreshFailedNotification), 0u);
}

TEST_F(KavloWebServicesTest, CallsHeldBehindAFailedLoginFailWithIt) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int loginStatus;
        std::string reason;
    } cases[] = {
        {"refused", [this] { standin_->refuseNextLogins(1, "101", "Invalid e-mail or password"); },
         WSOperation::kStatusDone, "Invalid e-mail or password"},
        {"unreadable",
         [this] {
             standin_->setHandler("login", [](const kavlo::standin::XmlStandinRequest&) {
                 return kavlo::standin::XmlAnswer{200, "not xml"};
             });
         },
         WSOperation::kStatusResponseInvalid, ErrorResponseInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        client_->webServiceSession()->setAutoLogin(true);
        WSOperationPtr loginOp = client_->scheduledOperationForApi("login", credentials());
        WSOperationPtr a = client_->scheduledOperationForApi("organization", sessionInput());
        WSOperationPtr b = client_->scheduledOperationForApi("user/list", sessionInput());
        ASSERT_TRUE(loginOp && a && b);
        EXPECT_EQ(client_->pendingOperations(), (std::vector<std::string>{"organization", "user/list"}));
        EXPECT_EQ(await(loginOp).status, c.loginStatus);
        for (const WSOperationPtr& op : {a, b}) {
            Seen s = await(op);
            EXPECT_EQ(s.status, WSOperation::kStatusConnectionFailed);
            ASSERT_TRUE(op->error());
            EXPECT_EQ(op->error()->domain, KavloWebServiceErrorDomain);
            EXPECT_EQ(op->error()->code, 7);
            EXPECT_EQ(op->error()->localizedDescription(), std::string(ErrorSessionInvalid) + " : " + c.reason);
        }
        settle();
        EXPECT_EQ(seenFor(a).size(), 1u);
        EXPECT_EQ(seenFor(b).size(), 1u);
        EXPECT_TRUE(client_->pendingOperations().empty());
        EXPECT_TRUE(standin_->requestsFor("organization").empty());
        EXPECT_FALSE(client_->webServiceSession()->isCurrentlyLoggingIn());
        standin_->setHandler("login", nullptr);
    }
    // The next login logs in, and nothing dropped comes back.
    login();
    settle();
    EXPECT_TRUE(standin_->requestsFor("organization").empty());
    WSOperationPtr after = client_->scheduledOperationForApi("organization", sessionInput());
    EXPECT_EQ(await(after).status, WSOperation::kStatusDone);
}

TEST_F(KavloWebServicesTest, ACallHeldBehindALoginWhoseTransferFailsGetsTheTransportsText) {
    standin_->stop();
    client_->webServiceSession()->setAutoLogin(true);
    WSOperationPtr loginOp = client_->scheduledOperationForApi("login", credentials());
    WSOperationPtr held = client_->scheduledOperationForApi("organization", sessionInput());
    EXPECT_EQ(await(loginOp).status, WSOperation::kStatusConnectionFailed);
    ASSERT_TRUE(loginOp->error());
    Seen s = await(held);
    EXPECT_EQ(s.status, WSOperation::kStatusConnectionFailed);
    ASSERT_TRUE(held->error());
    EXPECT_EQ(held->error()->localizedDescription(),
              std::string(ErrorSessionInvalid) + " : " + loginOp->error()->localizedDescription());
    settle();
    EXPECT_EQ(seenFor(held).size(), 1u);
}

// Validity at the edge, on a session of its own.
TEST(WebServiceSessionValidity, ValidUpToExactly900Seconds) {
    auto context = std::make_shared<WebServiceContext>();
    auto clock = std::make_shared<kavlo::ManualClock>(1.7e9, 1000.0);
    context->clock = clock;
    auto session = WebServiceSession::sessionForWebservice({}, "k", context);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->isValid()) << "logged out";
    {
        std::lock_guard lock(context->lock);
        session->stateLocked().isLoggedIn = true;
    }
    EXPECT_TRUE(session->isValid()) << "logged in, never refreshed";
    {
        std::lock_guard lock(context->lock);
        session->stateLocked().updatedAt = clock->monotonicNow();
    }
    clock->advance(900);
    EXPECT_TRUE(session->isValid()) << "exactly 900 s";
    clock->advance(0.001);
    EXPECT_FALSE(session->isValid()) << "just past 900 s";
    clock->advance(0.999);
    EXPECT_FALSE(session->isValid()) << "901 s";
    session->clear();
    EXPECT_FALSE(session->isValid());
}

TEST(KavloWebServicesCreation, NeedsAnExecutorAndThePlaceholderKey) {
    KavloWebServicesOptions options;
    kavlo::Deployment withKey({{"KAVLO_XML_PLACEHOLDER_KEY", kPlaceholder}});
    EXPECT_FALSE(KavloWebServices::kavloWebServiceWithBaseUrl("https://127.0.0.1/", "k", withKey, options));
    options.callerExecutor = kavlo::DispatchQueue::create("Caller");
    EXPECT_FALSE(KavloWebServices::kavloWebServiceWithBaseUrl("https://127.0.0.1/", "k", kavlo::Deployment(), options));
    EXPECT_FALSE(KavloWebServices::kavloWebServiceWithBaseUrl(
        "https://127.0.0.1/", "k", kavlo::Deployment({{"KAVLO_XML_PLACEHOLDER_KEY", "REPLACE-ME"}}), options));
    EXPECT_TRUE(KavloWebServices::kavloWebServiceWithBaseUrl("https://127.0.0.1/", "k", withKey, options));
}

}  // namespace
