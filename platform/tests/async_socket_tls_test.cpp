// AsyncSocket with TLS: the server side after a pre-read of the ClientHello, the verifying
// client, client identities, and real clients (openssl s_client, an OpenSSL memory-BIO client
// writing its ClientHello a byte per segment).

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/ioctl.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/net/IoContext.h"
#include "platform/net/TlsError.h"
#include "platform/net/TlsSettingsInternal.h"
#include "platform/tests/async_socket_test_support.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TcpSegments.h"
#include "tests/support/TestEnv.h"

extern char** environ;

namespace kavlo {
namespace {

using test::bytes;
using test::Listener;
using test::pkiFile;
using test::RecordingDelegate;
using test::SocketEvent;
using test::text;

const Data kCRLF = bytes("\r\n");

TlsSettingsPtr serverSettings(const std::string& chain = "server-chain.pem", const std::string& key = "server.key") {
    auto s = TlsSettings::makeServer();
    OptError e = s->setIdentityFiles(pkiFile(chain), pkiFile(key));
    EXPECT_FALSE(e) << (e ? e->localizedFailureReason().value_or("") : "");
    return s;
}

std::shared_ptr<TlsSettings> clientSettings(const std::string& peer = "localhost") {
    return TlsSettings::makeClient(peer, pkiFile("ca.pem"));
}

std::string reasonOf(const OptError& e) {
    if (!e) return "";
    const Value* v = e->userInfo.count(kSSLReasonKey) ? &e->userInfo.at(kSSLReasonKey) : nullptr;
    return v && v->asString() ? *v->asString() : "";
}

// The server half the way the TLS listener works: pre-read the record header, then the whole
// record, then start TLS on what is still in the stream.
struct PrereadingServer {
    std::shared_ptr<RecordingDelegate> rec = RecordingDelegate::make("tls-server");
    AsyncSocketPtr socket;
    Data header, record;

    void inspectAndSecure(const AsyncSocketPtr& s, TlsSettingsPtr settings) {
        socket = s;
        rec->attach(*socket);
        socket->prereadDataToLength(5, 15, 99);
        SocketEvent h = rec->next(SocketEvent::kPreread);
        header = h.data;
        ASSERT_EQ(header.size(), 5u);
        ASSERT_EQ(header[0], 0x16) << "not a TLS handshake record";
        std::size_t length = (std::size_t(header[3]) << 8) | header[4];
        socket->prereadDataToLength(5 + length, 10, 100);
        record = rec->next(SocketEvent::kPreread).data;
        ASSERT_EQ(record.size(), 5 + length);
        ASSERT_TRUE(std::equal(header.begin(), header.end(), record.begin())) << "the pre-read consumed bytes";
        socket->startTLS(std::move(settings));
    }
};

// A TLS client over a plain blocking socket through memory BIOs, so the test decides how its
// bytes are cut into segments.
class MemoryBioClient {
public:
    MemoryBioClient(int fd, const std::string& peer) : fd_(fd) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, pkiFile("ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, peer.c_str());
        SSL_set1_host(ssl_, peer.c_str());
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~MemoryBioClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }

