#include "service/KavloService/Proxy/Connections/HTTPConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <list>
#include <utility>

#include "platform/base/AsciiText.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/KavloService/Proxy/TLS/TLSHandshakePacket.h"

namespace kavlo {
namespace {

const Data kCRLF = toData("\r\n");

std::string_view view(const Data& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string describeOptional(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

using ascii::trim;

// A Connection field naming "close" among its options.
bool asksToClose(const HTTPMessage& message) {
    auto field = message.headerField("Connection");
    if (!field) return false;
    std::string_view rest(*field);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view option = trim(rest.substr(0, comma));
        if (ascii::iequals(option, "close")) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

bool asksToKeepAlive(const HTTPMessage& message) {
    auto field = message.headerField("Connection");
    return field && ascii::iequals(trim(*field), "keep-alive");
}

std::uint32_t readLittleEndian32(const Data& data, std::size_t offset) {
    const std::uint8_t* p = data.data() + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::optional<TcpEndpoint> endpointOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) return std::nullopt;
    return TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length);
}

}  // namespace

struct HTTPConnection::State {
    bool started = false;
    bool ended = false;    // socketDidDisconnect has run
    bool closing = false;  // a close was asked for
    bool tunnel = false;

    // The request side.
    bool requestActive = false;  // a header was handed over, its body is still being read
    std::string requestMethod;
    bool closeAfterReply = false;  // the request or the reply asked to close

    // The reply side, framed from the header the responder wrote.
    bool replyActive = false;   // a reply header was written, the reply's end not yet seen
    bool replyToClose = false;  // the reply ends with the connection
    bool replyPending = false;  // a reply is owed or still being written: no new request yet
    HTTPBodyFraming replyFraming;
    std::size_t pendingWrites = 0;
    // One entry per write handed to the socket, in order (null for writes nobody waits on).
    std::list<Task> writeCompletions;  // a list: an empty deque holds a block, and most are empty
    // A piece of the client's tunnel bytes is with the responder, not yet passed on.
    bool tunnelPieceInFlight = false;
    // The same for a piece of a request body.
    bool bodyPieceInFlight = false;
    // The tunnel runs as a relay between the two sockets, without us.
    bool socketRelay = false;
    // Set while the client has gone but its last tunnel piece is still on its way out: the
    // connection keeps itself (and so the responder) until that piece went.
    std::shared_ptr<HTTPConnection> lingering;

    AbsoluteTime responseCompleteTime = 0;

    // The ClientHello being pre-read: the stream length asked for and when it must be in.
    std::size_t helloWanted = 0;
    double helloDeadline = 0;
    // Until the TLS connection is tunnelled or secured.
    TimerHandlePtr handshakeDeadline;
    // When the request header being read must be complete.
    double headerDeadline = 0;
    // The user this connection counts against (see PeerConnectionLimit).
    std::optional<std::int32_t> admittedUid;
};

std::shared_ptr<HTTPConnection> HTTPConnection::create(AsyncSocketPtr socket, HTTPConfigurationPtr configuration,
                                                       std::weak_ptr<HTTPConnectionDelegate> delegate,
                                                       ExecutorPtr connectionQueue,
                                                       std::shared_ptr<PeerIdentification> peerIdentification) {
    std::shared_ptr<HTTPConnection> connection(new HTTPConnection(std::move(socket), std::move(configuration),
                                                                  std::move(delegate), std::move(connectionQueue),
                                                                  std::move(peerIdentification)));
    connection->asyncSocket_->setDelegate(std::weak_ptr<AsyncSocketDelegate>(connection), connection->connectionQueue_);
    return connection;
}

HTTPConnection::HTTPConnection(AsyncSocketPtr socket, HTTPConfigurationPtr configuration,
                               std::weak_ptr<HTTPConnectionDelegate> delegate, ExecutorPtr connectionQueue,
                               std::shared_ptr<PeerIdentification> peerIdentification)
    : asyncSocket_(std::move(socket)),
      configuration_(configuration ? std::move(configuration) : std::make_shared<HTTPConfiguration>()),
      delegate_(std::move(delegate)),
      connectionQueue_(std::move(connectionQueue)),
      peerIdentification_(configuration_->peerIdentification() ? configuration_->peerIdentification()
                                                               : std::move(peerIdentification)),
      clock_(configuration_->clock() ? configuration_->clock() : Clock::system()),
      state_(std::make_unique<State>()) {}

HTTPConnection::~HTTPConnection() = default;

void HTTPConnection::start() {
    connectionQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startConnection();
    });
}

