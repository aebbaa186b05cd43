// Social-media monitoring.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(fetchAllSocialMediaSettings)
ZOLT_OPERATION_WITH_DATA(updateSocialMediaSetting)
ZOLT_OPERATION_WITH_DATA(inviteSocialMedia)
ZOLT_OPERATION_WITH_DATA(fetchSocialMediaProfile)
ZOLT_OPERATION_WITH_DATA(fetchSocialMediaActivities)
ZOLT_OPERATION_WITH_DATA(fetchSocialMediaActivitiesMediaURL)
ZOLT_OPERATION_WITH_DATA(updateSocialMediaActivity)

}  // namespace zolt
