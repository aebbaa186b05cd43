// The logind source against a fake logind on the run's private bus (under a bus name of its
// own, so parallel tests do not meet), and the DRM display-power reader on a folder of ours.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/session/LoginSessions.h"
#include "tests/support/Eventually.h"
#include "tests/support/SleepingChild.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/kavlotest7";

// A fake logind: the seat's ActiveSession, the session's Leader, User and LockedHint, and the
// Lock, Unlock and PrepareForSleep signals. Its bus is used under a lock by the test and by the
// thread that answers.
class FakeLogind {
public:
    FakeLogind(const std::string& address, std::string name) : name_(std::move(name)) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0;
        ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/seat/seat0",
                                              "org.freedesktop.login1.Seat", kSeatTable, this) >= 0;
        ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, "org.freedesktop.login1.Session",
                                              kSessionTable, this) >= 0;
        ok_ = ok_ && sd_bus_request_name(bus_, name_.c_str(), 0) >= 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeLogind() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }

    void setLeader(pid_t pid) { leader_ = static_cast<std::uint32_t>(pid); }
    void setUid(uid_t uid) { uid_ = uid; }
    void setLocked(bool locked) {
        locked_ = locked;
        std::lock_guard lock(mutex_);
        sd_bus_emit_properties_changed(bus_, kSessionPath, "org.freedesktop.login1.Session", "LockedHint", nullptr);
        sd_bus_flush(bus_);
    }
    void setActive(bool active) {
        active_ = active;
        std::lock_guard lock(mutex_);
        sd_bus_emit_properties_changed(bus_, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                       "ActiveSession", nullptr);
        sd_bus_flush(bus_);
    }
    void emit(const char* path, const char* interface, const char* member, std::optional<bool> argument = {}) {
        std::lock_guard lock(mutex_);
        if (argument) sd_bus_emit_signal(bus_, path, interface, member, "b", static_cast<int>(*argument));
        else sd_bus_emit_signal(bus_, path, interface, member, "");
        sd_bus_flush(bus_);
    }

private:
    void serve() {
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                while (sd_bus_process(bus_, nullptr) > 0) {}
            }
            sd_bus_wait(bus_, 20'000);
        }
    }

    static int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                             sd_bus_error*) {
        auto* f = static_cast<FakeLogind*>(self);
        return f->active_ ? sd_bus_message_append(reply, "(so)", "kavlotest7", kSessionPath)
                          : sd_bus_message_append(reply, "(so)", "", "/");
    }
    static int leader(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
        return sd_bus_message_append(reply, "u", static_cast<FakeLogind*>(self)->leader_.load());
    }
    static int user(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
        return sd_bus_message_append(reply, "(uo)",
                                     static_cast<std::uint32_t>(static_cast<FakeLogind*>(self)->uid_.load()),
                                     "/org/freedesktop/login1/user/_1");
    }
    static int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<FakeLogind*>(self)->locked_.load()));
    }

    static const sd_bus_vtable kSeatTable[];
    static const sd_bus_vtable kSessionTable[];

    std::string name_;
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> active_{true};
    std::atomic<bool> locked_{false};
    std::atomic<std::uint32_t> leader_{0};
    std::atomic<uid_t> uid_{0};
    std::thread thread_;
};

const sd_bus_vtable FakeLogind::kSeatTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", &FakeLogind::activeSession, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

const sd_bus_vtable FakeLogind::kSessionTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Leader", "u", &FakeLogind::leader, 0, 0),
    SD_BUS_PROPERTY("User", "(uo)", &FakeLogind::user, 0, 0),
    SD_BUS_PROPERTY("LockedHint", "b", &FakeLogind::lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END};

class LoginSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = test::privateBusAddress();
        if (bus.empty()) KAVLO_SKIP_MISSING() << "no private bus";
        name = "org.kavlo.test.login1.p" + std::to_string(::getpid());
        logind = std::make_unique<FakeLogind>(bus, name);
        ASSERT_TRUE(logind->ok());
        logind->setUid(::geteuid());
        LoginSessionsOptions o;
        o.busAddress = bus;
        o.service = name;
        // The fake runs as the test's uid, logind's own would be root's.
        o.trustedUid = ::geteuid();
        sessions = LoginSessions::create(o);
    }
    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::string bus;
    std::string name;
    std::unique_ptr<FakeLogind> logind;
    LoginSessionsPtr sessions;
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(LoginSessionsTest, TheActiveSessionAndWhoseProcessesRunInIt) {
    test::SleepingChild child(test::kSleepProgram);
    logind->setLeader(child.pid());
    OptError error;
    auto session = sessions->activeSession(&error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id, "kavlotest7");
    EXPECT_EQ(session->leader, child.pid());
    EXPECT_EQ(session->uid, ::geteuid());
    EXPECT_FALSE(session->lockedHint);
    EXPECT_EQ(sessions->hasProcessOfUserInActiveSession(::geteuid()), true);
    EXPECT_EQ(sessions->hasProcessOfUserInActiveSession(::geteuid() + 4242), false);
    child.end();
    EXPECT_EQ(sessions->hasProcessOfUserInActiveSession(::geteuid()), false) << "the leader is gone";
    logind->setActive(false);
    EXPECT_FALSE(sessions->activeSession(&error));
    EXPECT_FALSE(error);
}

