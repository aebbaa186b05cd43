#pragma once

// A private network namespace for whole-service tests: `lo` up, and a veth pair inside it with
// 10.200.0.1/24 on one end and a default route via the other end (10.200.0.2), so "outside"
// addresses are routable while nothing leaves the machine. Fixed ports, packet-filter rules and
// listeners made in it never touch the host's. Needs CAP_SYS_ADMIN and CAP_NET_ADMIN and the
// `ip` program; where either is missing, available() is false and reason() says why.
//
//   TestHost host;
//   KAVLO_REQUIRE_TEST_HOST(host);
//   auto r = host.run({"ip", "route", "get", "203.0.113.1"});

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Strict.h"

namespace kavlo::test {

class TestHost {
public:
    static constexpr const char* kAddress = "10.200.0.1";  // this end, prefix /24
    static constexpr const char* kGateway = "10.200.0.2";  // the peer end, the default route
    static constexpr const char* kInterface = "kv0";
    static constexpr const char* kPeerInterface = "kv1";

    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool available() const { return fd_ >= 0; }
    const std::string& reason() const { return reason_; }
    // The namespace (for ChildProcess::Options::netnsFd or setns); -1 when unavailable.
    int namespaceFd() const { return fd_; }

    // Runs argv inside and waits for it.
    ChildResult run(const std::vector<std::string>& argv, ChildProcess::Options options = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Starts argv inside, in the background (the caller's thread must outlive it, see Options);
    // check its error(). Null when the namespace is unavailable: nothing is ever run outside.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, ChildProcess::Options options = {}) const;
    // Runs fn on a thread of this process that has entered the namespace: sockets it makes
    // belong to the namespace (and keep belonging there after the thread ends). False, with
    // `error` set, when the thread could not enter it.
    bool call(const std::function<void()>& fn, std::string* error = nullptr) const;

private:
    bool setUp();

    int fd_ = -1;
    std::string reason_;
};

}  // namespace kavlo::test

// Skips the current test (fails it in a strict run), with the reason, when the namespace could
// not be made.
#define KAVLO_REQUIRE_TEST_HOST(host) \
    if (!(host).available()) KAVLO_SKIP_MISSING() << "no test host: " << (host).reason()
