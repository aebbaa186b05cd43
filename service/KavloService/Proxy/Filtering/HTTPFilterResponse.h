#pragma once

// The responder of the two filtering listeners (plain HTTP, and TLS the service terminates).
// For each request of a client connection it carries out the filter decision (an error page,
// direct access to the web server the request was meant for, or forwarding to the filter
// server); then it relays the upstream reply back through the connection. The same class carries
// byte tunnels: TLS connections passed through untouched and WebSocket connections after their
// upgrade.
//
// The decision is decideFilterRoute (FilterDecision.h), made from values; this class carries it
// out: a byte tunnel, an error page, a direct connection, or the filter server with the request
// FilterServerProtocol builds (page 1 when it cannot be built).
//
// Replies are framed by the shared body-framing reader (HEAD, 1xx, 204 and 304 end at their
// header; no length and no chunking: read to the close) and relayed slice by slice, each slice
// read only after the previous one was written to the client. Header lines and field counts are
// bounded by the deployment's limits. After the filter server's access-redirect or WebSocket
// permission the filter connection is dropped (a body it might carry would be read as the next
// reply) and the request goes direct; a request whose held body was cut at 2 MiB cannot be sent
// again and gets page 2 instead.
//
// Everything runs on the response queue (the client connection's queue); both upstream sockets
// report there. The account (through its AccountView), profile and lists are read through their
// own lock-guarded accessors, never by waiting on another queue. The status notification
// reaches responders through the context's in-process observer list.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/HTTPBodyFraming.h"
#include "common/HTTPMessage.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/IoContext.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"
#include "service/KavloService/Proxy/Filtering/UpstreamPool.h"

namespace kavlo {

class Deployment;
class ErrorPages;
class FilterServerProtocol;
class HTTPFilterResponse;
class KavloAppControlList;
class KavloConnection;
class KavloDirectAccessCache;
class Settings;

// The service's status notification ("com.kavlo.KavloService.statusChanged"): the composition
// root observes it once and calls HTTPFilterResponseContext::statusChanged.
inline constexpr const char* kKavloStatusChangeNotificationName = "com.kavlo.KavloService.statusChanged";

// The components every filter responder consults, made once by the composition root and shared
// by both filtering listeners. Immutable after construction (the observer list has its own lock),
// so any connection's queue may read it.
class HTTPFilterResponseContext : public HTTPResponseContext {
public:
    struct Components {
        std::shared_ptr<Settings> settings;                         // the filter address
        std::shared_ptr<KavloConnection> connection;                // public address, captive portal; may be null
        std::shared_ptr<const AccountView> account;                 // account state and profiles
        std::shared_ptr<AccountSession> session;                    // renewed when the filter server refuses it
        std::shared_ptr<KavloDirectAccessCache> directAccessCache;  // may be null
        std::shared_ptr<KavloAppControlList> appControlList;        // may be null
        std::shared_ptr<FilterServerProtocol> protocol;             // builds filter requests
        std::shared_ptr<ErrorPages> errorPages;
        ClockPtr clock;                 // null: the system clock
        IoContextPtr ioContext;         // null: the shared socket pool
        std::string caFile;             // extra trust anchors (KAVLO_CA_FILE)
        HTTPHeaderLimits headerLimits;  // upstream reply headers: line length, field count, body size
    };

    explicit HTTPFilterResponseContext(Components components);

    const std::shared_ptr<Settings>& settings() const { return c_.settings; }
    const std::shared_ptr<KavloConnection>& connection() const { return c_.connection; }
    const std::shared_ptr<const AccountView>& account() const { return c_.account; }
    const std::shared_ptr<AccountSession>& session() const { return c_.session; }
    const std::shared_ptr<KavloDirectAccessCache>& directAccessCache() const { return c_.directAccessCache; }
    const std::shared_ptr<KavloAppControlList>& appControlList() const { return c_.appControlList; }
    const std::shared_ptr<FilterServerProtocol>& protocol() const { return c_.protocol; }
    const std::shared_ptr<ErrorPages>& errorPages() const { return c_.errorPages; }
    const ClockPtr& clock() const { return c_.clock; }
    const IoContextPtr& ioContext() const { return c_.ioContext; }
    const std::string& caFile() const { return c_.caFile; }
    const HTTPHeaderLimits& headerLimits() const { return c_.headerLimits; }
    // Idle filter-server connections, shared by every responder of the context.
    const std::shared_ptr<UpstreamPool>& filterPool() const { return filterPool_; }