void HTTPConnection::close() {
    connectionQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closeNow();
    });
}

void HTTPConnection::closeNow() {
    if (state_->ended) return;
    state_->closing = true;
    asyncSocket_->disconnect();
}

// --- start and peer identification ---

void HTTPConnection::startConnection() {
    if (state_->started || state_->ended) return;
    state_->started = true;
    if (configuration_->processInfoHeader()) {
        fetchProcessInformation();
    } else if (configuration_->connectionLimit() && peerIdentification_) {
        fetchPeerUser();
    } else {
        afterIdentification();
    }
}

void HTTPConnection::fetchPeerUser() {
    const int fd = asyncSocket_->socketFD();
    auto peer = fd >= 0 ? endpointOf(fd, true) : std::nullopt;
    auto local = fd >= 0 ? endpointOf(fd, false) : std::nullopt;
    if (!peer || !local) {
        afterIdentification();
        return;
    }
    peerIdentification_->identifyUser(*peer, *local, connectionQueue_,
                                      [weak = weak_from_this()](std::optional<std::int32_t> uid) {
                                          auto self = weak.lock();
                                          if (!self || self->state_->ended) return;
                                          // A peer the kernel does not list is not local: no
                                          // user's share to count it in.
                                          if (uid && !self->admitPeer(*uid)) return;
                                          self->afterIdentification();
                                      });
}

bool HTTPConnection::admitPeer(std::int32_t uid) {
    const auto& limit = configuration_->connectionLimit();
    if (!limit) return true;
    if (!limit->admit(static_cast<uid_t>(uid), shared_from_this())) {
        refusePeer(uid);
        return false;
    }
    state_->admittedUid = uid;
    return true;
}

void HTTPConnection::refusePeer(std::int32_t uid) {
    static std::atomic<double> lastLogged{-1e9};
    const double now = clock_->monotonicNow();
    if (now - lastLogged.load() >= 60) {
        lastLogged.store(now);
        log::warn("HTTPConnection: user ", uid, " holds ",
                  configuration_->connectionLimit() ? configuration_->connectionLimit()->perUid() : 0,
                  " busy connections on port ", configuration_->port(), "; refusing more");
    }
    closeNow();
}

void HTTPConnection::fetchProcessInformation() {
    if (configuration_->kextPeerHeader()) {
        asyncSocket_->readDataToLength(kKextHeaderLength, kKextHeaderTimeout, kTagKextHeader);
        return;
    }
    const int fd = asyncSocket_->socketFD();
    auto peer = fd >= 0 ? endpointOf(fd, true) : std::nullopt;
    auto local = fd >= 0 ? endpointOf(fd, false) : std::nullopt;
    if (!peer || !local || !peerIdentification_) {
        afterIdentification();
        return;
    }
    // The peer's socket is connected to where it meant to go: under redirection that is the
    // pre-NAT destination, else our own address.
    TcpEndpoint target = *local;
    const OriginalDestination destination = PeerLookup::originalDestination(fd);
    if (destination.status == OriginalDestinationStatus::redirected && destination.endpoint) {
        originalDestination_ = destination.endpoint;
        originalDestinationIP_ = destination.endpoint->ipv4Number();
        target = *destination.endpoint;
    }
    // The user's share is asked for as soon as the user is known, so that a connection over it
    // never waits for, nor costs, the look for its process.
    PeerIdentification::Admission admit;
    if (configuration_->connectionLimit()) {
        admit = [key = this, weak = weak_from_this(), limit = configuration_->connectionLimit()](uid_t uid) {
            return limit->admit(uid, key, weak);
        };
    }
    peerIdentification_->identifyPeer(
        *peer, target, configuration_->bgAppFilterCache(), connectionQueue_,
        [weak = weak_from_this()](PeerIdentification::Result result) {
            if (auto self = weak.lock()) self->didIdentifyPeer(result);
        },
        std::move(admit));
}

void HTTPConnection::didIdentifyPeer(const PeerIdentification::Result& result) {
    if (result.admitted == true) {
        // Counted in its user's share from the moment it was let in.
        state_->admittedUid = result.uid;
        if (state_->ended) {
            if (const auto& limit = configuration_->connectionLimit())
                limit->leave(static_cast<uid_t>(result.uid), this);
            state_->admittedUid.reset();
        }
    }
    if (state_->ended) return;
    if (!result.identified) {
        // Without a user there is no profile to filter under, and passing it on unfiltered
        // would be a way around the filter.
        log::warn("HTTPConnection: the user behind a connection could not be found; closing");
        closeNow();
        return;
    }
    peerPID_ = result.pid;
    peerUID_ = result.uid;
    peerInode_ = result.inode;
    identity_ = result.application;
    if (result.admitted == false) return refusePeer(peerUID_);
    if (!result.admitted && !admitPeer(peerUID_)) return;
    afterIdentification();
}

