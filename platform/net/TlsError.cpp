#include "platform/net/TlsError.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace kavlo {

namespace {

int codeForVerifyResult(long result) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH: return sslerror::kHostNameMismatch;
        case X509_V_ERR_CERT_HAS_EXPIRED: return sslerror::kCertExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID: return sslerror::kCertNotYetValid;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_CERT_UNTRUSTED: return sslerror::kUnknownRootCert;
        default: return sslerror::kXCertChainInvalid;
    }
}

int codeForReason(int reason) {
    switch (reason) {
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_NO_SHARED_CIPHER: return sslerror::kPeerHandshakeFail;
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return sslerror::kPeerBadCert;
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: return sslerror::kPeerCertUnknown;
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return sslerror::kPeerUnknownCA;
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_NO_PROTOCOLS_AVAILABLE: return sslerror::kPeerProtocolVersion;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING: return sslerror::kClosedAbort;
        default: return sslerror::kProtocol;
    }
}

}  // namespace

Error makeTlsError(unsigned long packedError, const std::string& reason, long verifyResult) {
    int code;
    if (verifyResult != X509_V_OK) code = codeForVerifyResult(verifyResult);
    else if (packedError == 0) code = sslerror::kClosedAbort;
    else code = codeForReason(ERR_GET_REASON(packedError));

    Dictionary info;
    info[kLocalizedDescriptionKey] =
        Value("An SSL error has occurred and a secure connection to the server cannot be made.");
    std::string why = reason.empty() ? std::string("unknown TLS failure") : reason;
    if (verifyResult != X509_V_OK) {
        const char* text = X509_verify_cert_error_string(verifyResult);
        info[kSSLVerifyResultKey] = Value(static_cast<std::int64_t>(verifyResult));
        info[kSSLVerifyResultTextKey] = Value(text ? text : "");
        if (text) why += ": " + std::string(text);
    }
    info[kSSLReasonKey] = Value(why);
    info[kLocalizedFailureReasonKey] = Value(why);
    return Error(kSSLErrorDomain, code, std::move(info));
}

Error makeTlsConfigurationError(const std::string& reason) {
    Dictionary info;
    info[kLocalizedDescriptionKey] = Value("The TLS settings could not be used.");
    info[kSSLReasonKey] = Value(reason);
    info[kLocalizedFailureReasonKey] = Value(reason);
    return Error(kSSLErrorDomain, sslerror::kBadConfiguration, std::move(info));
}

}  // namespace kavlo
