#include "service/KavloService/Proxy/Connections/HTTPServer.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/net/ListenSockets.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Proxy/Connections/PeerIdentification.h"

namespace kavlo {

struct HTTPServer::Listener {
    HTTPConfigurationPtr configuration;
    std::int64_t requestedPort = 0;
    std::string interface;
    AsyncSocketPtr socket;  // set while accepting
};

std::shared_ptr<HTTPServer> HTTPServer::create(Options options) {
    return std::shared_ptr<HTTPServer>(new HTTPServer(std::move(options)));
}

HTTPServer::HTTPServer(Options options) : options_(std::move(options)) {
    if (!options_.ioContext) options_.ioContext = IoContext::shared();
    if (!options_.clock) options_.clock = Clock::system();
    if (options_.retryInterval <= 0) options_.retryInterval = kDefaultRetryInterval;
    queue_ = DispatchQueue::create("HTTPServer");
    queueExecutor_ = queue_;
}

HTTPServer::~HTTPServer() {
    // The listeners and connections go with the server; nothing calls back into it any more.
    for (auto& listener : sockets_) {
        if (listener->socket) {
            listener->socket->setDelegate(static_cast<AsyncSocketDelegate*>(nullptr), nullptr);
            listener->socket->disconnect();
        }
    }
    queue_->shutdown();
}

const ExecutorPtr& HTTPServer::serverQueue() const { return queueExecutor_; }

void HTTPServer::onQueue(const Task& task) const { queue_->sync(task); }

OptError HTTPServer::listenOnPort(std::int64_t port, std::optional<std::string> interface,
                                  HTTPConfigurationPtr configuration) {
    if (!configuration || !configuration->responseClass().isValid()) {
        return KavloErrors::errorWithCode(
            kavloerror::kBadResponseClass,
            "Response class for port:" + std::to_string(port) + " is not kindof HTTPResponse");
    }
    if (port < 0 || port > 65535) {
        return Error::make(kPOSIXErrorDomain, EINVAL, "not a TCP port: " + std::to_string(port));
    }
    configuration->setPort(port);
    configuration->setInterface(interface);
    auto listener = std::make_unique<Listener>();
    listener->configuration = std::move(configuration);
    listener->requestedPort = port;
    listener->interface = interface.value_or("");
    onQueue([&] { sockets_.push_back(std::move(listener)); });
    return std::nullopt;
}

OptError HTTPServer::startListener(Listener& listener) {
    KAVLO_ASSERT_ON(queueExecutor_);
    auto socket = AsyncSocket::create(nullptr, nullptr, options_.ioContext, listener.configuration->clock());
    // Each loop of the pool accepts for itself, and a new connection starts on the strand of
    // the socket that loop accepted, without a stop on the server queue or another thread.
    socket->setDelegate(std::weak_ptr<AsyncSocketDelegate>(weak_from_this()), socket->socketQueue());
    socket->setUserData(listener.configuration);
    std::vector<int> inherited;
    if (options_.inheritedSockets && listener.requestedPort > 0) {
        inherited = ListenSockets::take(static_cast<std::uint16_t>(listener.requestedPort));
    }
    OptError error;
    if (!inherited.empty()) {
        error = socket->acceptOnDescriptors(inherited, AsyncSocket::AcceptOn::kEveryLoop);
        if (!error)
            log::info("HTTPServer: port ", listener.requestedPort, " on ", inherited.size(), " passed socket(s)");
    } else {
        error = socket->acceptOnInterface(listener.interface, static_cast<std::uint16_t>(listener.requestedPort),
                                          AsyncSocket::AcceptOn::kEveryLoop);
    }
    if (error) {
        log::error("Error listening to socket: ", listener.requestedPort, " (", error->localizedDescription(), ")");
        log::flush();
        return error;
    }
    listener.socket = std::move(socket);
    if (listener.requestedPort == 0) listener.configuration->setPort(listener.socket->localPort());
    return std::nullopt;
}

OptError HTTPServer::start() {
    OptError first;
    bool any = false;
    bool failed = false;
    onQueue([&] {
        any = !sockets_.empty();
        // Each listener on its own: one busy port must not keep the others closed.
        for (auto& listener : sockets_) {
            if (listener->socket) continue;
            if (OptError error = startListener(*listener)) {
                failed = true;
                if (!first) first = std::move(error);
            }
        }
        if (failed) nextRetry_ = options_.clock->monotonicNow() + options_.retryInterval;
    });
    if (!any) return KavloErrors::errorWithCode(kavloerror::kNoListenPorts, "No listen ports configured");
    if (failed) {
        // The scheduler takes the retry's interval at once.
        RequestUpdateBlock block;
        {
            MutexLock lock(blockMutex_);
            block = syncUpdate_;
        }
        if (block) block(this);
    }
    return first;
}

void HTTPServer::stop() {
    onQueue([&] {
        for (auto& listener : sockets_) {
            if (!listener->socket) continue;
            listener->socket->setDelegate(static_cast<AsyncSocketDelegate*>(nullptr), nullptr);
            listener->socket->disconnect();
            listener->socket.reset();
        }
        nextRetry_ = 0;
    });
}

void HTTPServer::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(blockMutex_);
    syncUpdate_ = std::move(block);
}