void HTTPConnection::kextHeaderData(const Data& data) {
    if (data.size() != kKextHeaderLength || readLittleEndian32(data, 4) != kKextHeaderMagic) {
        log::warn("HTTPConnection: ********** Invalid header magic received **********");
        closeNow();
        return;
    }
    peerPID_ = static_cast<std::int32_t>(readLittleEndian32(data, 0));
    peerUID_ = static_cast<std::int32_t>(readLittleEndian32(data, 8));
    originalDestinationIP_ = readLittleEndian32(data, 12);
    if (!admitPeer(peerUID_)) return;
    if (originalDestinationIP_ != 0) {
        TcpEndpoint destination;
        destination.family = AF_INET;
        destination.addr[0] = static_cast<std::uint8_t>(originalDestinationIP_ >> 24);
        destination.addr[1] = static_cast<std::uint8_t>(originalDestinationIP_ >> 16);
        destination.addr[2] = static_cast<std::uint8_t>(originalDestinationIP_ >> 8);
        destination.addr[3] = static_cast<std::uint8_t>(originalDestinationIP_);
        originalDestination_ = destination;  // port unknown (0)
    }
    if (peerPID_ <= 0 || !peerIdentification_) {
        afterIdentification();
        return;
    }
    peerIdentification_->identifyProcess(peerPID_, configuration_->bgAppFilterCache(), connectionQueue_,
                                         [weak = weak_from_this()](PeerIdentification::ApplicationIdentity identity) {
                                             auto self = weak.lock();
                                             if (!self || self->state_->ended) return;
                                             self->identity_ = std::move(identity);
                                             self->afterIdentification();
                                         });
}

void HTTPConnection::afterIdentification() {
    if (state_->ended) return;
    if (configuration_->sslConnection()) {
        armHandshakeDeadline();
        asyncSocket_->prereadDataToLength(TLSHandshakePacket::kRecordHeaderLength, kRecordHeaderTimeout,
                                          kTagRecordHeader);
    } else {
        waitForNewRequest();
    }
}

// --- the TLS decision ---

void HTTPConnection::armHandshakeDeadline() {
    const double timeout = configuration_->handshakeTimeout();
    if (timeout < 0) return;
    state_->handshakeDeadline = clock_->callAfter(timeout, connectionQueue_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state_->ended || self->state_->closing || self->state_->tunnel) return;
        if (self->asyncSocket_->isSecure()) return;
        log::info("HTTPConnection: TLS handshake not done in time (", self->peerPID_, "); closing");
        self->closeNow();
    });
}

void HTTPConnection::cancelHandshakeDeadline() {
    if (state_->handshakeDeadline) state_->handshakeDeadline->cancel();
    state_->handshakeDeadline.reset();
}

void HTTPConnection::recordHeaderPreread(const Data& data) {
    if (data.size() < TLSHandshakePacket::kRecordHeaderLength) {
        log::warn("HTTPConnection: ********** Internal error: preread size: ", data.size());
        closeNow();
        return;
    }
    // The whole ClientHello, however many records and segments it takes, within one time-out.
    state_->helloDeadline = clock_->monotonicNow() + kRecordTimeout;
    recordPreread(data);
}

void HTTPConnection::recordPreread(const Data& data) {
    const auto progress =
        TLSHandshakePacket::assessClientHello(std::span<const std::uint8_t>(data.data(), data.size()));
    switch (progress.state) {
        case TLSHandshakePacket::HelloState::kComplete: decideTunnelOrTerminate(progress.serverName); return;
        case TLSHandshakePacket::HelloState::kRefused:
            // Not a ClientHello we can read: no name.
            decideTunnelOrTerminate(std::nullopt);
            return;
        case TLSHandshakePacket::HelloState::kNeedMore: break;
    }
    if (data.size() < state_->helloWanted) {
        log::warn("HTTPConnection: TLS header not complete! Disconnecting");
        closeNow();
        return;
    }
    const double left = state_->helloDeadline - clock_->monotonicNow();
    if (left <= 0) {
        closeNow();
        return;
    }
    state_->helloWanted = progress.bytesWanted;
    asyncSocket_->prereadDataToLength(progress.bytesWanted, left, kTagRecord);
}

