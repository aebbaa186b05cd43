#pragma once

// What the login session tells its client instance.

#include <cstdint>

#include "KavloWebServices/Shared/WSObject.h"
#include "platform/base/Error.h"

namespace kws {

class WebServiceSessionDelegate {
public:
    virtual ~WebServiceSessionDelegate() = default;
    // A re-login, or a caller's "login", has succeeded: send what was held back.
    virtual void refreshSessionDidFinish() = 0;
    // The re-login has failed for good (code 7).
    virtual void refreshSessionDidFailWithError(const kavlo::Error& error) = 0;
    // A login (a caller's or the session's own re-login) has ended, whatever its outcome: the
    // outcome for "login" calls that were made while it ran.
    virtual void loginDidEnd(int status, const WSObjectDictionary& results, const kavlo::OptError& error) {
        (void)status, (void)results, (void)error;
    }
    // A caller's login, the `generation`th, has ended without logging in: the calls held behind
    // it are not going out.
    virtual void loginDidFail(std::uint64_t generation, int status, const WSObjectDictionary& results,
                              const kavlo::OptError& error) {
        (void)generation, (void)status, (void)results, (void)error;
    }
};

}  // namespace kws
