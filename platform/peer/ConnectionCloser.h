#pragma once

// Closes established TCP connections from outside their process (sock_diag SOCK_DESTROY): the
// owner's next read or write fails with ECONNABORTED and the peer gets a reset. Used when a user
// becomes filtered, so a connection opened before the redirect rule cannot stay unfiltered.
// Needs CAP_NET_ADMIN and a kernel with INET_DIAG_DESTROY. Blocks on the kernel: not on an I/O
// strand.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/base/Error.h"
#include "platform/peer/PeerLookup.h"

namespace kavlo {

struct TcpConnection {
    uid_t uid = 0;
    TcpEndpoint local;
    TcpEndpoint remote;
};

struct ConnectionCloseResult {
    std::size_t closed = 0;
    std::size_t failed = 0;  // picked, but the kernel refused or the socket was already gone
    OptError error;          // the listing itself failed (no sock_diag, no permission)
};

using TcpConnectionFilter = std::function<bool(const TcpConnection&)>;

// Lists the established IPv4 and IPv6 TCP connections and closes each one `pick` returns true
// for. `netnsFd` >= 0: in that network namespace (an open /proc/.../ns/net descriptor).
ConnectionCloseResult closeTcpConnections(const TcpConnectionFilter& pick, int netnsFd = -1);

}  // namespace kavlo
