#include "tests/support/TestHost.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavlo::test {

TestHost::TestHost() {
    // The namespace is made by a thread of its own and kept alive by the descriptor, so no
    // process has to stay behind to hold it.
    int fd = -1;
    int failure = 0;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = errno;
            return;
        }
        fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) failure = errno;
    });
    maker.join();
    if (fd < 0) {
        reason_ = std::string("cannot make a network namespace (") + std::strerror(failure) +
                  (failure == EPERM ? "; needs CAP_SYS_ADMIN)" : ")");
        return;
    }
    fd_ = fd;
    if (!setUp()) {
        ::close(fd_);
        fd_ = -1;
    }
}

TestHost::~TestHost() {
    if (fd_ >= 0) ::close(fd_);
}

bool TestHost::setUp() {
    if (findProgram("ip").empty()) {
        reason_ = "no `ip` program (iproute2) on PATH";
        return false;
    }
    const std::string prefix = std::string(kAddress) + "/24";
    const std::string peerPrefix = std::string(kGateway) + "/24";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", kInterface, "type", "veth", "peer", "name", kPeerInterface},
        {"ip", "addr", "add", prefix, "dev", kInterface},
        {"ip", "addr", "add", peerPrefix, "dev", kPeerInterface},
        {"ip", "link", "set", kInterface, "up"},
        {"ip", "link", "set", kPeerInterface, "up"},
        {"ip", "route", "add", "default", "via", kGateway, "dev", kInterface},
    };
    for (const auto& argv : steps) {
        ChildResult r = run(argv);
        if (!r.succeeded()) {
            std::string command;
            for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
            reason_ = "`" + command + "` failed: " + r.describe();
            return false;
        }
    }
    return true;
}

ChildResult TestHost::run(const std::vector<std::string>& argv, ChildProcess::Options options,
                          std::chrono::milliseconds limit) const {
    if (fd_ < 0) {
        ChildResult r;
        r.error = "no test host: " + reason_;
        return r;
    }
    options.netnsFd = fd_;
    return ChildProcess::run(argv, options, limit);
}

std::unique_ptr<ChildProcess> TestHost::start(const std::vector<std::string>& argv,
                                              ChildProcess::Options options) const {
    if (fd_ < 0) return nullptr;
    auto child = std::make_unique<ChildProcess>();
    options.netnsFd = fd_;
    child->start(argv, options);
    return child;
}

bool TestHost::call(const std::function<void()>& fn, std::string* error) const {
    if (fd_ < 0) {
        if (error) *error = "no test host: " + reason_;
        return false;
    }
    int failure = 0;
    std::thread inside([&] {
        if (::setns(fd_, CLONE_NEWNET) != 0) {
            failure = errno;
            return;
        }
        fn();
    });
    inside.join();
    if (failure && error) *error = std::string("setns: ") + std::strerror(failure);
    return failure == 0;
}

}  // namespace kavlo::test
