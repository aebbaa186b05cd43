#pragma once

// An app and its rule; carried as "Application" items of "Applications" lists.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSApp : public WSDataType {
public:
    static constexpr const char* kClassName = "WSApp";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject appId() const { return get("appId"); }
    void setAppId(WSObject value) { set("appId", std::move(value)); }
    WSObject appIdentifier() const { return get("appIdentifier"); }
    void setAppIdentifier(WSObject value) { set("appIdentifier", std::move(value)); }
    WSObject appName() const { return get("appName"); }
    void setAppName(WSObject value) { set("appName", std::move(value)); }
    WSObject platform() const { return get("platform"); }
    void setPlatform(WSObject value) { set("platform", std::move(value)); }
    WSObject rating() const { return get("rating"); }
    void setRating(WSObject value) { set("rating", std::move(value)); }
    WSObject category() const { return get("category"); }
    void setCategory(WSObject value) { set("category", std::move(value)); }
    WSObject price() const { return get("price"); }
    void setPrice(WSObject value) { set("price", std::move(value)); }
    WSObject manifestUrl() const { return get("manifestUrl"); }
    void setManifestUrl(WSObject value) { set("manifestUrl", std::move(value)); }
    WSObject imageUrl() const { return get("imageUrl"); }
    void setImageUrl(WSObject value) { set("imageUrl", std::move(value)); }
    WSObject isAllow() const { return get("isAllow"); }
    void setIsAllow(WSObject value) { set("isAllow", std::move(value)); }
    WSObject isDeleted() const { return get("isDeleted"); }
    void setIsDeleted(WSObject value) { set("isDeleted", std::move(value)); }
    WSObject isBlocked() const { return get("isBlocked"); }
    void setIsBlocked(WSObject value) { set("isBlocked", std::move(value)); }
    WSObject pre_installed() const { return get("pre_installed"); }
    void setPre_installed(WSObject value) { set("pre_installed", std::move(value)); }
    WSObject installedAt() const { return get("installedAt"); }
    void setInstalledAt(WSObject value) { set("installedAt", std::move(value)); }
    WSObject sellerName() const { return get("sellerName"); }
    void setSellerName(WSObject value) { set("sellerName", std::move(value)); }
};

}  // namespace kws
