// The ClientHello parser on hellos that real clients (openssl s_client, curl) send to a raw
// loopback listener, and on hand-built records for the malformed cases real clients never send.
// Records are handed to the walk in buffers of exactly their size, so a read past the record is
// an AddressSanitizer failure, not a silent pass.

#include "service/KavloService/Proxy/TLS/TLSHandshakePacket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace kavlo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ChildProcess;

// --- Capturing real hellos -----------------------------------------------------------------

// Accepts one connection on 127.0.0.1 and records its first TLS record (or whatever came before
// the peer closed), then closes without answering.
class FirstBytesListener {
public:
    FirstBytesListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        worker_ = std::thread([this] { promise_.set_value(acceptOne()); });
    }
    ~FirstBytesListener() {
        if (worker_.joinable()) worker_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    std::future<Bytes> bytes() { return promise_.get_future(); }

private:
    Bytes acceptOne() {
        Bytes got;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return got;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return got;
        for (;;) {
            pollfd c{conn, POLLIN, 0};
            if (::poll(&c, 1, 30000) != 1) break;
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            if (got.size() >= 5 && got.size() >= 5 + ((std::size_t{got[3]} << 8) | got[4])) break;
        }
        ::close(conn);
        return got;
    }

    int fd_ = -1;
    int port_ = 0;
    std::promise<Bytes> promise_;
    std::thread worker_;
};

struct ClientCase {
    const char* label;
    std::vector<std::string> argv;  // "PORT" is replaced by the listener's port
    std::optional<std::string> sni;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.label; }

Bytes capture(const ClientCase& c) {
    FirstBytesListener listener;
    EXPECT_NE(listener.port(), 0);
    auto future = listener.bytes();
    std::vector<std::string> argv;
    for (std::string arg : c.argv) {
        for (std::size_t at; (at = arg.find("PORT")) != std::string::npos;) {
            arg.replace(at, 4, std::to_string(listener.port()));
        }
        argv.push_back(arg);
    }
    ChildProcess child;
    EXPECT_TRUE(child.start(argv)) << child.error();
    Bytes bytes = future.get();
    child.wait(std::chrono::seconds(30));  // it fails: the listener never answers
    return bytes;
}

