#pragma once

// A website category and its rule.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSCategory : public WSDataType {
public:
    static constexpr const char* kClassName = "WSCategory";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject categoryId() const { return get("categoryId"); }
    void setCategoryId(WSObject value) { set("categoryId", std::move(value)); }
    WSObject categoryName() const { return get("categoryName"); }
    void setCategoryName(WSObject value) { set("categoryName", std::move(value)); }
    WSObject description() const { return get("description"); }
    void setDescription(WSObject value) { set("description", std::move(value)); }
    WSObject displayName() const { return get("displayName"); }
    void setDisplayName(WSObject value) { set("displayName", std::move(value)); }
    WSObject parentId() const { return get("parentId"); }
    void setParentId(WSObject value) { set("parentId", std::move(value)); }
    WSObject timeLimited() const { return get("timeLimited"); }
    void setTimeLimited(WSObject value) { set("timeLimited", std::move(value)); }
    WSObject isHidden() const { return get("isHidden"); }
    void setIsHidden(WSObject value) { set("isHidden", std::move(value)); }
    WSObject allow() const { return get("allow"); }
    void setAllow(WSObject value) { set("allow", std::move(value)); }
};

}  // namespace kws
