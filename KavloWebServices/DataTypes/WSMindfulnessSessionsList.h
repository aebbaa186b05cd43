#pragma once

// One page of mindfulness sessions. MindfulnessSession is the list of them, despite its name.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessSessionsList : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessSessionsList";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject totalCount() const { return get("totalCount"); }
    void setTotalCount(WSObject value) { set("totalCount", std::move(value)); }
    WSObject MindfulnessSession() const { return get("MindfulnessSession"); }
    void setMindfulnessSession(WSObject value) { set("MindfulnessSession", std::move(value)); }
};

}  // namespace kws