    // The first flight (the ClientHello) goes out one byte per segment when asked; the last
    // one (the client's Finished) stays back for the next write when asked, so that both
    // leave in one segment.
    bool handshake(bool firstFlightByteWise, bool holdLastFlight = false) {
        bool first = true;
        for (;;) {
            int r = SSL_do_handshake(ssl_);
            if (r == 1 && holdLastFlight) return true;
            if (!flush(first && firstFlightByteWise)) return false;
            first = false;
            if (r == 1) return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) return false;
        }
    }
    bool write(const std::string& s) { return queue(s) && flush(false); }
    // Encrypts `s` as one record, sent with the next write or flush.
    bool queue(const std::string& s) {
        return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    }
    bool flush() { return flush(false); }
    // Our close_notify, sent at once.
    bool closeNotify() { return SSL_shutdown(ssl_) >= 0 && flush(false); }
    std::string read(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            int r = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
            if (r > 0) {
                out.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            if (!flush(false)) break;  // post-handshake messages may want out
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !receive()) break;
        }
        return out;
    }

private:
    bool flush(bool byteWise) {
        char buf[16384];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0) {
            if (!byteWise) {
                if (!test::rawWrite(fd_, buf, static_cast<std::size_t>(n))) return false;
                continue;
            }
            for (int i = 0; i < n; ++i) {
                if (!test::rawWrite(fd_, buf + i, 1)) return false;
                // Let each byte leave as its own segment before the next is written.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        return true;
    }
    bool receive() {
        char buf[16384];
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return false;
        BIO_write(in_, buf, static_cast<int>(r));
        return true;
    }

    int fd_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
};

// Echo the line back in upper case once secured.
void serveOneLine(PrereadingServer& server) {
    server.rec->next(SocketEvent::kSecured);
    EXPECT_TRUE(server.socket->isSecure());
    server.socket->readDataToData(kCRLF, 30, 1024, 1);
    std::string line = text(server.rec->next(SocketEvent::kRead).data);
    for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    server.socket->writeData(bytes(line), 30, 2);
}

// A client of ours connected to a listener of ours, both ends with a recorder; TLS is the
// test's to start.
struct TlsPair {
    Listener listener;
    std::shared_ptr<RecordingDelegate> clientRec = RecordingDelegate::make("tls-client");
    std::shared_ptr<RecordingDelegate> serverRec = RecordingDelegate::make("tls-server");
    AsyncSocketPtr client = AsyncSocket::create();
    AsyncSocketPtr accepted;

    explicit TlsPair(const std::string& host = "localhost") {
        clientRec->attach(*client);
        EXPECT_FALSE(client->connectToHost(host, listener.port, 10));
        accepted = listener.rec->next(SocketEvent::kAccepted).accepted;
        if (accepted) serverRec->attach(*accepted);
    }
};

TEST(AsyncSocketTls, HandshakeAfterPrereadingTheClientHello) {
    for (bool byteWise : {false, true}) {
        SCOPED_TRACE(byteWise ? "ClientHello one byte per segment" : "ClientHello in one piece");
        Listener listener;
        int fd = test::rawConnect("127.0.0.1", listener.port, /*noDelay=*/true);
        ASSERT_GE(fd, 0);
        auto accepted = listener.rec->next(SocketEvent::kAccepted).accepted;
        ASSERT_TRUE(accepted);
        MemoryBioClient client(fd, "localhost");
        PrereadingServer server;
        std::thread serverSide([&] {
            server.inspectAndSecure(accepted, serverSettings());
            serveOneLine(server);
        });
        bool secured = client.handshake(byteWise);
        EXPECT_TRUE(secured);
        if (secured) {
            EXPECT_TRUE(client.write("ping over tls\r\n"));
            EXPECT_EQ(client.read(15), "PING OVER TLS\r\n");
        }
        serverSide.join();
        EXPECT_EQ(server.rec->violations(), 0);
        close(fd);
    }
}

TEST(AsyncSocketTls, OurClientAndServerTalk) {
    Listener listener;
    auto clientRec = RecordingDelegate::make("tls-client");
    AsyncSocketPtr client = AsyncSocket::create();
    clientRec->attach(*client);
    ASSERT_FALSE(client->connectToHost("localhost", listener.port, 10));
    // The client queues its TLS start and its first write at once: the write waits.
    client->startTLS(clientSettings());
    client->writeData(bytes("hello\r\n"), 10, 5);
    client->readDataToLength(7, 10, 6);
    PrereadingServer server;
    server.inspectAndSecure(listener.rec->next(SocketEvent::kAccepted).accepted, serverSettings());
    serveOneLine(server);
    clientRec->next(SocketEvent::kSecured);
    EXPECT_TRUE(client->isSecure());
    EXPECT_EQ(text(clientRec->next(SocketEvent::kRead).data), "HELLO\r\n");
    // The secured callback came before the write's.
    auto events = clientRec->events();
    auto at = [&](SocketEvent::Type t) {
        return std::find_if(events.begin(), events.end(), [t](const SocketEvent& e) { return e.type == t; });
    };
    EXPECT_LT(at(SocketEvent::kSecured), at(SocketEvent::kWrote));
    EXPECT_EQ(clientRec->violations(), 0);
}

TEST(AsyncSocketTls, ClientWithoutPeerNameChecksTheHostItConnectedTo) {
    // The test certificate names 127.0.0.1 as well as localhost.
    TlsPair pair("127.0.0.1");
    pair.accepted->startTLS(serverSettings());
    pair.client->startTLS(TlsSettings::makeClient("", pkiFile("ca.pem")));
    pair.clientRec->next(SocketEvent::kSecured);
    pair.serverRec->next(SocketEvent::kSecured);
}

struct FailureCase {
    const char* name;
    std::function<TlsSettingsPtr()> server;
    std::function<TlsSettingsPtr()> client;
    int clientCode;
};

TEST(AsyncSocketTls, VerificationFailuresAreSSLErrorsNotConnectErrors) {
    const FailureCase cases[] = {
        {"certificate for another host", [] { return serverSettings("wrong-host-chain.pem", "wrong-host.key"); },
         [] { return clientSettings(); }, sslerror::kHostNameMismatch},
        {"peer name the certificate lacks", [] { return serverSettings(); },
         [] { return clientSettings("other.example"); }, sslerror::kHostNameMismatch},
        {"chain to an unknown root", [] { return serverSettings("untrusted-chain.pem", "untrusted.key"); },
         [] { return clientSettings(); }, sslerror::kUnknownRootCert},
        {"no common version",
         [] {
             auto s = TlsSettings::makeServer();
             s->setIdentityFiles(pkiFile("server-chain.pem"), pkiFile("server.key"));
             s->setMaxVersion(TlsVersion::kTLS12);
             return TlsSettingsPtr(s);
         },
         [] {
             auto c = clientSettings();
             c->setMinVersion(TlsVersion::kTLS13);
             return TlsSettingsPtr(c);
         },
         sslerror::kPeerProtocolVersion},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair pair;
        pair.accepted->startTLS(c.server());
        pair.clientRec->next(SocketEvent::kConnected);
        pair.client->startTLS(c.client());
        SocketEvent end = pair.clientRec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->domain, kSSLErrorDomain);
        EXPECT_EQ(end.error->code, c.clientCode) << reasonOf(end.error);
        EXPECT_FALSE(reasonOf(end.error).empty());
        EXPECT_EQ(pair.clientRec->count(SocketEvent::kSecured), 0u);
        // The server hears of it as a TLS failure too.
        SocketEvent serverEnd = pair.serverRec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(serverEnd.error);
        EXPECT_EQ(serverEnd.error->domain, kSSLErrorDomain) << serverEnd.error->localizedDescription();
    }
}

