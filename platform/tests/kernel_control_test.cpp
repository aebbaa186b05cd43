// The byte formats shared with the kernel extension: command block, digest, counter, status
// record and peer header. Expected bytes are laid out by hand here, not by the code under test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"
#include "platform/redirect/KernelControl.h"

namespace kavlo {
namespace {

constexpr const char* kConstant = "0123456789abcdefghij";

// Little-endian bytes of 32-bit numbers.
Data le(std::initializer_list<std::uint32_t> words) {
    Data out;
    for (auto w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return out;
}

Data cat(std::initializer_list<Data> parts) {
    Data out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Data sha256Of(const Data& covered) { return crypto::sha256(crypto::ByteView(covered)); }

struct BlockCase {
    const char* name;
    std::vector<kext::Entry> entries;
    std::uint32_t counter;
    Data entryBytes;  // the entries as they must appear after the digest
    Data covered;     // the entry bytes the digest covers
};

std::vector<BlockCase> blockCases() {
    Data two = le({501, 80, 60080, 501, 443, 60443});
    Data withStop =
        le({0xCB007109u, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 7, 0xffffffffu, 0xffffffffu});
    return {
        {"Empty", {}, 17, {}, {}},
        {"TwoEntries", {{501, 80, 60080}, {501, 443, 60443}}, 0x7fffffff, two, two},
        {"MinusOneEndsTheDigest",
         {{static_cast<std::int32_t>(0xCB007109u), -1, -1}, {-1, -1, -1}, {7, -1, -1}},
         3,
         withStop,
         Data(withStop.begin(), withStop.begin() + 12)},
    };
}

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class CommandBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CommandBlockTest, LayoutAndDigestAreByteExact) {
    const BlockCase& c = GetParam();
    Data digest = sha256Of(cat({c.covered, Data(kConstant, kConstant + 20), le({c.counter})}));
    Data expected = cat({digest, c.entryBytes, le({0xffffffffu, 0, 0})});

    Data block = kext::commandBlock(c.entries, kConstant, c.counter);
    EXPECT_EQ(block.size(), 44 + 12 * c.entries.size());
    EXPECT_EQ(block, expected);
    EXPECT_EQ(kext::commandDigest(c.entries, kConstant, c.counter), digest);

    auto parsed = kext::parseCommandBlock(kext::ByteView(block), kConstant, c.counter);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->digestValid);
    // The wrong counter or constant is caught.
    EXPECT_FALSE(kext::parseCommandBlock(kext::ByteView(block), kConstant, c.counter + 1)->digestValid);
    EXPECT_FALSE(kext::parseCommandBlock(kext::ByteView(block), "0123456789abcdefghiJ", c.counter)->digestValid);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandBlockTest, ::testing::ValuesIn(blockCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandBlock, ParseRefusesWhatIsNotABlock) {
    Data good = kext::commandBlock({{1, 2, 3}}, kConstant, 5);
    Data tooShort(good.begin(), good.begin() + 43);
    Data ragged = good;
    ragged.push_back(0);
    Data badTerminator = good;
    badTerminator[good.size() - 1] = 1;
    for (const Data* d : {&tooShort, &ragged, &badTerminator}) {
        EXPECT_EQ(kext::parseCommandBlock(kext::ByteView(*d), kConstant, 5), std::nullopt);
    }
    // A flipped entry byte keeps the shape but breaks the digest.
    Data tampered = good;
    tampered[32] ^= 1;
    auto parsed = kext::parseCommandBlock(kext::ByteView(tampered), kConstant, 5);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->digestValid);
}

TEST(KextCounter, AdvancesWithTheTopBitCleared) {
    EXPECT_EQ(kext::nextCounter(0), 1u);
    EXPECT_EQ(kext::nextCounter(0x7ffffffe), 0x7fffffffu);
    EXPECT_EQ(kext::nextCounter(0x7fffffff), 0u);
    EXPECT_EQ(kext::nextCounter(0xffffffff), 0u);  // the start value
    EXPECT_EQ(kext::encodeCounter(0x01020304), le({0x01020304}));
    EXPECT_EQ(kext::decodeCounter(kext::ByteView(le({0x01020304}))), 0x01020304u);
    Data three = {1, 2, 3};
    EXPECT_EQ(kext::decodeCounter(kext::ByteView(three)), std::nullopt);
}

TEST(KextRecords, StatusRecordAndPeerHeaderAreLittleEndian) {
    Data status = le({2, 10, 0xffffffffu});
    auto record = kext::StatusRecord::decode(kext::ByteView(status));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->versionText(), "2.10.-1");
    EXPECT_EQ(record->encode(), status);
    Data eleven(11, 0);
    EXPECT_EQ(kext::StatusRecord::decode(kext::ByteView(eleven)), std::nullopt);

    Data header = le({4321, 0x10112012, 501, 0xCB007105});  // 203.0.113.5
    auto h = kext::PeerHeader::decode(kext::ByteView(header));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pid, 4321);
    EXPECT_EQ(h->magic, kext::kPeerHeaderMagic);
    EXPECT_EQ(h->uid, 501);
    EXPECT_EQ(h->destination, 0xCB007105u);
    EXPECT_EQ(h->encode(), header);
    Data seventeen(17, 0);
    EXPECT_EQ(kext::PeerHeader::decode(kext::ByteView(seventeen)), std::nullopt);
}

TEST(KernelControlOptions, SocketPathComesFromTheSetting) {
    EXPECT_EQ(KernelControl::optionsFrom(Deployment({{"KAVLO_KEXT_SOCKET", "/tmp/k.sock"}})).socketPath, "/tmp/k.sock");
}

}  // namespace
}  // namespace kavlo
