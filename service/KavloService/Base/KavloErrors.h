#pragma once

// The one factory for the errors the service's components report to each other,
// in the domain "KavloError", plus the list of codes the service raises.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

inline constexpr const char* kKavloErrorDomain = "KavloError";
// User-info key of the raiser's user data; readers use this constant.
inline constexpr const char* KavloDataKey = "KavloDataKey";

// The codes the service raises. Numbers are fixed: the applications and the
// status reply read them.
namespace kavloerror {
inline constexpr std::int64_t kLoginFailed = 100;
inline constexpr std::int64_t kMissingCredentials = 101;
inline constexpr std::int64_t kNoResponseData = 103;
inline constexpr std::int64_t kWrongPassword = 104;
inline constexpr std::int64_t kTooSoon = 108;
inline constexpr std::int64_t kAuthInProgress = 109;
inline constexpr std::int64_t kDeviceNotRegistered = 112;
inline constexpr std::int64_t kNoFilterTokens = 113;
inline constexpr std::int64_t kBadResponseClass = 120;
inline constexpr std::int64_t kNoListenPorts = 121;
inline constexpr std::int64_t kMissingParameter = 203;
inline constexpr std::int64_t kCommandNotAvailable = 204;
inline constexpr std::int64_t kEDMSendFailed = 300;
inline constexpr std::int64_t kEDMFormat = 302;
inline constexpr std::int64_t kEDMStatus = 303;
inline constexpr std::int64_t kEDMBusy = 304;
inline constexpr std::int64_t kEDMConnection = 305;
inline constexpr std::int64_t kEDMAuthFailure = 306;
inline constexpr std::int64_t kEDMTokenUpdate = 307;
inline constexpr std::int64_t kScreenTimeFetch = 401;
inline constexpr std::int64_t kServerStatus = 402;
inline constexpr std::int64_t kServerCallFailed = 403;
inline constexpr std::int64_t kInvalidFormat = 500;
inline constexpr std::int64_t kInvalidResponse = 501;
inline constexpr std::int64_t kNotMigrated = 600;
}  // namespace kavloerror

class KavloErrors {
public:
    KavloErrors() = delete;

    // Domain "KavloError", the code, and the reason (when given) under the
    // localized-description key. An empty reason is kept as an empty text.
    static Error errorWithCode(std::int64_t code, std::optional<std::string> reason);

    // As above, plus the user data under KavloDataKey when it is not null.
    // The user data is kept even when no reason is given: the status reply
    // reads the server's code from it.
    static Error errorWithCode(std::int64_t code, std::optional<std::string> reason, Value userData);

    // The error for a code whose reason text is fixed (the codes with one text
    // only, and 204); nullopt for a code without a single fixed text.
    static std::optional<Error> standardError(std::int64_t code);
    // The fixed reason text of such a code.
    static std::optional<std::string> standardReason(std::int64_t code);

    // The user data of an error made with it, else nullptr.
    static const Value* userData(const Error& error);

    // For the log: the description, then the server's or the connection's code and text from
    // the user data ("error_code", "error") when it holds them, e.g. "Get Child Dashboard URL
    // Error (code 500: Please contact support)". The text is cut to 200 bytes, control bytes
    // shown as "?": it comes from the other side.
    static std::string describeForLog(const Error& error);
};

}  // namespace kavlo
