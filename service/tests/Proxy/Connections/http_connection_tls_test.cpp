// The TLS listener: the first record decides between an untouched tunnel and TLS ended here with
// our own certificate. Real clients (openssl s_client) and hand-made records on loopback, the
// real interception decision over a real account (fixture accounts, the store under a temporary
// root), and a certificate source serving the test PKI.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/Connections/HTTPConnection.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerIdentification.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/HTTPListenerTestSupport.h"
#include "service/tests/support/TestIdentitySource.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingContext;
using test::RecordingResponse;
using test::TestClient;

constexpr const char* kServiceDomain = "kavlo.invalid";

using PkiIdentitySource = test::TestIdentitySource;

// A minimal TLS 1.2 ClientHello record, with a server_name extension when `serverName` is set.
// `padding` bytes of a padding extension come before the name.
std::string clientHello(const std::optional<std::string>& serverName, std::size_t padding = 0) {
    std::string body;
    body += std::string("\x03\x03", 2);
    body += std::string(32, 'r');                // random
    body += '\0';                                // no session id
    body += std::string("\x00\x02\x13\x01", 4);  // one cipher suite
    body += std::string("\x01\x00", 2);          // null compression
    std::string extensions;
    if (padding > 0) {
        extensions += std::string("\x00\x15", 2);
        extensions += static_cast<char>(padding >> 8);
        extensions += static_cast<char>(padding & 0xFF);
        extensions += std::string(padding, '\0');
    }
    if (serverName) {
        const auto n = serverName->size();
        std::string list;
        list += '\0';  // host_name
        list += static_cast<char>(n >> 8);
        list += static_cast<char>(n & 0xFF);
        list += *serverName;
        std::string data;
        data += static_cast<char>(list.size() >> 8);
        data += static_cast<char>(list.size() & 0xFF);
        data += list;
        extensions += std::string("\x00\x00", 2);
        extensions += static_cast<char>(data.size() >> 8);
        extensions += static_cast<char>(data.size() & 0xFF);
        extensions += data;
    }
    body += static_cast<char>(extensions.size() >> 8);
    body += static_cast<char>(extensions.size() & 0xFF);
    body += extensions;
    std::string handshake;
    handshake += '\x01';
    handshake += static_cast<char>(body.size() >> 16);
    handshake += static_cast<char>((body.size() >> 8) & 0xFF);
    handshake += static_cast<char>(body.size() & 0xFF);
    handshake += body;
    // Records carry at most 16384 bytes each.
    std::string records;
    for (std::size_t at = 0; at < handshake.size(); at += 16384) {
        const std::string part = handshake.substr(at, 16384);
        records += std::string("\x16\x03\x01", 3);
        records += static_cast<char>(part.size() >> 8);
        records += static_cast<char>(part.size() & 0xFF);
        records += part;
    }
    return records;
}

// The same ClientHello carried in two handshake records, the message cut after `at` bytes.
std::string inTwoRecords(const std::string& record, std::size_t at) {
    const std::string message = record.substr(5);
    auto wrap = [](const std::string& part) {
        return std::string("\x16\x03\x01", 3) + static_cast<char>(part.size() >> 8) +
               static_cast<char>(part.size() & 0xFF) + part;
    };
    return wrap(message.substr(0, at)) + wrap(message.substr(at));
}

