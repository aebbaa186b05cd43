#include "service/KavloService/WebServices/WebServiceSettings.h"

#include "service/KavloService/Base/Settings.h"

namespace kavlo {

WebServiceSettings WebServiceSettings::fromSettings(const Settings& settings) {
    return WebServiceSettings{settings.webserviceBaseURL(), settings.webserviceClientID(),
                              settings.webserviceClientKey()};
}

}  // namespace kavlo
