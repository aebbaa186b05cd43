#include "KavloWebServices/DataTypes/WSCustomTask.h"

namespace kws {

const std::vector<std::string>& WSCustomTask::propertyNames() const {
    static const std::vector<std::string> names{"customTaskId",  "name",     "taskDescription", "category",
                                                "frequency",     "dueDate",  "dueTime",         "dueDay",
                                                "approveReward", "Resources"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSCustomTask)

}  // namespace kws
