#pragma once

// A global filter level.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSFilterLevel : public WSDataType {
public:
    static constexpr const char* kClassName = "WSFilterLevel";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject filterLevelId() const { return get("filterLevelId"); }
    void setFilterLevelId(WSObject value) { set("filterLevelId", std::move(value)); }
    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject filterLevelName() const { return get("filterLevelName"); }
    void setFilterLevelName(WSObject value) { set("filterLevelName", std::move(value)); }
    WSObject description() const { return get("description"); }
    void setDescription(WSObject value) { set("description", std::move(value)); }
    WSObject displayOrder() const { return get("displayOrder"); }
    void setDisplayOrder(WSObject value) { set("displayOrder", std::move(value)); }
    WSObject maxAge() const { return get("maxAge"); }
    void setMaxAge(WSObject value) { set("maxAge", std::move(value)); }
    WSObject SocialMedia() const { return get("SocialMedia"); }
    void setSocialMedia(WSObject value) { set("SocialMedia", std::move(value)); }
    WSObject Videos() const { return get("Videos"); }
    void setVideos(WSObject value) { set("Videos", std::move(value)); }
    WSObject Categories() const { return get("Categories"); }
    void setCategories(WSObject value) { set("Categories", std::move(value)); }
    WSObject ScreenTimes() const { return get("ScreenTimes"); }
    void setScreenTimes(WSObject value) { set("ScreenTimes", std::move(value)); }
};

}  // namespace kws