std::string kextHeader(std::uint32_t pid, std::uint32_t uid, std::uint32_t dest) {
    std::string h(16, '\0');
    auto put = [&h](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(0, pid);
    put(4, HTTPConnection::kKextHeaderMagic);
    put(8, uid);
    put(12, dest);
    return h;
}

class TLSListenerTest : public ::testing::Test {
protected:
    TLSListenerTest() {
        LocalAccountsSources sources = test::localAccountsUnder(root_, "5f3e2d1c0b0a09080706050403020100");
        test::writeTextFile(sources.groupFile, "sudo:x:27:\n");
        test::writeTextFile(sources.passwdFile, "root:x:0:0:root:/root:/bin/bash\n");

        store_ = test::openStore(root_, clock_);
        auto device = std::make_shared<KavloDevice>(store_, std::make_shared<FakeDeviceInfo>());
        user_ = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, nullptr, LocalAccounts::create(sources),
                                            clock_);
        auto profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(std::string("child-1"));
        user_->setProfiles(KavloUser::ProfileStore{{"child-1", profile}});
        // The clients of these tests run as root: root is the child here.
        user_->setMacUserProfileMap(KavloUser::UidMap{{static_cast<std::int64_t>(getuid()), "child-1"}});
        cache_->cacheAllowedSNIDomainList({"allowed.test"}, "child-1");
        source_->namesWithoutIdentity = {"nocert.test"};
        manager_ = std::make_shared<SSLConnectionManager>(user_, source_, cache_, kServiceDomain);

        config_->setProcessInfoHeader(true);
        config_->setSslConnection(true);
        config_->setSslManager(manager_);
        config_->setResponseClass(HTTPResponseClass::of<RecordingResponse>("RecordingResponse"));
        config_->setResponseContext(context_);
    }
    ~TLSListenerTest() override {
        server_.reset();
        if (store_) store_->flush();
    }

    std::uint16_t listen() {
        server_ = HTTPServer::create();
        EXPECT_FALSE(server_->listenOnPort(0, HTTPServer::kLoopbackInterface, config_).has_value());
        EXPECT_FALSE(server_->start().has_value());
        return static_cast<std::uint16_t>(config_->port());
    }

    test::TempRoot root_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1.72e9);
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloUser> user_;
    std::shared_ptr<KavloDirectAccessCache> cache_ = std::make_shared<KavloDirectAccessCache>(clock_);
    std::shared_ptr<PkiIdentitySource> source_ = std::make_shared<PkiIdentitySource>();
    std::shared_ptr<SSLConnectionManager> manager_;
    std::shared_ptr<RecordingContext> context_ = std::make_shared<RecordingContext>();
    HTTPConfigurationPtr config_ = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server_;
};

// A name outside the tunnel set: the handshake completes with our certificate (chained to the
// test CA, which s_client checks) and the request inside arrives marked as TLS.
TEST_F(TLSListenerTest, NameOutsideTheTunnelSetIsTerminatedWithOurIdentity) {
    const auto port = listen();
    test::ChildOptions options;
    options.input = "GET /tls HTTP/1.1\r\nHost: www.example.test\r\nConnection: close\r\n\r\n";
    auto result = test::ChildProcess::run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "www.example.test",
         "-CAfile", test::pkiFile("ca.pem"), "-verify_return_error", "-ign_eof"},
        options, 30s);
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_NE(result.out.find("Verify return code: 0 (ok)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("GET /tls"), std::string::npos) << result.out;

    auto requests = context_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].sslRequest);
    EXPECT_FALSE(requests[0].tunneledRequest);
    EXPECT_EQ(requests[0].target, "/tls");
    EXPECT_EQ(requests[0].processName, fs::canonical(test::findProgram("openssl")).string());
    EXPECT_EQ(source_->asked(), std::vector<std::string>{"www.example.test"});
}

