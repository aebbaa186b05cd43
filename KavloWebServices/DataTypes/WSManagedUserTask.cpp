#include "KavloWebServices/DataTypes/WSManagedUserTask.h"

namespace kws {

const std::vector<std::string>& WSManagedUserTask::propertyNames() const {
    static const std::vector<std::string> names{
        "managedUserTaskId", "taskId",        "name",       "taskDescription", "category",
        "frequency",         "reward",        "dueDate",    "dueTime",         "dueDay",
        "endTimestamp",      "taskStatus",    "notes",      "approveReward",   "statusTimestamp",
        "attachmentCount",   "managedUserId", "assignedBy", "CustomTask",      "ManagedUser",
        "Resources"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSManagedUserTask)

}  // namespace kws
