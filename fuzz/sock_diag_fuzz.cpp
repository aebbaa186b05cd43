// A sock_diag answer as PeerLookup takes it apart: any bytes, at any alignment, never read past
// their end; a well-formed answer for the asked ports is found with the uid and inode it names.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/peer/PeerParsing.h"

using namespace kavlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint16_t peerPort = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::uint16_t localPort = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    // Copied to a buffer of its own, one byte off any alignment, so a cast that needs one shows.
    std::vector<std::uint8_t> shifted(size - 4 + 1);
    std::memcpy(shifted.data() + 1, data + 4, size - 4);
    SocketOwner owner;
    (void)peerparse::parseSockDiagReply(shifted.data() + 1, size - 4, peerPort, localPort, owner);

    // The fuzzer's bytes as the uid and inode of one well-formed answer.
    struct {
        nlmsghdr header;
        inet_diag_msg reply;
    } answer{};
    answer.header.nlmsg_len = sizeof answer;
    answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    answer.reply.id.idiag_sport = htons(peerPort);
    answer.reply.id.idiag_dport = htons(localPort);
    std::memcpy(&answer.reply.idiag_uid, data + 4, std::min<std::size_t>(size - 4, sizeof answer.reply.idiag_uid));
    answer.reply.idiag_inode = static_cast<std::uint32_t>(size);
    SocketOwner found;
    if (peerparse::parseSockDiagReply(reinterpret_cast<const std::uint8_t*>(&answer), sizeof answer, peerPort,
                                      localPort, found) != peerparse::DiagAnswer::found ||
        found.uid != answer.reply.idiag_uid || found.inode != answer.reply.idiag_inode) {
        __builtin_trap();
    }
    return 0;
}