    // The status observers: one entry per live responder. Tokens are never 0.
    using ObserverToken = std::uint64_t;
    ObserverToken addStatusObserver(std::weak_ptr<HTTPFilterResponse> responder);
    void removeStatusObserver(ObserverToken token);
    // The service's status changed: every observing responder checks its user's profile. Any
    // thread; the responders only read the profile map here and hand any close to their queue.
    void statusChanged();
    std::size_t statusObserverCount() const;

private:
    const Components c_;
    const std::shared_ptr<UpstreamPool> filterPool_;
    mutable Mutex observersMutex_;
    ObserverToken nextToken_ GUARDED_BY(observersMutex_) = 1;
    std::map<ObserverToken, std::weak_ptr<HTTPFilterResponse>> observers_ GUARDED_BY(observersMutex_);
};
using HTTPFilterResponseContextPtr = std::shared_ptr<HTTPFilterResponseContext>;

class HTTPFilterResponse : public HTTPResponse, public AsyncSocketDelegate {
public:
    // Socket tags.
    static constexpr long kTagRequestHeader = 10;
    static constexpr long kTagRequestBody = 11;
    static constexpr long kTagReplyBytes = 11;
    static constexpr long kTagReplyLine = 12;
    static constexpr long kTagReplyToClose = 16;
    static constexpr long kTagReplyHeader = 90;
    static constexpr long kTagTunnelWrite = 94;
    static constexpr long kTagTunnelRead = 95;

    // Time-outs, seconds (-1: none).
    static constexpr double kConnectTimeout = 15;
    static constexpr double kWriteTimeout = 30;
    // The reply header is read whole: it must be complete within the first line's time-out
    // (the rest of a header that needs another read, after leading empty lines, gets the next).
    static constexpr double kFirstReplyLineTimeout = 60;
    static constexpr double kReplyLineTimeout = 30;

    // Held request body for a possible re-send; past it the body is no longer held.
    static constexpr std::uint64_t kMaxHeldRequestData = 2097152;
    // Reply bodies and tunnel bytes are read in slices of at most this.
    static constexpr std::size_t kReadSlice = 1048576;
    using Context = HTTPFilterResponseContext;

    // `responseQueue` null: a serial queue "FilterResponseQueue" of its own. Without a context
    // (a listener configured with one of another class gives none) every request gets page 1.
    HTTPFilterResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr responseQueue,
                       std::shared_ptr<HTTPFilterResponseContext> responseContext);
    ~HTTPFilterResponse() override;

    // HTTPResponse.
    void start() override;
    void resetWithNewRequest(const HTTPMessage& request) override;
    void appendRequestData(const Data& bytes) override;
    void appendRequestDataWithCompletion(const Data& bytes, Task written) override;
    void cleanup() override;

    // AsyncSocketDelegate (on the response queue).
    void socketDidConnectToHost(AsyncSocket& socket, const std::string& host, std::uint16_t port) override;
    void socketDidReadData(AsyncSocket& socket, Data data, long tag) override;
    void socketDidWriteDataWithTag(AsyncSocket& socket, long tag) override;
    void socketDidDisconnect(AsyncSocket& socket, const OptError& error) override;

    // From the context's observer list, on any thread: a user who lost their profile has their
    // connections closed (on the response queue).
    void statusChangeNotificationReceived();

