#pragma once

// Errors the control client makes itself, all in the domain "KavloUI". Errors the service sends
// keep the service's code, message and domain.

#include <cstdint>

#include "platform/base/Error.h"

namespace kavlo::ui {

inline constexpr const char* kUIErrorDomain = "KavloUI";

namespace uierror {
inline constexpr std::int64_t kNotConnected = 2;
inline constexpr std::int64_t kNoInitializeCode = 3;
inline constexpr std::int64_t kNoLoginToken = 4;
inline constexpr std::int64_t kRequestNotBuilt = 5;
// The reply's body is not a property list or holds no "response" dictionary.
inline constexpr std::int64_t kUnreadableReply = 6;
inline constexpr std::int64_t kUnreadableErrorCode = 7;
inline constexpr std::int64_t kConnectionClosed = 8;
}  // namespace uierror

// A "KavloUI" error without a description (only code 7 carries one, the reply's message).
inline Error uiError(std::int64_t code) { return Error(kUIErrorDomain, code); }

}  // namespace kavlo::ui
