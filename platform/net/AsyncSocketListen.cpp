// Asio's fences trip GCC's ThreadSanitizer warning; its atomics are instrumented all the same.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

// The socket as a listener: binding its addresses (on one loop or on every loop of the pool),
// taking over passed listening sockets, and accepting.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/AsyncSocketInternal.h"

namespace kavlo {

using namespace netdetail;

namespace netdetail {

// One listening socket of a listener: the acceptor and its pause (while out of descriptors)
// belong to `strand`, the listener's own or, accepting on every loop, one on the acceptor's loop.
struct ListenAcceptor {
    std::shared_ptr<IoStrand> strand;
    std::unique_ptr<tcp::acceptor> acceptor;
    TimerHandlePtr pause;
    bool stayOnLoop = false;  // accepted sockets stay on this loop, reported on their own strand
};

}  // namespace netdetail

void AsyncSocket::Core::beginListening(std::vector<ListenAcceptorPtr> bound) {
    std::error_code ec;
    {
        MutexLock lock(infoMutex);
        auto local = bound.front()->acceptor->local_endpoint(ec);
        localHost = addressText(local.address());
        localPort = local.port();
        ipv6 = local.address().is_v6();
    }
    fd.store(bound.front()->acceptor->native_handle());
    publicPhase.store(Phase::kListening);
    run([bound = std::move(bound)](Core& c) mutable { c.startAccepting(std::move(bound)); });
}

void AsyncSocket::Core::startAccepting(std::vector<ListenAcceptorPtr> bound) {
    KAVLO_ASSERT_ON(exec);
    if (phase != Phase::kFresh) {
        closeAcceptors(bound);
        return;
    }
    setPhase(Phase::kListening);
    acceptors = std::move(bound);
    for (auto& a : acceptors) onAcceptorStrand(a, [self = shared_from_this(), a] { self->accept(a); });
}

template <class F>
void AsyncSocket::Core::onAcceptorStrand(const ListenAcceptorPtr& a, F f) {
    KAVLO_ASSERT_ON(exec);
    if (a->strand->sameStrandAs(*exec)) {
        f();
        return;
    }
    io().post(a->strand->strand(), [f = std::move(f)]() mutable {
        netdetail::Turn turn;
        f();
    });
}

void AsyncSocket::Core::closeAcceptors(const std::vector<ListenAcceptorPtr>& list) {
    for (const auto& a : list) {
        onAcceptorStrand(a, [a] {
            if (a->pause) a->pause->cancel();
            a->pause.reset();
            std::error_code ignored;
            a->acceptor->close(ignored);
        });
    }
}

void AsyncSocket::Core::accept(const ListenAcceptorPtr& a) {
    KAVLO_ASSERT_ON(a->strand);
    if (publicPhase.load() != Phase::kListening) return;
    // The accepted socket goes straight to the loop its connection will run on.
    auto childStrand = a->stayOnLoop
                           ? std::make_shared<IoStrand>(exec->coreRef(), io().acceptingLoop(a->strand->loop()))
                           : std::make_shared<IoStrand>(exec->coreRef());
    auto loop = childStrand->loop().get_executor();
    a->acceptor->async_accept(
        loop, asio::bind_executor(a->strand->strand(),
                                  [self = shared_from_this(), a, childStrand](std::error_code ec, auto s) mutable {
                                      netdetail::Turn turn;
                                      self->onAccept(a, ec, tcp::socket(std::move(s)), std::move(childStrand));
                                  }));
}

void AsyncSocket::Core::onAccept(const ListenAcceptorPtr& a, std::error_code ec, tcp::socket s,
                                 std::shared_ptr<IoStrand> childStrand) {
    KAVLO_ASSERT_ON(a->strand);
    if (publicPhase.load() != Phase::kListening) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        log::warn("AsyncSocket: accept failed: ", ec.message());
        bool exhausted = ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
        if (exhausted) {
            // Out of descriptors: pause this address instead of spinning on the same error;
            // the pending connections wait in the backlog meanwhile.
            std::weak_ptr<Core> weak = weak_from_this();
            std::weak_ptr<ListenAcceptor> weakAcceptor = a;
            a->pause = clock->callAfter(kAcceptPause, a->strand, [weak, weakAcceptor] {
                auto self = weak.lock();
                auto acceptor = weakAcceptor.lock();
                if (self && acceptor) self->accept(acceptor);
            });
        } else {
            accept(a);
        }
        return;
    }
    auto child = std::make_shared<Core>(std::move(childStrand), clock);
    if (a->stayOnLoop) child->countAccepted();
    child->sock = std::move(s);
    child->claimed.store(true);
    child->becomeConnected();
    child->copyDelegateFrom(*this);
    AsyncSocketPtr accepted = AsyncSocket::adopt(child);
    auto report = [accepted](AsyncSocketDelegate& d, AsyncSocket& listener) {
        d.socketDidAcceptNewSocket(listener, accepted);
    };
    if (a->stayOnLoop) {
        // On the accepted socket's own strand: after this handler on this thread, unless
        // it went to a less busy loop.
        child->exec->postChained(
            [self = shared_from_this(), report = std::move(report)]() mutable { self->callDelegate(report); });
    } else {
        notify(std::move(report));
    }
    accept(a);
}

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A listening socket on `loop` for `endpoint`; with `sharedPort`, one that other listening
// sockets of this user may share the port with.
std::unique_ptr<tcp::acceptor> bindAcceptor(asio::io_context& loop, const tcp::endpoint& endpoint, bool dualStack,
                                            bool sharedPort, std::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(loop);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && sharedPort) acceptor->set_option(ReusePort(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return acceptor;
}

ListenAcceptorPtr listenAcceptor(std::shared_ptr<IoStrand> strand, std::unique_ptr<tcp::acceptor> acceptor,
                                 bool stayOnLoop) {
    auto a = std::make_shared<ListenAcceptor>();
    a->strand = std::move(strand);
    a->acceptor = std::move(acceptor);
    a->stayOnLoop = stayOnLoop;
    return a;
}

// Adds to `bound` a listening socket sharing `endpoint`'s port on the loop of each of `others`;
// the first that fails ends it (those bound keep accepting).
std::error_code joinOnOtherLoops(const std::vector<std::shared_ptr<IoStrand>>& others, const tcp::endpoint& endpoint,
                                 bool dualStack, std::vector<ListenAcceptorPtr>& bound) {
    std::error_code ec;
    for (const auto& strand : others) {
        auto more = bindAcceptor(strand->loop(), endpoint, dualStack, true, ec);
        if (ec) break;
        bound.push_back(listenAcceptor(strand, std::move(more), true));
    }
    return ec;
}

// The strands of the acceptors on the pool's other loops, one each: `own` is the listener's.
std::vector<std::shared_ptr<IoStrand>> otherLoopStrands(const std::shared_ptr<IoStrand>& own) {
    std::vector<std::shared_ptr<IoStrand>> strands;
    for (const auto& loop : own->core().loops) {
        if (loop.get() != &own->loop()) strands.push_back(std::make_shared<IoStrand>(own->coreRef(), *loop));
    }
    return strands;
}

}  // namespace

