#pragma once

// A child's request for screen time.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSScreenTimeRequest : public WSDataType {
public:
    static constexpr const char* kClassName = "WSScreenTimeRequest";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject device_uuid() const { return get("device_uuid"); }
    void setDevice_uuid(WSObject value) { set("device_uuid", std::move(value)); }
    WSObject timestamp() const { return get("timestamp"); }
    void setTimestamp(WSObject value) { set("timestamp", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject status() const { return get("status"); }
    void setStatus(WSObject value) { set("status", std::move(value)); }
    WSObject lastUpdatedBy() const { return get("lastUpdatedBy"); }
    void setLastUpdatedBy(WSObject value) { set("lastUpdatedBy", std::move(value)); }
};

}  // namespace kws
