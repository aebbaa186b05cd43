#pragma once

// The kernel extension's side of its control socket, on a Unix-domain SOCK_SEQPACKET socket:
// resolves the control name, accepts the connection, hands out its counter and version,
// checks every command block's digest against its constant and counter (refusing a wrong one
// with EPERM), and answers the "is loaded" and "load" steps from scripted state. It records
// every block it received, and can misbehave on demand (unloaded, loader refusing, a failing
// counter or status read, dropping every connection).
//
//   KextStandin kext({.socketPath = dir / "kext.sock", .constant = "0123456789abcdefghij"});
//   ASSERT_TRUE(kext.start());
//   ... KAVLO_KEXT_SOCKET = kext.socketPath() ...; kext.blocks()[0].entries

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/redirect/KernelControl.h"

namespace kavlo::standin {

class KextStandin {
public:
    struct Options {
        std::string socketPath;
        std::string constant;
        std::string controlName = "com.kavlo.driver";
        std::uint32_t controlId = 0x6b76;
        std::uint32_t counter = 1000;  // the counter handed out at the first connection
        kext::StatusRecord version{2, 4, 1};
        bool loaded = true;
        int loadStatus = 0;  // what "load" ends with; 0 also marks the extension loaded
        std::string extensionPath = "/Library/Kavlo/Extension/KavloKernelPoC.kext";
    };

    struct Block {
        int option = 0;
        std::vector<kext::Entry> entries;
        std::uint32_t counter = 0;  // the counter it was checked against
        std::size_t size = 0;
        bool accepted = false;
    };

    explicit KextStandin(Options options);
    ~KextStandin();
    KextStandin(const KextStandin&) = delete;
    KextStandin& operator=(const KextStandin&) = delete;

    bool start(std::string* error = nullptr);
    void stop();
    const std::string& socketPath() const { return options_.socketPath; }

    std::vector<Block> blocks() const;
    std::size_t refusedCount() const;
    // The counter the next block must be signed with.
    std::uint32_t counter() const;
    int isLoadedQueries() const;
    int loadRequests() const;
    // Control connections made (CONNECT accepted) so far.
    int connections() const;
    // Waits until `count` blocks have arrived; false after `limitMs`.
    bool waitForBlocks(std::size_t count, int limitMs = 10000) const;

    void setLoaded(bool loaded);
    void setLoadStatus(int status);
    void setCounter(std::uint32_t counter);
    void setVersion(kext::StatusRecord version);
    void setFailCounterRead(bool fail);
    void setFailStatusRead(bool fail);
    void setRefuseConnect(bool refuse);
    // Closes every client connection now (the extension went away under its clients).
    void dropClients();

    // The 16 bytes the extension writes first on a connection it redirected.
    static std::string peerHeader(std::int32_t pid, std::int32_t uid, std::uint32_t ipv4Destination,
                                  std::uint32_t magic = kext::kPeerHeaderMagic);

private:
    void serve();
    Data handle(int fd, const Data& request);

    Options options_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<int> clients_;
    std::map<int, bool> connected_;
    bool dropRequested_ = false;
    std::vector<Block> blocks_;
    std::size_t refused_ = 0;
    int isLoadedQueries_ = 0;
    int loadRequests_ = 0;
    int connections_ = 0;
    bool failCounterRead_ = false;
    bool failStatusRead_ = false;
    bool refuseConnect_ = false;
};

}  // namespace kavlo::standin
