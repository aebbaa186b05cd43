// Feedback, invitations, support mail, help texts and category mappings.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(sendFeedbackUpdate)
ZOLT_OPERATION_WITH_DATA(sendReferralInvite)
ZOLT_OPERATION_WITH_DATA(sendSupportMail)
ZOLT_OPERATION_WITHOUT_DATA(listAllFAQs)
ZOLT_OPERATION_WITHOUT_DATA(getParentingInfo)
ZOLT_OPERATION_WITH_DATA(getCategoryMappings)

}  // namespace zolt
