#pragma once

// Runs a test body in a forked child of the test process that entered a TestHost's network
// namespace before anything else: every thread it then makes (the server's queue, the socket
// pool, the stand-ins) and so every socket lives in the namespace, while the test process itself
// stays outside. gtest assertions work as usual inside the body (they print as they fail); the
// child's failure state comes back as its exit status.
//
// Fork before the test process made threads of its own that could hold a lock (each test case
// runs in its own process under CTest, and TestHost joins its set-up thread).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/TestHost.h"

namespace kavlo::test {

// Runs `body` in the namespace; fails the calling test when the child failed, crashed or ran
// past `limit`.
inline void runInNamespace(const TestHost& host, const std::function<void()>& body,
                           std::chrono::seconds limit = std::chrono::seconds(100)) {
    ASSERT_TRUE(host.available()) << host.reason();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        int code = 0;
        if (::setns(host.namespaceFd(), CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "setns: %s\n", std::strerror(errno));
            code = 2;
        } else {
            body();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // No destructors or exit handlers of the parent's state run here.
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) FAIL() << "waitpid: " << std::strerror(errno);
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the namespaced part ran past " << limit.count() << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the namespaced part ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespaced part failed (its messages are above)";
}

}  // namespace kavlo::test
