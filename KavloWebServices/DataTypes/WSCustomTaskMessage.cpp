#include "KavloWebServices/DataTypes/WSCustomTaskMessage.h"

namespace kws {

const std::vector<std::string>& WSCustomTaskMessage::propertyNames() const {
    static const std::vector<std::string> names{
        "customTaskMessageId", "managedUserId", "parentNotes", "notes", "messageStatus",
        "timestamp",           "lastUpdatedBy", "reward",      "title"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSCustomTaskMessage)

}  // namespace kws
