// Notification settings and messages.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITHOUT_DATA(listAllNotificationSettings)
ZOLT_OPERATION_WITH_DATA(updateNotificationSetting)
ZOLT_OPERATION_WITH_DATA(listAllParentMessages)
ZOLT_OPERATION_WITH_DATA(updateParentNotificationMessage)
ZOLT_OPERATION_WITH_DATA(updateParentNotificationMessageSessionless)
ZOLT_OPERATION_WITH_DATA(listAllChildMessages)
ZOLT_OPERATION_WITH_DATA(updateChildNotificationMessage)

}  // namespace zolt
