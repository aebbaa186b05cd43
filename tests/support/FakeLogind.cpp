#include "tests/support/FakeLogind.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

namespace {

std::string fixtureScript() { return (sourceDir() / "tests/support/dbus-fixture.sh").string(); }

}  // namespace

OwnBus::OwnBus() {
    char pattern[] = "/tmp/kavlo-ownbus.XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = std::filesystem::path(pattern) / "bus";
    if (!ChildProcess::run({fixtureScript(), "start", dir_.string()}).succeeded()) return;
    std::string a = readFile(dir_ / "address");
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    address_ = a;
}

OwnBus::~OwnBus() {
    if (dir_.empty()) return;
    ChildProcess::run({fixtureScript(), "stop", dir_.string()});
    std::error_code ignored;
    std::filesystem::remove_all(dir_.parent_path(), ignored);
}

FakeLogind::FakeLogind(const std::string& busAddress) {
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
    if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.login1", 0);
    if (r < 0) {
        error_ = std::string("fake logind: ") + std::strerror(-r);
        if (b) sd_bus_flush_close_unref(b);
        return;
    }
    bus_ = b;
}

FakeLogind::~FakeLogind() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

bool FakeLogind::prepareForSleep(bool start) {
    if (!bus_) return false;
    int r = sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                               "b", start ? 1 : 0);
    if (r >= 0) r = sd_bus_flush(bus_);
    return r >= 0;
}

}  // namespace kavlo::test