struct TunnelCase {
    const char* name;
    const char* serverName;
    friend void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelSetTest : public TLSListenerTest, public ::testing::WithParamInterface<TunnelCase> {};

// Names in the tunnel set are relayed untouched: the responder gets a tunnel request for the
// name and, as the first relayed bytes, the client's own ClientHello.
TEST_P(TunnelSetTest, NameInTheTunnelSetIsTunnelled) {
    const auto port = listen();
    test::ChildProcess client;
    ASSERT_TRUE(client.start(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", GetParam().serverName}))
        << client.error();
    ASSERT_TRUE(context_->waitForRequests(1));
    ASSERT_TRUE(context_->waitForBody(5));
    auto requests = context_->requests();
    EXPECT_TRUE(requests[0].tunneledRequest);
    EXPECT_TRUE(requests[0].sslRequest);
    EXPECT_EQ(requests[0].url, "https://" + std::string(GetParam().serverName) + "/");
    const std::string relayed = context_->body();
    EXPECT_EQ(relayed.substr(0, 1), "\x16");  // a handshake record, not decrypted
    EXPECT_TRUE(source_->asked().empty());
    client.sendSignal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Names, TunnelSetTest,
                         ::testing::Values(TunnelCase{"ServiceDomain", "api.kavlo.invalid"},
                                           TunnelCase{"AllowedForTheProfile", "allowed.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RecordCase {
    const char* name;
    bool kext;
    std::uint32_t kextDestination;
    std::string bytes;
    std::optional<std::string> tunnelURL;  // none: the connection is closed unserved
    const char* warning;                   // a log line that must appear, or null
    bool unmapped = false;                 // the client's user has no child profile
    friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
};

class FirstRecordTest : public TLSListenerTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(FirstRecordTest, FirstRecordDecidesOrCloses) {
    const RecordCase& c = GetParam();
    std::vector<std::string> logged;
    std::mutex logMutex;
    log::addCallbackSink(
        [&](log::Level, const std::string& m) {
            std::lock_guard lock(logMutex);
            logged.push_back(m);
        },
        log::kWarn | log::kInfo);
    config_->setKextPeerHeader(c.kext);
    if (c.unmapped) user_->setMacUserProfileMap(KavloUser::UidMap{});
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    std::string bytes = c.bytes;
    if (c.kext) bytes = kextHeader(static_cast<std::uint32_t>(getpid()), getuid(), c.kextDestination) + bytes;
    ASSERT_TRUE(client.send(bytes));
    if (c.tunnelURL) {
        ASSERT_TRUE(context_->waitForRequests(1));
        auto requests = context_->requests();
        EXPECT_TRUE(requests[0].tunneledRequest);
        EXPECT_EQ(requests[0].url, c.tunnelURL);
        ASSERT_TRUE(context_->waitForBody(c.bytes.size()));
        EXPECT_EQ(context_->body(), c.bytes);
    } else {
        ::shutdown(client.fd(), SHUT_WR);  // a record cut short ends with the client's close
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(context_->responders(), 0);
    }
    // The socket may close before the connection has handled what it read: wait for its end.
    if (!c.tunnelURL) {
        EXPECT_TRUE(context_->waitFor([&] { return server_->connectionCount() == 0; }));
    }
    log::resetSinks();
    if (c.warning) {
        std::lock_guard lock(logMutex);
        std::string all;
        for (const auto& m : logged) all += m + "\n";
        EXPECT_NE(std::find(logged.begin(), logged.end(), std::string(c.warning)), logged.end()) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, FirstRecordTest,
    ::testing::Values(
        // A filtered user's connection without a name is closed, never relayed to where it
        // was going; another user's goes there (never to 0.0.0.0).
        RecordCase{"NoNameFromAFilteredUserIsClosed", true, 0x0A010203, clientHello(std::nullopt), std::nullopt,
                   nullptr},
        RecordCase{"EmptyNameFromAFilteredUserIsClosed", true, 0x0A010203, clientHello(""), std::nullopt, nullptr},
        RecordCase{"NoNameToTheOriginalDestination", true, 0x0A010203, clientHello(std::nullopt), "https://10.1.2.3/",
                   nullptr, true},
        // Names are decided without their trailing dot and in lower case.
        RecordCase{"TrailingDotAndCaseAreDropped", false, 0, clientHello("API.Kavlo.Invalid."),
                   "https://api.kavlo.invalid/", nullptr},
        RecordCase{"UnderscoreIsAHostNameCharacter", false, 0, clientHello("my_host.allowed.test"),
                   "https://my_host.allowed.test/", nullptr},
        // Anything that is then not a host name is closed, for any user.
        RecordCase{"TwoTrailingDotsAreClosed", false, 0, clientHello("api.kavlo.invalid.."), std::nullopt, nullptr},
        RecordCase{"NameWithASpaceIsClosed", false, 0, clientHello("api.kavlo.invalid x"), std::nullopt, nullptr},
        RecordCase{"NameWithAPortIsClosed", true, 0x0A010203, clientHello("api.kavlo.invalid:443"), std::nullopt,
                   nullptr, true},
        RecordCase{"NonAsciiNameIsClosed", false, 0,
                   clientHello("b\xC3\xBC"
                               "cher.kavlo.invalid"),
                   std::nullopt, nullptr},
        // A ClientHello over two records is read whole before the decision, and all of it is
        // relayed.
        RecordCase{"HelloOverTwoRecords", false, 0, inTwoRecords(clientHello("api.kavlo.invalid"), 20),
                   "https://api.kavlo.invalid/", nullptr},
        RecordCase{"NameCutBetweenTwoRecords", false, 0, inTwoRecords(clientHello("api.kavlo.invalid"), 60),
                   "https://api.kavlo.invalid/", nullptr},
        // A hello up to 16 KiB in all is read; a longer one has no name.
        RecordCase{"LargeHelloOverTwoRecords", false, 0, inTwoRecords(clientHello("api.kavlo.invalid", 16000), 9000),
                   "https://api.kavlo.invalid/", nullptr},
        RecordCase{"HelloPastTheBound", false, 0, clientHello("api.kavlo.invalid", 16384), std::nullopt, nullptr},
        // Something that is not a handshake record has no name.
        RecordCase{"NotAHandshakeRecord", true, 0x0A010203, "\x17" + clientHello("api.kavlo.invalid").substr(1),
                   std::nullopt, nullptr},
        RecordCase{"NoNameAndNoDestination", false, 0, clientHello(std::nullopt), std::nullopt, nullptr},
        RecordCase{"NoNameAndNoKextDestination", true, 0, clientHello(std::nullopt), std::nullopt, nullptr},
        RecordCase{"RecordCutShort", false, 0, clientHello("www.example.test").substr(0, 40), std::nullopt,
                   "HTTPConnection: TLS header not complete! Disconnecting"},
        RecordCase{"HeaderCutShort", false, 0, std::string("\x16\x03\x01", 3), std::nullopt,
                   "HTTPConnection: ********** Internal error: preread size: 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// One record in two TCP segments, and two records whose second comes later: the decision
// waits for the whole ClientHello.
TEST_F(TLSListenerTest, HelloInPiecesIsReadWholeBeforeTheDecision) {
    const std::string pieces[] = {clientHello("api.kavlo.invalid"), inTwoRecords(clientHello("api.kavlo.invalid"), 30)};
    for (const std::string& hello : pieces) {
        context_ = std::make_shared<RecordingContext>();
        config_->setResponseContext(context_);
        const auto port = listen();
        TestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(hello.substr(0, 40)));
        ASSERT_TRUE(client.waitUntilPeerRead()) << "the listener did not read the first piece";
        EXPECT_EQ(context_->responders(), 0) << "decided on part of the hello";
        ASSERT_TRUE(client.send(hello.substr(40)));
        ASSERT_TRUE(context_->waitForRequests(1));
        EXPECT_EQ(context_->requests()[0].url, "https://api.kavlo.invalid/");
        ASSERT_TRUE(context_->waitForBody(hello.size()));
        EXPECT_EQ(context_->body(), hello);
    }
}

// A peer whose process cannot be found (the process table is an empty folder) is decided under
// its user's profile with no application to exempt: an ordinary name is intercepted, an
// allowed one still relayed. One whose user cannot be found either is closed.
TEST_F(TLSListenerTest, UnidentifiedPeers) {
    const auto noProcesses = root_.under("/no-proc");
    fs::create_directories(noProcesses);
    struct Case {
        const char* label;
        bool userKnown;
        const char* name;
        std::optional<std::string> tunnelURL;
        bool certificateAsked;
    };
    const Case cases[] = {
        {"no process, ordinary name", true, "www.example.test", std::nullopt, true},
        {"no process, allowed name", true, "allowed.test", "https://allowed.test/", false},
        {"no user", false, "allowed.test", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        context_ = std::make_shared<RecordingContext>();
        config_->setResponseContext(context_);
        source_ = std::make_shared<PkiIdentitySource>();
        config_->setSslManager(std::make_shared<SSLConnectionManager>(user_, source_, cache_, kServiceDomain));
        config_->setPeerIdentification(
            std::make_shared<PeerIdentification>(std::make_shared<PeerLookup>(noProcesses.string(), c.userKnown),
                                                 std::make_shared<RunningApplications>(noProcesses.string())));
        const auto port = listen();
        TestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(clientHello(c.name)));
        if (c.tunnelURL) {
            ASSERT_TRUE(context_->waitForRequests(1));
            EXPECT_EQ(context_->requests()[0].url, c.tunnelURL);
        } else if (c.certificateAsked) {
            EXPECT_TRUE(context_->waitFor([&] { return !source_->asked().empty(); }));
            EXPECT_EQ(source_->asked(), std::vector<std::string>{c.name});
        } else {
            EXPECT_TRUE(client.waitClosed());
        }
        if (!c.tunnelURL) {
            EXPECT_EQ(context_->responders(), 0);
        }
        if (!c.certificateAsked) {
            EXPECT_TRUE(source_->asked().empty());
        }
    }
}

TEST_F(TLSListenerTest, NoSettingsForTheNameIsLoggedWithThePeer) {
    std::vector<std::string> logged;
    std::mutex logMutex;
    log::addCallbackSink(
        [&](log::Level, const std::string& m) {
            std::lock_guard lock(logMutex);
            logged.push_back(m);
        },
        log::kDebug);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(clientHello("nocert.test")));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(context_->waitFor([&] { return server_->connectionCount() == 0; }));
    log::resetSinks();
    std::lock_guard lock(logMutex);
    const std::string expected =
        "HTTPConnection: ******** NO TLS Settings for (" + std::to_string(getpid()) + ": nocert.test) **********";
    EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end());
}

struct RecordTimeoutCase {
    const char* name;
    std::string send;
    double justBefore;
    double limit;
    friend void PrintTo(const RecordTimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class RecordTimeoutTest : public TLSListenerTest, public ::testing::WithParamInterface<RecordTimeoutCase> {};

TEST_P(RecordTimeoutTest, ClosesWhenTheRecordDoesNotComeInTime) {
    const RecordTimeoutCase& c = GetParam();
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    if (!c.send.empty()) {
        ASSERT_TRUE(client.send(c.send));
    }
    // With part of a record sent, the record's pre-read replaces the header's: wait until the
    // read's timer is the one this case is about (the whole handshake's runs beside it).
    ASSERT_TRUE(test::eventually([&] {
        return clock->pendingDelays() == std::vector<double>{c.limit, HTTPConfiguration::kDefaultHandshakeTimeout};
    }));
    clock->advance(c.justBefore);
    EXPECT_TRUE(client.stillOpen());
    clock->advance(c.limit - c.justBefore);
    EXPECT_TRUE(client.waitClosed());
}

// The first record a real client (openssl s_client) sends for `serverName`: its ClientHello.
std::string realClientHello(const std::string& serverName) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return {};
    }
    test::ChildProcess client;
    if (!client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                       "-servername", serverName})) {
        ::close(listener);
        return {};
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    std::string record;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    while (record.size() < 5 ||
           record.size() < 5 + ((static_cast<std::size_t>(static_cast<unsigned char>(record[3])) << 8) |
                                static_cast<unsigned char>(record[4]))) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        record.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return record;
}

// A client that sends its whole ClientHello and then stalls in the handshake is closed once the
// handshake time-out passes (the pre-read's own time-outs are over by then).
TEST_F(TLSListenerTest, StalledHandshakeIsClosedAtTheHandshakeTimeOut) {
    const std::string hello = realClientHello("www.example.test");
    ASSERT_GT(hello.size(), 5u);
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    config_->setHandshakeTimeout(20);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(hello));
    // The hello was taken and our side answered it: only the handshake deadline is left.
    ASSERT_TRUE(test::eventually([&] { return source_->asked().size() == 1; }));
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>{20.0}; }));
    clock->advance(19);
    EXPECT_TRUE(client.stillOpen());
    clock->advance(1);
    EXPECT_TRUE(client.waitClosed());
}

INSTANTIATE_TEST_SUITE_P(Waits, RecordTimeoutTest,
                         ::testing::Values(RecordTimeoutCase{"RecordHeader", "", 14, 15},
                                           RecordTimeoutCase{"Record", clientHello("x.test").substr(0, 5), 9, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavlo
