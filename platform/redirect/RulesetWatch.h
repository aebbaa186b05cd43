#pragma once

// Tells when anything in the nftables ruleset changes (another tool flushed it, a table was
// deleted): a netlink socket on the nftables multicast group, read on a thread of its own.
// Every batch of messages gives one call; a receive overrun counts as a change too. The call
// runs on the watch's thread: post from it, do not work there.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/Error.h"

namespace kavlo {

class RulesetWatch {
public:
    // None, with `error` set, when the socket cannot be made or the group joined (no
    // CAP_NET_ADMIN, no nf_tables). `netnsFd` >= 0: watches that network namespace.
    static std::unique_ptr<RulesetWatch> start(std::function<void()> changed, int netnsFd = -1,
                                               OptError* error = nullptr);
    ~RulesetWatch();  // stops and joins; no call after it returns
    RulesetWatch(const RulesetWatch&) = delete;
    RulesetWatch& operator=(const RulesetWatch&) = delete;

private:
    RulesetWatch(int socketFd, int stopFd, std::function<void()> changed);
    void run();

    int socketFd_;
    int stopFd_;
    std::function<void()> changed_;
    std::thread thread_;
};

}  // namespace kavlo
