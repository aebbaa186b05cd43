// The Qt side's threading and bus rules: what is posted to the GUI thread's executor runs there
// in order (also after a delay), and the bridge delivers the service's names only from the
// trusted uid and "kavlo.field.clicked" only from the receiver's own uid, on the GUI thread, and
// nothing once a subscription has ended. The other uid's posts are made by dbus-send run as that
// user on the private bus.

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "apps/common/qt/NotificationBridge.h"
#include "apps/common/qt/QtMainExecutor.h"
#include "apps/common/tests/support/QtTestApp.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::apps;

KAVLO_QT_TEST_APPLICATION(QCoreApplication);

namespace {

constexpr uid_t kOtherUid = 65534;

class QtTest : public ::testing::Test {
protected:
    void SetUp() override { executor_ = std::make_shared<QtMainExecutor>(); }
    // Runs the event loop until `done` holds (bounded).
    bool spinUntil(const std::function<bool()>& done, int limitMs = 20000) {
        for (int waited = 0; !done(); waited += 5) {
            if (waited > limitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::shared_ptr<QtMainExecutor> executor_;
};

TEST_F(QtTest, TasksPostedFromAnyThreadRunOnTheGuiThreadInOrder) {
    const QThread* gui = QThread::currentThread();
    EXPECT_TRUE(executor_->isCurrent());
    std::vector<int> order;
    std::atomic<bool> wrongThread{false};
    std::thread poster([&] {
        EXPECT_FALSE(executor_->isCurrent());
        for (int i = 0; i < 50; ++i)
            executor_->post([&, i] {
                if (QThread::currentThread() != gui) wrongThread = true;
                order.push_back(i);
            });
        executor_->postAfter(std::chrono::milliseconds(30), [&] {
            if (QThread::currentThread() != gui) wrongThread = true;
            order.push_back(100);
        });
    });
    poster.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 51; }));
    EXPECT_FALSE(wrongThread);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(order.back(), 100);
}

// Poster mode: this executable run as another user posts the notifications it is given on the
// private bus, then a marker, and stays connected (so the bus can still name it as the sender)
// until it is stopped.
int posterMain(const std::string& bus, const std::string& spec) {
    if (const char* uidText = std::getenv("KAVLO_TEST_POSTER_UID")) {
        const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    }
    DistributedNotificationCenter center(bus);
    if (!center.isConnected()) return 4;
    std::size_t start = 0;
    while (start < spec.size()) {
        std::size_t end = spec.find(';', start);
        if (end == std::string::npos) end = spec.size();
        const std::string item = spec.substr(start, end - start);
        const std::size_t eq = item.find('=');
        center.post(item.substr(0, eq), eq == std::string::npos ? std::string() : item.substr(eq + 1));
        start = end + 1;
    }
    center.post("com.kavlo.test.marker", std::to_string(::geteuid()));
    for (;;) ::pause();
}

[[maybe_unused]] const bool kPosterMode = [] {
    const char* spec = std::getenv("KAVLO_TEST_POSTER");
    const char* bus = std::getenv("KAVLO_TEST_POSTER_BUS");
    if (spec && bus) ::_exit(posterMain(bus, spec));
    return false;
}();

class BridgeTest : public QtTest {
protected:
    void SetUp() override {
        QtTest::SetUp();
        bus_ = test::privateBusAddress();
        if (bus_.empty()) KAVLO_SKIP_MISSING() << "no private bus in this run";
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "posting as another uid needs root";
        DistributedNotificationCenter::Options o;
        o.busAddress = bus_;
        center_ = std::make_shared<DistributedNotificationCenter>(o);
        ASSERT_TRUE(center_->isConnected());
        bridge_ = std::make_unique<NotificationBridge>(center_, executor_);
    }
    void TearDown() override {
        bridge_.reset();
        center_.reset();
    }

    // Posts "name=object;..." as `uid`, like any program of that user could, and waits until its
    // marker arrived: everything it posted before has then been decided.
    void postAs(uid_t uid, const std::string& spec) {
        const std::string marker = std::to_string(uid);
        auto posters = std::make_unique<test::ChildProcess>();
        test::ChildOptions options;
        options.env = {{"KAVLO_TEST_POSTER", spec},
                       {"KAVLO_TEST_POSTER_BUS", bus_},
                       {"KAVLO_TEST_POSTER_UID", std::to_string(uid)}};
        ASSERT_TRUE(posters->start({"/proc/self/exe"}, options)) << posters->error();
        ASSERT_TRUE(spinUntil([&] { return markers_.count(marker) > 0; })) << posters->outputSoFar();
        markers_.erase(marker);
    }

    void observeMarkers() {
        markerToken_ = center_->addObserver("com.kavlo.test.marker", executor_,
                                            [this](const Notification& note) { markers_.insert(note.object); });
    }
    std::multiset<std::string> markers_;
    DistributedNotificationCenter::Token markerToken_ = 0;

    std::string bus_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::unique_ptr<NotificationBridge> bridge_;
};

TEST_F(BridgeTest, EachNameIsTakenOnlyFromItsSender) {
    const QThread* gui = QThread::currentThread();
    std::vector<std::string> got;
    bool offThread = false;
    auto record = [&](const Notification& note) {
        if (QThread::currentThread() != gui) offThread = true;
        got.push_back(note.name + "/" + note.object + "/" + std::to_string(note.senderUid));
    };
    auto clicked = bridge_->observeOwnUser(kFieldClickedNotification, record);
    auto status = bridge_->observeService(kStatusUIChangedNotification, record);
    // A name anyone may send cannot be observed as the service's.
    EXPECT_FALSE(bridge_->observeService("com.kavlo.horaluxresponse", record));

    observeMarkers();
    postAs(kOtherUid,
           std::string(kFieldClickedNotification) + "=parentmode;" + kStatusUIChangedNotification + "=forged");
    postAs(0, std::string(kStatusUIChangedNotification) + "=service;" + kFieldClickedNotification + "=account");
    EXPECT_EQ(got, (std::vector<std::string>{kStatusUIChangedNotification + std::string("/service/0"),
                                             kFieldClickedNotification + std::string("/account/0")}));
    EXPECT_FALSE(offThread);

    // Ended subscriptions hear nothing more.
    got.clear();
    clicked.reset();
    status.reset();
    postAs(0, std::string(kStatusUIChangedNotification) + "=late");
    EXPECT_TRUE(got.empty());
}

}  // namespace
