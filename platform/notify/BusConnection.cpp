#include "platform/notify/BusConnection.h"

#include <systemd/sd-bus.h>

namespace kavlo {

int openBusConnection(const std::string& address, std::uint64_t callTimeoutUsec, ::sd_bus** bus) {
    sd_bus* b = nullptr;
    int r;
    if (address.empty()) {
        r = sd_bus_open_system(&b);
    } else {
        r = sd_bus_new(&b);
        if (r >= 0) r = sd_bus_set_address(b, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(b, 1);
        if (r >= 0) r = sd_bus_set_method_call_timeout(b, callTimeoutUsec);
        if (r >= 0) r = sd_bus_start(b);
    }
    if (r >= 0) r = sd_bus_set_method_call_timeout(b, callTimeoutUsec);
    if (r < 0) {
        if (b) sd_bus_flush_close_unref(b);
        return r;
    }
    *bus = b;
    return 0;
}

}  // namespace kavlo
