// Apart from the other helpers: the kernel's tcp_info, which has the segment counts, clashes
// with the C library's older copy in <netinet/tcp.h>.
#include "tests/support/TcpSegments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include <gtest/gtest.h>

namespace kavlo::test {

std::uint32_t dataSegmentsIn(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
        ADD_FAILURE() << "no segment count for descriptor " << fd;
        return 0;
    }
    return info.tcpi_data_segs_in;
}

}  // namespace kavlo::test