OptError AsyncSocket::acceptOnInterface(const std::string& interface, std::uint16_t port, AcceptOn on) {
    if (core_->claimed.exchange(true)) return posixError(EISCONN, "the socket is already in use");

    struct Candidate {
        asio::ip::address address;
        bool dualStack = false;
        bool optional = false;  // an IPv6 address the host may lack
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    if (interface.empty()) {
        candidates.push_back({asio::ip::address_v6::any(), true, true});
        candidates.push_back({asio::ip::address_v4::any(), false, false});  // used when IPv6 is missing
    } else if (interface == "localhost" || interface == "loopback") {
        candidates.push_back({asio::ip::address_v4::loopback(), false, false});
        candidates.push_back({asio::ip::address_v6::loopback(), false, true});
    } else {
        std::string literal = interface;
        if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
            literal = literal.substr(1, literal.size() - 2);
        auto a = asio::ip::make_address(literal, ec);
        if (ec) {
            core_->claimed.store(false);
            return posixError(EINVAL, "not an interface address: " + interface);
        }
        candidates.push_back({a, false, false});
    }

    // With an ephemeral port on more than one address, the first address picks the port and a
    // clash on another one picks again.
    const int attempts = port == 0 && candidates.size() > 1 ? 8 : 1;
    const bool everyLoop = on == AcceptOn::kEveryLoop;
    const std::vector<std::shared_ptr<IoStrand>> others =
        everyLoop ? otherLoopStrands(core_->exec) : std::vector<std::shared_ptr<IoStrand>>{};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<ListenAcceptorPtr> bound;
        std::uint16_t chosen = port;
        OptError failure;
        bool retry = false;
        bool anyDualStack = false;
        for (const Candidate& c : candidates) {
            if (interface.empty() && !c.dualStack && anyDualStack) continue;  // IPv6 covers IPv4 too
            auto acceptor =
                bindAcceptor(core_->exec->loop(), tcp::endpoint(c.address, chosen), c.dualStack, everyLoop, ec);
            if (ec) {
                bool missing = ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
                               ec.value() == EAFNOSUPPORT;
                if (c.optional && missing) {
                    log::info("AsyncSocket: not listening on ", c.address.to_string(), ": ", ec.message());
                    continue;
                }
                if (ec.value() == EADDRINUSE && port == 0 && !bound.empty()) {
                    retry = true;
                    break;
                }
                failure = posixError(ec.value(),
                                     "cannot listen on " + c.address.to_string() + " port " + std::to_string(chosen));
                break;
            }
            if (c.dualStack) anyDualStack = true;
            if (chosen == 0) chosen = acceptor->local_endpoint().port();
            bound.push_back(listenAcceptor(core_->exec, std::move(acceptor), everyLoop));
            ec = joinOnOtherLoops(others, tcp::endpoint(c.address, chosen), c.dualStack, bound);
            if (ec) {
                failure = posixError(ec.value(), "cannot listen on " + c.address.to_string() + " port " +
                                                     std::to_string(chosen) + " on every loop");
                break;
            }
        }
        if (retry) continue;
        if (!failure && bound.empty()) failure = posixError(EADDRNOTAVAIL, "no address to listen on for " + interface);
        if (failure) {
            core_->claimed.store(false);
            return failure;
        }
        core_->beginListening(std::move(bound));
        return std::nullopt;
    }
    core_->claimed.store(false);
    return posixError(EADDRINUSE, "no common free port on " + interface);
}

