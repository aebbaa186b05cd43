#pragma once

// This network namespace's TCP sockets as the kernel lists them (/proc/net/tcp and tcp6): how a
// test sees what the other end did with its socket, whether it read what was sent or closed.

#include <cstddef>
#include <vector>

namespace kavlo::test {

struct TcpSocket {
    unsigned localPort = 0;
    unsigned remotePort = 0;
    int state = 0;                 // the kernel's TCP_* number (1 established, 8 close-wait)
    std::size_t sendQueue = 0;     // bytes sent and not yet acknowledged
    std::size_t receiveQueue = 0;  // bytes received and not yet read by its owner
};

inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpCloseWait = 8;

std::vector<TcpSocket> tcpSockets();

}  // namespace kavlo::test
