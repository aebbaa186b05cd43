// Control commands of account and set-up: "initialize", "uninstall", and the commands whose
// components do not exist yet; those answer the failure reply 204 "Command not available" once
// the checks before them have passed, so an application always gets its one answer. "register"
// and "map" are in UICommandsSetup.cpp, the sign-in commands in UICommandsSignIn.cpp.

#include <cstdint>

#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"

namespace kavlo {

namespace {

// Uniform over 0...9999: a random 32-bit number, drawn again when it falls in the short tail.
std::int64_t randomHashCode() {
    constexpr std::uint32_t kValues = 10000;
    constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kValues;
    for (;;) {
        std::uint32_t r = 0;
        crypto::randomBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
        if (r < kLimit) return static_cast<std::int64_t>(r % kValues);
    }
}

}  // namespace

void HTTPUIResponse::initializeCommandWithParams(const Dictionary* params, Completion completion) {
    (void)params;
    hashCounter_ = randomHashCode();
    completion(Dictionary{{"hash", Value(Dictionary{{"code", Value(std::to_string(hashCounter_))}})}}, std::nullopt);
}

void HTTPUIResponse::uninstallKavloCommandWithParams(const Dictionary*, Completion completion) {
    log::info("Uninstall command called");
    // The package is about to go: no rule of ours may outlive it.
    if (auto driver = context_->driver()) driver->retire();
    auto mdm = context_->mdm();
    if (!mdm) return notAvailable(completion);
    mdm->checkOut();
    completion(Dictionary{}, std::nullopt);
}

}  // namespace kavlo
