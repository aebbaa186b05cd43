#pragma once

// An asynchronous TCP socket, plain or TLS, listening or connected.
//
// Reads and writes are queued, each with a tag that comes back with its callback and a time-out
// in seconds (negative: none); queued reads complete in order, as do writes. A read or write
// that times out closes the socket with a time-out error. Every callback arrives on the
// delegate's executor, in order, and the last one is exactly one socketDidDisconnect, after
// which none comes. Methods may be called from any thread; they never block.
//
// Each socket works on a strand of its pool (socketQueue()). A delegate whose executor is that
// same strand (a connection and the sockets it opens share one) gets its callbacks without a
// second queue: at the end of the strand's current task, never in the middle of the socket's
// code or of a call into it; and the socket's methods called there act at once.
//
// Lifetime: the owner holds the shared_ptr. Destroying the socket closes it without calling the
// delegate again. The delegate is not owned: clear it (on its executor) before it goes, or hand
// over a weak_ptr.
//
// Memory stays bounded: the socket reads from the network only as far as a queued read needs
// (plus a small read-ahead that notices a peer's close), so a relay that reads again only once
// its previous write completed holds at most one piece at a time. Each pool thread keeps up to
// two emptied blocks of long reads and writes (at most a little over 1 MiB each) for the next.
//
// Time-outs run on the Clock given at creation, so a test clock fires them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "platform/net/IoContext.h"
#include "platform/net/TlsSettings.h"

