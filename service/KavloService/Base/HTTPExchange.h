#pragma once

// One outgoing HTTP/1.1 exchange over AsyncSocket: connect (with a time-out), verified TLS for
// https (TLS 1.2 or later, chain and host name checked against the system store plus the extra
// trust anchors), write the request, read the header with HTTPMessage and the body with
// HTTPBodyFraming, hand the body to a sink (memory up to a cap, or a file streamed to disk), all
// under one overall time-out on the injected clock.
//
// The rule: every request the service makes over its own sockets (side lists, the update feed
// and packages, the device-management channel, the connectivity probes, pictures) goes through
// this class. URLSession
// (libcurl) is only for the two web-service client libraries. There is no third way.
//
// Every request sent gets exactly one completion, on the executor given at creation (while it
// still runs tasks), never from inside send(): a whole reply, or an error in "NSURLErrorDomain"
// (-1000 bad URL, -1002 unsupported scheme, -1001 timed out, -999 cancelled, -1011 bad reply,
// -1007 too many redirects, -1103 body over the cap, -3000/-3003 the file sink failed, else the
// socket's own error), or
// the request's own error from its onHeader/onBody check. Cancelling, or releasing the object,
// completes what is running and queued with -999.
//
// Requests run one at a time in the order sent. With `keepConnection` the socket stays open for
// the next request to the same scheme, host and port when the reply allows it (HTTP/1.1 without
// "Connection: close", or HTTP/1.0 with "Connection: keep-alive", and a body framed by length or
// chunks); otherwise it is closed after the reply. A kept socket the server closes while idle is
// replaced at the next request; one it closes just as that request goes out ends the request
// with the socket's error, and sending it again is the caller's choice (it may not be
// idempotent).
//
// Redirects are followed only through the request's onRedirect hook, which sees each one and
// decides; without it a 3xx reply is a reply like any other.
//
// The executor must be serial (a DispatchQueue or a strand): the socket's events, the sink's
// writes and the request's callbacks run there. File writes make it a poor fit for an I/O
// strand. send() and cancel() may be called from any thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/HTTPBodyFraming.h"
#include "common/HTTPMessage.h"
#include "platform/base/Error.h"
#include "platform/dispatch/Clock.h"
#include "platform/file/AtomicFileWriter.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/TlsSettings.h"

namespace kavlo {

namespace urlerror {
inline constexpr int kCannotCreateFile = -3000;
inline constexpr int kCannotWriteToFile = -3003;
inline constexpr int kTooManyRedirects = -1007;  // the code URLSession gives a too long chain
}  // namespace urlerror

// Where a reply's body goes.
struct HTTPBodySink {
    enum class Kind { kMemory, kFile };
    Kind kind = Kind::kMemory;
    // Most body bytes taken (chunk framing not counted); past it the exchange fails with -1103.
    std::uint64_t maxBytes = 16 * 1024 * 1024;
    // kFile: streamed to a temporary file beside `path`, handed back uncommitted.
    std::string path;
    mode_t mode = 0644;

    static HTTPBodySink memory(std::uint64_t maxBytes);
    static HTTPBodySink file(std::string path, std::uint64_t maxBytes, mode_t mode = 0644);
};

// How an exchange ended, for callers that tell the causes apart.
enum class HTTPExchangeFailure {
    kNone,
    kNotStarted,  // a bad URL or scheme, or the connect could not start: nothing was sent
    kConnection,  // the socket ended before the reply was whole (refused, TLS, a read's time-out, a close)
    kBadHeader,   // the reply's header was refused
    kBadBody,     // the body framing was refused or went over a bound (see framingFailure)
    kRefused,     // the request's own onHeader or onBody check said no
    kSink,        // the file sink could not be made or written
    kTimedOut,    // the overall time-out
    kCancelled,
    kRedirects,  // more redirects than the request's maxRedirects
};

// The time-outs of the single steps, each on the clock; negative: none.
struct HTTPExchangeStepTimeouts {
    double connect = 30;
    double write = 30;
    double statusLine = 30;  // the first line of the reply
    double headerLine = 30;  // each further header line
};

struct HTTPExchangeRequest {
    // A GET of `url` with its Host field and an Accept field.
    static HTTPExchangeRequest get(const URL& url, std::string_view accept);

    // The request. Its URL gives scheme ("http" or "https"), host and port; its method decides
    // how the reply is framed (HEAD ends at the header).
    HTTPMessage message;
    // Written byte for byte instead of message.messageData() when set (message still gives the
    // URL and the method).
    std::optional<Data> exactBytes;
    // Keep the socket for a next request when the reply allows it.
    bool keepConnection = false;
    // TLS with these settings (a client identity, a version range) instead of the default
    // verified client, whatever the scheme; the settings keep the chain and name checks.
    std::shared_ptr<TlsSettings> tls;
    HTTPBodySink sink;

    double timeout = 120;  // the whole exchange, on the clock; negative: none
    HTTPExchangeStepTimeouts stepTimeouts;
    std::size_t statusLineMaximum = 0;  // 0: the header line limit
    HTTPHeaderLimits limits;            // header lines and fields; chunk and trailer lines
    // Body reads take at most this much; a length body is read in whole pieces of it when
    // `wholePieces` is set, else as it arrives.
    std::size_t pieceSize = 1024 * 1024;
    bool wholePieces = false;

