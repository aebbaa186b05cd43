#pragma once

// The secrets the service cannot run without, and the form every secret must have, checked once
// at start before anything listens or installs a rule: a service started with a missing or
// malformed secret would redirect children to listeners that never open, or sign every request
// wrongly. The message names each offending setting and never shows a value.

#include <string>
#include <vector>

#include "platform/base/Error.h"

namespace kavlo {

class Deployment;

struct SecretRule {
    const char* name;
    bool required;            // else checked only when set
    bool requiredWithKext;    // required when the kernel-extension redirector is chosen
    std::size_t exactLength;  // 0: any length from 1 to kMaxSecretLength
};

// The longest secret accepted, in bytes.
inline constexpr std::size_t kMaxSecretLength = 512;

// Every secret the system knows, with its rule.
const std::vector<SecretRule>& serviceSecretRules();

// None when every required secret is set and every set one has its form (visible ASCII, no
// spaces, its length); otherwise one error (the deployment domain; kMissingSetting when one is
// missing, else kInvalidSetting) naming each.
OptError checkServiceSecrets(const Deployment& deployment);

}  // namespace kavlo