std::optional<std::string> HTTPConnection::decidableServerName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string lowered = ascii::lowercased(name);
    if (!SSLConnectionManager::isPlainHostName(lowered)) return std::nullopt;
    return lowered;
}

void HTTPConnection::decideTunnelOrTerminate(const std::optional<std::string>& receivedName) {
    const auto& manager = configuration_->sslManager();
    if (!manager) {
        log::error("HTTPConnection: TLS listener without a TLS manager; closing");
        closeNow();
        return;
    }
    const bool blankName = !receivedName || trim(*receivedName).empty();
    const std::optional<std::string> serverName = blankName ? std::nullopt : decidableServerName(*receivedName);
    if (!blankName && !serverName) {
        // Never tunnelled: the relay would go wherever the client says.
        log::warn("HTTPConnection: TLS server name that is not a host name (", peerPID_, ": ",
                  describeOptional(identity_.identity), "); closing");
        closeNow();
        return;
    }
    const bool mapped = manager->account() && manager->account()->profileFactsForUID(peerUID_);
    if (mapped && blankName) {
        // A relay to the original destination would pass the filter by.
        log::warn("HTTPConnection: TLS without a server name from a filtered user (", peerPID_, ": ",
                  describeOptional(identity_.identity), "); closing");
        closeNow();
        return;
    }
    bool tunnel;
    if (mapped) {
        // A process we could not name is filtered under its user's profile, with no exemption.
        const bool named =
            identity_.found && identity_.identity && (identity_.backgroundApp || !trim(*identity_.identity).empty());
        tunnel = named && configuration_->appControlList() &&
                 configuration_->appControlList()->shouldExemptAppIdentifier(*identity_.identity);
    } else {
        tunnel = !identity_.found || blankName || !identity_.identity;
        if (!tunnel && !identity_.backgroundApp && trim(*identity_.identity).empty()) tunnel = true;
        if (!tunnel && configuration_->appControlList() &&
            configuration_->appControlList()->shouldExemptAppIdentifier(*identity_.identity)) {
            tunnel = true;
        }
    }
    if (!tunnel && manager->shouldTunnelForDomain(*serverName, peerUID_)) tunnel = true;
    if (!tunnel) {
        terminateTLS(*serverName);
        return;
    }

    log::info("HTTPConnection: Tunneling https for ", describeOptional(serverName), " (", peerPID_, ": ",
              describeOptional(identity_.identity), ")");
    std::string authority;
    if (!blankName) {
        authority = *serverName;
    } else if (originalDestination_) {
        // Where the client meant to go; never the unspecified address.
        const TcpEndpoint& d = *originalDestination_;
        if (d.family == AF_INET6) authority.append("[").append(d.addressString()).append("]");
        else authority = d.addressString();
        if (d.port != 0 && d.port != 443) authority.append(":").append(std::to_string(d.port));
    } else {
        log::warn("HTTPConnection: no server name and no original destination to tunnel to (", peerPID_, ": ",
                  describeOptional(identity_.identity), "); closing");
        closeNow();
        return;
    }
    tunnelThisConnectionWithRequestURL(URL::parse("https://" + authority + "/"));
}

void HTTPConnection::terminateTLS(const std::string& serverName) {
    configuration_->sslManager()->tlsSettingsForDomain(
        serverName, peerUID_, [weak = weak_from_this(), queue = connectionQueue_, serverName](TlsSettingsPtr settings) {
            queue->post([weak, settings = std::move(settings), serverName] {
                auto self = weak.lock();
                if (!self || self->state_->ended) return;
                if (!settings) {
                    // Debug only: one line per refused connection would let a flood of names
                    // flood the log; the store logs the reason.
                    log::debug("HTTPConnection: ******** NO TLS Settings for (", self->peerPID_, ": ", serverName,
                               ") **********");
                    self->closeNow();
                    return;
                }
                // The pre-read ClientHello is still in the socket and starts the handshake.
                self->asyncSocket_->startTLS(settings);
            });
        });
}

// --- requests ---

void HTTPConnection::waitForNewRequest() {
    if (state_->ended || state_->closing || state_->tunnel) return;
    request_ = HTTPMessage::initEmptyRequest(configuration_->headerLimits());
    numHeaderLines_ = 0;
    state_->requestActive = false;
    state_->replyPending = false;
    idleSince_.store(clock_->monotonicNow(), std::memory_order_relaxed);
    asyncSocket_->readDataToData(kCRLF, configuration_->idleTimeout(), configuration_->headerLimits().maxLineLength,
                                 kTagHeaderLine);
}

