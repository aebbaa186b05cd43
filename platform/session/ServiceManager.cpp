#include "platform/session/ServiceManager.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

#include "platform/log/Log.h"
#include "platform/notify/BusConnection.h"

namespace kavlo {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

struct Reply {
    sd_bus_message* m = nullptr;
    ~Reply() {
        if (m) sd_bus_message_unref(m);
    }
};

struct BusError {
    sd_bus_error e{nullptr, nullptr, 0};
    ~BusError() { sd_bus_error_free(&e); }
};

bool open(Bus& b, const std::string& address) { return openBusConnection(address, 5 * 1000 * 1000, &b.bus) >= 0; }

}  // namespace

PendingStop pendingStopOfThisUnit(const std::string& busAddress) {
    Bus b;
    if (!open(b, busAddress)) {
        log::verbose("ServiceManager: no bus; the stop counts as final");
        return PendingStop::final;
    }
    BusError error;
    Reply unit;
    if (sd_bus_call_method(b.bus, kDestination, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                           "GetUnitByPID", &error.e, &unit.m, "u", static_cast<std::uint32_t>(::getpid())) < 0) {
        log::verbose("ServiceManager: no unit for this process; the stop counts as final");
        return PendingStop::final;
    }
    const char* unitPath = nullptr;
    if (sd_bus_message_read(unit.m, "o", &unitPath) < 0 || !unitPath) return PendingStop::final;

    Reply job;
    if (sd_bus_get_property(b.bus, kDestination, unitPath, "org.freedesktop.systemd1.Unit", "Job", &error.e, &job.m,
                            "(uo)") < 0) {
        return PendingStop::final;
    }
    std::uint32_t jobId = 0;
    const char* jobPath = nullptr;
    if (sd_bus_message_read(job.m, "(uo)", &jobId, &jobPath) < 0 || !jobPath || jobId == 0) return PendingStop::final;

    char* type = nullptr;
    if (sd_bus_get_property_string(b.bus, kDestination, jobPath, "org.freedesktop.systemd1.Job", "JobType", &error.e,
                                   &type) < 0 ||
        !type) {
        return PendingStop::final;
    }
    const std::string kind(type);
    free(type);
    log::info("ServiceManager: the unit's queued job is ", kind);
    // "try-restart" and the reload-or-restart forms all end in a restart.
    return kind.find("restart") != std::string::npos ? PendingStop::restart : PendingStop::final;
}

}  // namespace kavlo
