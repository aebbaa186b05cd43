#pragma once

// How many data segments a TCP socket has received: a test's way to see how many sends the
// other end made (on the loopback, with TCP_NODELAY, one segment per small send).

#include <cstdint>

namespace kavlo::test {

// The count for `fd`; fails the current test (and returns 0) when the kernel does not report it.
std::uint32_t dataSegmentsIn(int fd);

}  // namespace kavlo::test
