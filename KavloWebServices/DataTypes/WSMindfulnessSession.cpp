#include "KavloWebServices/DataTypes/WSMindfulnessSession.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessSession::propertyNames() const {
    static const std::vector<std::string> names{"mindfulnessSessionDescription",
                                                "mindfulnessSessionTitle",
                                                "mindfulnessSessionUUID",
                                                "mindfulnessSessionStatus",
                                                "language",
                                                "minAge",
                                                "maxAge",
                                                "reward",
                                                "rating",
                                                "timestamp",
                                                "narrator",
                                                "scriptedBy",
                                                "tags",
                                                "duration",
                                                "url",
                                                "type",
                                                "categories",
                                                "ageBands",
                                                "voiceType",
                                                "isFree"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessSession)

}  // namespace kws
