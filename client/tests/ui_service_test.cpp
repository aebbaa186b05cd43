// The control client against the real KavloDravikService, started under a temporary root inside
// a private network namespace (so its fixed control port 60440 is its own): initialize, status,
// the keep-alive on a manual clock, a service that stops answering and one that goes away with
// commands queued. The service cannot sign in yet, so login and map are tested against the
// scripted server (ui_interface_test).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/UIErrors.h"
#include "client/UIInterface.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/tests/support/InNamespace.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using namespace kavlo::ui;
using namespace kavlo::ui::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHash = "HASH123456";

bool controlPortOpen() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(kDefaultControlPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class UIServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host_.available()) GTEST_SKIP() << "no test host: " << host_.reason();
        fs::create_directories(fixtures());
        std::ofstream(fixtures() / "passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                                "kid:x:1000:1000::/home/kid:/bin/bash\n";
        std::ofstream(fixtures() / "group") << "sudo:x:27:\n";
        std::ofstream(fixtures() / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(fixtures() / "machine-id") << "5f3e2d1c0b0a09080706050403020100\n";
        std::ofstream(fixtures() / "localtime") << "TZif";
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }

    // In the namespace: starts the service and waits until it says it is ready.
    std::unique_ptr<kavlo::test::ServiceProcess> startService() {
        kavlo::test::ServiceProcessOptions options;
        options.env = kavlo::test::serviceEnvironment({.root = root_.path(), .fixtures = fixtures()});
        auto service = std::make_unique<kavlo::test::ServiceProcess>();
        if (!service->start(std::move(options))) {
            ADD_FAILURE() << service->error();
            return nullptr;
        }
        // Ready: the control port is open.
        EXPECT_TRUE(controlPortOpen());
        return service;
    }

    std::shared_ptr<UIInterface> makeInterface() {
        UIInterfaceOptions options;  // localhost:60440, as the applications use it
        options.connection.hashPlaceholder = kHash;
        options.connection.mainQueue = main_;
        options.connection.clock = clock_;
        return UIInterface::create(options);
    }
    UICompletion record(const std::string& label) { return recorder_->completion(label); }
    UIInterface::StatusCompletion recordStatus(const std::string& label,
                                               std::shared_ptr<KavloFilterStatus>* out = nullptr) {
        return [this, label, out](std::shared_ptr<KavloFilterStatus> status, OptError error) {
            if (out) *out = status;
            recorder_->add({label, std::nullopt, std::move(error)});
        };
    }

    kavlo::test::TestHost host_;
    kavlo::test::TempRoot root_;
    std::shared_ptr<DispatchQueue> main_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Recorder> recorder_;

    // An interface whose connection has passed "initialize" and one "status".
    std::shared_ptr<UIInterface> initializedInterface(kavlo::test::ServiceProcess& service) {
        // Stopped until "status" is queued, so it goes out behind "initialize" without checks.
        EXPECT_TRUE(service.sendSignal(SIGSTOP));
        auto ui = makeInterface();
        ui->statusWithUID(0, recordStatus("status"));
        EXPECT_TRUE(service.sendSignal(SIGCONT));
        EXPECT_FALSE(recorder_->waitForLabel("status").error);
        return ui;
    }

    // Made inside the namespace child (the queue's thread belongs there).
    void makeQueues() {
        main_ = DispatchQueue::create("TestMain");
        clock_ = std::make_shared<ManualClock>();
        recorder_ = std::make_shared<Recorder>();
    }
};

TEST_F(UIServiceTest, InitializeStatusAndTheServicesRefusals) {
    kavlo::test::runInNamespace(host_, [&] {
        makeQueues();
        auto service = startService();
        ASSERT_TRUE(service);
        // Given while "initialize" is unanswered (the service held stopped until then): sent
        // after it without the token check.
        ASSERT_TRUE(service->sendSignal(SIGSTOP));
        auto ui = makeInterface();
        std::shared_ptr<KavloFilterStatus> status;
        ui->statusWithUID(1000, recordStatus("status", &status));
        ASSERT_TRUE(service->sendSignal(SIGCONT));
        auto first = recorder_->waitForLabel("status");
        ASSERT_FALSE(first.error) << first.error->code << " " << first.error->localizedDescription();
        ASSERT_TRUE(status);
        const auto code = ui->connection()->hashCount();
        EXPECT_TRUE(code >= 0 && code <= 9999) << code;
        // Nobody signed in: the account is not usable, account 1000 has no profile.
        EXPECT_FALSE(status->filteringEnabled);
        EXPECT_FALSE(status->filteringProfileInUse);
        EXPECT_EQ(status->syncInProgress, -1);
        EXPECT_TRUE(status->syncTime);
        EXPECT_TRUE(status->syncStatusMessage);

        // Idle, no token: "status" is refused by the client itself.
        ui->statusWithUID(1000, recordStatus("again"));
        EXPECT_EQ(codeOf(recorder_->waitForLabel("again").error), uierror::kNoLoginToken);
        // The service's own answers keep its code, message and domain.
        ui->connection()->sendCommand(kSyncNowCommand, std::nullopt, record("syncnow"));
        auto sync = recorder_->waitForLabel("syncnow");
        EXPECT_EQ(codeOf(sync.error), 101);
        EXPECT_EQ(sync.error->domain, "KavloError");
        EXPECT_EQ(sync.error->localizedDescription(), "Missing or invalid credentials");
        EXPECT_TRUE(sync.response);
        ui->setNotifierState(false, [&](OptError e) { recorder_->add({"notifier", std::nullopt, std::move(e)}); });
        auto notifier = recorder_->waitForLabel("notifier");
        EXPECT_EQ(codeOf(notifier.error), 202);
        EXPECT_EQ(notifier.error->domain, "Kavlo");
        EXPECT_EQ(notifier.error->localizedDescription(), "UI Interface Error");
        EXPECT_FALSE(ui->connection()->isClosed());

        ui.reset();
        auto result = service->stop();
        EXPECT_TRUE(result.succeeded()) << result.describe();
        EXPECT_EQ(result.err.find("ERROR: AddressSanitizer"), std::string::npos) << result.err;
    });
}

