#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"
#include "KavloWebServices/Private/WebServiceSession.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::login(const WSObject& user, const WSObject& client, const WSObject& api,
                                                     const WSObject& autoLoginInFuture) {
    webServiceSession_->setAutoLogin(flagValue(autoLoginInFuture));
    return scheduleWith("login", {{"User", user}, {"Client", client}, {"Api", api}});
}

std::shared_ptr<WSOperation> KavloWebServices::logout() { return scheduleWithSession("logout", {}); }

std::shared_ptr<WSOperation> KavloWebServices::switchOrganization(const WSObject& organization) {
    return scheduleWithSession("switch_organization", {{"Organization", organization}});
}

}  // namespace kws
