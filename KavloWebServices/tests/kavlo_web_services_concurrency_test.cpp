// The client's pending queue under calls from several threads, against the XML stand-in over
// loopback HTTPS: calls scheduled side by side while the session lapses and while its re-login
// runs, the queue and the session's flags read meanwhile. Time runs on a ManualClock (the 0.1 s
// timers and the 900 s lapse). Also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Private/XMLAdditions.h"
#include "KavloWebServices/tests/XmlStandinFixture.h"
#include "platform/deployment/Deployment.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using kavlo::standin::XmlStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientKey = "test-client-key";
constexpr const char* kPlaceholder = "Ph8-char";
constexpr const char* kEmail = "parent@example.com";
constexpr const char* kApis[] = {"organization", "user/list", "roles/list"};

class KavloWebServicesConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs", root_.path() / "PlistDefs",
                 fs::copy_options::recursive);
        standin_ = std::make_unique<XmlStandin>(
            kws::test::xmlStandinOptions(root_.path() / "PlistDefs" / "APIDefs", kClientKey, kPlaceholder, kEmail));
        ASSERT_TRUE(standin_->start());
        for (const char* name : {LoginNotification, GetOrganizationNotification, ListAllOrganizationUsersNotification,
                                 ListAllRolesNotification, SessionRefreshFailedNotification}) {
            center_->addObserver(name, [this](const WSNotificationCenter::Notification& note) {
                std::lock_guard lock(mutex_);
                announced_.emplace_back(note.name, note.object);
            });
        }
        kavlo::Deployment deployment({{"KAVLO_XML_DEFS_DIR", (root_.path() / "PlistDefs").string()},
                                      {"KAVLO_XML_PLACEHOLDER_KEY", kPlaceholder},
                                      {"KAVLO_CA_FILE", kavlo::test::pkiFile("ca.pem")}});
        KavloWebServicesOptions options;
        options.callerExecutor = caller_;
        options.clock = clock_;
        options.notificationCenter = center_;
        client_ = KavloWebServices::kavloWebServiceWithBaseUrl(standin_->baseURL(), kClientKey, deployment, options);
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        releaseLogin();
        client_.reset();
        standin_->stop();
    }

    // The next login request waits on the server's thread until releaseLogin().
    void holdLogin() {
        standin_->setRequestHook([this](const kavlo::standin::XmlStandinRequest& r) {
            if (r.api != "login") return;
            std::unique_lock lock(gateMutex_);
            if (loginReleased_) return;
            loginHeld_ = true;
            gate_.notify_all();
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

    // Moves the clock in tenths of a second while the real work goes on, until `done` holds.
    bool pumpUntil(const std::function<bool()>& done) {
        return kavlo::test::eventually(
            [&] {
                if (done()) return true;
                clock_->advance(0.1);
                return false;
            },
            std::chrono::seconds(60));
    }
    std::size_t announcementsOf(const WSOperationPtr& op) {
        std::lock_guard lock(mutex_);
        return std::count_if(announced_.begin(), announced_.end(), [&](const auto& a) { return a.second == op; });
    }
    std::size_t announcementsNamed(const std::string& name) {
        std::lock_guard lock(mutex_);
        return std::count_if(announced_.begin(), announced_.end(), [&](const auto& a) { return a.first == name; });
    }
    static std::string statusCode(const WSOperationPtr& op) {
        auto status = op->results().count("Status") ? op->results().at("Status").asRecordOf<WSStatus>() : nullptr;
        return status ? status->code().stringValue() : std::string();
    }
    std::string sessionToken() {
        auto session = client_->session().asRecordOf<WSSession>();
        return session ? session->token().stringValue() : std::string();
    }
    WSObjectDictionary sessionInput() {
        return {{"Session", client_->session()}, {"Client", client_->client()}, {"Api", client_->api()}};
    }

    void login() {
        auto user = std::make_shared<WSUser>();
        user->setEmail(kEmail);
        user->setCurrentPassword(*XMLAdditions::MD5String("secret"));
        auto client = std::make_shared<WSClient>();
        client->setClientId("B7C19F0A3D86E");
        client->setVersion("1.0");
        auto api = std::make_shared<WSApi>();
        api->setVersion("1.0");
        api->setApp_version("2.1");
        client_->webServiceSession()->setAutoLogin(true);
        WSOperationPtr op =
            client_->scheduledOperationForApi("login", {{"User", user}, {"Client", client}, {"Api", api}});
        ASSERT_TRUE(op);
        ASSERT_TRUE(pumpUntil([&] { return announcementsOf(op) == 1; }));
        ASSERT_EQ(statusCode(op), "000");
    }

    kavlo::test::TempRoot root_;
    std::unique_ptr<XmlStandin> standin_;
    kavlo::DispatchQueuePtr caller_ = kavlo::DispatchQueue::create("Caller");
    std::shared_ptr<kavlo::ManualClock> clock_ = std::make_shared<kavlo::ManualClock>();
    std::shared_ptr<WSNotificationCenter> center_ = std::make_shared<WSNotificationCenter>();
    std::shared_ptr<KavloWebServices> client_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, WSOperationPtr>> announced_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool loginHeld_ = false;
    bool loginReleased_ = false;
};

// Half the threads call as the session lapses, the other half while the re-login waits on the
// server; every call is held, the re-login starts once, and each call is replayed and announced
// exactly once with the new session.
TEST_F(KavloWebServicesConcurrencyTest, CallsFromSeveralThreadsWhileAReloginRunsAreHeldAndReplayedOnce) {
    login();
    const std::string oldToken = sessionToken();
    clock_->advance(901);
    holdLogin();

    constexpr int kThreads = 6;
    constexpr int kPerThread = 4;
    std::mutex opsMutex;
    std::vector<WSOperationPtr> ops;
    std::atomic<bool> callersDone{false};
    std::thread reader([&] {
        while (!callersDone) {
            (void)client_->pendingOperations();
            (void)client_->webServiceSession()->isBeingRefreshed();
            (void)client_->webServiceSession()->isValid();
            (void)client_->session();
        }
    });
    auto callFromThreads = [&](int first) {
        std::vector<std::thread> callers;
        for (int t = first; t < first + kThreads / 2; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    WSOperationPtr op = client_->scheduledOperationForApi(kApis[(t + i) % 3], sessionInput());
                    EXPECT_TRUE(op);
                    if (!op) continue;
                    EXPECT_EQ(op->status(), WSOperation::kStatusScheduled);
                    std::lock_guard lock(opsMutex);
                    ops.push_back(op);
                }
            });
        }
        for (auto& c : callers) c.join();
    };
    callFromThreads(0);
    const bool held = pumpUntil([&] { return loginHeld(); });
    if (held) callFromThreads(kThreads / 2);
    callersDone = true;
    reader.join();
    ASSERT_TRUE(held) << "the re-login never reached the server";
    ASSERT_EQ(ops.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(client_->pendingOperations().size(), ops.size());
    EXPECT_TRUE(client_->webServiceSession()->isBeingRefreshed());

    releaseLogin();
    ASSERT_TRUE(pumpUntil([&] {
        for (const WSOperationPtr& op : ops) {
            if (announcementsOf(op) == 0) return false;
        }
        return true;
    }));
    // A few more ticks: nothing is announced twice.
    for (int i = 0; i < 20; ++i) clock_->advance(0.1);
    caller_->sync([] {});
    client_->webServiceThread()->sync([] {});
    for (const WSOperationPtr& op : ops) {
        EXPECT_EQ(announcementsOf(op), 1u) << op->apiName();
        EXPECT_EQ(op->status(), WSOperation::kStatusDone) << op->apiName();
        EXPECT_EQ(statusCode(op), "000") << op->apiName();
    }
    EXPECT_TRUE(client_->pendingOperations().empty());
    EXPECT_FALSE(client_->webServiceSession()->isBeingRefreshed());
    EXPECT_EQ(standin_->requestsFor("login").size(), 2u) << "one login, one re-login";
    EXPECT_EQ(announcementsNamed(LoginNotification), 1u);
    EXPECT_EQ(announcementsNamed(SessionRefreshFailedNotification), 0u);

    const std::string newToken = sessionToken();
    EXPECT_NE(newToken, oldToken);
    std::size_t replayed = 0;
    for (const auto& r : standin_->requests()) {
        if (r.api == "login") continue;
        ++replayed;
        EXPECT_EQ(r.document->textAt("Session/token"), newToken) << r.api;
    }
    EXPECT_EQ(replayed, ops.size());
    EXPECT_EQ(standin_->rejectedCount(), 0) << standin_->lastRejection();
}

}  // namespace
