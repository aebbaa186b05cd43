#pragma once

// The mindfulness totals of a user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessSessionSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessSessionSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject totalSessions() const { return get("totalSessions"); }
    void setTotalSessions(WSObject value) { set("totalSessions", std::move(value)); }
    WSObject totalRewards() const { return get("totalRewards"); }
    void setTotalRewards(WSObject value) { set("totalRewards", std::move(value)); }
    WSObject totalCount() const { return get("totalCount"); }
    void setTotalCount(WSObject value) { set("totalCount", std::move(value)); }
    WSObject totalTimeSpent() const { return get("totalTimeSpent"); }
    void setTotalTimeSpent(WSObject value) { set("totalTimeSpent", std::move(value)); }
    WSObject level() const { return get("level"); }
    void setLevel(WSObject value) { set("level", std::move(value)); }
    WSObject GoalSummaries() const { return get("GoalSummaries"); }
    void setGoalSummaries(WSObject value) { set("GoalSummaries", std::move(value)); }
};

}  // namespace kws
