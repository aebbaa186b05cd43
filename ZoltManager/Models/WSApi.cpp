#include "ZoltManager/Models/WSApi.h"

namespace zolt {

WSApi::WSApi(std::optional<std::string> version, std::optional<std::string> appVersion) {
    if (!version || !appVersion) return;
    version_ = std::move(version);
    appVersion_ = std::move(appVersion);
}

kavlo::Dictionary WSApi::dictionary() const {
    kavlo::Dictionary d;
    if (version_) d.emplace("version", *version_);
    if (appVersion_) d.emplace("app_version", *appVersion_);
    return d;
}

}  // namespace zolt