void HTTPConnection::incomingHeaderData(const Data& data, long tag) {
    (void)tag;
    if (numHeaderLines_ == 0) {
        // The whole rest of the header within one time-out, however it trickles in.
        idleSince_.store(-1, std::memory_order_relaxed);
        state_->headerDeadline = clock_->monotonicNow() + configuration_->headerTimeout();
    }
    if (!request_.appendData(data)) {
        // The reasons are the parser's own fixed texts, never the client's bytes.
        log::warn("HTTPConnection: ******** Invalid request: incoming header ********** from user ", peerUID_, ": ",
                  request_.failureReason());
        closeNow();
        return;
    }
    if (!request_.isHeaderComplete()) {
        if (++numHeaderLines_ > kMaxHeaderLines) {
            closeNow();
            return;
        }
        const double left = std::min(kHeaderLineTimeout, state_->headerDeadline - clock_->monotonicNow());
        if (left <= 0) {
            log::info("HTTPConnection: request header not complete in time; closing");
            closeNow();
            return;
        }
        asyncSocket_->readDataToData(kCRLF, left, configuration_->headerLimits().maxLineLength, kTagHeaderLine);
        return;
    }

    setRequestFacts(request_);
    state_->requestMethod = request_.method();
    state_->closeAfterReply =
        asksToClose(request_) || (request_.version() == kHTTPVersion1_0 && !asksToKeepAlive(request_));
    state_->replyPending = true;
    state_->requestActive = true;
    ensureResponder();
    if (state_->ended || state_->closing) return;

    HTTPBodyFraming::Limits limits;
    limits.maxLineLength = configuration_->headerLimits().maxLineLength;
    // Trailer lines count on from the header's (the final empty line among them).
    limits.maxTrailerLines = static_cast<std::size_t>(std::max<std::int64_t>(0, kMaxHeaderLines - numHeaderLines_ - 1));
    limits.maxBody = 0;  // passed on piece by piece, never held
    requestFraming_ = HTTPBodyFraming::forRequest(request_, limits);
    if (requestFraming_.kind() == HTTPBodyFraming::Kind::kInvalid) {
        const std::string url = request_.url() ? request_.url()->absoluteString() : request_.requestTarget();
        if (auto length = request_.headerField("Content-Length");
            length && !request_.headerField("Transfer-Encoding")) {
            log::warn("HTTPConnection: ********** Invalid request (", url, "): parsing content length:", *length,
                      " ********* from user ", peerUID_);
        } else {
            log::warn("HTTPConnection: ******** Invalid request (", url, "): refused body framing ******* from user ",
                      peerUID_);
        }
        closeNow();
        return;
    }
    readNextBodyPart();
}

void HTTPConnection::setRequestFacts(HTTPMessage& request) const {
    request.setUid(peerUID_);
    request.setPid(static_cast<std::uint64_t>(peerPID_ > 0 ? peerPID_ : 0));
    request.setDestIP(originalDestinationIP_);
    request.setProcessName(identity_.identity);
    if (configuration_->sslConnection()) request.setSslRequest(true);
}

void HTTPConnection::ensureResponder() {
    if (response_) {
        response_->resetWithNewRequest(request_);
        return;
    }
    response_ =
        configuration_->responseClass().create(request_, std::weak_ptr<HTTPResponseDelegate>(shared_from_this()),
                                               connectionQueue_, configuration_->responseContext());
    if (!response_) {
        log::error("HTTPConnection: the listener's responder class made no responder; closing");
        closeNow();
    }
}

void HTTPConnection::readNextBodyPart() {
    if (state_->ended || state_->closing || state_->tunnel) return;
    if (requestFraming_.isComplete()) {
        requestComplete();
        return;
    }
    const auto next = requestFraming_.nextRead(kBodyReadPiece);
    const double timeout = configuration_->bodyTimeout();
    long tag = kTagBody;
    switch (requestFraming_.state()) {
        case HTTPBodyFraming::State::kBody: tag = kTagBody; break;
        case HTTPBodyFraming::State::kChunkSize: tag = kTagChunkSize; break;
        case HTTPBodyFraming::State::kChunkData: tag = kTagChunkData; break;
        case HTTPBodyFraming::State::kChunkEnd: tag = kTagChunkEnd; break;
        case HTTPBodyFraming::State::kTrailer: tag = kTagTrailer; break;
        case HTTPBodyFraming::State::kDone:
        case HTTPBodyFraming::State::kFailed: break;
    }
    switch (next.type) {
        case HTTPBodyFraming::Read::Type::kLine: asyncSocket_->readDataToData(kCRLF, timeout, next.amount, tag); break;
        case HTTPBodyFraming::Read::Type::kBytes:
        case HTTPBodyFraming::Read::Type::kAny:
            asyncSocket_->readDataToLength(std::max<std::size_t>(next.amount, 1), timeout, tag);
            break;
        case HTTPBodyFraming::Read::Type::kDone: requestComplete(); break;
    }
}