TEST_F(LoginSessionsTest, EventsOnlyFromLogindForTheActiveSession) {
    auto queue = DispatchQueue::create("sessionEvents");
    LoginSessionHandlers h;
    h.activeSessionChanged = [this] { record("active"); };
    h.lockChanged = [this](bool locked) { record(locked ? "locked" : "unlocked"); };
    h.prepareForSleep = [this](bool starting) { record(starting ? "sleep" : "wake"); };
    ASSERT_FALSE(sessions->start(queue, h));

    // Another connection speaking for the session is not logind.
    FakeLogind impostor(bus, name + ".impostor");
    ASSERT_TRUE(impostor.ok());
    impostor.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock");
    // Nor is a session that is not the active one.
    logind->emit("/org/freedesktop/login1/session/other", "org.freedesktop.login1.Session", "Lock");

    logind->emit(kSessionPath, "org.freedesktop.login1.Session", "Lock");
    logind->emit(kSessionPath, "org.freedesktop.login1.Session", "Unlock");
    logind->setLocked(true);
    logind->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    logind->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false);
    logind->setActive(true);
    const std::vector<std::string> expected = {"locked", "unlocked", "locked", "sleep", "wake", "active"};
    ASSERT_TRUE(test::eventually([&] { return seen().size() >= expected.size(); })) << seen().size();
    sessions->stop();
    queue->sync([] {});
    EXPECT_EQ(seen(), expected);
}

TEST_F(LoginSessionsTest, NoLogindOnTheBusIsAnErrorNotAnAnswer) {
    LoginSessionsOptions o;
    o.busAddress = bus;
    o.service = name + ".nobody";
    auto absent = LoginSessions::create(o);
    OptError error;
    EXPECT_FALSE(absent->activeSession(&error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(absent->hasProcessOfUserInActiveSession(::geteuid()));

    LoginSessionsOptions noBus;
    noBus.busAddress = "unix:path=/nonexistent/bus";
    EXPECT_TRUE(LoginSessions::create(noBus)->start(nullptr, {}));
}

TEST_F(LoginSessionsTest, AnOwnerOfLogindsNameWithAnotherUidIsNoAnswer) {
    LoginSessionsOptions o;
    o.busAddress = bus;
    o.service = name;
    o.trustedUid = ::geteuid() + 1;
    auto untrusting = LoginSessions::create(o);
    OptError error;
    EXPECT_FALSE(untrusting->activeSession(&error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("not logind"), std::string::npos) << error->localizedDescription();
    EXPECT_FALSE(untrusting->hasProcessOfUserInActiveSession(::geteuid()));
    // The same owner is logind for the uid it runs as.
    EXPECT_TRUE(sessions->activeSession(&error));
}

TEST(DisplayPowerTest, ConnectedConnectorsDecide) {
    test::TempRoot root;
    const auto connector = [&](const char* name, const char* status, const char* dpms) {
        std::filesystem::create_directories(root.path() / name);
        if (status) std::ofstream(root.path() / name / "status") << status << "\n";
        if (dpms) std::ofstream(root.path() / name / "dpms") << dpms << "\n";
    };
    DisplayPower power(root.path().string());
    EXPECT_FALSE(power.displayOff()) << "no connectors";
    EXPECT_FALSE(DisplayPower("/nonexistent/drm").displayOff());
    connector("card0", nullptr, nullptr);
    connector("card0-HDMI-A-1", "disconnected", "On");
    EXPECT_FALSE(power.displayOff()) << "nothing connected";
    connector("card0-eDP-1", "connected", "Off");
    EXPECT_EQ(power.displayOff(), true);
    connector("card0-DP-2", "connected", "On");
    EXPECT_EQ(power.displayOff(), false) << "one screen still on";
}

}  // namespace
}  // namespace kavlo
