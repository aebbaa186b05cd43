#include "KavloWebServices/DataTypes/WSApp.h"

namespace kws {

const std::vector<std::string>& WSApp::propertyNames() const {
    static const std::vector<std::string> names{"appId",         "appIdentifier", "appName",   "platform",
                                                "rating",        "category",      "price",     "manifestUrl",
                                                "imageUrl",      "isAllow",       "isDeleted", "isBlocked",
                                                "pre_installed", "installedAt",   "sellerName"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSApp)

}  // namespace kws
