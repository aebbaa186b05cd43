// Client connections on real loopback listeners: who the peer is (real clients, real /proc),
// how requests and their bodies are framed, how the end of each reply is found, and the
// time-outs on a test clock.

#include "service/KavloService/Proxy/Connections/HTTPConnection.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/peer/RunningApplications.h"
#include "platform/process/ProcessTable.h"
#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"
#include "service/KavloService/Proxy/Connections/PeerIdentification.h"
#include "service/tests/support/HTTPListenerTestSupport.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using test::RecordingContext;
using test::RecordingResponse;
using test::Reply;
using test::TestClient;

std::string executableOf(const std::string& program) {
    return std::filesystem::canonical(test::findProgram(program)).string();
}

// This process's identity, as the connection must find it.
std::string ownIdentity() {
    RunningApplications apps;
    if (auto id = apps.applicationIdForPid(getpid())) return *id;
    return std::filesystem::canonical("/proc/self/exe").string();
}

std::string kextHeader(std::uint32_t pid, std::uint32_t magic, std::uint32_t uid, std::uint32_t dest) {
    std::string h(16, '\0');
    auto put = [&h](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(0, pid);
    put(4, magic);
    put(8, uid);
    put(12, dest);
    return h;
}

class HTTPConnectionTest : public ::testing::Test {
protected:
    HTTPConnectionTest() {
        config_->setResponseClass(HTTPResponseClass::of<RecordingResponse>("RecordingResponse"));
        config_->setResponseContext(context_);
    }
    ~HTTPConnectionTest() override { server_.reset(); }

    std::uint16_t listen() {
        server_ = HTTPServer::create();
        EXPECT_FALSE(server_->listenOnPort(0, HTTPServer::kLoopbackInterface, config_).has_value());
        EXPECT_FALSE(server_->start().has_value());
        return static_cast<std::uint16_t>(config_->port());
    }

    std::shared_ptr<RecordingContext> context_ = std::make_shared<RecordingContext>();
    HTTPConfigurationPtr config_ = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server_;
};

// --- who is on the other end ---

struct PeerCase {
    const char* name;
    bool processInfoHeader;
    std::optional<uid_t> runAs;  // the client's uid (the tests run as root)
    friend void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }
};

class PeerFactsTest : public HTTPConnectionTest, public ::testing::WithParamInterface<PeerCase> {};

// curl started as a plain child (no desktop scope): its uid, its pid and its executable path
// reach the responder; on a listener without identification nothing does.
TEST_P(PeerFactsTest, RequestCarriesTheClientsUidPidAndIdentity) {
    const PeerCase& c = GetParam();
    config_->setProcessInfoHeader(c.processInfoHeader);
    const auto port = listen();

    test::ChildOptions options;
    options.uid = c.runAs;
    if (c.runAs) options.gid = *c.runAs;
    test::ChildProcess curl;
    ASSERT_TRUE(
        curl.start({"curl", "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/who"}, options))
        << curl.error();
    const pid_t pid = curl.pid();
    auto result = curl.wait();
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_EQ(result.out, "GET /who");

    auto requests = context_->requests();
    ASSERT_EQ(requests.size(), 1u);
    if (c.processInfoHeader) {
        EXPECT_EQ(requests[0].uid, static_cast<std::int64_t>(c.runAs.value_or(getuid())));
        EXPECT_EQ(requests[0].pid, static_cast<std::uint64_t>(pid));
        EXPECT_EQ(requests[0].processName, executableOf("curl"));
    } else {
        EXPECT_EQ(requests[0].uid, 0);
        EXPECT_EQ(requests[0].pid, 0u);
        EXPECT_FALSE(requests[0].processName.has_value());
    }
    EXPECT_EQ(requests[0].destIP, 0u);  // not redirected
    EXPECT_FALSE(requests[0].sslRequest);
}

