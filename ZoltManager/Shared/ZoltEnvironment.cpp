#include "ZoltManager/Shared/ZoltEnvironment.h"

namespace zolt {

BuiltInSecrets BuiltInSecrets::fromDeployment(const kavlo::Deployment& deployment) {
    BuiltInSecrets s;
    s.defaultClientKey = deployment.secret(kavlo::Deployment::kRestDefaultClientKey).value_or("");
    s.sessionlessToken = deployment.secret(kavlo::Deployment::kRestSessionlessToken).value_or("");
    s.fallbackSessionlessToken = deployment.secret(kavlo::Deployment::kRestFallbackSessionlessToken).value_or("");
    s.loginToken = deployment.secret(kavlo::Deployment::kRestLoginToken).value_or("");
    return s;
}

kavlo::OptError BuiltInSecrets::require(const kavlo::Deployment& deployment) {
    return deployment.requireSecrets(
        {kavlo::Deployment::kRestDefaultClientKey, kavlo::Deployment::kRestSessionlessToken,
         kavlo::Deployment::kRestFallbackSessionlessToken, kavlo::Deployment::kRestLoginToken});
}

ZoltEnvironment ZoltEnvironment::fromDeployment(const kavlo::Deployment& deployment) {
    ZoltEnvironment e;
    e.secrets = BuiltInSecrets::fromDeployment(deployment);
    return e;
}

}  // namespace zolt