    // On the executor, once the header is in and before any body byte is read: an error ends
    // the exchange with kRefused and that error.
    std::function<OptError(const HTTPMessage& response, const HTTPBodyFraming& framing)> onHeader;
    // On the executor, for each piece of body once the sink has it (framing tells how far the
    // body is); an error ends the exchange with kRefused and that error.
    std::function<OptError(std::string_view piece, const HTTPBodyFraming& framing)> onBody;

    // On the executor, for a 301, 302, 303, 307 or 308 reply with a Location field, once its
    // header is in (before onHeader): the target, resolved against the URL that answered. True
    // follows it on a new connection: the same request to the target (a 303, and a 301 or 302 of
    // a POST, become a GET without a body), its Host field the target's, its credentials
    // (Authorization, Cookie) dropped when the origin changes; the overall time-out runs on.
    // False takes the 3xx as the reply. A Location that resolves to no http or https URL ends
    // the exchange with -1011. A request with exactBytes is never redirected.
    std::function<bool(const HTTPMessage& redirect, const URL& target)> onRedirect;
    int maxRedirects = 10;  // one more ends the exchange with kRedirects and -1007
};

struct HTTPExchangeResult {
    OptError error;  // none: a whole reply
    HTTPExchangeFailure failure = HTTPExchangeFailure::kNone;
    HTTPBodyFraming::Failure framingFailure = HTTPBodyFraming::Failure::kNone;
    std::optional<HTTPMessage> response;     // the header, once it was read whole
    std::string body;                        // the memory sink's bytes
    std::unique_ptr<AtomicFileWriter> file;  // the file sink, whole and not yet committed
    std::uint64_t bodyBytes = 0;
    bool reusedConnection = false;
    bool secured = false;    // the TLS handshake of the socket had completed
    int redirects = 0;       // redirects followed
    std::optional<URL> url;  // the URL that gave the reply (the last redirect's target)
};

struct HTTPExchangeOptions {
    ClockPtr clock;          // null: the system clock
    IoContextPtr ioContext;  // null: the shared pool
    std::string caFile;      // extra trust anchors (KAVLO_CA_FILE)
};

class HTTPExchange : public AsyncSocketDelegate, public std::enable_shared_from_this<HTTPExchange> {
public:
    using Completion = std::function<void(HTTPExchangeResult result)>;

    static std::shared_ptr<HTTPExchange> create(ExecutorPtr executor, HTTPExchangeOptions options = {});
    // Completes what is running and queued with -999 (on the executor) and closes the socket.
    ~HTTPExchange() override;
    HTTPExchange(const HTTPExchange&) = delete;
    HTTPExchange& operator=(const HTTPExchange&) = delete;

    // Queues one request; `completion` runs exactly once, on the executor.
    void send(HTTPExchangeRequest request, Completion completion);
    // Ends the running and queued requests (-999) and closes the socket.
    void cancel();

    // The URL check every request passes: http or https, a host and a port.
    static OptError checkURL(const std::optional<URL>& url);
    // A Location field's value resolved against the URL that answered (absolute, "//host...",
    // "/path" or a relative path; the fragment dropped); none when it forms no URL.
    static std::optional<URL> redirectTarget(const URL& base, std::string_view location);

    const ExecutorPtr& executor() const { return executor_; }
    // A socket is open, in use or kept for the next request (read it on the executor).
    bool hasConnection() const { return socket_ != nullptr; }

    // Socket events (on the executor).
    void socketDidConnectToHost(AsyncSocket& socket, const std::string& host, std::uint16_t port) override;
    void socketDidReadData(AsyncSocket& socket, Data data, long tag) override;
    void socketDidSecure(AsyncSocket& socket) override;
    void socketDidDisconnect(AsyncSocket& socket, const OptError& error) override;

private:
    struct Exchange;

    HTTPExchange(ExecutorPtr executor, HTTPExchangeOptions options);

    void enqueue(HTTPExchangeRequest request, Completion completion);
    void cancelAll();
    void startNext();
    void connectAndWrite();
    // True when the reply was a redirect the hook followed (or one that ended the exchange).
    bool handledRedirect();
    void writeRequest();
    void incomingHeaderData(const Data& data);
    void readBody();
    void incomingBodyData(const Data& data);
    void finish();
    void fail(HTTPExchangeFailure failure, Error error);
    void failBody();
    bool mayKeepConnection() const;
    void closeSocket();
    static void complete(const ExecutorPtr& executor, Completion completion, HTTPExchangeResult result);
    static HTTPExchangeResult cancelledResult();

    const ExecutorPtr executor_;
    const HTTPExchangeOptions options_;
    const ClockPtr clock_;

    // Executor only.
    std::unique_ptr<Exchange> current_;
    std::deque<std::unique_ptr<Exchange>> queued_;
    AsyncSocketPtr socket_;
    std::string socketOrigin_;  // "scheme://host:port" of the socket
    bool socketConnected_ = false;
    bool socketSecured_ = false;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace kavlo