    const ExecutorPtr& responseQueue() const { return responseQueue_; }
    const HTTPFilterResponseContextPtr& context() const { return context_; }
    // Read on the response queue.
    AbsoluteTime lastResponseTime() const { return lastResponseTime_; }
    bool isDirectAccessActive() const { return directAccessActive_; }
    // The current request's header went upstream: later body pieces are written as they come.
    bool requestSent() const { return requestSent_; }
    bool hasFilterSocket() const { return filter_.socket != nullptr; }
    bool hasDirectSocket() const { return direct_.socket != nullptr; }

private:
    // Where the current request stands.
    enum class Phase {
        kIdle,      // no request, or its reply is complete
        kDeciding,  // a request arrived; the decision has not run yet
        kAnswered,  // answered here (an error page); the rest of its body is dropped
        kSending,   // opening upstream, sending, or waiting for the reply header
        kBody,      // relaying the reply body
        kTunnel,    // relaying bytes both ways
        kClosed,    // the client connection is being closed
    };
    struct Upstream {
        AsyncSocketPtr socket;
        bool connected = false;
        bool tls = false;
        std::string peerName;
        std::string target;       // what it was opened for: reused only for the same
        bool pooled = false;      // taken from the pool, not opened for this responder
        std::deque<Task> writes;  // one entry per write issued, completed in order
    };

    std::shared_ptr<HTTPFilterResponse> self();
    std::weak_ptr<HTTPFilterResponse> weakSelf();
    AbsoluteTime now() const;
    bool inFlight() const { return phase_ == Phase::kSending || phase_ == Phase::kBody || phase_ == Phase::kTunnel; }

    // The decision and the upstream connections.
    void startConnection(std::uint64_t generation);
    void startTunneledConnection();
    void startDirectAccessConnection();
    void startFilterConnection();
    // Reuses `upstream` when it was opened for the same target, else opens it anew; false when
    // the connect could not even start.
    bool useUpstream(Upstream& upstream, const std::string& host, std::uint16_t port, bool tls);
    // An idle filter connection from the pool for `key`, made this responder's; false when none.
    bool takePooledFilterConnection(const std::string& key, const std::string& host, bool tls);
    // The filter connection goes back to the pool when its last reply ended cleanly.
    void returnFilterConnection();
    void sendRequest();
    void writeTo(Upstream& upstream, Data data, double timeout, long tag, Task written = nullptr);
    void flushHeldTunnelData();
    void sendError(std::int32_t code);

    // The reply.
    // Reads the reply header, up to its empty line, in one piece.
    void readReplyHeader(double timeout);
    void incomingHeaderData(const Data& block);
    void headerComplete();
    void switchToDirectAccess();
    void relayReply();
    void readNextBody();
    void incomingBodyData(Data data);
    void replyComplete();
    void tunnelRead();

    Upstream* upstreamFor(const AsyncSocket& socket);
    Upstream& active() { return directAccessActive_ ? direct_ : filter_; }
    // Lets go of the socket (its callbacks stop at once); `disconnect` also closes it. Pending
    // write completions run, so a client whose body was being written is never left waiting.
    void drop(Upstream& upstream, bool disconnect);
    void closeClient();
    // An error page for a broken upstream reply: the upstream connections go, then the client's.
    void failReply(std::int32_t code);

    const ExecutorPtr responseQueue_;
    const HTTPFilterResponseContextPtr context_;
    HTTPFilterResponseContext::ObserverToken observerToken_ = 0;
    std::atomic<std::int64_t> observedUid_{0};
    std::atomic<bool> cleanedUp_{false};

    // Below: the response queue's only.
    HTTPMessage originalRequest_;
    std::optional<HTTPMessage> proxifiedRequest_;
    std::deque<Data> requestData_;
    std::uint64_t requestDataSize_ = 0;
    bool requestDataCut_ = false;                       // the held body passed its bound and was let go
    bool requestSent_ = false;                          // the current request's header went to the active socket
    std::deque<std::pair<Data, Task>> heldTunnelData_;  // tunnel bytes waiting for the socket
    std::optional<HTTPMessage> response_;
    HTTPBodyFraming framing_;
    std::uint64_t generation_ = 0;  // per request: a late completion of an earlier one is ignored
    Phase phase_ = Phase::kIdle;
    Upstream filter_;
    Upstream direct_;
    bool directAccessActive_ = false;
    bool tunnelRelayed_ = false;  // the tunnel's two sockets relay by themselves
    // The filter connection's last reply was read exactly to its end and keeps the connection.
    bool filterReusable_ = false;
    bool replyKeepsConnection_ = false;           // the reply being read, by its version and Connection field
    bool noPoolForNextFilterConnection_ = false;  // a pooled connection failed this request
    AbsoluteTime lastResponseTime_ = 0;
};

}  // namespace kavlo
