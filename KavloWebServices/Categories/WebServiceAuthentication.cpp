#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::login(
    const WSObject& user,
    const WSObject& client,
    const WSObject& api,
    const WSObject& autoLoginInFuture) {
    WSObjectDictionary input;
    webServiceSession_->setAutoLogin(flagValue(autoLoginInFuture));
    put(input, "User", user);
    put(input, "Client", client);
    put(input, "Api", api);
    return scheduledOperationForApi("login", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::logout() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("logout", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::switchOrganization(const WSObject& organization) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Organization", organization);
    return scheduledOperationForApi("switch_organization", std::move(input));
}

}  // namespace kws
