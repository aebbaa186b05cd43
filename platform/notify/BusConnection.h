#pragma once

// Opens a D-Bus connection the way the service's bus users do: the system bus for an empty
// address, else that address as a bus client; method calls time out after `callTimeoutUsec`
// (also the daemon's answer to our Hello, so one that never answers cannot hold us long).

#include <cstdint>
#include <string>

struct sd_bus;

namespace kavlo {

// 0 with `*bus` set, or a negative errno with nothing left open.
int openBusConnection(const std::string& address, std::uint64_t callTimeoutUsec, ::sd_bus** bus);

}  // namespace kavlo
