// A sock_diag answer as PeerLookup takes it apart: any bytes, at any alignment, never read past
// their end; a well-formed answer for the asked ports is found with the uid and inode it names.
//
// Input: the peer port and the local port (big-endian), then the answer. The mutator knows the
// answer is a row of netlink messages: besides byte changes it retypes a message, sets its
// length near what it holds, adds a well-formed one, drops one, or points a reply at the asked
// ports, so the runs reach the messages after the first (fuzz/tools/sock_diag_seeds.py writes
// the seeds).
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/peer/PeerParsing.h"

using namespace kavlo;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

constexpr std::size_t kPorts = 4;

struct Reply {
    nlmsghdr header;
    inet_diag_msg reply;
};

struct ErrorAnswer {
    nlmsghdr header;
    nlmsgerr error;
};

std::uint16_t portAt(const std::uint8_t* data) { return static_cast<std::uint16_t>(data[0] << 8 | data[1]); }

// Where each message's header starts, as the parser would walk them.
std::vector<std::size_t> messageStarts(const std::uint8_t* data, std::size_t size) {
    std::vector<std::size_t> starts;
    std::size_t offset = kPorts;
    while (offset + sizeof(nlmsghdr) <= size && starts.size() < 256) {
        starts.push_back(offset);
        std::uint32_t length = 0;
        std::memcpy(&length, data + offset, sizeof length);
        if (length < sizeof(nlmsghdr)) break;
        offset += NLMSG_ALIGN(static_cast<std::size_t>(length));
    }
    return starts;
}

template <typename T>
std::size_t append(std::uint8_t* data, std::size_t size, std::size_t maxSize, const T& message) {
    const std::size_t at = std::max(kPorts, std::min(size, NLMSG_ALIGN(size)));
    if (at + sizeof message > maxSize) return size;
    std::memset(data + size, 0, at - size);
    std::memcpy(data + at, &message, sizeof message);
    return at + sizeof message;
}

