#pragma once

// The OpenSSL side of TlsSettings, for the platform's socket code (and tests that drive OpenSSL
// themselves). No header outside platform/ includes this one.

#include <memory>
#include <string>

#include "platform/net/TlsSettings.h"

struct ssl_ctx_st;
struct ssl_st;

namespace kavlo::netdetail {

struct TlsSettingsAccess {
    // The shared context (one reference for the caller), or null with `error` set.
    static std::shared_ptr<ssl_ctx_st> context(const TlsSettings& settings, OptError* error);
    // A new connection object for one socket, set up with the peer name to check (the
    // settings' own, else `fallbackPeerName`); null with `error` set. The caller frees it.
    static ssl_st* newConnection(const TlsSettings& settings, const std::string& fallbackPeerName, OptError* error);

private:
    static std::shared_ptr<ssl_ctx_st> build(const TlsSettings& settings, OptError* error) REQUIRES(settings.mutex_);
};

inline std::shared_ptr<ssl_ctx_st> tlsContext(const TlsSettings& settings, OptError* error) {
    return TlsSettingsAccess::context(settings, error);
}

inline ssl_st* newTlsConnection(const TlsSettings& settings, const std::string& fallbackPeerName, OptError* error) {
    return TlsSettingsAccess::newConnection(settings, fallbackPeerName, error);
}

}  // namespace kavlo::netdetail
