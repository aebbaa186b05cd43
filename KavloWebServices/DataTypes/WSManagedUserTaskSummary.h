#pragma once

// The task counts of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSManagedUserTaskSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSManagedUserTaskSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject totalTasks() const { return get("totalTasks"); }
    void setTotalTasks(WSObject value) { set("totalTasks", std::move(value)); }
    WSObject totalRewards() const { return get("totalRewards"); }
    void setTotalRewards(WSObject value) { set("totalRewards", std::move(value)); }
    WSObject taskSummaryStatus() const { return get("taskSummaryStatus"); }
    void setTaskSummaryStatus(WSObject value) { set("taskSummaryStatus", std::move(value)); }
    WSObject activeCount() const { return get("activeCount"); }
    void setActiveCount(WSObject value) { set("activeCount", std::move(value)); }
    WSObject completedCount() const { return get("completedCount"); }
    void setCompletedCount(WSObject value) { set("completedCount", std::move(value)); }
    WSObject expiredCount() const { return get("expiredCount"); }
    void setExpiredCount(WSObject value) { set("expiredCount", std::move(value)); }
    WSObject pendingCount() const { return get("pendingCount"); }
    void setPendingCount(WSObject value) { set("pendingCount", std::move(value)); }
};

}  // namespace kws