double HTTPServer::nextSyncInterval() {
    double interval = kSyncInterval;
    onQueue([&] {
        if (nextRetry_ > 0) interval = std::max(0.0, nextRetry_ - options_.clock->monotonicNow());
    });
    return interval;
}

void HTTPServer::sync() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        log::info("Connection Count:", self->connectionCount());
        if (self->nextRetry_ <= 0 || self->options_.clock->monotonicNow() < self->nextRetry_) return;
        bool failed = false;
        for (auto& listener : self->sockets_) {
            if (listener->socket) continue;
            if (self->startListener(*listener)) {
                failed = true;
            } else {
                log::info("HTTPServer: listening on port ", listener->configuration->port(), " after a retry");
            }
        }
        self->nextRetry_ = failed ? self->options_.clock->monotonicNow() + self->options_.retryInterval : 0;
        RequestUpdateBlock block;
        {
            MutexLock lock(self->blockMutex_);
            block = self->syncUpdate_;
        }
        if (block) block(self.get());
    });
}

std::size_t HTTPServer::connectionCount() const {
    MutexLock lock(connectionsMutex_);
    return connections_.size();
}

std::size_t HTTPServer::listenerCount() const {
    std::size_t count = 0;
    onQueue([&] { count = sockets_.size(); });
    return count;
}

bool HTTPServer::isListening(std::size_t index) const {
    bool listening = false;
    onQueue([&] { listening = index < sockets_.size() && sockets_[index]->socket != nullptr; });
    return listening;
}

std::shared_ptr<PeerIdentification> HTTPServer::identificationFor(const HTTPConfiguration& configuration) {
    if (!configuration.processInfoHeader() && !configuration.connectionLimit()) return nullptr;
    if (configuration.peerIdentification()) return configuration.peerIdentification();
    if (options_.peerIdentification) return options_.peerIdentification;
    MutexLock lock(identificationMutex_);
    if (!defaultIdentification_) defaultIdentification_ = std::make_shared<PeerIdentification>();
    return defaultIdentification_;
}

void HTTPServer::socketDidAcceptNewSocket(AsyncSocket& listener, AsyncSocketPtr newSocket) {
    auto configuration = std::static_pointer_cast<HTTPConfiguration>(listener.userData());
    if (!configuration || !newSocket) return;
    const int ceiling = configuration->descriptorCeiling();
    if (ceiling > 0 && newSocket->socketFD() >= ceiling) {
        // Leaves the last descriptors to the control port.
        const double now = options_.clock->monotonicNow();
        std::optional<std::size_t> open;
        {
            MutexLock lock(connectionsMutex_);
            if (now - lastCeilingLog_ >= 60) {
                lastCeilingLog_ = now;
                open = connections_.size();
            }
        }
        if (open) {
            log::warn("HTTPServer: ", *open,
                      " connections open, descriptors near the limit; refusing "
                      "new ones on port ",
                      configuration->port());
        }
        newSocket->disconnect();
        return;
    }
    // The connection works on its socket's own strand: the socket's callbacks reach it there
    // without a second queue.
    ExecutorPtr strand = newSocket->socketQueue();
    auto connection = HTTPConnection::create(std::move(newSocket), configuration,
                                             std::weak_ptr<HTTPConnectionDelegate>(weak_from_this()), std::move(strand),
                                             identificationFor(*configuration));
    {
        MutexLock lock(connectionsMutex_);
        connections_.emplace(connection.get(), connection);
        mostOpen_ = std::max(mostOpen_, connections_.size());
    }
    connection->start();
}

void HTTPServer::connectionDidDisconnect(HTTPConnection& connection) {
    HTTPConnectionPtr last;
    bool giveBack = false;
    {
        MutexLock lock(connectionsMutex_);
        auto it = connections_.find(&connection);
        if (it == connections_.end()) return;
        last = std::move(it->second);
        connections_.erase(it);
        if (mostOpen_ >= kBurstToGiveBack && connections_.size() <= mostOpen_ / 4) {
            mostOpen_ = connections_.size();
            giveBack = true;
        }
    }
    if (giveBack) {
        // The allocator keeps what a burst of thousands of connections freed; hand it back, off
        // the connections' loops (it walks every arena).
        queue_->post([weak = weak_from_this()] {
            ::malloc_trim(0);
            if (auto self = weak.lock()) self->memoryGivenBack_.fetch_add(1);
        });
    }
    // The report comes from inside the connection's own code: the last reference goes after the
    // connection's current task, on its own strand.
    ExecutorPtr queue = last->connectionQueue();
    queue->post([last = std::move(last)]() mutable { last.reset(); });
}

}  // namespace kavlo
