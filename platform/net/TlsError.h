#pragma once

// TLS failures of a socket, in the SSL error domain with the codes the original platform's
// secure transport used, and OpenSSL's own reason in the user info.

#include <string>

#include "platform/base/Error.h"

namespace kavlo {

namespace sslerror {
inline constexpr int kProtocol = -9800;           // anything not named below
inline constexpr int kClosedAbort = -9806;        // the peer closed or reset during the handshake
inline constexpr int kXCertChainInvalid = -9807;  // the chain did not verify, other reasons
inline constexpr int kUnknownRootCert = -9812;    // the chain ends at an anchor we do not trust
inline constexpr int kCertExpired = -9814;
inline constexpr int kCertNotYetValid = -9815;
inline constexpr int kPeerHandshakeFail = -9824;  // the peer sent a handshake-failure alert
inline constexpr int kPeerBadCert = -9825;        // the peer refused our certificate (or its absence)
inline constexpr int kPeerCertUnknown = -9829;
inline constexpr int kPeerUnknownCA = -9831;
inline constexpr int kPeerProtocolVersion = -9836;  // no common protocol version
inline constexpr int kHostNameMismatch = -9843;     // the certificate does not name the peer
inline constexpr int kBadConfiguration = -9848;     // our own settings could not be used
}  // namespace sslerror

// User-info keys of an SSL-domain error besides the description. The reason also goes in
// NSLocalizedFailureReason.
inline constexpr const char* kSSLReasonKey = "KavloSSLReason";              // OpenSSL's text
inline constexpr const char* kSSLVerifyResultKey = "KavloSSLVerifyResult";  // X509_V_ERR_* (integer)
inline constexpr const char* kSSLVerifyResultTextKey = "KavloSSLVerifyResultText";

// The error for an OpenSSL failure: `packedError` as ERR_get_error gives it (0 when the failure
// was not OpenSSL's, e.g. the peer closing), `reason` its text, `verifyResult` the chain check's
// result (X509_V_OK when none failed).
Error makeTlsError(unsigned long packedError, const std::string& reason, long verifyResult);
// An error of our own settings (bad key, unreadable anchors).
Error makeTlsConfigurationError(const std::string& reason);

}  // namespace kavlo