const std::vector<ClientCase>& clientCases() {
    static const std::vector<ClientCase> cases = {
        {"openssl_tls13_sni",
         {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", "shop.test", "-tls1_3"},
         "shop.test"},
        {"openssl_tls12_sni",
         {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", "www.shop.test", "-tls1_2"},
         "www.shop.test"},
        {"openssl_tls13_no_sni",
         {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-noservername", "-tls1_3"},
         std::nullopt},
        {"openssl_tls12_no_sni",
         {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-noservername", "-tls1_2"},
         std::nullopt},
        {"openssl_tls13_long_name",
         {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_3", "-servername",
          std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".test"},
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".test"},
        {"curl_tls13_sni",
         {"curl", "-sS", "--max-time", "20", "--tlsv1.3", "--resolve", "shop.test:PORT:127.0.0.1",
          "https://shop.test:PORT/"},
         "shop.test"},
        {"curl_tls12_sni",
         {"curl", "-sS", "--max-time", "20", "--tlsv1.2", "--tls-max", "1.2", "--resolve",
          "cdn.shop.test:PORT:127.0.0.1", "https://cdn.shop.test:PORT/"},
         "cdn.shop.test"},
        // curl sends no server name for an address literal.
        {"curl_tls13_no_sni",
         {"curl", "-sS", "--max-time", "20", "--tlsv1.3", "https://127.0.0.1:PORT/"},
         std::nullopt},
        {"curl_tls12_no_sni",
         {"curl", "-sS", "--max-time", "20", "--tlsv1.2", "--tls-max", "1.2", "https://127.0.0.1:PORT/"},
         std::nullopt},
    };
    return cases;
}

void put16(Bytes& b, std::size_t v);

std::size_t recordLength(const Bytes& r) { return 5 + ((std::size_t{r[3]} << 8) | r[4]); }

std::optional<std::string> walkExact(const Bytes& record) {
    const Bytes exact(record.begin(), record.end());  // capacity == size
    return TLSHandshakePacket::serverNameInRecord(exact);
}

class CapturedHelloTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(CapturedHelloTest, GivesTheServerNameHoweverTheBytesArrive) {
    const ClientCase& c = GetParam();
    const Bytes hello = capture(c);
    ASSERT_GE(hello.size(), 5u);
    ASSERT_EQ(hello.size(), recordLength(hello)) << "the client's first record did not arrive whole";
    ASSERT_EQ(hello[0], 22) << "not a handshake record";
    ASSERT_EQ(hello[5], 1) << "not a ClientHello";

    TLSHandshakePacket whole;
    whole.appendBytes(hello.data(), hello.size());
    EXPECT_TRUE(whole.isCompleteRecord());
    EXPECT_EQ(whole.bytesExpected(), static_cast<std::int64_t>(hello.size()));
    EXPECT_EQ(whole.sni(), c.sni);

    // Pieces of 1 and 4 bytes, then the rest: the header straddles the appends.
    TLSHandshakePacket pieces;
    pieces.appendBytes(hello.data(), 1);
    EXPECT_EQ(pieces.bytesExpected(), 0);
    pieces.appendBytes(hello.data() + 1, 4);
    EXPECT_EQ(pieces.bytesExpected(), static_cast<std::int64_t>(hello.size()));
    EXPECT_FALSE(pieces.isCompleteRecord());
    EXPECT_EQ(pieces.sni(), std::nullopt);
    pieces.appendBytes(hello.data() + 5, hello.size() - 6);
    EXPECT_FALSE(pieces.isCompleteRecord()) << "one byte short";
    EXPECT_EQ(pieces.sni(), std::nullopt);
    pieces.appendBytes(hello.data() + hello.size() - 1, 1);
    EXPECT_TRUE(pieces.isCompleteRecord());
    EXPECT_EQ(pieces.sni(), c.sni);

    // What follows the record (the next record, or anything) is neither kept nor read.
    Bytes trailing(64, 0xAB);
    pieces.appendBytes(trailing.data(), trailing.size());
    EXPECT_EQ(pieces.packet(), hello);
    EXPECT_EQ(pieces.sni(), c.sni);
}

// Cuts the record short (its length field says less, the bytes stop there): the name comes back
// only while the whole server_name extension is inside; every shorter record gives none.
TEST_P(CapturedHelloTest, ShortenedRecordGivesNoNameAndReadsNothingPastIt) {
    const ClientCase& c = GetParam();
    const Bytes hello = capture(c);
    ASSERT_EQ(hello.size(), recordLength(hello));

    std::size_t nameEnd = hello.size() + 1;  // no name: never reached
    if (c.sni) {
        const auto at = std::search(hello.begin(), hello.end(), c.sni->begin(), c.sni->end());
        ASSERT_NE(at, hello.end());
        nameEnd = static_cast<std::size_t>(at - hello.begin()) + c.sni->size();
    }
    for (std::size_t length = 5; length < hello.size(); ++length) {
        Bytes cut(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(length));
        cut[3] = static_cast<std::uint8_t>((length - 5) >> 8);
        cut[4] = static_cast<std::uint8_t>(length - 5);
        const auto got = walkExact(cut);
        if (length < nameEnd) {
            ASSERT_EQ(got, std::nullopt) << "record of " << length << " bytes";
        } else {
            // The extensions block still claims its old length; the name itself is whole.
            ASSERT_EQ(got, c.sni) << "record of " << length << " bytes";
        }
    }
    // The record is held to its declared length even when the buffer is longer.
    Bytes longer = hello;
    longer.resize(hello.size() + 100, 0);
    EXPECT_EQ(TLSHandshakePacket::serverNameInRecord(longer), c.sni);
}

// The same hello cut into two handshake records anywhere (the name split between them too):
// every prefix of the stream asks for more, past itself; the whole gives the name.
TEST_P(CapturedHelloTest, HelloOverTwoRecordsIsReassembled) {
    const ClientCase& c = GetParam();
    const Bytes hello = capture(c);
    ASSERT_EQ(hello.size(), recordLength(hello));
    using State = TLSHandshakePacket::HelloState;
    const Bytes message(hello.begin() + 5, hello.end());
    auto record = [](Bytes::const_iterator from, Bytes::const_iterator to) {
        Bytes r{22, 3, 1};
        put16(r, static_cast<std::size_t>(to - from));
        r.insert(r.end(), from, to);
        return r;
    };
    for (std::size_t cut = 1; cut < message.size(); cut += 7) {
        Bytes stream = record(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes second = record(message.begin() + static_cast<std::ptrdiff_t>(cut), message.end());
        stream.insert(stream.end(), second.begin(), second.end());
        for (std::size_t prefix : {std::size_t{0}, std::size_t{5}, cut + 5, cut + 9, stream.size() - 1}) {
            const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(prefix));
            const auto progress = TLSHandshakePacket::assessClientHello(part);
            ASSERT_EQ(progress.state, State::kNeedMore) << "cut " << cut << ", prefix " << prefix;
            ASSERT_GT(progress.bytesWanted, prefix);
            ASSERT_LE(progress.bytesWanted, stream.size());
        }
        const auto whole = TLSHandshakePacket::assessClientHello(stream);
        ASSERT_EQ(whole.state, State::kComplete) << "cut " << cut;
        ASSERT_EQ(whole.serverName, c.sni) << "cut " << cut;
    }
    // One record, as sent, is a whole hello on its own.
    EXPECT_EQ(TLSHandshakePacket::assessClientHello(hello).serverName, c.sni);
}

INSTANTIATE_TEST_SUITE_P(RealClients, CapturedHelloTest, ::testing::ValuesIn(clientCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Hand-built records --------------------------------------------------------------------

void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes extension(std::uint16_t type, const Bytes& data) {
    Bytes e;
    e.reserve(4 + data.size());
    put16(e, type);
    put16(e, data.size());
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

Bytes serverNameData(const std::vector<std::string>& names) {
    Bytes list;
    for (const auto& n : names) {
        list.push_back(0);  // host_name
        put16(list, n.size());
        list.insert(list.end(), n.begin(), n.end());
    }
    Bytes data;
    put16(data, list.size());
    data.insert(data.end(), list.begin(), list.end());
    return data;
}

Bytes sniExtension(const std::string& name) { return extension(0, serverNameData({name})); }

// A TLS 1.2-style ClientHello record. `extensions` empty with `withBlock` false: no extensions
// block at all, as very old clients send.
Bytes helloRecord(const std::vector<Bytes>& extensions, std::size_t sessionIdLength = 32, bool withBlock = true) {
    Bytes body;
    body.push_back(3);
    body.push_back(3);
    body.insert(body.end(), 32, 0x42);  // random
    body.push_back(static_cast<std::uint8_t>(sessionIdLength));
    body.insert(body.end(), sessionIdLength, 0x17);
    put16(body, 4);  // two cipher suites
    body.insert(body.end(), {0x13, 0x01, 0xC0, 0x2F});
    body.push_back(1);  // null compression
    body.push_back(0);
    if (withBlock) {
        Bytes block;
        for (const auto& e : extensions) block.insert(block.end(), e.begin(), e.end());
        put16(body, block.size());
        body.insert(body.end(), block.begin(), block.end());
    }
    Bytes hs{1, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
    hs.insert(hs.end(), body.begin(), body.end());
    Bytes rec{22, 3, 1};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

const Bytes kGroups = extension(10, {0, 4, 0, 0x1D, 0, 0x17});
const Bytes kSigAlgs = extension(13, {0, 4, 4, 3, 8, 4});

// Builds `helloRecord({sni})` and then lets `patch` damage it at the server_name extension
// (its offset in the record is handed over).
Bytes patchedSni(const std::string& name, void (*patch)(Bytes&, std::size_t)) {
    Bytes r = helloRecord({kGroups, sniExtension(name), kSigAlgs});
    const std::size_t sniAt = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 4 + 2 + 2 + kGroups.size();
    patch(r, sniAt);
    return r;
}

TEST(ClientHelloWalk, BuiltRecords) {
    struct Case {
        const char* label;
        Bytes record;
        std::optional<std::string> sni;
    };
    const Case cases[] = {
        {"name between other extensions, 32-byte session id",
         helloRecord({kGroups, sniExtension("shop.test"), kSigAlgs}), "shop.test"},
        {"no session id", helloRecord({sniExtension("shop.test")}, 0), "shop.test"},
        {"name after a 60000-byte padding extension",
         helloRecord({extension(21, Bytes(60000, 0)), sniExtension("far.test")}), "far.test"},
        {"only the first entry counts", helloRecord({extension(0, serverNameData({"first.test", "second.test"}))}),
         "first.test"},
        {"text ends at a zero byte", helloRecord({sniExtension(std::string("shop.test\0.evil", 15))}), "shop.test"},
        {"valid UTF-8",
         helloRecord({sniExtension("b\xC3\xBC"
                                   "cher.test")}),
         "b\xC3\xBC"
         "cher.test"},
        {"empty extensions block", helloRecord({}), std::nullopt},
        {"no extensions block", helloRecord({}, 32, false), std::nullopt},
        {"no server_name extension", helloRecord({kGroups, kSigAlgs}), std::nullopt},
        {"empty name", helloRecord({sniExtension("")}), std::nullopt},
        {"name starting with a zero byte", helloRecord({sniExtension(std::string("\0x.test", 7))}), std::nullopt},
        {"invalid UTF-8", helloRecord({sniExtension("bad\xC3(.test")}), std::nullopt},
        {"overlong UTF-8", helloRecord({sniExtension("\xC0\xAE.test")}), std::nullopt},
        {"UTF-8 surrogate", helloRecord({sniExtension("\xED\xA0\x80.test")}), std::nullopt},
        {"truncated UTF-8 at the end", helloRecord({sniExtension("shop.test\xE2\x82")}), std::nullopt},
        {"server_name extension too short for an entry", helloRecord({extension(0, {0, 3, 0})}), std::nullopt},
        {"name length past the record", patchedSni("shop.test", [](Bytes& r, std::size_t at) { r[at + 7] = 0xFF; }),
         std::nullopt},
        {"name length past its extension, inside the record",
         patchedSni("shop.test", [](Bytes& r, std::size_t at) { r[at + 8] = 12; }), std::nullopt},
        {"extension length past the block", patchedSni("shop.test", [](Bytes& r, std::size_t at) { r[at + 3] = 0xF0; }),
         std::nullopt},
        {"extensions block length past the record, name still inside",
         patchedSni("shop.test", [](Bytes& r, std::size_t at) { r[at - 2 - kGroups.size()] = 0x7F; }), "shop.test"},
        {"session id length past the record",
         [] {
             Bytes r = helloRecord({sniExtension("shop.test")});
             r[43] = 0xFF;
             return r;
         }(),
         std::nullopt},
        {"cipher suites length past the record",
         [] {
             Bytes r = helloRecord({sniExtension("shop.test")}, 0);
             r[44] = 0xFF;
             return r;
         }(),
         std::nullopt},
        {"header only", Bytes{22, 3, 1, 0, 0}, std::nullopt},
        {"shorter than a header", Bytes{22, 3}, std::nullopt},
        {"record length beyond the bytes", Bytes{22, 3, 1, 0, 200, 1, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(walkExact(c.record), c.sni);
        if (c.record.size() >= 5 && c.record.size() == recordLength(c.record)) {
            TLSHandshakePacket packet;
            packet.appendBytes(c.record.data(), c.record.size());
            EXPECT_TRUE(packet.isCompleteRecord());
            EXPECT_EQ(packet.sni(), c.sni);
        }
    }
}

// --- Collecting the record -----------------------------------------------------------------

// What is refused without a name: not a handshake record, not a ClientHello, an empty record,
// a hello past 16 KiB, too many records.
TEST(ClientHelloReassembly, RefusesWhatIsNotABoundedClientHello) {
    using State = TLSHandshakePacket::HelloState;
    struct Case {
        const char* label;
        Bytes stream;
        State state;
    };
    Bytes tinyRecords;
    for (int i = 0; i < 70; ++i) {
        const Bytes piece = i == 0 ? Bytes{22, 3, 1, 0, 4, 1, 0, 1, 0} : Bytes{22, 3, 1, 0, 1, 0};
        tinyRecords.insert(tinyRecords.end(), piece.begin(), piece.end());
    }
    const Case cases[] = {
        {"application data", {23, 3, 3, 0, 1, 0}, State::kRefused},
        {"server hello", {22, 3, 3, 0, 4, 2, 0, 0, 0}, State::kRefused},
        {"empty record", {22, 3, 1, 0, 0}, State::kRefused},
        {"hello longer than 16 KiB", {22, 3, 1, 0, 4, 1, 0, 0x40, 0x01}, State::kRefused},
        {"record past the bound", {22, 3, 1, 0x50, 0x00}, State::kRefused},
        {"hello of exactly 16 KiB wants more", {22, 3, 1, 0, 4, 1, 0, 0x3F, 0xFC}, State::kNeedMore},
        {"many one-byte records", tinyRecords, State::kRefused},
        {"plain http", {'G', 'E', 'T', ' ', '/'}, State::kRefused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLSHandshakePacket::assessClientHello(c.stream).state, c.state) << c.label;
    }
}

TEST(ClientHelloCollect, CompletesAtFivePlusTheRecordLength) {
    Bytes record = {22, 3, 1, 0x02, 0x00};  // announces 512 bytes
    record.resize(517, 0);
    TLSHandshakePacket p;
    EXPECT_EQ(p.bytesExpected(), 0);
    EXPECT_FALSE(p.isCompleteRecord());
    p.appendBytes(record.data(), 516);
    EXPECT_EQ(p.bytesExpected(), 517);
    EXPECT_FALSE(p.isCompleteRecord());
    p.appendBytes(record.data() + 516, 1);
    EXPECT_TRUE(p.isCompleteRecord());
    EXPECT_EQ(p.packet().size(), 517u);
}

TEST(ClientHelloCollect, HeaderByteByByte) {
    const Bytes header = {22, 3, 1, 0x01, 0x02};
    TLSHandshakePacket p;
    for (std::size_t i = 0; i < 4; ++i) {
        p.appendBytes(&header[i], 1);
        EXPECT_EQ(p.bytesExpected(), 0) << "after " << i + 1 << " bytes";
    }
    p.appendBytes(&header[4], 1);
    EXPECT_EQ(p.bytesExpected(), 5 + 0x0102);
}

TEST(ClientHelloCollect, LargestRecordHoldsNoMoreThanItself) {
    Bytes flood = {22, 3, 1, 0xFF, 0xFF};
    flood.resize(100000, 0x41);
    TLSHandshakePacket p;
    p.appendBytes(flood.data(), flood.size());
    EXPECT_EQ(p.bytesExpected(), TLSHandshakePacket::kMaxRecordLength);
    EXPECT_TRUE(p.isCompleteRecord());
    EXPECT_EQ(p.packet().size(), static_cast<std::size_t>(TLSHandshakePacket::kMaxRecordLength));
    EXPECT_EQ(p.sni(), std::nullopt);
    p.appendBytes(flood.data(), flood.size());
    EXPECT_EQ(p.packet().size(), static_cast<std::size_t>(TLSHandshakePacket::kMaxRecordLength));
}

// Plain HTTP on the TLS port: " /" reads as a record length of 0x202F; once that many bytes are
// in, the walk finds nothing.
TEST(ClientHelloCollect, PlainHttpIsWalkedAndGivesNoName) {
    std::string http = "GET / HTTP/1.1\r\nHost: shop.test\r\n";
    TLSHandshakePacket p;
    p.appendBytes(http);
    EXPECT_EQ(p.bytesExpected(), 5 + 0x202F);
    EXPECT_FALSE(p.isCompleteRecord());
    while (!p.isCompleteRecord()) p.appendBytes("X-Filler: shop.test\r\n");
    EXPECT_EQ(p.sni(), std::nullopt);
}

}  // namespace
}  // namespace kavlo
