#pragma once

// The happiness-question setting of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSHappinessUserSetting : public WSDataType {
public:
    static constexpr const char* kClassName = "WSHappinessUserSetting";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject question() const { return get("question"); }
    void setQuestion(WSObject value) { set("question", std::move(value)); }
    WSObject questionUUID() const { return get("questionUUID"); }
    void setQuestionUUID(WSObject value) { set("questionUUID", std::move(value)); }
    WSObject reward() const { return get("reward"); }
    void setReward(WSObject value) { set("reward", std::move(value)); }
    WSObject nextNotifyTimestamp() const { return get("nextNotifyTimestamp"); }
    void setNextNotifyTimestamp(WSObject value) { set("nextNotifyTimestamp", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject promptStartTime() const { return get("promptStartTime"); }
    void setPromptStartTime(WSObject value) { set("promptStartTime", std::move(value)); }
    WSObject promptEndTime() const { return get("promptEndTime"); }
    void setPromptEndTime(WSObject value) { set("promptEndTime", std::move(value)); }
    WSObject promptId() const { return get("promptId"); }
    void setPromptId(WSObject value) { set("promptId", std::move(value)); }
    WSObject applyForAll() const { return get("applyForAll"); }
    void setApplyForAll(WSObject value) { set("applyForAll", std::move(value)); }
    WSObject averageRating() const { return get("averageRating"); }
    void setAverageRating(WSObject value) { set("averageRating", std::move(value)); }
};

}  // namespace kws
