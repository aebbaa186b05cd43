#include "platform/reachability/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

// Events come in bursts (a link going down drops its addresses and routes one message at a
// time): wait until the kernel has been quiet this long, but no longer than the cap, then check.
constexpr int kSettleMillis = 50;
constexpr int kSettleCapMillis = 500;
// Name changes have no link event; a slow re-check catches them.
constexpr int kRecheckMillis = 60 * 1000;

class NetlinkReachability : public Reachability {
public:
    explicit NetlinkReachability(std::string host) : host_(std::move(host)) {}
    ~NetlinkReachability() override { stop(); }

    void start(ExecutorPtr executor, ChangeHandler handler) override {
        MutexLock lock(mutex_);
        if (started_) return;
        started_ = true;
        executor_ = std::move(executor);
        handler_ = std::move(handler);
        active_ = std::make_shared<std::atomic<bool>>(true);

        netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (netlink_ >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            local.nl_groups =
                RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
            if (::bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                log::warn("Reachability: cannot listen for network changes: ", std::strerror(errno));
                ::close(netlink_);
                netlink_ = -1;
            }
        } else {
            log::warn("Reachability: no rtnetlink socket: ", std::strerror(errno));
        }
        // Without the socket the slow re-check still runs.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }

    void stop() override {
        std::thread thread;
        {
            MutexLock lock(mutex_);
            if (!started_ || stopped_) return;
            stopped_ = true;
            if (active_) active_->store(false);
            thread = std::move(thread_);
        }
        if (wake_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        if (netlink_ >= 0) ::close(netlink_);
        if (wake_ >= 0) ::close(wake_);
        netlink_ = wake_ = -1;
    }

    int status() const override { return status_.load(); }
    std::string host() const override { return host_; }

private:
    bool stopping() {
        MutexLock lock(mutex_);
        return stopped_;
    }

    // Reads every queued message; true when at least one arrived.
    bool drain() {
        if (netlink_ < 0) return false;
        bool any = false;
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
            if (n > 0) {
                any = true;
                continue;
            }
            // ENOBUFS: the kernel dropped messages for us; a re-check covers whatever they said.
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return any;
        }
    }

    // 0: woken to stop; 1: netlink readable; 2: time-out.
    int wait(int millis) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {netlink_, POLLIN, 0}};
        int count = netlink_ >= 0 ? 2 : 1;
        for (;;) {
            int r = ::poll(fds, count, millis);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return 2;
            if (fds[0].revents) return 0;
            return 1;
        }
    }

    void run() {
        check();
        for (;;) {
            int woke = wait(kRecheckMillis);
            if (woke == 0 || stopping()) return;
            if (woke == 1) {
                drain();
                int waited = 0;
                while (waited < kSettleCapMillis) {
                    int again = wait(kSettleMillis);
                    if (again == 0) return;
                    if (again == 2) break;
                    drain();
                    waited += kSettleMillis;
                }
            }
            if (stopping()) return;
            check();
        }
    }

    // Resolves the host and asks the routing table for each address through a UDP connect,
    // which picks a route and a source address without sending anything.
    int probe() const {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(host_.c_str(), "443", &hints, &list);
        if (rc != 0 || !list) {
            log::debug("Reachability: ", host_, " does not resolve: ", ::gai_strerror(rc));
            return kNotReachable;
        }
        int result = kNotReachable;
        for (addrinfo* ai = list; ai && result == kNotReachable; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) result = kReachable;
            ::close(fd);
        }
        ::freeaddrinfo(list);
        return result;
    }

    void check() {
        int now = probe();
        if (status_.exchange(now) == now) return;
        log::info("Reachability: ", host_, now == kReachable ? " reachable" : " not reachable");
        ExecutorPtr executor;
        ChangeHandler handler;
        std::shared_ptr<std::atomic<bool>> active;
        {
            MutexLock lock(mutex_);
            executor = executor_;
            handler = handler_;
            active = active_;
        }
        if (!executor || !handler) return;
        executor->post([handler, active, now] {
            if (active->load()) handler(now);
        });
    }

    const std::string host_;
    std::atomic<int> status_{kUnknown};

    Mutex mutex_;
    bool started_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
    ExecutorPtr executor_ GUARDED_BY(mutex_);
    ChangeHandler handler_ GUARDED_BY(mutex_);
    std::shared_ptr<std::atomic<bool>> active_;
    std::thread thread_ GUARDED_BY(mutex_);
    int netlink_ = -1;
    int wake_ = -1;
};

}  // namespace

std::shared_ptr<Reachability> Reachability::forHost(std::string host) {
    return std::make_shared<NetlinkReachability>(std::move(host));
}

}  // namespace kavlo
