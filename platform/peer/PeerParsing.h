#pragma once

// What the kernel hands PeerLookup, taken apart with no socket or file: a sock_diag reply and
// the table of /proc/net/tcp{,6}.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>

#include "platform/peer/PeerLookup.h"

namespace kavlo::peerparse {

enum class DiagAnswer { found, notFound, unavailable };

// The netlink messages of one sock_diag answer to an exact look-up of the peer port and the
// local port; `owner` is set when found.
DiagAnswer parseSockDiagReply(const std::uint8_t* bytes, std::size_t size, std::uint16_t peerPort,
                              std::uint16_t localPort, SocketOwner& owner);
// "0100007F:1F90": each 32-bit word of the address in the machine's order, then the port.
bool parseProcAddress(std::string_view text, int family, TcpEndpoint& out);
// The owner of the row whose addresses are exactly `peer` and `local`, from the table's text
// (column header first).
std::optional<SocketOwner> findInProcTable(std::istream& table, int family, const TcpEndpoint& peer,
                                           const TcpEndpoint& local);

}  // namespace kavlo::peerparse