std::size_t mutateAnswer(std::uint8_t* data, std::size_t size, std::size_t maxSize, std::minstd_rand& random) {
    const auto starts = messageStarts(data, size);
    const std::size_t pick = starts.empty() ? 0 : starts[random() % starts.size()];
    switch (random() % 6) {
        case 0: {  // another type
            if (starts.empty()) break;
            static const std::uint16_t kTypes[] = {NLMSG_NOOP,          NLMSG_ERROR,    NLMSG_DONE, NLMSG_OVERRUN,
                                                   SOCK_DIAG_BY_FAMILY, NLMSG_MIN_TYPE, 0,          0xFFFF};
            const std::uint16_t type = kTypes[random() % std::size(kTypes)];
            std::memcpy(data + pick + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
            return size;
        }
        case 1: {  // a length near what the message holds, or the sizes the parser checks
            if (starts.empty()) break;
            std::uint32_t length = 0;
            std::memcpy(&length, data + pick, sizeof length);
            const std::uint32_t kLengths[] = {static_cast<std::uint32_t>(size - pick),
                                              length + 1,
                                              length - 1,
                                              NLMSG_LENGTH(0),
                                              NLMSG_LENGTH(sizeof(nlmsgerr)) - 1,
                                              NLMSG_LENGTH(sizeof(nlmsgerr)),
                                              NLMSG_LENGTH(sizeof(inet_diag_msg)) - 1,
                                              NLMSG_LENGTH(sizeof(inet_diag_msg)),
                                              0xFFFFFFFF};
            length = kLengths[random() % std::size(kLengths)];
            std::memcpy(data + pick, &length, sizeof length);
            return size;
        }
        case 2: {  // a well-formed message at the end
            switch (random() % 3) {
                case 0: {
                    Reply r{};
                    r.header.nlmsg_len = sizeof r;
                    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                    r.header.nlmsg_flags = NLM_F_MULTI;
                    r.reply.idiag_family = random() % 2 ? AF_INET : AF_INET6;
                    r.reply.id.idiag_sport = htons(portAt(data));
                    r.reply.id.idiag_dport = htons(portAt(data + 2));
                    r.reply.idiag_uid = static_cast<std::uint32_t>(random());
                    r.reply.idiag_inode = static_cast<std::uint32_t>(random());
                    return append(data, size, maxSize, r);
                }
                case 1: {
                    ErrorAnswer e{};
                    e.header.nlmsg_len = sizeof e;
                    e.header.nlmsg_type = NLMSG_ERROR;
                    static const int kErrors[] = {-ENOENT, -EPERM, -EINVAL, 0};
                    e.error.error = kErrors[random() % std::size(kErrors)];
                    return append(data, size, maxSize, e);
                }
                default: {
                    nlmsghdr h{};
                    h.nlmsg_len = sizeof h;
                    h.nlmsg_type = random() % 2 ? NLMSG_NOOP : NLMSG_DONE;
                    return append(data, size, maxSize, h);
                }
            }
        }
        case 3: {  // a reply for the asked ports
            if (starts.empty() || pick + NLMSG_LENGTH(sizeof(inet_diag_msg)) > size) break;
            const std::size_t id = pick + NLMSG_HDRLEN + offsetof(inet_diag_msg, id);
            std::memcpy(data + id + offsetof(inet_diag_sockid, idiag_sport), data, 2);
            std::memcpy(data + id + offsetof(inet_diag_sockid, idiag_dport), data + 2, 2);
            return size;
        }
        case 4: {  // one message fewer
            if (starts.empty()) break;
            const auto next = std::find(starts.begin(), starts.end(), pick) + 1;
            const std::size_t end = next == starts.end() ? size : *next;
            std::memmove(data + pick, data + end, size - end);
            return size - (end - pick);
        }
        default: {  // bytes of one message's payload
            if (starts.empty()) break;
            const std::size_t payload = pick + NLMSG_HDRLEN;
            if (payload >= size) break;
            const std::size_t tail = size - payload;
            const std::size_t grown = LLVMFuzzerMutate(data + payload, tail, maxSize - payload);
            return payload + grown;
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    std::minstd_rand random(seed);
    if (size < kPorts || maxSize < kPorts + sizeof(nlmsghdr) || random() % 4 == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    return mutateAnswer(data, size, maxSize, random);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kPorts) return 0;
    const std::uint16_t peerPort = portAt(data);
    const std::uint16_t localPort = portAt(data + 2);
    // Copied to a buffer of its own, one byte off any alignment, so a cast that needs one shows.
    std::vector<std::uint8_t> shifted(size - kPorts + 1);
    std::memcpy(shifted.data() + 1, data + kPorts, size - kPorts);
    SocketOwner owner;
    if (peerparse::parseSockDiagReply(shifted.data() + 1, size - kPorts, peerPort, localPort, owner) ==
        peerparse::DiagAnswer::found) {
        // What was found was in the answer: the uid, then the inode, as a reply carries them.
        std::uint32_t pair[2] = {static_cast<std::uint32_t>(owner.uid), static_cast<std::uint32_t>(owner.inode)};
        if (!memmem(data + kPorts, size - kPorts, pair, sizeof pair)) __builtin_trap();
    }

    // The fuzzer's bytes as the uid and inode of one well-formed answer.
    Reply answer{};
    answer.header.nlmsg_len = sizeof answer;
    answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    answer.reply.id.idiag_sport = htons(peerPort);
    answer.reply.id.idiag_dport = htons(localPort);
    std::memcpy(&answer.reply.idiag_uid, data + kPorts,
                std::min<std::size_t>(size - kPorts, sizeof answer.reply.idiag_uid));
    answer.reply.idiag_inode = static_cast<std::uint32_t>(size);
    SocketOwner found;
    if (peerparse::parseSockDiagReply(reinterpret_cast<const std::uint8_t*>(&answer), sizeof answer, peerPort,
                                      localPort, found) != peerparse::DiagAnswer::found ||
        found.uid != answer.reply.idiag_uid || found.inode != answer.reply.idiag_inode) {
        __builtin_trap();
    }
    return 0;
}
