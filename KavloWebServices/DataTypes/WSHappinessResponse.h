#pragma once

// An answer to a happiness question.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSHappinessResponse : public WSDataType {
public:
    static constexpr const char* kClassName = "WSHappinessResponse";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject question() const { return get("question"); }
    void setQuestion(WSObject value) { set("question", std::move(value)); }
    WSObject questionUUID() const { return get("questionUUID"); }
    void setQuestionUUID(WSObject value) { set("questionUUID", std::move(value)); }
    WSObject rating() const { return get("rating"); }
    void setRating(WSObject value) { set("rating", std::move(value)); }
    WSObject ratingTimestamp() const { return get("ratingTimestamp"); }
    void setRatingTimestamp(WSObject value) { set("ratingTimestamp", std::move(value)); }
};

}  // namespace kws
