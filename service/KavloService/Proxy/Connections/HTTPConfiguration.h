#pragma once

// What one listener's connections need to know: whether to identify the peer, whether the
// traffic is TLS (and who decides tunnel or terminate), which responder class serves the
// requests and with which shared context, plus the limits and the clock their time-outs run on.
//
// Fill a configuration before handing it to HTTPServer::listenOnPort; from then on it is shared
// by every connection of that listener and only read (the server alone still sets `port`, which
// is why that one field is atomic).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/HTTPMessage.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"

namespace kavlo {

class Deployment;
class KavloAppControlList;
class KavloBGAppFilterCache;
class PeerConnectionLimit;
class PeerIdentification;
class SSLConnectionManager;

class HTTPConfiguration {
public:
    // A request line may wait this long on a kept-alive connection.
    static constexpr double kDefaultIdleTimeout = 120.0;
    // The rest of a request header once its first line is in.
    static constexpr double kDefaultHeaderTimeout = 30.0;
    // Each piece of a request body.
    static constexpr double kDefaultBodyTimeout = 60.0;
    // From the first TLS byte until the connection is tunnelled or its handshake done.
    static constexpr double kDefaultHandshakeTimeout = 30.0;

    HTTPConfiguration() = default;
    HTTPConfiguration(const HTTPConfiguration&) = delete;
    HTTPConfiguration& operator=(const HTTPConfiguration&) = delete;

    // Set by HTTPServer::listenOnPort; once a listener asked for port 0 is bound, the port it got.
    std::int64_t port() const { return port_.load(); }
    void setPort(std::int64_t port) { port_.store(port); }
    // None binds every interface; "localhost" the IPv4 and IPv6 loopback addresses; else an
    // address literal.
    const std::optional<std::string>& interface() const { return interface_; }
    void setInterface(std::optional<std::string> interface) { interface_ = std::move(interface); }

    // Each accepted connection first learns the peer's process, user and application identity.
    bool processInfoHeader() const { return processInfoHeader_; }
    void setProcessInfoHeader(bool value) { processInfoHeader_ = value; }
    // The connections carry TLS: the first record decides tunnel or terminate (needs sslManager).
    bool sslConnection() const { return sslConnection_; }
    void setSslConnection(bool value) { sslConnection_ = value; }
    const std::shared_ptr<SSLConnectionManager>& sslManager() const { return sslManager_; }
    void setSslManager(std::shared_ptr<SSLConnectionManager> manager) { sslManager_ = std::move(manager); }
    // Application identities exempt from TLS interception; none exempts nobody.
    const std::shared_ptr<KavloAppControlList>& appControlList() const { return appControlList_; }
    void setAppControlList(std::shared_ptr<KavloAppControlList> list) { appControlList_ = std::move(list); }
    // One responder of this class serves each connection; an invalid class is refused by the
    // server (error 120).
    const HTTPResponseClass& responseClass() const { return responseClass_; }
    void setResponseClass(HTTPResponseClass responseClass) { responseClass_ = std::move(responseClass); }
    // Handed to every responder of this listener.
    const HTTPResponseContextPtr& responseContext() const { return responseContext_; }
    void setResponseContext(HTTPResponseContextPtr context) { responseContext_ = std::move(context); }
    // Background processes whose traffic is filtered; none means no such rule.
    const std::shared_ptr<KavloBGAppFilterCache>& bgAppFilterCache() const { return bgAppFilterCache_; }
    void setBgAppFilterCache(std::shared_ptr<KavloBGAppFilterCache> cache) { bgAppFilterCache_ = std::move(cache); }

    // The kernel-extension back end is in use: a connection with processInfoHeader begins with
    // the 16-byte kext peer header instead of being looked up by its 4-tuple.
    bool kextPeerHeader() const { return kextPeerHeader_; }
    void setKextPeerHeader(bool value) { kextPeerHeader_ = value; }
    // Bounds of request header lines and fields; the line count stays at 100 whatever this says.
    const HTTPHeaderLimits& headerLimits() const { return headerLimits_; }
    void setHeaderLimits(const HTTPHeaderLimits& limits) { headerLimits_ = limits; }
    // Seconds a kept-alive connection waits for its next request line before it is closed.
    double idleTimeout() const { return idleTimeout_; }
    void setIdleTimeout(double seconds) { idleTimeout_ = seconds; }
    // Seconds the rest of a request header may take after its first line.
    double headerTimeout() const { return headerTimeout_; }
    void setHeaderTimeout(double seconds) { headerTimeout_ = seconds; }
    // Seconds each piece of a request body may take to arrive.
    double bodyTimeout() const { return bodyTimeout_; }
    void setBodyTimeout(double seconds) { bodyTimeout_ = seconds; }
    // Seconds a TLS connection has, from its first byte, to be tunnelled or secured.
    double handshakeTimeout() const { return handshakeTimeout_; }
    void setHandshakeTimeout(double seconds) { handshakeTimeout_ = seconds; }
    // The cap on one peer user's open connections on this listener; none: no cap. With a cap
    // the peer's user is looked up on every listener, processInfoHeader or not.
    const std::shared_ptr<PeerConnectionLimit>& connectionLimit() const { return connectionLimit_; }
    void setConnectionLimit(std::shared_ptr<PeerConnectionLimit> limit) { connectionLimit_ = std::move(limit); }
    // An accepted connection whose descriptor number is at or above this is closed at once,
    // so this listener leaves the descriptors above it to the others (the control port's
    // reserve); 0: no ceiling.
    int descriptorCeiling() const { return descriptorCeiling_; }
    void setDescriptorCeiling(int fd) { descriptorCeiling_ = fd; }
    // The clock of the socket time-outs and of lastResponseTime; none: the system clock.
    const ClockPtr& clock() const { return clock_; }
    void setClock(ClockPtr clock) { clock_ = std::move(clock); }
    // Who learns the peer; none: the server's own (see HTTPServer::Options).
    const std::shared_ptr<PeerIdentification>& peerIdentification() const { return peerIdentification_; }
    void setPeerIdentification(std::shared_ptr<PeerIdentification> p) { peerIdentification_ = std::move(p); }

    // KAVLO_REDIRECTOR ("kext" sets kextPeerHeader), the header limits and the read time-outs
    // (KAVLO_HEADER_TIMEOUT, KAVLO_BODY_TIMEOUT, KAVLO_IDLE_TIMEOUT, KAVLO_TLS_HANDSHAKE_TIMEOUT).
    void applyDeployment(const Deployment& deployment);

private:
    std::atomic<std::int64_t> port_{0};
    std::optional<std::string> interface_;
    bool processInfoHeader_ = false;
    bool sslConnection_ = false;
    std::shared_ptr<SSLConnectionManager> sslManager_;
    std::shared_ptr<KavloAppControlList> appControlList_;
    HTTPResponseClass responseClass_;
    HTTPResponseContextPtr responseContext_;
    std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache_;

    bool kextPeerHeader_ = false;
    HTTPHeaderLimits headerLimits_;
    double idleTimeout_ = kDefaultIdleTimeout;
    double headerTimeout_ = kDefaultHeaderTimeout;
    double bodyTimeout_ = kDefaultBodyTimeout;
    double handshakeTimeout_ = kDefaultHandshakeTimeout;
    std::shared_ptr<PeerConnectionLimit> connectionLimit_;
    int descriptorCeiling_ = 0;
    ClockPtr clock_;
    std::shared_ptr<PeerIdentification> peerIdentification_;
};

using HTTPConfigurationPtr = std::shared_ptr<HTTPConfiguration>;

}  // namespace kavlo
