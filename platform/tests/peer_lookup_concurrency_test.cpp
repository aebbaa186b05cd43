#include "platform/peer/PeerLookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "tests/support/FakeProcFds.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

// A long search of one user's processes (here for a socket nobody holds, which reads every
// table) holds back neither a look-up of a socket the index knows nor a report of a closed one:
// both are answered while the search still runs, and the report counts once it ends.
TEST(PeerLookupInode, KnownSocketsAndClosesDoNotWaitForAnotherSearch) {
    test::TempRoot root;
    const fs::path proc = root.path() / "proc";
    auto addProcess = [&](int pid, int sockets, std::uint64_t firstInode) {
        test::addSocketProcess(proc, pid, sockets, firstInode);
    };
    addProcess(100, 3, 111);
    for (int pid = 1000; pid < 1200; ++pid) addProcess(pid, 100, 100000 + static_cast<std::uint64_t>(pid) * 1000);
    PeerLookup lookup(proc.string(), false);
    const uid_t uid = ::geteuid();
    ASSERT_EQ(lookup.pidForSocketInode(111, uid), 100);
    ASSERT_EQ(lookup.pidForSocketInode(112, uid), 100);

    // The search's progress, told by the tables it opens: it opens each several times.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (int pid = 1000; pid < 1200; ++pid)
        ASSERT_GE(::inotify_add_watch(watch, (proc / std::to_string(pid) / "fd").c_str(), IN_OPEN), 0);
    auto opened = [&] {
        std::size_t count = 0;
        alignas(inotify_event) char events[16384];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n; ++count)
                at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len);
            ::fcntl(watch, F_SETFL, O_NONBLOCK);
        }
        return count;
    };
    auto search = std::async(std::launch::async, [&] { return lookup.pidForSocketInode(5, uid); });
    std::size_t early = opened();  // waits for the first
    EXPECT_EQ(lookup.pidForSocketInode(111, uid), 100);
    lookup.socketClosed(uid, 112);
    early += opened();
    EXPECT_EQ(search.get(), std::nullopt);
    const std::size_t all = early + opened();
    ::close(watch);
    EXPECT_LT(early, all / 2) << "the known socket or the close waited for the search";

    // The closed socket's slot now holds another: found where it was, without reading the known slots again.
    fs::remove(proc / "100" / "fd" / "1");
    fs::create_symlink("socket:[999]", proc / "100" / "fd" / "1");
    const auto before = lookup.stats();
    EXPECT_EQ(lookup.pidForSocketInode(999, uid), 100);
    EXPECT_EQ(lookup.stats().reread - before.reread, 0u);
    EXPECT_LE(lookup.stats().slotsRead - before.slotsRead, 4u);
}

}  // namespace
}  // namespace kavlo