void HTTPConnection::incomingBodyData(const Data& data, long tag) {
    const std::size_t used = requestFraming_.consume(view(data));
    if (requestFraming_.hasFailed() || used != data.size()) {
        const std::string url = request_.url() ? request_.url()->absoluteString() : request_.requestTarget();
        switch (requestFraming_.failure()) {
            case HTTPBodyFraming::Failure::kBadChunkSize:
                log::warn("HTTPConnection: *******  Invalid request (", url, "): strtoull **********");
                break;
            case HTTPBodyFraming::Failure::kBadChunkEnd:
                if (tag == kTagChunkEnd) {
                    log::warn("HTTPConnection: ******** Invalid request (", url, "): chunk trailer *******");
                }
                break;
            default: break;
        }
        closeNow();
        return;
    }
    // Checked before it is passed on, so the responder never relays a broken framing. The next
    // piece is read once the responder passed this one on: an upstream that reads slowly slows
    // the client's upload instead of filling our memory.
    if (!response_) {
        readNextBodyPart();
        return;
    }
    state_->bodyPieceInFlight = true;
    response_->appendRequestDataWithCompletion(data, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->state_->bodyPieceInFlight) return;
        self->state_->bodyPieceInFlight = false;
        self->readNextBodyPart();
    });
}

void HTTPConnection::requestComplete() {
    state_->requestActive = false;
    // Nothing more is read until the reply to this request has been written.
    if (!state_->replyPending) waitForNewRequest();
}

void HTTPConnection::replyComplete() {
    state_->replyActive = false;
    if (state_->closeAfterReply || state_->replyToClose) {
        state_->closing = true;
        asyncSocket_->disconnectAfterWriting();
        return;
    }
    if (state_->pendingWrites > 0) return;  // socketDidWriteDataWithTag finishes it
    state_->replyPending = false;
    if (!state_->requestActive) waitForNewRequest();
}

// --- tunnels ---

void HTTPConnection::tunnelThisConnectionWithRequestURL(const std::optional<URL>& url) {
    if (state_->ended || state_->closing) return;
    request_ = url ? HTTPMessage::initRequestWithMethod("GET", *url, kHTTPVersion1_1)
                   : HTTPMessage::initEmptyRequest(configuration_->headerLimits());
    if (url && url->scheme() == "https") request_.setSslRequest(true);
    request_.setTunneledRequest(true);
    state_->tunnel = true;
    cancelHandshakeDeadline();
    state_->replyActive = false;
    state_->requestActive = false;
    ensureResponder();
    if (state_->ended || state_->closing) return;
    readTunnel();
}

void HTTPConnection::readTunnel() {
    if (state_->ended || state_->closing || !state_->tunnel || state_->socketRelay) return;
    asyncSocket_->readDataWithTimeout(-1, kTagTunnel, kMaxReadPiece);
}

void HTTPConnection::tunnelDataRead(const Data& data) {
    if (!response_) return;
    // The next piece is read only once the responder passed this one on: a far end that does
    // not read stalls this client instead of filling our memory.
    state_->tunnelPieceInFlight = true;
    response_->appendRequestDataWithCompletion(data, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tunnelPieceWritten();
    });
}

void HTTPConnection::tunnelPieceWritten() {
    if (!state_->tunnelPieceInFlight) return;
    state_->tunnelPieceInFlight = false;
    if (state_->lingering) {
        finishDisconnect();
        return;
    }
    readTunnel();
}

// --- the responder's output ---

