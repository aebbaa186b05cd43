#pragma once

// A task that a parent defines.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSCustomTask : public WSDataType {
public:
    static constexpr const char* kClassName = "WSCustomTask";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject customTaskId() const { return get("customTaskId"); }
    void setCustomTaskId(WSObject value) { set("customTaskId", std::move(value)); }
    WSObject name() const { return get("name"); }
    void setName(WSObject value) { set("name", std::move(value)); }
    WSObject taskDescription() const { return get("taskDescription"); }
    void setTaskDescription(WSObject value) { set("taskDescription", std::move(value)); }
    WSObject category() const { return get("category"); }
    void setCategory(WSObject value) { set("category", std::move(value)); }
    WSObject frequency() const { return get("frequency"); }
    void setFrequency(WSObject value) { set("frequency", std::move(value)); }
    WSObject dueDate() const { return get("dueDate"); }
    void setDueDate(WSObject value) { set("dueDate", std::move(value)); }
    WSObject dueTime() const { return get("dueTime"); }
    void setDueTime(WSObject value) { set("dueTime", std::move(value)); }
    WSObject dueDay() const { return get("dueDay"); }
    void setDueDay(WSObject value) { set("dueDay", std::move(value)); }
    WSObject approveReward() const { return get("approveReward"); }
    void setApproveReward(WSObject value) { set("approveReward", std::move(value)); }
    WSObject Resources() const { return get("Resources"); }
    void setResources(WSObject value) { set("Resources", std::move(value)); }
};

}  // namespace kws
