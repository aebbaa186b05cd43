#include "KavloWebServices/DataTypes/WSCategory.h"

namespace kws {

const std::vector<std::string>& WSCategory::propertyNames() const {
    static const std::vector<std::string> names{"uuid",     "categoryId",  "categoryName", "description", "displayName",
                                                "parentId", "timeLimited", "isHidden",     "allow"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSCategory)

}  // namespace kws
