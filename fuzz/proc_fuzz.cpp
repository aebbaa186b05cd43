// /proc text as ProcessTable and PeerLookup read it. A process names itself (its command name
// may hold spaces, parentheses and new lines), so a stat line around any name must still give
// back that name and the numbers after it; the other files must never crash their readers.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/peer/PeerParsing.h"
#include "platform/process/ProcParsing.h"

using namespace kavlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)procparse::parseStat(text);
    (void)procparse::parseUids(text);

    // The kernel's own stat line around a command name of the process's choosing (at most 15
    // bytes, no NUL).
    std::string name(text.substr(0, 15));
    if (name.find('\0') == std::string::npos) {
        std::string line = "4242 (" + name + ") S 77 4242 4242 0 -1 4194560 107 0 0 0 0 0 0 0 20 0 1 0 123456 " +
                           "2265088 214 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
        const auto stat = procparse::parseStat(line);
        if (!stat || stat->commandName != name || stat->parentPid != 77 || stat->startTime != 123456) __builtin_trap();
    }

    TcpEndpoint endpoint;
    const int family = (selector & 1) ? AF_INET6 : AF_INET;
    if (peerparse::parseProcAddress(text, family, endpoint)) {
        if (endpoint.family != family) __builtin_trap();
    }
    std::istringstream table{std::string(text)};
    TcpEndpoint peer, local;
    peer.family = local.family = family;
    peer.addr[0] = local.addr[0] = 127;
    peer.addr[3] = local.addr[3] = 1;
    peer.port = static_cast<std::uint16_t>(40000 + selector);
    local.port = 60080;
    (void)peerparse::findInProcTable(table, family, peer, local);
    return 0;
}
