#pragma once

// Plain OpenSSL peers for tests that check what our TLS code presents: a loopback server using
// a TlsSettings object's own context, and a client that trusts one root only. Also loads the
// test PKI's files as platform objects.

#include <functional>
#include <memory>
#include <string>

#include "platform/net/TlsSettings.h"
#include "platform/tls/Certificate.h"

namespace kavlo::test {

// Serves each connection on 127.0.0.1 a handshake with the settings' context, then reads until
// the client leaves. Records the server name the last client asked for.
class TlsTestListener {
public:
    explicit TlsTestListener(const TlsSettings& settings);
    ~TlsTestListener();
    TlsTestListener(const TlsTestListener&) = delete;
    TlsTestListener& operator=(const TlsTestListener&) = delete;

    // 0 when the settings gave no context or the socket could not listen.
    int port() const;
    std::string servedName() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One handshake with 127.0.0.1:`port` trusting only `rootPem` and checking `host`: "ok", else
// "failed: " and the chain check's reason; empty when no connection could be made.
std::string tlsHandshake(int port, const std::string& rootPem, const std::string& host);

// The first certificate or key in a PEM file; empty when there is none.
tls::Certificate loadCertificate(const std::string& path);
tls::PrivateKey loadKey(const std::string& path);

// The test PKI's eight pool keys handed out in turn, as a certificate store's key source (key
// generation would make the tests slow).
std::function<tls::PrivateKey()> poolKeySource();

}  // namespace kavlo::test
