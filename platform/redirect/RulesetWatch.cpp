#include "platform/redirect/RulesetWatch.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/Log.h"

namespace kavlo {

namespace {

constexpr const char* kDomain = "KavloRulesetWatchErrorDomain";

int openWatchSocket(int& error) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    int group = NFNLGRP_NFTABLES;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<RulesetWatch> RulesetWatch::start(std::function<void()> changed, int netnsFd, OptError* error) {
    int failure = 0;
    int fd = -1;
    if (netnsFd < 0) {
        fd = openWatchSocket(failure);
    } else {
        // The socket stays in the namespace it was made in; only this short thread enters it.
        std::thread inside([&] {
            if (::setns(netnsFd, CLONE_NEWNET) != 0) {
                failure = errno;
                return;
            }
            fd = openWatchSocket(failure);
        });
        inside.join();
    }
    int stop = fd >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (fd < 0 || stop < 0) {
        if (stop < 0 && fd >= 0) {
            failure = errno;
            ::close(fd);
        }
        if (error) {
            *error = Error::make(kDomain, failure,
                                 std::string("cannot watch the packet filter's rules: ") + std::strerror(failure));
        }
        return nullptr;
    }
    return std::unique_ptr<RulesetWatch>(new RulesetWatch(fd, stop, std::move(changed)));
}

RulesetWatch::RulesetWatch(int socketFd, int stopFd, std::function<void()> changed)
    : socketFd_(socketFd), stopFd_(stopFd), changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
}

RulesetWatch::~RulesetWatch() {
    const std::uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) log::warn("RulesetWatch: cannot stop the watch thread");
    thread_.join();
    ::close(socketFd_);
    ::close(stopFd_);
}

void RulesetWatch::run() {
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{socketFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error("RulesetWatch: poll failed: ", std::strerror(errno));
            return;
        }
        if (fds[1].revents) return;
        bool any = false;
        for (;;) {
            const ssize_t got = ::recv(socketFd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                any = true;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            // An overrun lost messages: something changed all the same.
            if (got < 0 && errno == ENOBUFS) any = true;
            break;
        }
        if (any) changed_();
    }
}

}  // namespace kavlo