namespace kavlo {

class AsyncSocket;
using AsyncSocketPtr = std::shared_ptr<AsyncSocket>;

class AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    // A connect finished; `host` is the address connected to.
    virtual void socketDidConnectToHost(AsyncSocket& socket, const std::string& host, std::uint16_t port) {
        (void)socket, (void)host, (void)port;
    }
    // A listener accepted `newSocket`. It has this delegate and executor until changed; set its
    // own here, before its first read. A socket not kept is closed.
    virtual void socketDidAcceptNewSocket(AsyncSocket& listener, AsyncSocketPtr newSocket) {
        (void)listener, (void)newSocket;
    }
    virtual void socketDidReadData(AsyncSocket& socket, Data data, long tag) { (void)socket, (void)data, (void)tag; }
    // A pre-read: the bytes stay in the stream for the next read or the TLS handshake.
    virtual void socketDidPrereadData(AsyncSocket& socket, Data data, long tag) { (void)socket, (void)data, (void)tag; }
    // The bytes of the write with this tag were all handed to the kernel.
    virtual void socketDidWriteDataWithTag(AsyncSocket& socket, long tag) { (void)socket, (void)tag; }
    virtual void socketDidSecure(AsyncSocket& socket) { (void)socket; }
    // The end: no error when this side closed the socket, else why it ended.
    virtual void socketDidDisconnect(AsyncSocket& socket, const OptError& error) { (void)socket, (void)error; }
};

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
public:
    // Most reads of "whatever is available" take up to this much.
    static constexpr std::size_t kDefaultReadMaximum = 65536;

    // `ioContext` null: the shared pool; `clock` null: the system clock. A delegate executor that
    // is a strand of the pool becomes the socket's own strand.
    static AsyncSocketPtr create(AsyncSocketDelegate* delegate = nullptr, ExecutorPtr delegateExecutor = nullptr,
                                 IoContextPtr ioContext = nullptr, ClockPtr clock = nullptr);
    ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Callbacks go to `delegate` on `executor`; a null delegate or executor drops them. The delegate that
    // counts is the one set when a callback runs, so clearing it on its executor is final.
    void setDelegate(AsyncSocketDelegate* delegate, ExecutorPtr executor);
    void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate, ExecutorPtr executor);
    ExecutorPtr delegateExecutor() const;
    // The strand the socket works on; an accepted socket's owner may take it as its queue.
    ExecutorPtr socketQueue() const;
    // True when `executor` is a strand of this socket's pool on the same thread as the socket:
    // a delegate there reaches it without a thread hand-over.
    bool sharesThreadWith(const ExecutorPtr& executor) const;

    // Where a listener accepts. kOneLoop: on its own strand; each accepted socket goes to the
    // pool's next loop in turn and is reported on the delegate's executor. kEveryLoop: each
    // address has a listening socket on every loop of the pool, sharing the port
    // (SO_REUSEPORT, which only sockets of the same user can join), so the kernel spreads new
    // connections over the loops; an accepted socket stays on the loop that accepted it and is
    // reported on its own strand (socketDidAcceptNewSocket then runs on any pool thread), with
    // no thread hand-over before its first read.
    enum class AcceptOn { kOneLoop, kEveryLoop };

    // Listens on `interface` ("" every interface, "localhost" both loopback addresses, or an
    // IPv4 or IPv6 address) and `port` (0: an ephemeral one, the same on every address) and
    // starts accepting. Binding happens now, so a port in use is reported here. An IPv6
    // address that the host lacks is logged and skipped while another address is bound.
    OptError acceptOnInterface(const std::string& interface, std::uint16_t port, AcceptOn on = AcceptOn::kOneLoop);
    // Accepts on listening TCP sockets made elsewhere (handed over by the service manager);
    // the socket owns them from here on. An error when one is not a listening TCP socket.
    // kEveryLoop adds sockets of its own on the other loops only for a descriptor made with
    // SO_REUSEPORT; the others are accepted on one loop.
    OptError acceptOnDescriptors(const std::vector<int>& fds, AcceptOn on = AcceptOn::kOneLoop);

    // Resolves and connects in the background; failures and the time-out end in
    // socketDidDisconnect. An error here (no host, socket in use) means nothing was started.
    OptError connectToHost(const std::string& host, std::uint16_t port, double timeout);

    void readDataToLength(std::size_t length, double timeout, long tag);
    // Up to and including `delimiter`. A line longer than `maxLength` (delimiter included)
    // closes the socket with a data-length error.
    void readDataToData(Data delimiter, double timeout, std::size_t maxLength, long tag);
    // Whatever arrived, at least one byte and at most `maxLength`.
    void readDataWithTimeout(double timeout, long tag, std::size_t maxLength = kDefaultReadMaximum);
    // The first `length` bytes of what the next read would see, left in place. Fewer come only
    // when the peer closed first.
    void prereadDataToLength(std::size_t length, double timeout, long tag);

    void writeData(Data data, double timeout, long tag);

    // Starts TLS once the reads and writes queued before it are done; reads and writes queued
    // after it wait for the handshake. Bytes already received (a pre-read ClientHello) go to
    // the handshake. A client without a peer name in the settings checks the host it
    // connected to. Failures end in socketDidDisconnect with an SSL-domain error.
    void startTLS(TlsSettingsPtr settings);

    // Closes now; queued reads and writes are dropped.
    void disconnect();
    // Refuses further reads and writes, drops queued reads, delivers every queued write, then
    // closes.
    void disconnectAfterWriting();

    // Relays bytes both ways between this socket and `other` until the two directions ended,
    // in place of reads and writes: kernel to kernel through a pipe (splice) where the kernel
    // allows it, else through a buffer of ours. On this socket's strand, with `other` on the
    // same one; both plain TCP and connected. Queued reads are dropped, queued writes go out
    // first, then what either socket had received already. Each direction reads only once what
    // it read before was written, so a relay holds at most a small chunk each way. A peer's end
    // of stream shuts the other peer's write half once everything before it went on; the relay
    // ends when both directions ended, at the first error, or after `idleTimeout` seconds
    // without a byte moved (negative: never). Both sockets then close, each reporting
    // socketDidDisconnect; reads queued meanwhile are ignored, and so are writes once the relay
    // took over (before, they still go out ahead of it). False, with nothing
    // changed, when the sockets do not qualify (TLS, another strand, closing, not connected).
    struct RelayOptions {
        double idleTimeout = -1;
        bool kernelCopy = true;  // false: always through our buffer
    };
    bool relayWith(const AsyncSocketPtr& other, const RelayOptions& options);
    struct RelayStats {
        std::uint64_t bytesIn = 0;   // read from this socket and passed on
        std::uint64_t bytesOut = 0;  // written to this socket
        std::size_t peakHeld = 0;    // the most the relay held at once, both ways together
        bool spliced = false;        // some bytes went kernel to kernel
    };
    // Any thread.
    RelayStats relayStats() const;

    bool isConnected() const;
    bool isDisconnected() const;
    bool isListening() const;
    bool isSecure() const;

    std::string connectedHost() const;
    std::uint16_t connectedPort() const;
    std::string localHost() const;
    // A listener's bound port.
    std::uint16_t localPort() const;
    bool isIPv6() const;
    // The descriptor (of the first address, for a listener), -1 when closed. Do not read from
    // or close it; it is for socket options and peer look-ups.
    int socketFD() const;

    // Anything the owner wants to find through the socket.
    void setUserData(std::shared_ptr<void> data);
    std::shared_ptr<void> userData() const;

    struct Core;

private:
    explicit AsyncSocket(std::shared_ptr<Core> core);
    static AsyncSocketPtr adopt(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
    mutable Mutex userDataMutex_;
    std::shared_ptr<void> userData_ GUARDED_BY(userDataMutex_);
};

}  // namespace kavlo
