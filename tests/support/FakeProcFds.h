#pragma once

// A process in a fake /proc for the peer look-up: `sockets` descriptor links 0, 1, … naming
// socket inodes firstInode, firstInode + 1, …

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavlo::test {

inline void addSocketProcess(const std::filesystem::path& proc, int pid, int sockets, std::uint64_t firstInode) {
    const std::filesystem::path fds = proc / std::to_string(pid) / "fd";
    std::filesystem::create_directories(fds);
    for (int fd = 0; fd < sockets; ++fd)
        std::filesystem::create_symlink("socket:[" + std::to_string(firstInode + static_cast<std::uint64_t>(fd)) + "]",
                                        fds / std::to_string(fd));
}

}  // namespace kavlo::test
