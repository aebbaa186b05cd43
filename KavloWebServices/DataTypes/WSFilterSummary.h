#pragma once

// Which kinds of rules one managed user has.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSFilterSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSFilterSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject categoriesPresent() const { return get("categoriesPresent"); }
    void setCategoriesPresent(WSObject value) { set("categoriesPresent", std::move(value)); }
    WSObject urlsPresent() const { return get("urlsPresent"); }
    void setUrlsPresent(WSObject value) { set("urlsPresent", std::move(value)); }
    WSObject screenTimePresent() const { return get("screenTimePresent"); }
    void setScreenTimePresent(WSObject value) { set("screenTimePresent", std::move(value)); }
    WSObject timeLimitsPresent() const { return get("timeLimitsPresent"); }
    void setTimeLimitsPresent(WSObject value) { set("timeLimitsPresent", std::move(value)); }
    WSObject phrasesPresent() const { return get("phrasesPresent"); }
    void setPhrasesPresent(WSObject value) { set("phrasesPresent", std::move(value)); }
    WSObject videosPresent() const { return get("videosPresent"); }
    void setVideosPresent(WSObject value) { set("videosPresent", std::move(value)); }
    WSObject socialMediaPresent() const { return get("socialMediaPresent"); }
    void setSocialMediaPresent(WSObject value) { set("socialMediaPresent", std::move(value)); }
    WSObject appsPresent() const { return get("appsPresent"); }
    void setAppsPresent(WSObject value) { set("appsPresent", std::move(value)); }
    WSObject updatedTime() const { return get("updatedTime"); }
    void setUpdatedTime(WSObject value) { set("updatedTime", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
};

}  // namespace kws
