#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::activateAdminAccount(const WSObject& account) {
    return scheduleWithSession("", {{"Account", account}});
}

std::shared_ptr<WSOperation> KavloWebServices::deactivateAdminAccount(const WSObject& account) {
    return scheduleWithSession("", {{"Account", account}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAdminAccounts() { return scheduleWithSession("", {}); }

}  // namespace kws
