// The kernel's answers PeerLookup reads, taken apart alone: a sock_diag reply at any alignment,
// and the rows of /proc/net/tcp, whose numbers must be whole and in range.

#include "platform/peer/PeerParsing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace kavlo {
namespace {

using peerparse::DiagAnswer;

std::vector<std::uint8_t> diagReply(std::uint16_t peerPort, std::uint16_t localPort, uid_t uid, std::uint32_t inode) {
    struct {
        nlmsghdr header;
        inet_diag_msg reply;
    } answer{};
    answer.header.nlmsg_len = sizeof answer;
    answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    answer.reply.id.idiag_sport = htons(peerPort);
    answer.reply.id.idiag_dport = htons(localPort);
    answer.reply.idiag_uid = uid;
    answer.reply.idiag_inode = inode;
    std::vector<std::uint8_t> bytes(sizeof answer);
    std::memcpy(bytes.data(), &answer, sizeof answer);
    return bytes;
}

std::vector<std::uint8_t> errorReply(int error) {
    struct {
        nlmsghdr header;
        nlmsgerr body;
    } answer{};
    answer.header.nlmsg_len = sizeof answer;
    answer.header.nlmsg_type = NLMSG_ERROR;
    answer.body.error = error;
    std::vector<std::uint8_t> bytes(sizeof answer);
    std::memcpy(bytes.data(), &answer, sizeof answer);
    return bytes;
}

TEST(PeerParsingTest, SockDiagRepliesAtAnyAlignmentAndTruncated) {
    const auto good = diagReply(41000, 60080, 1000, 777);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        DiagAnswer expected;
    };
    const std::vector<Case> cases = {
        {"the exact tuple", good, DiagAnswer::found},
        {"other ports", diagReply(41001, 60080, 1000, 777), DiagAnswer::notFound},
        {"no such socket", errorReply(-ENOENT), DiagAnswer::notFound},
        {"another error", errorReply(-EPERM), DiagAnswer::unavailable},
        {"cut inside the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), DiagAnswer::unavailable},
        {"cut inside the reply", std::vector<std::uint8_t>(good.begin(), good.end() - 4), DiagAnswer::unavailable},
        {"nothing", {}, DiagAnswer::unavailable},
    };
    for (const auto& c : cases) {
        for (std::size_t shift : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << c.what << ", shifted by " << shift);
            std::vector<std::uint8_t> buffer(shift + c.bytes.size());
            std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(shift));
            SocketOwner owner;
            EXPECT_EQ(peerparse::parseSockDiagReply(buffer.data() + shift, c.bytes.size(), 41000, 60080, owner),
                      c.expected);
            if (c.expected == DiagAnswer::found) {
                EXPECT_EQ(owner.uid, 1000u);
                EXPECT_EQ(owner.inode, 777u);
            }
        }
    }
}

// A uid past 32 bits once wrapped round to a small one (4294968296 became 1000); a number with
// text after it was read up to the text.
TEST(PeerParsingTest, ProcTableRowsNeedWholeNumbersInRange) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const auto row = [](const std::string& uid, const std::string& inode) {
        return "   0: 0100007F:A028 0100007F:EB30 01 00000000:00000000 00:00000000 00000000  " + uid + "        0 " +
               inode + " 1 0000000000000000 20 4 30 10 -1\n";
    };
    TcpEndpoint peer, local;
    peer.addr = {127, 0, 0, 1};
    peer.port = 0xA028;
    local.addr = {127, 0, 0, 1};
    local.port = 0xEB30;
    struct Case {
        std::string uid, inode;
        std::optional<uid_t> expected;
    };
    for (const Case& c : std::vector<Case>{{"1000", "5555", 1000},
                                           {"4294968296", "5555", std::nullopt},
                                           {"1000x", "5555", std::nullopt},
                                           {"-1", "5555", std::nullopt},
                                           {"1000", "55z55", std::nullopt}}) {
        SCOPED_TRACE(c.uid + " " + c.inode);
        std::istringstream table(header + row(c.uid, c.inode));
        const auto owner = peerparse::findInProcTable(table, AF_INET, peer, local);
        ASSERT_EQ(owner.has_value(), c.expected.has_value());
        if (owner) {
            EXPECT_EQ(owner->uid, *c.expected);
            EXPECT_EQ(owner->inode, 5555u);
        }
    }
}

}  // namespace
}  // namespace kavlo
