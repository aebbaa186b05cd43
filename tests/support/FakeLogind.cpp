#include "tests/support/FakeLogind.h"

#include <pwd.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kavlo::test {

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

std::string sessionPathOf(const std::string& id) { return std::string(kSessionPrefix) + "/" + id; }

std::string nameOf(const FakeSeat& seat) {
    if (!seat.userName.empty()) return seat.userName;
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(seat.uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result) return result->pw_name;
    return std::to_string(seat.uid);
}

}  // namespace

struct FakeLogind::Access {
    static FakeLogind* self(void* userdata) { return static_cast<FakeLogind*>(userdata); }
    // The bus's lock is held: the serving thread processes with it.
    static const std::optional<FakeSeat>& seat(void* userdata) { return self(userdata)->seat_; }
    static bool locked(void* userdata) { return self(userdata)->locked_.load(); }
};

namespace {

using Access = FakeLogind::Access;

int seatId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "seat0");
}

int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
    const auto& seat = Access::seat(userdata);
    if (!seat) return sd_bus_message_append(reply, "(so)", "", "/");
    return sd_bus_message_append(reply, "(so)", seat->sessionId.c_str(), sessionPathOf(seat->sessionId).c_str());
}

// The session object exists only for the active session (the only one this fake knows).
int findSession(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    const auto& seat = Access::seat(userdata);
    if (!seat || sessionPathOf(seat->sessionId) != path) return 0;
    *found = userdata;
    return 1;
}

int sessionProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                    sd_bus_error* error) {
    const auto& maybe = Access::seat(userdata);
    if (!maybe) return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No session");
    const FakeSeat& s = *maybe;
    const std::string p = property;
    if (p == "Id") return sd_bus_message_append(reply, "s", s.sessionId.c_str());
    if (p == "Name") return sd_bus_message_append(reply, "s", nameOf(s).c_str());
    if (p == "User") {
        const auto uid = static_cast<std::uint32_t>(s.uid);
        const std::string path = std::string("/org/freedesktop/login1/user/_") + std::to_string(uid);
        return sd_bus_message_append(reply, "(uo)", uid, path.c_str());
    }
    if (p == "Seat") return sd_bus_message_append(reply, "(so)", "seat0", kSeatPath);
    if (p == "Leader") return sd_bus_message_append(reply, "u", static_cast<std::uint32_t>(s.leader));
    if (p == "Class") return sd_bus_message_append(reply, "s", s.sessionClass.c_str());
    if (p == "Type") return sd_bus_message_append(reply, "s", s.type.c_str());
    if (p == "State") return sd_bus_message_append(reply, "s", s.state.c_str());
    if (p == "Active") return sd_bus_message_append(reply, "b", static_cast<int>(s.state == "active"));
    if (p == "Remote") return sd_bus_message_append(reply, "b", 0);
    if (p == "LockedHint") return sd_bus_message_append(reply, "b", static_cast<int>(Access::locked(userdata)));
    return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, property);
}

const sd_bus_vtable kSeatTable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Id", "s", seatId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE), SD_BUS_VTABLE_END};

const sd_bus_vtable kSessionTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Seat", "(so)", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Leader", "u", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Class", "s", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Type", "s", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("State", "s", sessionProperty, 0, 0),
    SD_BUS_PROPERTY("Active", "b", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Remote", "b", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LockedHint", "b", sessionProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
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
        seat_ = std::move(seat);
        serving_ = true;
        r = sd_bus_add_object_vtable(b, nullptr, kSeatPath, kSeatInterface, kSeatTable, this);
        if (r >= 0)
            r = sd_bus_add_fallback_vtable(b, nullptr, kSessionPrefix, kSessionInterface, kSessionTable, findSession,
                                           this);
    }
    if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.login1", 0);
    if (r < 0) {
        error_ = std::string("fake logind: ") + std::strerror(-r);
        if (b) sd_bus_flush_close_unref(b);
        return;
    }
    bus_ = b;
    if (serving_) thread_ = std::thread([this] { serve(); });
}

FakeLogind::~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::optional<FakeSeat> FakeLogind::seat() const {
    std::lock_guard lock(mutex_);
    return seat_;
}

std::string FakeLogind::sessionPath() const {
    std::lock_guard lock(mutex_);
    return seat_ ? sessionPathOf(seat_->sessionId) : std::string("/");
}

void FakeLogind::serve() {
    while (!stop_) {
        if (!stalled_) {
            std::lock_guard lock(mutex_);
            while (sd_bus_process(bus_, nullptr) > 0) {}
        }
        sd_bus_wait(bus_, 20'000);
    }
}

bool FakeLogind::prepareForSleep(bool start) {
    if (!bus_) return false;
    std::lock_guard lock(mutex_);
    int r =
        sd_bus_emit_signal(bus_, kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b", start ? 1 : 0);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

bool FakeLogind::setLocked(bool locked) {
    if (!bus_ || !serving_) return false;
    locked_ = locked;
    std::lock_guard lock(mutex_);
    if (!seat_) return false;
    const std::string session = sessionPathOf(seat_->sessionId);
    int r = sd_bus_emit_signal(bus_, session.c_str(), kSessionInterface, locked ? "Lock" : "Unlock", "");
    if (r >= 0) r = sd_bus_emit_properties_changed(bus_, session.c_str(), kSessionInterface, "LockedHint", nullptr);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

bool FakeLogind::announceActiveSession() {
    if (!bus_ || !serving_) return false;
    std::lock_guard lock(mutex_);
    int r = sd_bus_emit_properties_changed(bus_, kSeatPath, kSeatInterface, "ActiveSession", nullptr);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

bool FakeLogind::switchTo(std::optional<FakeSeat> seat) {
    if (!bus_ || !serving_) return false;
    std::lock_guard lock(mutex_);
    seat_ = std::move(seat);
    int r = sd_bus_emit_properties_changed(bus_, kSeatPath, kSeatInterface, "ActiveSession", nullptr);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

}  // namespace kavlo::test
