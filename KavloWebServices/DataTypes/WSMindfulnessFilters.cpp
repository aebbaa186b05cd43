#include "KavloWebServices/DataTypes/WSMindfulnessFilters.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessFilters::propertyNames() const {
    static const std::vector<std::string> names{"tags",       "language", "minAge",     "maxAge",
                                                "categories", "ageBands", "voiceTypes", "duration"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessFilters)

}  // namespace kws
