#pragma once

// The XML web-service endpoint the facade is made with, copied from the service's settings.

#include <string>

namespace kavlo {

class Settings;

struct WebServiceSettings {
    std::string baseURL;
    std::string clientID;
    // A secret: never logged.
    std::string clientKey;

    static WebServiceSettings fromSettings(const Settings& settings);
};

}  // namespace kavlo