OptError AsyncSocket::acceptOnDescriptors(const std::vector<int>& fds, AcceptOn on) {
    if (fds.empty()) return posixError(EBADF, "no listening descriptor");
    if (core_->claimed.exchange(true)) return posixError(EISCONN, "the socket is already in use");
    std::vector<ListenAcceptorPtr> bound;
    const std::vector<std::shared_ptr<IoStrand>> others =
        on == AcceptOn::kEveryLoop ? otherLoopStrands(core_->exec) : std::vector<std::shared_ptr<IoStrand>>{};
    for (int fd : fds) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t optionLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) != 0 || !listening) {
            core_->claimed.store(false);
            return posixError(ENOTSOCK, "descriptor " + std::to_string(fd) + " is not a listening TCP socket");
        }
        auto acceptor = std::make_unique<tcp::acceptor>(core_->exec->loop());
        std::error_code ec;
        acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            // The descriptors already taken stay with their acceptors, which close them.
            core_->claimed.store(false);
            return posixError(ec.value(), "cannot take descriptor " + std::to_string(fd));
        }
        // The passed socket keeps the port through restarts; ours on the other loops join it.
        int shared = 0;
        optionLength = sizeof shared;
        const tcp::endpoint endpoint = acceptor->local_endpoint(ec);
        const bool spread = !ec && !others.empty() &&
                            ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &shared, &optionLength) == 0 && shared != 0;
        bound.push_back(listenAcceptor(core_->exec, std::move(acceptor), spread));
        if (!spread) continue;
        int v6only = 0;
        optionLength = sizeof v6only;
        if (endpoint.address().is_v6()) ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optionLength);
        ec = joinOnOtherLoops(others, endpoint, v6only == 0, bound);
        if (ec) log::warn("AsyncSocket: not accepting on every loop for port ", endpoint.port(), ": ", ec.message());
    }
    core_->beginListening(std::move(bound));
    return std::nullopt;
}

}  // namespace kavlo