TEST(AsyncSocketTls, HostNameMismatchNamesTheVerifyResult) {
    Listener listener;
    auto clientRec = RecordingDelegate::make("tls-client");
    AsyncSocketPtr client = AsyncSocket::create();
    clientRec->attach(*client);
    ASSERT_FALSE(client->connectToHost("127.0.0.1", listener.port, 10));
    AsyncSocketPtr accepted = listener.rec->next(SocketEvent::kAccepted).accepted;
    accepted->startTLS(serverSettings("wrong-host-chain.pem", "wrong-host.key"));
    client->startTLS(clientSettings());
    SocketEvent end = clientRec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    auto verify = end.error->userInfo.find(kSSLVerifyResultKey);
    ASSERT_NE(verify, end.error->userInfo.end());
    EXPECT_EQ(verify->second.asInteger(), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_NE(reasonOf(end.error).find("certificate verify failed"), std::string::npos) << reasonOf(end.error);
}

TEST(AsyncSocketTls, ServerThatRequiresAClientIdentity) {
    struct Case {
        const char* name;
        std::function<void(TlsSettings&)> identity;
        bool accepted;
    } cases[] = {
        {"identity from PEM files",
         [](TlsSettings& s) { ASSERT_FALSE(s.setIdentityFiles(pkiFile("client.pem"), pkiFile("client.key"))); }, true},
        {"identity from PKCS#12",
         [](TlsSettings& s) {
             std::ifstream in(pkiFile("client.p12"), std::ios::binary);
             Data der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             ASSERT_FALSE(s.setIdentityPkcs12(der, "test"));
         },
         true},
        {"no identity", [](TlsSettings&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = TlsSettings::makeServer();
        ASSERT_FALSE(server->setIdentityFiles(pkiFile("server-chain.pem"), pkiFile("server.key")));
        server->setCaFile(pkiFile("ca.pem"));
        server->setRequireClientCertificate(true);
        auto clientTls = clientSettings();
        c.identity(*clientTls);

        TlsPair pair;
        pair.accepted->startTLS(server);
        pair.client->startTLS(clientTls);
        pair.client->writeData(bytes("x"), 10, 1);
        pair.client->readDataToLength(1, 10, 2);
        if (c.accepted) {
            pair.serverRec->next(SocketEvent::kSecured);
            pair.accepted->readDataToLength(1, 10, 3);
            EXPECT_EQ(text(pair.serverRec->next(SocketEvent::kRead).data), "x");
            pair.accepted->writeData(bytes("y"), 10, 4);
            EXPECT_EQ(text(pair.clientRec->next(SocketEvent::kRead).data), "y");
            continue;
        }
        SocketEvent serverEnd = pair.serverRec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(serverEnd.error);
        EXPECT_EQ(serverEnd.error->domain, kSSLErrorDomain);
        EXPECT_EQ(serverEnd.error->code, sslerror::kPeerBadCert) << reasonOf(serverEnd.error);
        EXPECT_EQ(pair.serverRec->count(SocketEvent::kSecured), 0u);
        // With TLS 1.3 the client may count itself secured before the server's refusal comes.
        SocketEvent clientEnd = pair.clientRec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(clientEnd.error);
        EXPECT_EQ(clientEnd.error->domain, kSSLErrorDomain);
        EXPECT_EQ(pair.clientRec->count(SocketEvent::kRead), 0u);
    }
}

TEST(AsyncSocketTls, PlainTextToATlsServerIsATlsFailure) {
    Listener listener;
    int fd = test::rawConnect("127.0.0.1", listener.port);
    ASSERT_GE(fd, 0);
    AsyncSocketPtr accepted = listener.rec->next(SocketEvent::kAccepted).accepted;
    auto rec = RecordingDelegate::make();
    rec->attach(*accepted);
    accepted->startTLS(serverSettings());
    ASSERT_TRUE(test::rawWrite(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    SocketEvent end = rec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->domain, kSSLErrorDomain);
    EXPECT_FALSE(reasonOf(end.error).empty());
    close(fd);
}

TEST(AsyncSocketTls, HandshakeTimeOutRunsOnTheInjectedClock) {
    auto clock = std::make_shared<ManualClock>();
    Listener listener(nullptr, clock);
    int fd = test::rawConnect("127.0.0.1", listener.port);
    ASSERT_GE(fd, 0);
    AsyncSocketPtr accepted = listener.rec->next(SocketEvent::kAccepted).accepted;
    auto rec = RecordingDelegate::make();
    rec->attach(*accepted);
    auto settings = TlsSettings::makeServer();
    ASSERT_FALSE(settings->setIdentityFiles(pkiFile("server-chain.pem"), pkiFile("server.key")));
    settings->setHandshakeTimeout(10);
    accepted->startTLS(settings);
    ASSERT_TRUE(test::eventually([&] { return clock->pendingCount() == 1; }));
    clock->advance(10);
    SocketEvent end = rec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->domain, kURLErrorDomain);
    EXPECT_EQ(end.error->code, urlerror::kTimedOut);
    close(fd);
}

TEST(AsyncSocketTls, DisconnectAfterWritingDeliversEverythingThroughTls) {
    TlsPair pair;
    std::string received;
    pair.clientRec->onEvent = [&](SocketEvent& e) {
        if (e.type != SocketEvent::kRead) return;
        received += text(e.data);
        pair.client->readDataWithTimeout(-1, 1, 1 << 20);
    };
    pair.accepted->startTLS(serverSettings());
    pair.client->startTLS(clientSettings());
    pair.client->readDataWithTimeout(-1, 1, 1 << 20);

    std::string expected;
    for (int i = 0; i < 10; ++i) {
        std::string piece = test::randomText(600000 + static_cast<std::size_t>(i) * 7, static_cast<unsigned>(i));
        expected += piece;
        pair.accepted->writeData(bytes(piece), -1, i);
    }
    pair.accepted->disconnectAfterWriting();
    EXPECT_FALSE(pair.serverRec->next(SocketEvent::kDisconnected).error);
    pair.clientRec->next(SocketEvent::kDisconnected);
    pair.clientRec->drain();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(pair.serverRec->count(SocketEvent::kWrote), 10u);
    pair.clientRec->onEvent = nullptr;
}

// Small pieces written in one turn of the strand go out as one TLS record in one segment.
TEST(AsyncSocketTls, PiecesOfOneTurnLeaveAsOneRecord) {
    TlsPair pair;
    pair.accepted->startTLS(serverSettings());
    pair.client->startTLS(clientSettings());
    pair.clientRec->next(SocketEvent::kSecured);
    pair.serverRec->next(SocketEvent::kSecured);

    const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n\r\n", "hello"};
    const std::string all = pieces[0] + pieces[1] + pieces[2];
    auto segmentsIn = [&] { return test::dataSegmentsIn(pair.client->socketFD()); };
    // A first byte behind the server's session tickets: once it is read, they are in too.
    pair.accepted->writeData(bytes("x"), 10, 0);
    pair.client->readDataToLength(1, 10, 6);
    EXPECT_EQ(text(pair.clientRec->next(SocketEvent::kRead).data), "x");
    ASSERT_TRUE(pair.serverRec->waitCount(SocketEvent::kWrote, 1));
    const auto before = segmentsIn();
    pair.accepted->socketQueue()->post([&] {
        for (std::size_t i = 0; i < pieces.size(); ++i)
            pair.accepted->writeData(bytes(pieces[i]), 10, static_cast<long>(i + 1));
    });
    pair.client->readDataToLength(all.size(), 10, 7);
    EXPECT_EQ(text(pair.clientRec->next(SocketEvent::kRead).data), all);
    EXPECT_EQ(segmentsIn() - before, 1u);
    ASSERT_TRUE(pair.serverRec->waitCount(SocketEvent::kWrote, 4));
    std::vector<long> tags;
    for (const auto& e : pair.serverRec->events())
        if (e.type == SocketEvent::kWrote) tags.push_back(e.tag);
    EXPECT_EQ(tags, (std::vector<long>{0, 1, 2, 3}));
}

// The socket is never signalled for bytes the TLS layer or the kernel took in already: a read
// gets them whether they came with the handshake's last flight or in a burst much longer than
// the socket reads ahead, read bit by bit long after the peer went quiet.
TEST(AsyncSocketTls, BytesAlreadyTakenInAreReadWithoutAnotherArrival) {
    struct Case {
        const char* name;
        bool withFinished;    // the first record leaves in the segment of the client's Finished
        std::size_t records;  // records of `recordSize` in one burst
        std::size_t recordSize;
        std::size_t readSize;  // each read asks for this many, once the one before came back
    } cases[] = {
        {"a request in the segment of the client's Finished", true, 1, 40, 40},
        {"a burst of records read a kilobyte at a time", false, 60, 5000, 1000},
        {"a burst of full records read in odd lengths", false, 12, 16384, 16385},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        auto serverRec = RecordingDelegate::make("tls-server");
        int fd = test::rawConnect("127.0.0.1", listener.port, true);
        ASSERT_GE(fd, 0);
        AsyncSocketPtr accepted = listener.accept(serverRec);
        ASSERT_TRUE(accepted);
        accepted->startTLS(serverSettings());
        MemoryBioClient client(fd, "localhost");
        ASSERT_TRUE(client.handshake(false, c.withFinished));
        std::string sent;
        for (std::size_t i = 0; i < c.records; ++i) {
            std::string record = test::randomText(c.recordSize, static_cast<unsigned>(i + 1));
            ASSERT_TRUE(client.queue(record));
            sent += record;
        }
        // Out in one go from another thread, since it may fill the kernel's buffers before the
        // server has read any of it; the client then sends nothing more.
        std::thread writer([&] { EXPECT_TRUE(client.flush()); });
        if (!c.withFinished) serverRec->next(SocketEvent::kSecured);
        std::string received;
        while (received.size() < sent.size()) {
            const std::size_t n = std::min(c.readSize, sent.size() - received.size());
            accepted->readDataToLength(n, 10, static_cast<long>(received.size()));
            SocketEvent e = serverRec->next(SocketEvent::kRead);
            ASSERT_EQ(e.data.size(), n) << "after " << received.size() << " bytes";
            received += text(e.data);
        }
        writer.join();
        EXPECT_TRUE(received == sent);
        EXPECT_EQ(serverRec->count(SocketEvent::kDisconnected), 0u);
        accepted->disconnect();
        serverRec->drain();
        close(fd);
    }
}

// How the peer ended the connection under a waiting read: the end of the stream (with or
// without its close_notify) and a reset are a lost connection, a damaged record a TLS failure.
TEST(AsyncSocketTls, ThePeersEndReachesAWaitingReadAsWhatItWas) {
    struct Case {
        const char* name;
        std::function<void(MemoryBioClient&, int fd)> end;
        const char* domain;
        int code;
        const char* reason;     // what the failure reason says
        bool closesDescriptor;  // `end` closed the client's descriptor itself
    } cases[] = {
        {"close_notify, then the end of the stream",
         [](MemoryBioClient& client, int fd) {
             ASSERT_TRUE(client.closeNotify());
             shutdown(fd, SHUT_WR);
         },
         kURLErrorDomain, urlerror::kNetworkConnectionLost, "closed by the peer", false},
        {"the end of the stream without close_notify", [](MemoryBioClient&, int fd) { shutdown(fd, SHUT_WR); },
         kURLErrorDomain, urlerror::kNetworkConnectionLost, "closed by the peer", false},
        {"a reset",
         [](MemoryBioClient&, int fd) {
             linger hard{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             close(fd);
         },
         kURLErrorDomain, urlerror::kNetworkConnectionLost, "reset", true},
        {"an application record that does not decrypt",
         [](MemoryBioClient&, int fd) {
             std::string record = "\x17\x03\x03";
             record += std::string("\x00\x40", 2) + std::string(64, 'x');
             ASSERT_TRUE(test::rawWrite(fd, record));
         },
         kSSLErrorDomain, sslerror::kProtocol, "bad record mac", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        auto serverRec = RecordingDelegate::make("tls-server");
        int fd = test::rawConnect("127.0.0.1", listener.port, true);
        ASSERT_GE(fd, 0);
        AsyncSocketPtr accepted = listener.accept(serverRec);
        ASSERT_TRUE(accepted);
        accepted->startTLS(serverSettings());
        MemoryBioClient client(fd, "localhost");
        ASSERT_TRUE(client.handshake(false));
        serverRec->next(SocketEvent::kSecured);
        // One full exchange first, so the read below waits on a connection that has worked.
        accepted->readDataToData(kCRLF, 10, 1024, 1);
        ASSERT_TRUE(client.write("ping\r\n"));
        EXPECT_EQ(text(serverRec->next(SocketEvent::kRead).data), "ping\r\n");
        accepted->writeData(bytes("pong\r\n"), 10, 2);
        EXPECT_EQ(client.read(6), "pong\r\n");
        accepted->readDataToData(kCRLF, 10, 1024, 3);
        c.end(client, fd);
        SocketEvent end = serverRec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->domain, c.domain) << reasonOf(end.error);
        EXPECT_EQ(end.error->code, c.code) << end.error->localizedFailureReason().value_or("");
        const std::string why = end.error->localizedFailureReason().value_or("");
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(serverRec->count(SocketEvent::kRead), 1u);
        if (!c.closesDescriptor) close(fd);
    }
}

// A long write waits for a peer that reads nothing; the owner's close then ends it: the
// connection ends as ours, the write is not reported as done and nothing of it is touched
// after the close.
TEST(AsyncSocketTls, ACloseEndsAWriteThatWaitsForThePeer) {
    Listener listener;
    auto serverRec = RecordingDelegate::make("tls-server");
    int fd = test::rawConnect("127.0.0.1", listener.port, true);
    ASSERT_GE(fd, 0);
    AsyncSocketPtr accepted = listener.accept(serverRec);
    ASSERT_TRUE(accepted);
    accepted->startTLS(serverSettings());
    MemoryBioClient client(fd, "localhost");
    ASSERT_TRUE(client.handshake(false));
    serverRec->next(SocketEvent::kSecured);
    accepted->writeData(bytes(test::randomText(16 << 20, 5)), -1, 7);
    // The kernel's buffers on both sides fill and stay full: the write waits.
    auto queuedAtClient = [&] {
        int n = 0;
        ioctl(fd, FIONREAD, &n);
        return n;
    };
    int last = -1;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        int now = queuedAtClient();
        if (now > 0 && now == last) break;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(queuedAtClient(), 0);
    accepted->disconnect();
    SocketEvent end = serverRec->next(SocketEvent::kDisconnected);
    EXPECT_FALSE(end.error) << end.error->localizedFailureReason().value_or("");
    serverRec->drain();
    EXPECT_EQ(serverRec->count(SocketEvent::kWrote), 0u);
    // The peer sees the end after what had gone out.
    EXPECT_LT(test::rawReadToEnd(fd).size(), std::size_t{16} << 20);
    close(fd);
}

// Writes that must wait for the socket, long ones and small ones joined into a record, on two
// connections of one loop (whose joining block they share): each stream arrives whole and in
// order, however often the kernel's small send buffer made a write wait.
TEST(AsyncSocketTls, WritesThatWaitForTheSocketArriveWholeOnEveryConnectionOfALoop) {
    IoContextPtr io = IoContext::create(1, "tls-one-loop");
    Listener listener(io);
    struct Connection {
        std::shared_ptr<RecordingDelegate> rec = RecordingDelegate::make("tls-server");
        int fd = -1;
        AsyncSocketPtr accepted;
        std::unique_ptr<MemoryBioClient> client;
        std::string sent, received;
    } connections[2];
    for (Connection& c : connections) {
        c.fd = test::rawConnect("127.0.0.1", listener.port, true);
        ASSERT_GE(c.fd, 0);
        c.accepted = listener.accept(c.rec);
        ASSERT_TRUE(c.accepted);
        const int small = 4096;
        setsockopt(c.accepted->socketFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        c.accepted->startTLS(serverSettings());
        c.client = std::make_unique<MemoryBioClient>(c.fd, "localhost");
        ASSERT_TRUE(c.client->handshake(false));
        c.rec->next(SocketEvent::kSecured);
    }
    constexpr int kRounds = 20, kSmall = 150;  // 150 small ones: a record larger than the send buffer
    long tags = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        Connection& c = connections[i];
        std::vector<std::string> pieces;
        for (int round = 0; round < kRounds; ++round) {
            const auto seed = static_cast<unsigned>(1000 * i + 100 * static_cast<unsigned>(round));
            pieces.push_back(test::randomText(70000, seed));
            for (int k = 0; k < kSmall; ++k)
                pieces.push_back(test::randomText(97, seed + 1 + static_cast<unsigned>(k)));
        }
        for (const std::string& p : pieces) c.sent += p;
        tags = static_cast<long>(pieces.size());
        // All in one turn, so the small ones are joined.
        c.accepted->socketQueue()->post([&c, pieces] {
            for (std::size_t k = 0; k < pieces.size(); ++k)
                c.accepted->writeData(bytes(pieces[k]), 30, static_cast<long>(k));
        });
    }
    std::thread readers[2];
    for (std::size_t i = 0; i < 2; ++i)
        readers[i] = std::thread([&c = connections[i]] { c.received = c.client->read(c.sent.size()); });
    for (auto& r : readers) r.join();
    for (Connection& c : connections) {
        EXPECT_EQ(c.received.size(), c.sent.size());
        EXPECT_TRUE(c.received == c.sent);
        EXPECT_TRUE(c.rec->waitCount(SocketEvent::kWrote, static_cast<std::size_t>(tags)));
        c.accepted->disconnect();
        c.rec->drain();
        close(c.fd);
    }
}

// ---- openssl s_client as the client

struct ChildResult {
    int status = -1;
    std::string out, err;
};

// Runs a program with `input` on its standard input (then closed) and collects both outputs.
ChildResult runChild(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ChildResult r;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return r;
    }
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t w = write(in[1], input.data() + done, input.size() - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        close(in[1]);
    });
    std::thread errReader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    });
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    writer.join();
    errReader.join();
    close(out[0]);
    close(err[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST(AsyncSocketTls, OpensslClientTalksToOurListener) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool ok;
    } cases[] = {
        {"TLS 1.3", {"-tls1_3"}, true},
        {"TLS 1.2", {"-tls1_2"}, true},
        {"TLS 1.1 is refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        auto serverRec = RecordingDelegate::make("tls-server");
        TlsSettingsPtr settings = serverSettings();
        listener.rec->onEvent = [&](SocketEvent& e) {
            if (e.type != SocketEvent::kAccepted) return;
            serverRec->attach(*e.accepted);
            e.accepted->startTLS(settings);
            e.accepted->readDataToData(bytes("\n"), 30, 1024, 1);
        };
        AsyncSocketPtr accepted;
        serverRec->onEvent = [&](SocketEvent& e) {
            if (e.type != SocketEvent::kRead) return;
            std::string line = text(e.data);
            for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            e.socket->writeData(bytes(line), 30, 2);
            e.socket->disconnectAfterWriting();
        };
        std::vector<std::string> argv = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(listener.port),
                                         "-servername",
                                         "localhost",
                                         "-verify_hostname",
                                         "localhost",
                                         "-CAfile",
                                         pkiFile("ca.pem"),
                                         "-verify_return_error",
                                         "-quiet"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        ChildResult r = runChild(argv, "hello from openssl\n");
        if (c.ok) {
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
            EXPECT_NE(r.out.find("HELLO FROM OPENSSL"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(serverRec->count(SocketEvent::kSecured), 1u);
        } else {
            EXPECT_EQ(r.out.find("HELLO"), std::string::npos);
            SocketEvent end = serverRec->next(SocketEvent::kDisconnected);
            ASSERT_TRUE(end.error);
            EXPECT_EQ(end.error->domain, kSSLErrorDomain);
            EXPECT_EQ(end.error->code, sslerror::kPeerProtocolVersion) << reasonOf(end.error);
        }
        listener.socket->disconnect();
        listener.rec->drain();
        serverRec->drain();
        listener.rec->onEvent = nullptr;
        serverRec->onEvent = nullptr;
    }
}

TEST(AsyncSocketTls, SettingsRefuseWhatCannotWork) {
    auto noIdentity = TlsSettings::makeServer();
    OptError e = noIdentity->prepare();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kSSLErrorDomain);
    EXPECT_EQ(e->code, sslerror::kBadConfiguration);

    auto mismatched = TlsSettings::makeServer();
    OptError m = mismatched->setIdentityFiles(pkiFile("server.pem"), pkiFile("client.key"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, sslerror::kBadConfiguration);

    auto badAnchors = TlsSettings::makeClient("localhost", "/nonexistent/ca.pem");
    OptError a;
    EXPECT_FALSE(netdetail::newTlsConnection(*badAnchors, "", &a));
    ASSERT_TRUE(a);

    // Clients without an identity share one context per trust set; an identity gets its own.
    OptError none;
    auto c1 = netdetail::tlsContext(*TlsSettings::makeClient("a.example", pkiFile("ca.pem")), &none);
    auto c2 = netdetail::tlsContext(*TlsSettings::makeClient("b.example", pkiFile("ca.pem")), &none);
    EXPECT_EQ(c1.get(), c2.get());
    auto withId = TlsSettings::makeClient("a.example", pkiFile("ca.pem"));
    ASSERT_FALSE(withId->setIdentityFiles(pkiFile("client.pem"), pkiFile("client.key")));
    EXPECT_NE(netdetail::tlsContext(*withId, &none).get(), c1.get());
}

}  // namespace
}  // namespace kavlo