void HTTPConnection::responseReceivedHeaderData(HTTPResponse& response, const Data& data, std::int64_t statusCode) {
    (void)response;
    if (state_->ended || state_->closing) return;
    if (state_->tunnel) {
        queueWrite(data, kResponseHeaderTimeout, kTagResponseHeader, nullptr);
        return;
    }
    if (statusCode == 101) {
        queueWrite(data, kResponseHeaderTimeout, kTagResponseHeader, nullptr);
        tunnelThisConnectionWithRequestURL(std::nullopt);
        return;
    }

    // The reply's own framing tells where it ends; a header we cannot read ends with the
    // connection.
    const std::string_view bytes = view(data);
    const auto end = bytes.find("\r\n\r\n");
    HTTPMessage header = HTTPMessage::initEmptyResponse();
    const bool parsed =
        end != std::string_view::npos && header.appendData(bytes.substr(0, end + 4)) && header.isHeaderComplete();
    const int status = parsed ? header.statusCode() : static_cast<int>(statusCode);
    if (status >= 100 && status < 200) {
        queueWrite(data, kResponseHeaderTimeout, kTagResponseHeader, nullptr);
        return;  // an interim reply: the final one follows
    }
    // The client asked to close: its reply says so, whatever the upstream hop said (hop-by-hop
    // fields do not come through it).
    if (parsed && state_->closeAfterReply && !asksToClose(header)) {
        Data marked(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end + 2));
        static constexpr std::string_view kClose = "Connection: close\r\n";
        marked.insert(marked.end(), kClose.begin(), kClose.end());
        marked.insert(marked.end(), data.begin() + static_cast<std::ptrdiff_t>(end + 2), data.end());
        queueWrite(marked, kResponseHeaderTimeout, kTagResponseHeader, nullptr);
    } else {
        queueWrite(data, kResponseHeaderTimeout, kTagResponseHeader, nullptr);
    }

    state_->replyActive = true;
    state_->replyPending = true;
    state_->replyToClose = false;
    if (parsed) {
        state_->replyFraming = HTTPBodyFraming::forResponse(header, state_->requestMethod);
        if (asksToClose(header)) state_->closeAfterReply = true;
    }
    const auto kind = parsed ? state_->replyFraming.kind() : HTTPBodyFraming::Kind::kInvalid;
    if (kind == HTTPBodyFraming::Kind::kToClose || kind == HTTPBodyFraming::Kind::kInvalid) {
        state_->replyToClose = true;
        return;  // ends when the responder says so
    }
    if (end + 4 < bytes.size()) state_->replyFraming.consume(bytes.substr(end + 4));
    if (state_->replyFraming.isComplete() || state_->replyFraming.hasFailed()) {
        if (state_->replyFraming.hasFailed()) state_->closeAfterReply = true;
        replyComplete();
    }
}

void HTTPConnection::queueWrite(Data data, double timeout, long tag, Task written) {
    ++state_->pendingWrites;
    state_->writeCompletions.push_back(std::move(written));
    asyncSocket_->writeData(std::move(data), timeout, tag);
}

void HTTPConnection::responseReceivedBodyData(HTTPResponse& response, const Data& data) {
    responseReceivedBodyDataWithCompletion(response, data, nullptr);
}

void HTTPConnection::responseReceivedBodyDataWithCompletion(HTTPResponse& response, const Data& data, Task written) {
    responseReceivedOwnedBodyData(response, data, std::move(written));
}

void HTTPConnection::responseReceivedOwnedBodyData(HTTPResponse& response, Data data, Task written) {
    (void)response;
    // A closed connection writes nothing more; the responder is cleaned up, so its next read
    // is never wanted.
    if (state_->ended || state_->closing) return;
    // The framing sees the bytes before the write queue takes them over.
    const bool framed = !state_->tunnel && state_->replyActive && !state_->replyToClose;
    if (framed) state_->replyFraming.consume(view(data));
    queueWrite(std::move(data), -1, kTagResponseBody, std::move(written));
    if (!framed) return;
    if (state_->replyFraming.isComplete() || state_->replyFraming.hasFailed()) {
        if (state_->replyFraming.hasFailed()) state_->closeAfterReply = true;
        replyComplete();
    }
}

void HTTPConnection::finishedReceivingDataForResponse(HTTPResponse& response) {
    (void)response;
    state_->responseCompleteTime = clock_->absoluteNow();
    if (state_->ended || state_->closing || state_->tunnel || !state_->replyActive) return;
    // A reply framed to the close ends here; one that stopped short of its own framing leaves
    // the client unable to tell where the next reply starts, so it ends the connection too.
    state_->closeAfterReply = true;
    replyComplete();
}

void HTTPConnection::connectionShouldCloseForResponse(HTTPResponse& response) {
    (void)response;
    if (state_->ended || state_->closing) return;
    state_->closing = true;
    asyncSocket_->disconnectAfterWriting();
}

AbsoluteTime HTTPConnection::lastResponseTime() { return state_->responseCompleteTime; }

