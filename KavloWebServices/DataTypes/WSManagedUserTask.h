#pragma once

// A task assigned to a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSManagedUserTask : public WSDataType {
public:
    static constexpr const char* kClassName = "WSManagedUserTask";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject managedUserTaskId() const { return get("managedUserTaskId"); }
    void setManagedUserTaskId(WSObject value) { set("managedUserTaskId", std::move(value)); }
    WSObject taskId() const { return get("taskId"); }
    void setTaskId(WSObject value) { set("taskId", std::move(value)); }
    WSObject name() const { return get("name"); }
    void setName(WSObject value) { set("name", std::move(value)); }
    WSObject taskDescription() const { return get("taskDescription"); }
    void setTaskDescription(WSObject value) { set("taskDescription", std::move(value)); }
    WSObject category() const { return get("category"); }
    void setCategory(WSObject value) { set("category", std::move(value)); }
    WSObject frequency() const { return get("frequency"); }
    void setFrequency(WSObject value) { set("frequency", std::move(value)); }
    WSObject reward() const { return get("reward"); }
    void setReward(WSObject value) { set("reward", std::move(value)); }
    WSObject dueDate() const { return get("dueDate"); }
    void setDueDate(WSObject value) { set("dueDate", std::move(value)); }
    WSObject dueTime() const { return get("dueTime"); }
    void setDueTime(WSObject value) { set("dueTime", std::move(value)); }
    WSObject dueDay() const { return get("dueDay"); }
    void setDueDay(WSObject value) { set("dueDay", std::move(value)); }
    WSObject endTimestamp() const { return get("endTimestamp"); }
    void setEndTimestamp(WSObject value) { set("endTimestamp", std::move(value)); }
    WSObject taskStatus() const { return get("taskStatus"); }
    void setTaskStatus(WSObject value) { set("taskStatus", std::move(value)); }
    WSObject notes() const { return get("notes"); }
    void setNotes(WSObject value) { set("notes", std::move(value)); }
    WSObject approveReward() const { return get("approveReward"); }
    void setApproveReward(WSObject value) { set("approveReward", std::move(value)); }
    WSObject statusTimestamp() const { return get("statusTimestamp"); }
    void setStatusTimestamp(WSObject value) { set("statusTimestamp", std::move(value)); }
    WSObject attachmentCount() const { return get("attachmentCount"); }
    void setAttachmentCount(WSObject value) { set("attachmentCount", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject assignedBy() const { return get("assignedBy"); }
    void setAssignedBy(WSObject value) { set("assignedBy", std::move(value)); }
    WSObject CustomTask() const { return get("CustomTask"); }
    void setCustomTask(WSObject value) { set("CustomTask", std::move(value)); }
    WSObject ManagedUser() const { return get("ManagedUser"); }
    void setManagedUser(WSObject value) { set("ManagedUser", std::move(value)); }
    WSObject Resources() const { return get("Resources"); }
    void setResources(WSObject value) { set("Resources", std::move(value)); }
};

}  // namespace kws
