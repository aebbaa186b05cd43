#include "tests/support/FakeLogind.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

namespace kavlo::test {

namespace {

constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

FakeLogind* self(void* userdata) { return static_cast<FakeLogind*>(userdata); }

int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
    return sd_bus_message_append(reply, "(so)", self(userdata)->seat().sessionId.c_str(),
                                 self(userdata)->sessionPath().c_str());
}

int leader(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<std::uint32_t>(self(userdata)->seat().leader));
}

int user(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto uid = static_cast<std::uint32_t>(self(userdata)->seat().uid);
    const std::string path = "/org/freedesktop/login1/user/_" + std::to_string(uid);
    return sd_bus_message_append(reply, "(uo)", uid, path.c_str());
}

int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<int>(self(userdata)->isLocked()));
}

const sd_bus_vtable kSeatTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE), SD_BUS_VTABLE_END};

const sd_bus_vtable kSessionTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Leader", "u", leader, 0, 0),
    SD_BUS_PROPERTY("User", "(uo)", user, 0, 0),
    SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END};

}  // namespace

FakeLogind::FakeLogind(const std::string& busAddress, std::optional<FakeSeat> seat) {
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
    if (r >= 0 && seat) {
        seat_ = *seat;
        r = sd_bus_add_object_vtable(b, nullptr, kSeatPath, kSeatInterface, kSeatTable, this);
        const std::string session = sessionPath();
        if (r >= 0) r = sd_bus_add_object_vtable(b, nullptr, session.c_str(), kSessionInterface, kSessionTable, this);
    }
    if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.login1", 0);
    if (r < 0) {
        error_ = std::string("fake logind: ") + std::strerror(-r);
        if (b) sd_bus_flush_close_unref(b);
        return;
    }
    bus_ = b;
    if (seat) thread_ = std::thread([this] { serve(); });
}

FakeLogind::~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::string FakeLogind::sessionPath() const { return "/org/freedesktop/login1/session/" + seat_.sessionId; }

void FakeLogind::serve() {
    while (!stop_) {
        {
            std::lock_guard lock(mutex_);
            while (sd_bus_process(bus_, nullptr) > 0) {}
        }
        sd_bus_wait(bus_, 20'000);
    }
}

bool FakeLogind::prepareForSleep(bool start) {
    if (!bus_) return false;
    std::lock_guard lock(mutex_);
    int r = sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                               "b", start ? 1 : 0);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

bool FakeLogind::setLocked(bool locked) {
    if (!bus_ || !thread_.joinable()) return false;
    locked_ = locked;
    const std::string session = sessionPath();
    std::lock_guard lock(mutex_);
    int r = sd_bus_emit_signal(bus_, session.c_str(), kSessionInterface, locked ? "Lock" : "Unlock", "");
    if (r >= 0) r = sd_bus_emit_properties_changed(bus_, session.c_str(), kSessionInterface, "LockedHint", nullptr);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

bool FakeLogind::announceActiveSession() {
    if (!bus_ || !thread_.joinable()) return false;
    std::lock_guard lock(mutex_);
    int r = sd_bus_emit_properties_changed(bus_, kSeatPath, kSeatInterface, "ActiveSession", nullptr);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

}  // namespace kavlo::test