INSTANTIATE_TEST_SUITE_P(Clients, PeerFactsTest,
                         ::testing::Values(PeerCase{"Root", true, std::nullopt}, PeerCase{"Nobody", true, 65534},
                                           PeerCase{"ControlListener", false, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPConnectionTest, KextPeerHeaderGivesPidUidAndDestination) {
    config_->setProcessInfoHeader(true);
    config_->setKextPeerHeader(true);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(
        kextHeader(static_cast<std::uint32_t>(getpid()), HTTPConnection::kKextHeaderMagic, 1234, 0x0A010203) +
        "GET /k HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(client.readReply().has_value());
    auto requests = context_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uid, 1234);
    EXPECT_EQ(requests[0].pid, static_cast<std::uint64_t>(getpid()));
    EXPECT_EQ(requests[0].destIP, 0x0A010203u);
    EXPECT_EQ(requests[0].processName, ownIdentity());
}

TEST_F(HTTPConnectionTest, KextPeerHeaderWithWrongMagicClosesBeforeAnyRequest) {
    std::vector<std::string> warnings;
    std::mutex logMutex;
    log::addCallbackSink(
        [&](log::Level, const std::string& m) {
            std::lock_guard lock(logMutex);
            warnings.push_back(m);
        },
        log::kWarn);
    config_->setProcessInfoHeader(true);
    config_->setKextPeerHeader(true);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    // The magic in the wrong byte order.
    ASSERT_TRUE(client.send(kextHeader(1, 0x12201110, 0, 0) + "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(context_->requests().empty());
    EXPECT_EQ(context_->responders(), 0);
    EXPECT_TRUE(context_->waitFor([&] { return server_->connectionCount() == 0; }));
    log::resetSinks();
    std::lock_guard lock(logMutex);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "HTTPConnection: ********** Invalid header magic received **********"),
              warnings.end());
}

TEST(PeerIdentificationTest, OwnApplicationThenParentsThenBackgroundRuleThenExecutable) {
    // A fake /proc over real programs: 10 a browser a system desktop entry starts; 20 its helper;
    // 30 a background helper matched by name; 31 the same name in a user's own file; 40 a plain
    // program known by its executable; 41 a user's program in a scope named after the browser.
    test::TempRoot root;
    const auto base = std::filesystem::canonical(root.path());
    const auto proc = base / "proc";
    auto program = [&](const std::string& relative, uid_t owner = 0) {
        const auto p = base / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "binary";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        return p.string();
    };
    auto makeProcess = [&](int pid, int ppid, const std::string& cgroup, const std::string& comm,
                           const std::string& exe) {
        const auto dir = proc / std::to_string(pid);
        std::filesystem::create_directories(dir / "root");
        std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid
                                    << " 1 1 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 1 0 5000 1000000 100"
                                       " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0"
                                       " 0 0 0 0 0 0 0 0\n";
        std::ofstream(dir / "cgroup") << "0::" << cgroup << "\n";
        std::ofstream(dir / "comm") << comm << "\n";
        std::ofstream(dir / "status") << "Name:\t" << comm << "\nPPid:\t" << ppid << "\nUid:\t1000\t1000\t1000\t1000\n";
        std::ofstream(dir / "environ") << "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/firefox.desktop" << '\0'
                                       << "GIO_LAUNCHED_DESKTOP_FILE_PID=" << pid << '\0';
        std::filesystem::create_symlink(exe, dir / "exe");
    };
    const std::string firefox = program("opt/firefox/firefox");
    std::filesystem::create_directories(base / "applications");
    std::ofstream(base / "applications/firefox.desktop")
        << "[Desktop Entry]\nType=Application\nExec=" << firefox << " %u\n";
    const std::string session = "/user.slice/user-1000.slice/session-2.scope";
    const std::string scope = "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope";
    makeProcess(10, 1, session, "firefox", firefox);
    makeProcess(20, 10, session, "Web Content", program("opt/firefox/firefox-bin"));
    makeProcess(30, 1, session, "crashpad_handler", program("opt/google/chrome/chrome_crashpad_handler"));
    const std::string userCrashpad = program("home/kid/crashpad_handler", 65534);
    makeProcess(31, 1, session, "crashpad_handler", userCrashpad);
    const std::string wget = program("usr/bin/wget");
    makeProcess(40, 1, session, "wget", wget);
    const std::string userFirefox = program("home/kid/firefox", 65534);
    makeProcess(41, 1, scope, "firefox", userFirefox);

    PeerIdentification identification(
        std::make_shared<PeerLookup>(proc.string()),
        std::make_shared<RunningApplications>(proc.string(), RunningApplications::defaultIdentifierMap(),
                                              std::vector<std::string>{(base / "applications").string()}, ""),
        1);
    KavloBGAppFilterCache cache(std::vector<std::string>{"crashpad"}, std::make_shared<ManualClock>(),
                                ProcessTable(proc.string()));
    struct Case {
        int pid;
        std::optional<std::string> identity;
        bool background;
    };
    const Case cases[] = {{10, "org.mozilla.firefox", false},
                          {20, "org.mozilla.firefox", false},
                          {30, "BGAPP_BUNDLEID", true},
                          {31, userCrashpad, false},
                          {40, wget, false},
                          {41, userFirefox, false},
                          {99, std::nullopt, false}};
    for (const Case& c : cases) {
        const auto got = identification.applicationIdentity(c.pid, &cache);
        EXPECT_EQ(got.identity, c.identity) << c.pid;
        EXPECT_EQ(got.found, c.identity.has_value()) << c.pid;
        EXPECT_EQ(got.backgroundApp, c.background) << c.pid;
    }
}

// --- request header limits ---

struct HeaderCase {
    const char* name;
    std::size_t fieldLines;  // after the request line
    std::size_t longLine;    // length of one extra field's value, 0 for none
    bool served;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class HeaderLimitTest : public HTTPConnectionTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderLimitTest, HeaderOverItsLimitsClosesTheConnection) {
    const HeaderCase& c = GetParam();
    HTTPHeaderLimits limits;
    limits.maxLineLength = 1024;
    config_->setHeaderLimits(limits);
    const auto port = listen();

    std::string request = "GET /h HTTP/1.1\r\n";
    for (std::size_t i = 0; i < c.fieldLines; ++i) request += "X-F" + std::to_string(i) + ": v\r\n";
    if (c.longLine) request += "X-Long: " + std::string(c.longLine, 'a') + "\r\n";
    request += "\r\n";
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(request));
    if (c.served) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(reply->find("GET /h"), std::string::npos);
    } else {
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(context_->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, HeaderLimitTest,
                         ::testing::Values(HeaderCase{"HundredLines", 99, 0, true},
                                           HeaderCase{"HundredAndOneLines", 100, 0, false},
                                           HeaderCase{"LineAtTheLimit", 0, 1024 - 10, true},
                                           HeaderCase{"LineOverTheLimit", 0, 1024 - 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- request framing ---

struct SmugglingCase {
    const char* name;
    const char* fields;
    bool served;
    friend void PrintTo(const SmugglingCase& c, std::ostream* os) { *os << c.name; }
};

class RequestFramingTest : public HTTPConnectionTest, public ::testing::WithParamInterface<SmugglingCase> {};

// A request that two parsers could frame differently never reaches the responder.
TEST_P(RequestFramingTest, AmbiguousFramingIsRefused) {
    const SmugglingCase& c = GetParam();
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(std::string("POST /s HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n5\r\nhello\r\n0\r\n\r\n"));
    if (c.served) {
        ASSERT_TRUE(client.readReply().has_value());
        ASSERT_TRUE(context_->waitForBody(15));
        EXPECT_EQ(context_->body(), "5\r\nhello\r\n0\r\n\r\n");
    } else {
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(context_->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RequestFramingTest,
    ::testing::Values(SmugglingCase{"ChunkedAnyCase", "Transfer-Encoding: ChUnKeD\r\n", true},
                      SmugglingCase{"GzipThenChunked", "Transfer-Encoding: gzip, chunked\r\n", false},
                      SmugglingCase{"ChunkedThenIdentity", "Transfer-Encoding: chunked, identity\r\n", false},
                      SmugglingCase{"UnknownCoding", "Transfer-Encoding: x\r\n", false},
                      SmugglingCase{"TwoCodingFields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                                    false},
                      SmugglingCase{"CodingAndLength", "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", false},
                      SmugglingCase{"DifferingLengths", "Content-Length: 15\r\nContent-Length: 16\r\n", false},
                      SmugglingCase{"ListOfDifferingLengths", "Content-Length: 15, 16\r\n", false},
                      SmugglingCase{"LengthNotANumber", "Content-Length: 1x\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
    const char* name;
    const char* body;
    bool valid;
    friend void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }
};

class ChunkedBodyTest : public HTTPConnectionTest, public ::testing::WithParamInterface<ChunkCase> {};

// The body reaches the responder exactly as sent, framing included, and the request pipelined
// behind it is answered after it; broken chunking closes the connection.
TEST_P(ChunkedBodyTest, ChunkedBodyThenPipelinedRequest) {
    const ChunkCase& c = GetParam();
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(std::string("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + c.body +
                            "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (!c.valid) {
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(context_->requests().size(), 1u);
        return;
    }
    auto first = client.readReply();
    auto second = client.readReply();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->find("POST /a"), std::string::npos);
    EXPECT_NE(second->find("GET /b"), std::string::npos);
    EXPECT_EQ(context_->body(), c.body);
    EXPECT_EQ(context_->responders(), 1);  // the second request went to the same responder
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedBodyTest,
    ::testing::Values(ChunkCase{"ExtensionAndTrailer",
                                "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nxyz\r\n0\r\nX-Trailer: t\r\n\r\n",
                                true},
                      ChunkCase{"Empty", "0\r\n\r\n", true}, ChunkCase{"SizeNotHex", "zz\r\nab\r\n0\r\n\r\n", false},
                      ChunkCase{"DataNotFollowedByCRLF", "2\r\nabXY0\r\n\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPConnectionTest, LongBodyIsPassedOnInBoundedPieces) {
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    const std::string body(1024 * 1024, 'b');
    ASSERT_TRUE(client.send("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(client.readReply().has_value());
    auto next = client.readReply();
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->find("GET /next"), std::string::npos);
    EXPECT_EQ(context_->body().size(), body.size());
    EXPECT_GE(context_->pieces(), 2);  // no single read of more than 512 KiB
}

// --- the end of each reply ---

struct ReplyCase {
    const char* name;
    Reply reply;
    const char* method;
    bool keptAlive;
    const char* secondReplyEndsWith = "GET /two";
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyFramingTest : public HTTPConnectionTest, public ::testing::WithParamInterface<ReplyCase> {};

// Whatever the responder reports, the connection finds the end of the reply from its framing and
// serves the next request only then; a reply to the close ends the connection after it.
TEST_P(ReplyFramingTest, NextRequestIsServedAfterTheWholeReply) {
    const ReplyCase& c = GetParam();
    context_->reply = c.reply;
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    const std::string method = c.method;
    ASSERT_TRUE(client.send(method + " /one HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(context_->waitForRequests(1));

    if (!c.keptAlive) {
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.buffer(), "HTTP/1.1 200 OK\r\n\r\nGET /one");
        return;
    }
    ASSERT_TRUE(client.send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(context_->waitForRequests(2)) << client.readUntil([](const std::string&) { return false; }, 100ms);
    const std::string tail = c.secondReplyEndsWith;
    auto endsWithTail = [&tail](const std::string& b) {
        return b.size() >= tail.size() && b.compare(b.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::string received = client.readUntil(endsWithTail);
    EXPECT_TRUE(endsWithTail(received)) << received;
    EXPECT_TRUE(client.stillOpen());
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyFramingTest,
                         ::testing::Values(ReplyCase{"WholeReplyNeverFinished", Reply::kWhole, "GET", true},
                                           ReplyCase{"PiecesThenFinished", Reply::kPieces, "GET", true},
                                           ReplyCase{"ChunkedNeverFinished", Reply::kChunked, "GET", true,
                                                     "GET /two\r\n0\r\n\r\n"},
                                           ReplyCase{"InterimThenFinal", Reply::kContinueFirst, "GET", true},
                                           ReplyCase{"NoContent", Reply::kNoContent, "GET", true,
                                                     "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
                                           ReplyCase{"HeadEndsAtTheHeader", Reply::kWhole, "HEAD", true},
                                           ReplyCase{"ToTheClose", Reply::kToClose, "GET", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPConnectionTest, NoRequestIsReadBeforeTheReplyIsWritten) {
    context_->reply = Reply::kNone;
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(context_->waitForRequests(1));
    EXPECT_FALSE(context_->waitFor([&] { return context_->requests().size() > 1; }, 300ms));
}

TEST_F(HTTPConnectionTest, ConnectionCloseInTheRequestClosesAfterTheReply) {
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_NE(client.buffer().find("GET /c"), std::string::npos);
}

// The client's wish to close shows in its reply's header: the responder's reply carries no
// hop-by-hop fields of its own.
struct CloseCase {
    const char* name;
    const char* request;  // up to the header's end
    Reply reply;
    bool closes;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyConnectionFieldTest : public HTTPConnectionTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ReplyConnectionFieldTest, ReplySaysCloseExactlyWhenTheClientAsked) {
    const CloseCase& c = GetParam();
    context_->reply = c.reply;
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(std::string(c.request) + "\r\n"));
    const std::optional<std::string> reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << client.buffer();
    const std::size_t headerEnd = reply->find("\r\n\r\n");
    const std::string header = reply->substr(0, headerEnd + 2);
    EXPECT_EQ(reply->substr(headerEnd + 4), "GET /c");  // the body comes through whole
    EXPECT_EQ(header.find("HTTP/1.1 200 OK\r\n"), 0u);
    const std::size_t close = header.find("\r\nConnection: close\r\n");
    if (c.closes) {
        EXPECT_NE(close, std::string::npos) << header;
        EXPECT_EQ(header.find("Connection:", close + 20), std::string::npos) << header;
        EXPECT_TRUE(client.waitClosed());
    } else {
        EXPECT_EQ(header.find("Connection"), std::string::npos) << header;
        // Still open: a second request is answered on it.
        ASSERT_TRUE(client.send("GET /d HTTP/1.1\r\nHost: h\r\n\r\n"));
        const std::optional<std::string> second = client.readReply();
        ASSERT_TRUE(second.has_value()) << client.buffer();
        EXPECT_NE(second->find("GET /d"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReplyConnectionFieldTest,
    ::testing::Values(
        CloseCase{"Http11AsksToClose", "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n", Reply::kWhole, true},
        CloseCase{"CloseAmongOptions", "GET /c HTTP/1.1\r\nHost: h\r\nConnection: foo, Close\r\n", Reply::kWhole, true},
        CloseCase{"HeaderWrittenApartFromBody", "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n", Reply::kPieces,
                  true},
        CloseCase{"Http10WithoutKeepAlive", "GET /c HTTP/1.0\r\nHost: h\r\n", Reply::kWhole, true},
        CloseCase{"Http10KeepAlive", "GET /c HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n", Reply::kWhole, false},
        CloseCase{"Http11Default", "GET /c HTTP/1.1\r\nHost: h\r\n", Reply::kWhole, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPConnectionTest, SwitchingProtocolsTurnsTheConnectionIntoATunnel) {
    context_->reply = Reply::kSwitch;
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"));
    client.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    const std::string raw = "NOT HTTP \x01\x02\r\n\r\n";
    ASSERT_TRUE(client.send(raw));
    ASSERT_TRUE(context_->waitForBody(raw.size()));
    EXPECT_EQ(context_->body(), raw);
    auto requests = context_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].tunneledRequest);
    EXPECT_EQ(context_->responders(), 1);
}

TEST_F(HTTPConnectionTest, ResponderIsCleanedUpOnceWhenTheClientCloses) {
    const auto port = listen();
    {
        TestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(client.readReply().has_value());
    }
    ASSERT_TRUE(context_->waitForCleanups(1));
    EXPECT_FALSE(context_->waitFor([&] { return context_->cleanups() > 1; }, 200ms));
    EXPECT_TRUE(context_->waitFor([&] { return server_->connectionCount() == 0; }));
}

// --- time-outs on the test clock ---

struct TimeoutCase {
    const char* name;
    bool kext;
    const char* send;   // what the client sends first
    bool waitForReply;  // then the reply to it
    double justBefore;  // still open after this much
    double limit;       // closed once this much has passed
    friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class TimeoutTest : public HTTPConnectionTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, ClosesWhenItsTimeOutPasses) {
    const TimeoutCase& c = GetParam();
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    config_->setProcessInfoHeader(c.kext);
    config_->setKextPeerHeader(c.kext);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(c.send));
    if (c.waitForReply) {
        ASSERT_TRUE(client.readReply().has_value());
    }
    // Exactly the one read's timer is armed: a reply's write timer is gone once it is written,
    // and a later read's replaces an earlier one's.
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>{c.limit}; }));

    clock->advance(c.justBefore);
    EXPECT_TRUE(client.stillOpen());
    clock->advance(c.limit - c.justBefore);
    EXPECT_TRUE(client.waitClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TimeoutTest,
    ::testing::Values(TimeoutCase{"IdleBeforeTheFirstRequest", false, "", false, 119, 120},
                      TimeoutCase{"IdleKeptAlive", false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, 119, 120},
                      TimeoutCase{"FurtherHeaderLine", false, "GET / HTTP/1.1\r\n", false, 29, 30},
                      TimeoutCase{"BodyPiece", false, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab",
                                  false, 59, 60},
                      TimeoutCase{"ChunkedBodyPiece", false,
                                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                  "chunked\r\n\r\n5\r\nab",
                                  false, 59, 60},
                      TimeoutCase{"KextPeerHeader", true, "", false, 59, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// Idle connections cost nothing while they wait: one time-out each, armed once, and nothing
// that wakes them up now and then. Until the time-out passes no timer is armed again.
TEST_F(HTTPConnectionTest, IdleConnectionsArmNoTimerWhileTheyWait) {
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    const auto port = listen();
    constexpr std::size_t kClients = 12;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(port));
        // Half of them served a request first and are kept alive.
        if (i % 2 == 0) {
            ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
            ASSERT_TRUE(clients.back()->readReply().has_value());
        }
    }
    const double idle = config_->idleTimeout();
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>(kClients, idle); }));
    const std::uint64_t armed = clock->scheduledCount();
    for (int step = 0; step < 11; ++step) clock->advance(idle / 12);
    EXPECT_EQ(clock->scheduledCount(), armed) << "a waiting connection armed a timer again";
    EXPECT_EQ(clock->pendingCount(), kClients);
    for (auto& client : clients) EXPECT_TRUE(client->stillOpen());
    clock->advance(idle / 12);
    for (auto& client : clients) EXPECT_TRUE(client->waitClosed());
}

// The header as a whole has its time-out: a line trickled in now and then does not extend it.
TEST_F(HTTPConnectionTest, HeaderTimeOutCountsFromItsFirstLine) {
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    config_->setHeaderTimeout(30);
    const auto port = listen();
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>{30}; }));
    clock->advance(20);
    ASSERT_TRUE(client.send("Host: h\r\n"));
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>{10}; }));
    ASSERT_TRUE(client.send("A: b\r\n"));
    clock->advance(9);
    EXPECT_TRUE(client.stillOpen());
    clock->advance(1);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(context_->requests().empty());
}

// A client socket made while this thread's file-system uid is `uid`: the kernel files the
// socket under that user, which is all the look-up of its user sees.
bool connectAs(TestClient& client, uid_t uid, std::uint16_t port) {
    ::setfsuid(uid);
    const bool ok = client.connect(port);
    ::setfsuid(0);
    return ok;
}

// The cap on a listener that learns only each peer's user, and on one that also looks for its
// process (there the share is asked before that look).
class PerUserCapTest : public HTTPConnectionTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { config_->setProcessInfoHeader(GetParam()); }
};

// Each user has a share of the listener: at the cap, the user's connection idle the longest
// makes room; with none idle, the new one is refused. Root is never capped.
TEST_P(PerUserCapTest, ClosesTheLongestIdleFirst) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root to make sockets of another user";
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    auto limit = std::make_shared<PeerConnectionLimit>(2);
    config_->setConnectionLimit(limit);
    const auto port = listen();
    const uid_t kid = 65534;
    auto countIs = [&](std::size_t n) { return test::eventually([&] { return limit->count(kid) == n; }); };

    TestClient first, second, third, fourth;
    const double idle = config_->idleTimeout();
    ASSERT_TRUE(connectAs(first, kid, port));
    ASSERT_TRUE(countIs(1));
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>{idle}; }));
    clock->advance(1);
    ASSERT_TRUE(connectAs(second, kid, port));
    ASSERT_TRUE(countIs(2));
    ASSERT_TRUE(test::eventually([&] { return clock->pendingDelays() == std::vector<double>{idle - 1, idle}; }));
    // Both idle: the first, idle the longest, makes room for the third.
    ASSERT_TRUE(connectAs(third, kid, port));
    EXPECT_TRUE(first.waitClosed());
    ASSERT_TRUE(test::eventually([&] { return limit->count(kid) == 2 && clock->pendingDelays().size() == 2; }));

    // Both left are busy reading a header: a fourth is refused and they stay.
    ASSERT_TRUE(second.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(third.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(test::eventually([&] {
        return clock->pendingDelays() == std::vector<double>{config_->headerTimeout(), config_->headerTimeout()};
    }));
    ASSERT_TRUE(connectAs(fourth, kid, port));
    EXPECT_TRUE(fourth.waitClosed());
    EXPECT_TRUE(second.stillOpen());
    ASSERT_TRUE(second.send("Host: h\r\n\r\n"));
    EXPECT_TRUE(second.readReply().has_value());
    EXPECT_EQ(limit->count(kid), 2u);

    // Root is never capped.
    TestClient a, b, c;
    ASSERT_TRUE(a.connect(port) && b.connect(port) && c.connect(port));
    ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(c.readReply().has_value());
    EXPECT_EQ(limit->count(0), 0u);
}

// At the cap the longest-idle connections are chosen by one look and then taken in turn: one
// busy since the look is passed over, and one idle again later counts from its new idle time.
TEST_P(PerUserCapTest, PassesOverConnectionsBusySinceItLooked) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root to make sockets of another user";
    auto clock = std::make_shared<ManualClock>();
    config_->setClock(clock);
    auto limit = std::make_shared<PeerConnectionLimit>(3);
    config_->setConnectionLimit(limit);
    const auto port = listen();
    const uid_t kid = 65534;
    // Every open connection waits on one timer: its idle or its header time-out.
    auto settled = [&](std::size_t n) {
        return test::eventually([&] { return limit->count(kid) == n && clock->pendingDelays().size() == n; });
    };

    TestClient c1, c2, c3, c4, c5, c6;
    std::size_t held = 0;
    for (TestClient* c : {&c1, &c2, &c3}) {
        ASSERT_TRUE(connectAs(*c, kid, port));
        ASSERT_TRUE(settled(++held));
        clock->advance(1);
    }
    // t=3: c1 (idle since 0) makes room.
    ASSERT_TRUE(connectAs(c4, kid, port));
    EXPECT_TRUE(c1.waitClosed());
    ASSERT_TRUE(settled(3));
    // c2 turns busy; c3 is now the longest idle.
    ASSERT_TRUE(c2.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(test::eventually([&] {
        auto delays = clock->pendingDelays();
        return std::count(delays.begin(), delays.end(), config_->headerTimeout()) == 1;
    }));
    clock->advance(1);
    ASSERT_TRUE(connectAs(c5, kid, port));
    EXPECT_TRUE(c3.waitClosed());
    EXPECT_TRUE(c2.stillOpen());
    ASSERT_TRUE(settled(3));
    // c2 idle again from t=5: c4 (idle since 3) goes before c5 (4) and c2.
    clock->advance(1);
    ASSERT_TRUE(c2.send("Host: h\r\n\r\n"));
    EXPECT_TRUE(c2.readReply().has_value());
    ASSERT_TRUE(test::eventually([&] {
        auto delays = clock->pendingDelays();
        return limit->count(kid) == 3 && std::count(delays.begin(), delays.end(), config_->headerTimeout()) == 0;
    }));
    ASSERT_TRUE(connectAs(c6, kid, port));
    EXPECT_TRUE(c4.waitClosed());
    EXPECT_TRUE(c5.stillOpen());
    EXPECT_TRUE(c2.stillOpen());
    EXPECT_EQ(limit->count(kid), 3u);
}

INSTANTIATE_TEST_SUITE_P(Listeners, PerUserCapTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithProcess" : "UserOnly"); });

}  // namespace
}  // namespace kavlo
