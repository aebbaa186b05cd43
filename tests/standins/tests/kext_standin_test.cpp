// The control-socket layer against the extension's stand-in peer: name resolution, connecting,
// options, the loader steps, and a peer that goes away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/redirect/KernelControl.h"
#include "tests/standins/KextPeer.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using standin::KextStandin;

constexpr const char* kConstant = "0123456789abcdefghij";
constexpr const char* kPath = "/Library/Kavlo/Extension/KavloKernelPoC.kext";

class KextStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        peer = standin::startKextPeer(root.path(), kConstant, &error);
        ASSERT_TRUE(peer) << error;
        KernelControlOptions c;
        c.socketPath = standin::kextSocketPath(root.path());
        control = std::make_unique<KernelControl>(c);
    }
    test::TempRoot root;
    std::unique_ptr<KextStandin> peer;
    std::unique_ptr<KernelControl> control;
};

TEST_F(KextStandinTest, ConnectsByNameAndExchangesOptions) {
    ASSERT_EQ(control->connectByName("com.kavlo.driver"), std::nullopt);
    EXPECT_EQ(control->pendingError(), std::nullopt);

    Data counter;
    ASSERT_EQ(control->getOption(kext::kOptionCounter, 4, counter), std::nullopt);
    EXPECT_EQ(kext::decodeCounter(kext::ByteView(counter)), 1000u);

    Data good = kext::commandBlock({{501, 80, 60080}}, kConstant, 1000);
    EXPECT_EQ(control->setOption(kext::kOptionInterceptUsers, kext::ByteView(good)), std::nullopt);
    // Signed with the counter already used: refused.
    auto refused = control->setOption(kext::kOptionInterceptUsers, kext::ByteView(good));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, KernelControl::kOptionFailed);
    EXPECT_EQ(peer->refusedCount(), 1u);

    Data record;
    ASSERT_EQ(control->getOption(kext::kOptionStatus, 12, record), std::nullopt);
    EXPECT_EQ(kext::StatusRecord::decode(kext::ByteView(record))->versionText(), "2.4.1");
}

TEST_F(KextStandinTest, EachStepFailsWithItsOwnCode) {
    // No socket at all.
    KernelControlOptions missing;
    missing.socketPath = (root.path() / "absent.sock").string();
    KernelControl nowhere(missing);
    EXPECT_EQ(nowhere.open()->code, KernelControl::kSocketFailed);
    EXPECT_EQ(nowhere.isLoaded(kPath), std::nullopt);
    EXPECT_EQ(nowhere.load(kPath), -1);

    // An unknown name, and a name longer than the control-info record holds.
    ASSERT_EQ(control->open(), std::nullopt);
    OptError error;
    EXPECT_EQ(control->controlId("com.kavlo.other", &error), std::nullopt);
    EXPECT_EQ(error->code, KernelControl::kResolveFailed);
    EXPECT_EQ(control->controlId(std::string(97, 'x'), &error), std::nullopt);
    EXPECT_EQ(error->code, KernelControl::kInvalidArgument);

    // Options before the connection, and a refused connection.
    Data out;
    EXPECT_EQ(control->getOption(kext::kOptionCounter, 4, out)->code, KernelControl::kNotConnected);
    peer->setRefuseConnect(true);
    EXPECT_EQ(control->connectByName("com.kavlo.driver")->code, KernelControl::kConnectFailed);
    peer->setRefuseConnect(false);

    ASSERT_EQ(control->connectByName("com.kavlo.driver"), std::nullopt);
    peer->setFailCounterRead(true);
    EXPECT_EQ(control->getOption(kext::kOptionCounter, 4, out)->code, KernelControl::kOptionFailed);
}

TEST_F(KextStandinTest, LoaderStepsAnswerFromThePeersState) {
    EXPECT_EQ(control->isLoaded(kPath), true);
    EXPECT_EQ(control->isLoaded("/Library/Kavlo/Extension/Other.kext"), false);
    peer->setLoaded(false);
    EXPECT_EQ(control->isLoaded(kPath), false);
    peer->setLoadStatus(27);
    EXPECT_EQ(control->load(kPath), 27);
    EXPECT_EQ(control->isLoaded(kPath), false);
    peer->setLoadStatus(0);
    EXPECT_EQ(control->load(kPath), 0);
    EXPECT_EQ(control->isLoaded(kPath), true);
}

TEST_F(KextStandinTest, PendingErrorTellsAPeerThatHungUp) {
    ASSERT_EQ(control->connectByName("com.kavlo.driver"), std::nullopt);
    peer->dropClients();
    EXPECT_TRUE(control->pendingError());
    Data out;
    EXPECT_TRUE(control->getOption(kext::kOptionCounter, 4, out));
}

TEST(KextPeerHeader, StandinWritesTheExtensionsHeader) {
    std::string h = KextStandin::peerHeader(77, 501, 0xCB007105);
    ASSERT_EQ(h.size(), 16u);
    auto parsed = kext::PeerHeader::decode(kext::ByteView(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 77);
    EXPECT_EQ(parsed->magic, kext::kPeerHeaderMagic);
    EXPECT_EQ(parsed->uid, 501);
    EXPECT_EQ(parsed->destination, 0xCB007105u);
}

}  // namespace
}  // namespace kavlo
