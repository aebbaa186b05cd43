#pragma once

// An attachment of a task, with its transfer addresses.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSResource : public WSDataType {
public:
    static constexpr const char* kClassName = "WSResource";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject filename() const { return get("filename"); }
    void setFilename(WSObject value) { set("filename", std::move(value)); }
    WSObject uploadURL() const { return get("uploadURL"); }
    void setUploadURL(WSObject value) { set("uploadURL", std::move(value)); }
    WSObject downloadURL() const { return get("downloadURL"); }
    void setDownloadURL(WSObject value) { set("downloadURL", std::move(value)); }
    WSObject srcPath() const { return get("srcPath"); }
    void setSrcPath(WSObject value) { set("srcPath", std::move(value)); }
    WSObject expiryTimestamp() const { return get("expiryTimestamp"); }
    void setExpiryTimestamp(WSObject value) { set("expiryTimestamp", std::move(value)); }
};

}  // namespace kws