bool HTTPConnection::relayTunnelWithSocket(HTTPResponse& response, const AsyncSocketPtr& upstream) {
    (void)response;
    KAVLO_ASSERT_ON(connectionQueue_);
    if (state_->ended || state_->closing || !state_->tunnel || state_->socketRelay) return false;
    // Plain TCP both ways and one strand: the bytes go kernel to kernel, each direction's end
    // reaches the other peer as a half-close. Tunnels keep no idle time-out of their own.
    if (!asyncSocket_->relayWith(upstream, AsyncSocket::RelayOptions{})) return false;
    state_->socketRelay = true;
    return true;
}

// --- socket callbacks ---

void HTTPConnection::socketDidReadData(AsyncSocket& socket, Data data, long tag) {
    KAVLO_ASSERT_ON(connectionQueue_);
    (void)socket;
    if (state_->ended || state_->closing) return;
    switch (tag) {
        case kTagKextHeader: kextHeaderData(data); break;
        case kTagHeaderLine: incomingHeaderData(data, tag); break;
        case kTagBody:
        case kTagChunkSize:
        case kTagChunkData:
        case kTagChunkEnd:
        case kTagTrailer: incomingBodyData(data, tag); break;
        case kTagTunnel: tunnelDataRead(data); break;
        default: break;
    }
}

void HTTPConnection::socketDidPrereadData(AsyncSocket& socket, Data data, long tag) {
    KAVLO_ASSERT_ON(connectionQueue_);
    (void)socket;
    if (state_->ended || state_->closing) return;
    if (tag == kTagRecordHeader) {
        recordHeaderPreread(data);
    } else {
        recordPreread(data);
    }
}

void HTTPConnection::socketDidWriteDataWithTag(AsyncSocket& socket, long tag) {
    KAVLO_ASSERT_ON(connectionQueue_);
    (void)socket, (void)tag;
    if (state_->pendingWrites > 0) --state_->pendingWrites;
    if (!state_->writeCompletions.empty()) {
        Task written = std::move(state_->writeCompletions.front());
        state_->writeCompletions.pop_front();
        if (written && !state_->ended) written();
    }
    if (state_->ended || state_->closing || state_->tunnel) return;
    if (state_->pendingWrites == 0 && state_->replyPending && !state_->replyActive) {
        state_->replyPending = false;
        if (!state_->requestActive) waitForNewRequest();
    }
}

void HTTPConnection::socketDidSecure(AsyncSocket& socket) {
    KAVLO_ASSERT_ON(connectionQueue_);
    (void)socket;
    cancelHandshakeDeadline();
    if (state_->ended || state_->closing) return;
    waitForNewRequest();
}

void HTTPConnection::socketDidDisconnect(AsyncSocket& socket, const OptError& error) {
    KAVLO_ASSERT_ON(connectionQueue_);
    (void)socket, (void)error;
    if (state_->ended) return;
    state_->ended = true;
    // The responder is cleaned up below: nothing waits for these writes any more.
    state_->writeCompletions.clear();
    asyncSocket_->setDelegate(static_cast<AsyncSocketDelegate*>(nullptr), nullptr);
    if (state_->tunnel && state_->tunnelPieceInFlight && response_) {
        // The client closed (or half-closed) right after its last bytes: cleaning up now would
        // drop them on the way to the far end.
        state_->lingering = shared_from_this();
        return;
    }
    finishDisconnect();
}

void HTTPConnection::finishDisconnect() {
    // Keep ourselves alive to the end of this call: the server drops its reference on its queue.
    auto keep = shared_from_this();
    idleSince_.store(-1, std::memory_order_relaxed);
    cancelHandshakeDeadline();
    if (state_->admittedUid) {
        if (const auto& limit = configuration_->connectionLimit()) {
            limit->leave(static_cast<uid_t>(*state_->admittedUid), this);
        }
        state_->admittedUid.reset();
    }
    if (peerInode_ != 0 && peerIdentification_) {
        PeerIdentification::Result ended;
        ended.identified = true;
        ended.uid = peerUID_;
        ended.inode = peerInode_;
        peerIdentification_->connectionEnded(ended);
        peerInode_ = 0;
    }
    state_->lingering.reset();
    state_->tunnelPieceInFlight = false;
    state_->bodyPieceInFlight = false;
    if (response_) {
        HTTPResponsePtr response = std::move(response_);
        response->setDelegate({});
        response->cleanup();
    }
    request_ = HTTPMessage();
    if (auto delegate = delegate_.lock()) delegate->connectionDidDisconnect(*this);
}

}  // namespace kavlo
