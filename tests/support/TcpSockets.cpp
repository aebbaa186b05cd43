#include "tests/support/TcpSockets.h"

#include <fstream>
#include <sstream>
#include <string>

namespace kavlo::test {

namespace {

// "0100007F:1F90" → 0x1F90.
unsigned portOf(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

}  // namespace

std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const auto colon = queues.find(':');
            if (colon == std::string::npos) continue;
            TcpSocket s;
            s.localPort = portOf(local);
            s.remotePort = portOf(remote);
            s.state = static_cast<int>(std::stoul(state, nullptr, 16));
            s.sendQueue = std::stoul(queues.substr(0, colon), nullptr, 16);
            s.receiveQueue = std::stoul(queues.substr(colon + 1), nullptr, 16);
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace kavlo::test
