#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::activateAdminAccount(const WSObject& account) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Account", account);
    return scheduledOperationForApi("", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deactivateAdminAccount(const WSObject& account) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Account", account);
    return scheduledOperationForApi("", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAdminAccounts() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("", std::move(input));
}

}  // namespace kws
