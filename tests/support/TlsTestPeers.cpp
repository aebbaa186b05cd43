#include "tests/support/TlsTestPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/TlsSettingsInternal.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

struct TlsTestListener::State {
    std::shared_ptr<ssl_ctx_st> ctx;
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    mutable std::mutex mutex;
    std::string servedName;

    void serve() {
        while (!stop) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx.get());
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
                    std::lock_guard lock(mutex);
                    servedName = sni;
                }
                char buf[256];
                while (SSL_read(ssl, buf, sizeof buf) > 0) {}
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        }
    }
};

TlsTestListener::TlsTestListener(const TlsSettings& settings) : state_(std::make_shared<State>()) {
    // A client that gives up mid-handshake must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    OptError error;
    state_->ctx = netdetail::tlsContext(settings, &error);
    if (!state_->ctx) return;
    state_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (state_->fd < 0 || ::bind(state_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state_->fd, 8) != 0 || ::getsockname(state_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    state_->port = ntohs(addr.sin_port);
    state_->thread = std::thread([state = state_] { state->serve(); });
}

TlsTestListener::~TlsTestListener() {
    state_->stop = true;
    if (state_->fd >= 0) {
        ::shutdown(state_->fd, SHUT_RDWR);
        ::close(state_->fd);
    }
    if (state_->thread.joinable()) state_->thread.join();
}

int TlsTestListener::port() const { return state_->port; }

std::string TlsTestListener::servedName() const {
    std::lock_guard lock(state_->mutex);
    return state_->servedName;
}

std::string tlsHandshake(int port, const std::string& rootPem, const std::string& host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);  // empty: no system roots
    BIO* bio = BIO_new_mem_buf(rootPem.data(), static_cast<int>(rootPem.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, root);
    X509_free(root);
    BIO_free(bio);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
        if (SSL_connect(ssl) == 1) {
            result = "ok";
            SSL_shutdown(ssl);
        } else {
            result = std::string("failed: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl));
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return result;
}

tls::Certificate loadCertificate(const std::string& path) { return tls::Certificate::fromPem(readFile(path)); }

tls::PrivateKey loadKey(const std::string& path) { return tls::PrivateKey::fromPem(readFile(path)); }

std::function<tls::PrivateKey()> poolKeySource() {
    auto keys = std::make_shared<std::vector<tls::PrivateKey>>();
    for (int i = 1; i <= 8; ++i) {
        keys->push_back(loadKey(pkiFile(std::string("pool/key").append(std::to_string(i)).append(".pem"))));
    }
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [keys, next] { return (*keys)[next->fetch_add(1) % keys->size()]; };
}

}  // namespace kavlo::test
