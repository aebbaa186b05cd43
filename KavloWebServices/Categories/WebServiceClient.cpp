#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::registerClientDevice(const WSObject& clientDevice) {
    return scheduleWithSession("", {{"ClientDevice", clientDevice}});
}

}  // namespace kws