TEST_F(UIServiceTest, KeepAliveEveryThirtySecondsKeepsTheConnectionAndItsRepliesApart) {
    kavlo::test::runInNamespace(host_, [&] {
        makeQueues();
        auto service = startService();
        ASSERT_TRUE(service);
        auto ui = initializedInterface(*service);
        auto connection = ui->connection();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            clock_->advance(30);
            // The keep-alive is on the wire; this command waits behind it and gets its own answer
            // (the keep-alive's is {}).
            const std::string label = "syncnow" + std::to_string(i);
            connection->sendCommand(kSyncNowCommand, std::nullopt, record(label));
            EXPECT_EQ(codeOf(recorder_->waitForLabel(label).error), 101);
        }
        Recorder::drain(main_);
        EXPECT_EQ(recorder_->outcomes().size(), 4u);
        EXPECT_EQ(ui->connection(), connection);
        EXPECT_FALSE(connection->isClosed());
    });
}

TEST_F(UIServiceTest, AServiceThatGoesAwayMidQueueFailsEachQueuedCommandOnceWithEight) {
    kavlo::test::runInNamespace(host_, [&] {
        makeQueues();
        auto service = startService();
        ASSERT_TRUE(service);
        auto ui = initializedInterface(*service);
        // Stopped, the service takes the first request and answers nothing; the others queue.
        ASSERT_TRUE(service->sendSignal(SIGSTOP));
        auto connection = ui->connection();
        connection->sendCommand(kSyncNowCommand, std::nullopt, record("a"));
        connection->sendCommand(kUpdateCheckCommand, std::nullopt, record("b"));
        ui->statusWithUID(1000, recordStatus("c"));
        ASSERT_TRUE(service->stop(SIGKILL, std::chrono::seconds(30)).started);
        ASSERT_TRUE(recorder_->waitFor(4));
        Recorder::drain(main_);
        auto outcomes = recorder_->outcomes();
        ASSERT_EQ(outcomes.size(), 4u);
        EXPECT_EQ(outcomes[1].label, "a");
        EXPECT_EQ(outcomes[2].label, "b");
        EXPECT_EQ(outcomes[3].label, "c");
        for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(codeOf(outcomes[i].error), uierror::kConnectionClosed);
        // The interface drops the connection: the code-8 operations answer at once.
        ASSERT_TRUE(waitUntil([&] { return ui->connection() == nullptr; }));
        bool answered = false;
        ui->stopParentModeWithParameter(std::string("stop"), [&](OptError e) {
            answered = true;
            EXPECT_EQ(codeOf(e), uierror::kConnectionClosed);
        });
        EXPECT_TRUE(answered);
    });
}

TEST_F(UIServiceTest, AServiceThatStopsAnsweringTimesOutAndANewConnectionIsServedOnceItIsBack) {
    kavlo::test::runInNamespace(host_, [&] {
        makeQueues();
        auto service = startService();
        ASSERT_TRUE(service);
        ASSERT_TRUE(service->sendSignal(SIGSTOP));
        auto ui = makeInterface();
        // The kernel takes the connection; "initialize" goes out and nothing comes back.
        ui->statusWithUID(1000, recordStatus("status"));
        clock_->advance(59);
        Recorder::drain(main_);
        EXPECT_EQ(recorder_->outcomes().size(), 0u);
        ASSERT_TRUE(recorder_->advanceUntil(*clock_, 61, 1));
        EXPECT_EQ(recorder_->at(0).label, "status");
        EXPECT_EQ(codeOf(recorder_->at(0).error), uierror::kConnectionClosed);
        EXPECT_TRUE(waitUntil([&] { return ui->connection() == nullptr; }));

        ASSERT_TRUE(service->sendSignal(SIGCONT));
        ui->statusWithUID(1000, recordStatus("back"));
        auto back = recorder_->waitForLabel("back");
        EXPECT_FALSE(back.error) << back.error->code;
        EXPECT_TRUE(service->stop().succeeded());
    });
}

}  // namespace
