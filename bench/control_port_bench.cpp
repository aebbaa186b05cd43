// Control commands per second through the real listener and the control responder: "keepalive"
// (no body) and "status" (an XML body, a mapped user's full reply), over one kept-alive
// connection and over 50 connections in parallel, each client a blocking loopback socket.
//
//   build/h14-rel/bench/control_port_bench [--benchmark_filter=...]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

// One control listener on an ephemeral loopback port, with a signed-in account that maps 501.
class ControlServer {
public:
    static ControlServer& shared() {
        static ControlServer server;
        return server;
    }
    std::uint16_t port() const { return port_; }

private:
    ControlServer() {
        log::setMask(log::kError);
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root_.under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = root_.under("/Library/Kavlo/Keychains").string();
        o.keychainPassword = "bench-keychain-password";
        o.keyDerivationRounds = 2000;
        store_ = std::make_shared<PersistentData>(o);
        auto device = std::make_shared<KavloDevice>(store_, std::make_shared<FakeDeviceInfo>());
        LocalAccountsSources sources;
        sources.passwdFile = (root_.path() / "passwd").string();
        std::ofstream(sources.passwdFile) << "root:x:0:0:root:/root:/bin/bash\n";
        user_ = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, nullptr, LocalAccounts::create(sources));
        user_->setEmail("parent@example.com");
        user_->setPassword("5F4DCC3B5AA765D61D8327DEB882CF99");
        auto profile = std::make_shared<KavloProfile>();
        profile->setIdentifier("child-1");
        profile->setName("Robin");
        user_->setProfiles(KavloUser::ProfileStore{{"child-1", profile}});
        user_->setKavloProfile(std::string("child-1"), 501, std::nullopt);
        settings_ = std::make_shared<Settings>(
            store_, nullptr,
            SettingsEndpoints{"f.example", "fs.example", "w.example", "ws.example", "ID", std::nullopt});

        auto context = std::make_shared<HTTPUIResponseContext>();
        context->setUser(user_);
        context->setSettings(settings_);
        context->setPersistentData(store_);
        auto configuration = std::make_shared<HTTPConfiguration>();
        configuration->setResponseClass(HTTPResponseClass::of<HTTPUIResponse>("HTTPUIResponse"));
        configuration->setResponseContext(context);
        server_ = HTTPServer::create();
        if (server_->listenOnPort(0, std::string(HTTPServer::kLoopbackInterface), configuration) || server_->start()) {
            std::fprintf(stderr, "control listener did not start\n");
            std::abort();
        }
        port_ = static_cast<std::uint16_t>(configuration->port());
    }

    test::TempRoot root_;
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloUser> user_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<HTTPServer> server_;
    std::uint16_t port_ = 0;
};

std::string bare(const char* command) {
    return std::string("GET http://localhost:60440/") + command + " HTTP/1.1\r\n\r\n";
}

std::string statusRequest() {
    const std::string body = PropertyList::toXML(Value(Dictionary{
        {"request", Value(Dictionary{{"macuser", Value(Dictionary{{"uid", Value("501")}})}, {"hash", Value("x")}})}}));
    return "GET http://localhost:60440/status HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// A blocking client connection that has passed "initialize".
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || exchange(bare("initialize")) != 200) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // The reply's status code; 0 when the connection failed.
    int exchange(const std::string& request) {
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        const int status = std::atoi(buffer_.c_str() + 9);
        std::size_t length = 0;
        if (auto at = buffer_.find("Content-Length: "); at != std::string::npos && at < end) {
            length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
        }
        while (buffer_.size() < end + 4 + length) {
            if (!fill()) return 0;
        }
        buffer_.erase(0, end + 4 + length);
        return status;
    }

private:
    bool fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

void runCommands(benchmark::State& state, const std::string& request) {
    Client client(ControlServer::shared().port());
    if (!client.ok()) {
        state.SkipWithError("no control connection");
        return;
    }
    for (auto _ : state) {
        if (client.exchange(request) != 200) {
            state.SkipWithError("a command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Keepalive(benchmark::State& state) { runCommands(state, bare("keepalive")); }
void BM_Status(benchmark::State& state) { runCommands(state, statusRequest()); }

// items_per_second is commands per second over all connections together.
BENCHMARK(BM_Keepalive)->UseRealTime();
BENCHMARK(BM_Keepalive)->Threads(50)->UseRealTime();
BENCHMARK(BM_Status)->UseRealTime();
BENCHMARK(BM_Status)->Threads(50)->UseRealTime();

}  // namespace
}  // namespace kavlo

BENCHMARK_MAIN();
