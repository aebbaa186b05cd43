// The stop kind read from a stand-in service manager on the run's private bus: the manager's
// unit look-up by pid, the unit's Job property and the job's JobType, as systemd answers them.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/session/ServiceManager.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/kavlo_2dservice_2eservice";
constexpr const char* kJobPath = "/org/freedesktop/systemd1/job/77";

// Owns "org.freedesktop.systemd1" on the bus and answers for one unit holding this process.
class FakeServiceManager {
public:
    // `jobType` empty: no job queued. `knowsThisPid` false: the unit look-up fails as systemd's
    // does for a process outside any unit.
    FakeServiceManager(const std::string& address, std::string jobType, bool knowsThisPid)
        : jobType_(std::move(jobType)), knowsThisPid_(knowsThisPid) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            return;
        }
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                     kManager, this) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnit, this) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, kJobPath, "org.freedesktop.systemd1.Job", kJob, this) < 0) {
            return;
        }
        // The previous case's owner may still be leaving the bus.
        int r = -1;
        for (int i = 0; i < 250 && (r = sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0)) == -EEXIST; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (r < 0) return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 100 * 1000);
            }
        });
    }
    ~FakeServiceManager() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }

private:
    static int getUnitByPID(sd_bus_message* m, void* data, sd_bus_error* error) {
        auto* self = static_cast<FakeServiceManager*>(data);
        std::uint32_t pid = 0;
        if (sd_bus_message_read(m, "u", &pid) < 0) return -EINVAL;
        if (!self->knowsThisPid_ || pid != static_cast<std::uint32_t>(::getpid())) {
            return sd_bus_error_set(error, "org.freedesktop.systemd1.NoUnitForPID", "no unit");
        }
        return sd_bus_reply_method_return(m, "o", kUnitPath);
    }
    static int job(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeServiceManager*>(data);
        if (self->jobType_.empty()) return sd_bus_message_append(reply, "(uo)", 0u, "/");
        return sd_bus_message_append(reply, "(uo)", 77u, kJobPath);
    }
    static int jobType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                       sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<FakeServiceManager*>(data)->jobType_.c_str());
    }

    static constexpr sd_bus_vtable kManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetUnitByPID", "u", "o", getUnitByPID, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kUnit[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Job", "(uo)", job, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kJob[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("JobType", "s", jobType, 0, 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    std::string jobType_;
    bool knowsThisPid_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ServiceManager, TheQueuedJobTellsARestartFromAStop) {
    const std::string address = test::privateBusAddress();
    if (address.empty()) KAVLO_SKIP_MISSING() << "no private bus";
    struct Case {
        const char* name;
        const char* jobType;
        bool knowsThisPid;
        PendingStop expected;
    } cases[] = {
        {"restart", "restart", true, PendingStop::restart},
        {"try-restart", "try-restart", true, PendingStop::restart},
        {"reload-or-restart", "reload-or-restart", true, PendingStop::restart},
        {"stop", "stop", true, PendingStop::final},
        {"a plain signal: no job", "", true, PendingStop::final},
        {"a process outside any unit", "restart", false, PendingStop::final},
    };
    for (const Case& c : cases) {
        FakeServiceManager manager(address, c.jobType, c.knowsThisPid);
        ASSERT_TRUE(manager.ready()) << c.name;
        EXPECT_EQ(pendingStopOfThisUnit(address), c.expected) << c.name;
    }
    // Nobody answering for the manager, and no bus at all: a stop.
    EXPECT_EQ(pendingStopOfThisUnit(address), PendingStop::final);
    EXPECT_EQ(pendingStopOfThisUnit("unix:path=/nonexistent/bus.socket"), PendingStop::final);
}

}  // namespace
}  // namespace kavlo
