#pragma once

// What the session itself reads of a REST answer body: the status code inside its
// "qorResponse" ("000": the session is good; "100": it has lapsed).

#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace zolt {

// The text at qorResponse.status.code; none when any step is missing or not of its kind.
std::optional<std::string> answerStatusCode(const kavlo::Value& answer);

// What a sign-in answer says: success when the status code is "000", and the session's token
// (qorResponse.session.token, a text) when it gave one.
struct SignInVerdict {
    bool success = false;
    std::optional<std::string> token;
};
SignInVerdict signInVerdict(const kavlo::Value& answer);

}  // namespace zolt
