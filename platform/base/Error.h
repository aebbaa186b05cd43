#pragma once

// An error object: a domain, an integer code and a user-info dictionary.
// Failures cross component boundaries as std::optional<Error>, never as exceptions.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace kavlo {

// User-info keys with the meaning the callers expect.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

// Domains of the I/O layers, reported the way the original platform did.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kSSLErrorDomain = "kCFStreamErrorDomainSSL";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

namespace urlerror {
inline constexpr int kTimedOut = -1001;
inline constexpr int kCancelled = -999;
inline constexpr int kBadURL = -1000;
inline constexpr int kUnsupportedURL = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kNotConnectedToInternet = -1009;
inline constexpr int kBadServerResponse = -1011;
inline constexpr int kDataLengthExceedsMaximum = -1103;
inline constexpr int kSecureConnectionFailed = -1200;
inline constexpr int kServerCertificateHasBadDate = -1201;
inline constexpr int kServerCertificateUntrusted = -1202;
inline constexpr int kClientCertificateRequired = -1206;
}  // namespace urlerror

struct Error {
    std::string domain;
    std::int64_t code = 0;
    Dictionary userInfo;

    Error() = default;
    Error(std::string d, std::int64_t c, Dictionary info = {})
        : domain(std::move(d)), code(c), userInfo(std::move(info)) {}
    // An error whose user info holds only a localized description.
    static Error make(std::string domain, std::int64_t code, std::string description);

    // The description from the user info, else the platform's generic text
    // "The operation couldn’t be completed. (DOMAIN error CODE.)".
    std::string localizedDescription() const;
    std::optional<std::string> localizedFailureReason() const;

    // Persisted form: {"domain": s, "code": i, "userInfo": dict}.
    Value toValue() const;
    static std::optional<Error> fromValue(const Value& v);

    friend bool operator==(const Error&, const Error&) = default;
};

using OptError = std::optional<Error>;

}  // namespace kavlo
