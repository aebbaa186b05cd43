#pragma once

// A message about a task.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSCustomTaskMessage : public WSDataType {
public:
    static constexpr const char* kClassName = "WSCustomTaskMessage";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject customTaskMessageId() const { return get("customTaskMessageId"); }
    void setCustomTaskMessageId(WSObject value) { set("customTaskMessageId", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject parentNotes() const { return get("parentNotes"); }
    void setParentNotes(WSObject value) { set("parentNotes", std::move(value)); }
    WSObject notes() const { return get("notes"); }
    void setNotes(WSObject value) { set("notes", std::move(value)); }
    WSObject messageStatus() const { return get("messageStatus"); }
    void setMessageStatus(WSObject value) { set("messageStatus", std::move(value)); }
    WSObject timestamp() const { return get("timestamp"); }
    void setTimestamp(WSObject value) { set("timestamp", std::move(value)); }
    WSObject lastUpdatedBy() const { return get("lastUpdatedBy"); }
    void setLastUpdatedBy(WSObject value) { set("lastUpdatedBy", std::move(value)); }
    WSObject reward() const { return get("reward"); }
    void setReward(WSObject value) { set("reward", std::move(value)); }
    WSObject title() const { return get("title"); }
    void setTitle(WSObject value) { set("title", std::move(value)); }
};

}  // namespace kws
