#pragma once

// Small helpers shared by the account's sign-in, registration and re-login steps.

#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Value.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo::signin {

// "(null)" or the error's description, for the step log lines.
inline std::string describeError(const OptError& error) {
    return error ? error->localizedDescription() : std::string("(null)");
}

// Runs `task` on `queue` and waits; in place when already there (a call the facade answered at
// once on the caller's thread).
template <class F>
void onQueue(const DispatchQueuePtr& queue, F&& task) {
    if (queue->isCurrent()) {
        task();
    } else {
        queue->sync(task);
    }
}

// An account field the sign-in answer carries as received: text as it is, a number as decimal.
inline std::optional<std::string> textOf(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    if (const std::string* text = value->asString()) return *text;
    if (auto n = value->asInteger()) return std::to_string(*n);
    return std::nullopt;
}

// The facade's errors for an answer that carried neither error nor result.
inline Error loginError() {
    return KavloErrors::errorWithCode(kavloerror::kServerCallFailed, AccountBackend::kLoginErrorText);
}
inline Error setupError() {
    return KavloErrors::errorWithCode(kavloerror::kServerCallFailed, AccountBackend::kSetupErrorText);
}
inline Error registerError() {
    return KavloErrors::errorWithCode(kavloerror::kServerCallFailed, AccountBackend::kRegisterDeviceErrorText);
}

}  // namespace kavlo::signin
