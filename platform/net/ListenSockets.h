#pragma once

// Listening sockets the service manager made for us (socket activation: LISTEN_FDS and
// LISTEN_PID), found by the port they are bound to, and the process's descriptor limit.
//
// Under systemd the ports stay bound by the manager while the service restarts, so nobody else
// can take them in the gap; started by hand there are none and the listener binds itself.
//
//   ListenSockets::adoptFromEnvironment();            // once, at start
//   std::vector<int> fds = ListenSockets::take(60080);  // empty: bind it yourself

#include <sys/resource.h>

#include <cstdint>
#include <vector>

namespace kavlo {

class ListenSockets {
public:
    // Takes the descriptors passed to this process, when LISTEN_PID names it, and clears the
    // variables so no child inherits them. Descriptors that are not listening TCP sockets are
    // closed. Returns how many were kept; later calls add nothing.
    static std::size_t adoptFromEnvironment();
    // The adopted descriptors bound to `port` (every address), handed over once: a second call
    // for the same port gives none.
    static std::vector<int> take(std::uint16_t port);
    // The adopted descriptors not taken yet (for a log line at start).
    static std::size_t remaining();

    // Raises the soft descriptor limit to the hard one; the soft limit afterwards.
    static rlim_t raiseDescriptorLimit();
    // The current soft descriptor limit.
    static rlim_t descriptorLimit();
};

}  // namespace kavlo
