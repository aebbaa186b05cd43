#pragma once

// The service's local listeners and every connection accepted on them. Each listener has its
// configuration (HTTPConfiguration), which its connections share; the server owns the
// connections until they report their end.
//
// Listeners start independently: one that cannot bind (a port in use) leaves the others
// accepting, and the periodic sync tries it again every retryInterval seconds until it binds.
// A listener on "localhost" that binds 127.0.0.1 but not ::1 counts as listening. With
// Options::inheritedSockets a listener takes the sockets passed for its port instead of binding.
//
// A connection accepted with a descriptor at or above its configuration's descriptorCeiling is
// closed at once (the descriptors above are the control port's reserve), and each connection
// counts against its user's share of the listener (HTTPConfiguration::connectionLimit).
//
// The list of listeners lives on the server's serial queue "HTTPServer"; listenOnPort, start,
// stop and the listener observers run synchronously on it, so never call them from that queue.
// Each listener's accepts are handled on its own strand of the socket pool, and each connection
// runs on a strand of its own; the list of connections is under a lock of its own.
//
//   auto server = HTTPServer::create();
//   auto config = std::make_shared<HTTPConfiguration>();
//   config->setResponseClass(HTTPResponseClass::of<MyResponse>("MyResponse"));
//   server->listenOnPort(0, HTTPServer::kLoopbackInterface, config);
//   server->start();
//   std::uint16_t port = config->port();  // the ephemeral port it got

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/IoContext.h"
#include "service/KavloService/Base/SyncProtocol.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPConnection.h"

namespace kavlo {

class PeerIdentification;

class HTTPServer : public HTTPConnectionDelegate,
                   public AsyncSocketDelegate,
                   public SyncProtocol,
                   public std::enable_shared_from_this<HTTPServer> {
public:
    // The interface argument that binds the IPv4 and the IPv6 loopback address.
    static constexpr const char* kLoopbackInterface = "localhost";
    // The sync cadence while every listener is listening.
    static constexpr double kSyncInterval = 600.0;
    static constexpr double kDefaultRetryInterval = 10.0;

    struct Options {
        // The socket pool of the listeners and connections; none: the shared pool.
        IoContextPtr ioContext;
        // The listener retries and nextSyncInterval run on it; none: the system clock. (The
        // connections' time-outs follow their configuration's clock.)
        ClockPtr clock;
        // For configurations with processInfoHeader and no identification of their own; none:
        // one made on first use.
        std::shared_ptr<PeerIdentification> peerIdentification;
        double retryInterval = kDefaultRetryInterval;
        // Listen on the sockets the service manager passed for a listener's port (see
        // ListenSockets) before binding one: a port so held stays ours across restarts.
        bool inheritedSockets = false;
    };

    static std::shared_ptr<HTTPServer> create(Options options);
    static std::shared_ptr<HTTPServer> create() { return create(Options{}); }
    ~HTTPServer() override;
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Registers a listener on `port` (0: an ephemeral one) and `interface` (see
    // HTTPConfiguration::interface), not accepting until start. KavloError 120 "Response class
    // for port:N is not kindof HTTPResponse" when the configuration has no valid responder class
    // (nothing is registered then).
    OptError listenOnPort(std::int64_t port, std::optional<std::string> interface, HTTPConfigurationPtr configuration);
    // Starts every registered listener that is not accepting yet. KavloError 121 "No listen ports
    // configured" without listeners; otherwise the first bind error (each logged "Error listening
    // to socket: PORT (ERROR)"), after trying every listener; those that failed are retried by sync.
    OptError start();
    // Closes the listening sockets; accepted connections go on.
    void stop();

    // SyncProtocol. sync logs the connection count and retries listeners that are not accepting
    // once their retry is due; nextSyncInterval is the time to that retry, else 600 s.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // Observers (synchronous on the server queue, but the connection count).
    std::size_t connectionCount() const;
    std::size_t listenerCount() const;
    // Whether listener `index` (in listenOnPort order) is accepting.
    bool isListening(std::size_t index) const;
    // How often the memory of a burst of connections that have since ended was given back to
    // the system: once each time at least kBurstToGiveBack were open and three quarters of the
    // most open since the last time have ended.
    std::size_t memoryGivenBack() const { return memoryGivenBack_.load(); }
    static constexpr std::size_t kBurstToGiveBack = 512;

    // HTTPConnectionDelegate: removes the connection, which goes after its current task.
    void connectionDidDisconnect(HTTPConnection& connection) override;
    // AsyncSocketDelegate: the listening sockets' accepts (on the new socket's own strand, on
    // any pool thread).
    void socketDidAcceptNewSocket(AsyncSocket& listener, AsyncSocketPtr newSocket) override;

    const ExecutorPtr& serverQueue() const;

private:
    struct Listener;

    explicit HTTPServer(Options options);
    OptError startListener(Listener& listener);
    std::shared_ptr<PeerIdentification> identificationFor(const HTTPConfiguration& configuration);
    void onQueue(const Task& task) const;

    Options options_;
    DispatchQueuePtr queue_;
    ExecutorPtr queueExecutor_;

    // On the server queue only.
    std::vector<std::unique_ptr<Listener>> sockets_;
    double nextRetry_ = 0;  // monotonic time of the next listener retry; 0 when none is pending

    mutable Mutex connectionsMutex_;
    std::unordered_map<HTTPConnection*, HTTPConnectionPtr> connections_ GUARDED_BY(connectionsMutex_);
    double lastCeilingLog_ GUARDED_BY(connectionsMutex_) = -1e9;
    std::size_t mostOpen_ GUARDED_BY(connectionsMutex_) = 0;  // since memory was last given back
    std::atomic<std::size_t> memoryGivenBack_{0};

    Mutex blockMutex_;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(blockMutex_);
    Mutex identificationMutex_;
    std::shared_ptr<PeerIdentification> defaultIdentification_ GUARDED_BY(identificationMutex_);
};

using HTTPServerPtr = std::shared_ptr<HTTPServer>;

}  // namespace kavlo
