#include "service/KavloService/Base/StartupSecrets.h"

#include <algorithm>

#include "platform/base/AsciiText.h"
#include "platform/deployment/Deployment.h"

namespace kavlo {

namespace {

bool isVisibleAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

const std::vector<SecretRule>& serviceSecretRules() {
    // The filter server checks a 16-character proof constant; the XML signing key is 8 characters,
    // the lock application's token constant 9.
    static const std::vector<SecretRule> rules = {
        {Deployment::kKeychainPassword, true, false, 0},
        {Deployment::kClientKey, true, false, 0},
        {Deployment::kFilterProofConstant, true, false, 16},
        {Deployment::kRestLoginToken, true, false, 0},
        {Deployment::kSessionlessKey, true, false, 0},
        {Deployment::kKextConstant, false, true, 0},
        {Deployment::kBundlePassphrase, false, false, 0},
        {Deployment::kRestDefaultClientKey, false, false, 0},
        {Deployment::kRestSessionlessToken, false, false, 0},
        {Deployment::kRestFallbackSessionlessToken, false, false, 0},
        {Deployment::kXmlPlaceholderKey, false, false, 8},
        {Deployment::kLockTokenConstant, false, false, 9},
    };
    return rules;
}

OptError checkServiceSecrets(const Deployment& deployment) {
    const bool kext = deployment.redirector() == "kext";
    std::vector<std::string> required;
    for (const auto& rule : serviceSecretRules()) {
        if (rule.required || (rule.requiredWithKext && kext)) required.emplace_back(rule.name);
    }
    OptError missing = deployment.requireSecrets(required);

    std::vector<std::string> malformed;
    for (const auto& rule : serviceSecretRules()) {
        auto value = deployment.secret(rule.name);
        if (!value) continue;
        const bool lengthOk = rule.exactLength ? value->size() == rule.exactLength : value->size() <= kMaxSecretLength;
        if (lengthOk && isVisibleAscii(*value)) continue;
        std::string what = rule.name;
        if (rule.exactLength) {
            what += " (must be " + std::to_string(rule.exactLength) + " visible ASCII characters)";
        } else {
            what +=
                " (must be visible ASCII characters without spaces, at most " + std::to_string(kMaxSecretLength) + ")";
        }
        malformed.push_back(std::move(what));
    }
    if (!missing && malformed.empty()) return std::nullopt;

    std::string message = missing ? missing->localizedDescription() : std::string();
    if (!malformed.empty()) {
        if (!message.empty()) message += "; ";
        message +=
            (malformed.size() > 1 ? "malformed settings " : "malformed setting ") + ascii::joined(malformed, ", ");
    }
    return Error::make(kDeploymentErrorDomain, missing ? Deployment::kMissingSetting : Deployment::kInvalidSetting,
                       std::move(message));
}

}  // namespace kavlo
