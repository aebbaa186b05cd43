#pragma once

// A loopback port that refuses connections for as long as this lives: a TCP socket bound to it
// and never listening. A port noted from a closed listener is free for any other test running at
// the same time to take, and then the "refused" connection is answered.

#include <cstdint>

namespace kavlo::test {

class RefusedPort {
public:
    RefusedPort();  // fails the current test when no port can be bound
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kavlo::test
