// AsyncSocket reads of every kind cutting a long stream, plain and TLS: the sender's writes (and
// so the TLS records) end at odd places, the reads ask for lengths around a record's size and
// past a mebibyte, some queued together, some only once the last one came back. Every byte
// arrives once, in order, and each read gets exactly what its kind promises.

#include <string>
#include <vector>

#include "platform/tests/async_socket_test_support.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using test::Listener;
using test::pkiFile;
using test::RecordingDelegate;
using test::SocketEvent;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTotal = 3 * kMiB + 12345;
// Where the two line ends sit: each after everything the reads before its line read can take.
constexpr std::size_t kFirstLineEnd = 40000;
constexpr std::size_t kSecondLineEnd = 2500000;
constexpr std::size_t kPrelude = 1000;

struct Step {
    enum Kind { kLength, kAvailable, kLine } kind;
    std::size_t n;  // the length, or the most an available read may take
};

// The first six go out together; each one after only once the one before it came back.
const Step kSteps[] = {
    {Step::kLength, 1},      {Step::kLength, 16383},    {Step::kLength, 16385},    {Step::kAvailable, 5000},
    {Step::kLine, 0},        {Step::kLength, kMiB + 5}, {Step::kAvailable, 65536}, {Step::kLength, 3},
    {Step::kLength, 200001}, {Step::kLength, kMiB},     {Step::kLine, 0},          {Step::kLength, 7},
};
constexpr std::size_t kQueuedTogether = 6;

// The sender's writes: sizes around a record, tiny ones and long ones.
const std::size_t kWriteSizes[] = {1, 16385, 7, 300001, 16384, 13, kMiB + 3, 16383, 2};

std::string pattern() {
    std::string s = test::randomText(kTotal, 11);
    s.replace(kFirstLineEnd - 2, 2, "\r\n");
    s.replace(kSecondLineEnd - 2, 2, "\r\n");
    return s;
}

class LargeReadsTest : public ::testing::TestWithParam<bool> {};

TEST_P(LargeReadsTest, EveryReadGetsWhatItsKindPromisesAndNoByteIsLostOrRepeated) {
    const bool tls = GetParam();
    const std::string sent = pattern();
    Listener listener;
    auto readerRec = RecordingDelegate::make("reader");
    AsyncSocketPtr reader = AsyncSocket::create();
    readerRec->attach(*reader);
    ASSERT_FALSE(reader->connectToHost("localhost", listener.port, 10));
    if (tls) reader->startTLS(TlsSettings::makeClient("localhost", pkiFile("ca.pem")));
    auto senderRec = RecordingDelegate::make("sender");
    AsyncSocketPtr sender = listener.accept(senderRec);
    ASSERT_TRUE(sender);
    if (tls) {
        auto settings = TlsSettings::makeServer();
        ASSERT_FALSE(settings->setIdentityFiles(pkiFile("server-chain.pem"), pkiFile("server.key")));
        sender->startTLS(settings);
    }
    std::string received;
    // A read that takes all there is while the socket waits for more: the bytes still to come
    // must land after it, not over it. Half of a short first write, then the other half.
    sender->writeData(Data(sent.begin(), sent.begin() + kPrelude), 30, 1);
    reader->readDataToLength(kPrelude / 2, 30, 50);
    SocketEvent half = readerRec->next(SocketEvent::kRead, 30);
    received.append(half.data.begin(), half.data.end());
    for (long tag = 51; received.size() < kPrelude; ++tag) {
        reader->readDataWithTimeout(30, tag, kMiB);
        SocketEvent e = readerRec->next(SocketEvent::kRead, 30);
        received.append(e.data.begin(), e.data.end());
    }
    ASSERT_EQ(received.size(), kPrelude);

    std::size_t writes = 0;
    for (std::size_t at = kPrelude; at < sent.size(); ++writes) {
        const std::size_t n = std::min(kWriteSizes[writes % std::size(kWriteSizes)], sent.size() - at);
        sender->writeData(Data(sent.begin() + at, sent.begin() + at + n), 30, 1);
        at += n;
    }

    auto issue = [&](const Step& s, long tag) {
        switch (s.kind) {
            case Step::kLength: reader->readDataToLength(s.n, 30, tag); break;
            case Step::kAvailable: reader->readDataWithTimeout(30, tag, s.n); break;
            case Step::kLine: reader->readDataToData(test::bytes("\r\n"), 30, 4 * kMiB, tag); break;
        }
    };
    auto check = [&](const Step& s, const Data& got) {
        const std::size_t from = received.size();
        received.append(got.begin(), got.end());
        switch (s.kind) {
            case Step::kLength: EXPECT_EQ(got.size(), s.n) << "a length read at " << from; break;
            case Step::kAvailable:
                EXPECT_GE(got.size(), 1u);
                EXPECT_LE(got.size(), s.n) << "an available read at " << from;
                break;
            case Step::kLine:
                EXPECT_TRUE(received.size() == kFirstLineEnd || received.size() == kSecondLineEnd)
                    << "a line read ended at " << received.size();
                break;
        }
    };
    const std::size_t steps = std::size(kSteps);
    for (std::size_t i = 0; i < kQueuedTogether; ++i) issue(kSteps[i], static_cast<long>(i));
    for (std::size_t i = 0; i < steps; ++i) {
        SocketEvent e = readerRec->next(SocketEvent::kRead, 30);
        ASSERT_EQ(e.tag, static_cast<long>(i)) << "reads completed out of order";
        check(kSteps[i], e.data);
        if (i + 1 >= kQueuedTogether && i + 1 < steps) issue(kSteps[i + 1], static_cast<long>(i + 1));
    }
    // The rest as it comes.
    for (long tag = 100; received.size() < sent.size(); ++tag) {
        reader->readDataWithTimeout(30, tag, kMiB);
        SocketEvent e = readerRec->next(SocketEvent::kRead, 30);
        ASSERT_FALSE(e.data.empty()) << "the stream stopped at " << received.size();
        ASSERT_LE(received.size() + e.data.size(), sent.size()) << "more came than was sent";
        received.append(e.data.begin(), e.data.end());
    }
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes differ first at " << [&] {
        std::size_t i = 0;
        while (i < sent.size() && received[i] == sent[i]) ++i;
        return i;
    }();
    EXPECT_EQ(senderRec->count(SocketEvent::kDisconnected), 0u);
    EXPECT_EQ(readerRec->count(SocketEvent::kDisconnected), 0u);
    EXPECT_EQ(readerRec->violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, LargeReadsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

}  // namespace
}  // namespace kavlo
