// The control port the screens use, over the real control client and a scripted control server:
// every completion runs on the GUI thread (the Qt event loop), and a call returns at once while
// the service holds its answer. SessionCheck turns a gone session into the expired sign-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <atomic>
#include <thread>

#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/tests/support/QtTestApp.h"
#include "apps/control/core/ClientControlPort.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "apps/control/tests/ControlFakes.h"
#include "client/tests/UITestSupport.h"
#include "tests/support/Eventually.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::ui::test;

KAVLO_QT_TEST_APPLICATION(QCoreApplication);

namespace {

bool spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(ClientControlPortTest, CompletionsRunOnTheGuiThreadAndCallsNeverWaitForTheService) {
    std::atomic<bool> release{false};
    std::atomic<bool> statusArrived{false};
    ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "status") {
            // The service is slow to answer.
            statusArrived = true;
            kavlo::test::eventually([&] { return release.load(); });
            return {okReply(Dictionary{{"sync", Value(Dictionary{{"syncInProgress", Value("-1")}})}})};
        }
        if (r.command == "resetpassword") return {okReply({})};
        return {okReply({})};
    });
    auto gui = std::make_shared<apps::QtMainExecutor>();
    ui::UIInterfaceOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.connection.hashPlaceholder = "HASH123456";
    options.connection.expectedServiceOwner = ::getuid();  // the fake service runs as this test
    options.connection.mainQueue = gui;
    auto port = std::make_shared<ClientControlPort>(options, gui);

    const QThread* guiThread = QThread::currentThread();
    bool statusDone = false, resetDone = false, offThread = false;
    std::int64_t syncInProgress = 0;
    port->status(1000, [&](std::shared_ptr<ui::KavloFilterStatus> status, OptError error) {
        offThread |= QThread::currentThread() != guiThread;
        EXPECT_FALSE(error);
        if (status) syncInProgress = status->syncInProgress;
        statusDone = true;
    });
    port->resetPassword("parent@example.com", [&](OptError) {
        offThread |= QThread::currentThread() != guiThread;
        resetDone = true;
    });
    // Both calls are out (the second queued behind the first) while the service holds "status";
    // the GUI thread goes on.
    ASSERT_TRUE(kavlo::test::eventually([&] { return statusArrived.load(); }));
    bool guiRan = false;
    gui->post([&] { guiRan = true; });
    ASSERT_TRUE(spinUntil([&] { return guiRan; }));
    EXPECT_FALSE(statusDone);
    release = true;
    ASSERT_TRUE(spinUntil([&] { return statusDone && resetDone; }));
    EXPECT_FALSE(offThread);
    EXPECT_EQ(syncInProgress, -1);
}

TEST(SessionCheckTest, OnlyAGoneSessionLeadsToTheExpiredSignIn) {
    struct Row {
        OptError error;
        bool expired;
    };
    const Row rows[] = {
        {control::test::clientError(8), true},  // the connection ended
        {control::test::clientError(2), true},  // none could be made
        {control::test::clientError(4), false},
        {control::test::serviceError(8, "service's own code 8"), false},
        {std::nullopt, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error ? r.error->domain + " " + std::to_string(r.error->code) : "none");
        auto port = std::make_shared<control::test::FakeControlPort>();
        AppState app;
        app.mapping.emplace();
        app.kavloProfiles.emplace();
        control::test::RecordingNavigator navigator;
        auto check = SessionCheck::create(port, &app, &navigator, 1500);
        check->appeared();
        ASSERT_EQ(port->pending.size(), 1u);
        EXPECT_EQ(port->pending[0].uid, 1500);
        port->take().status(nullptr, r.error);
        EXPECT_EQ(navigator.shown.size(), r.expired ? 1u : 0u);
        if (r.expired) {
            EXPECT_EQ(navigator.shown[0].identifier, screen::kSignIn);
            EXPECT_TRUE(navigator.shown[0].sessionExpired);
            EXPECT_FALSE(app.mapping);
            EXPECT_FALSE(app.kavloProfiles);
        }
    }
}

}  // namespace
