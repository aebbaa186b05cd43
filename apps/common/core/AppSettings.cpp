#include "apps/common/core/AppSettings.h"

#include "platform/log/Log.h"

namespace kavlo::apps {

AppSettings AppSettings::fromDeployment(const Deployment& deployment) {
    AppSettings s;
    s.controlHost = deployment.get(kControlHost, s.controlHost);
    if (auto port = deployment.getInteger(kControlPort, s.controlPort); port && *port > 0 && *port < 65536) {
        s.controlPort = *port;
    } else {
        log::warn(kControlPort, " is not a port number; using ", s.controlPort);
    }
    // Every application carries the same value; the service does not check it.
    s.hashPlaceholder = deployment.value(Deployment::kUIHashPlaceholder);
    if (s.hashPlaceholder && s.hashPlaceholder->empty()) s.hashPlaceholder.reset();
    s.busAddress = deployment.dbusAddress().value_or("");
    std::string web = deployment.get(kWebBase, s.webBase);
    while (!web.empty() && web.back() == '/') web.pop_back();
    if (web.starts_with("https://") || web.starts_with("http://")) {
        s.webBase = web;
    } else {
        log::warn(kWebBase, " is not a web address; using ", s.webBase);
    }
    s.thumbnailsFolder = deployment.path(s.thumbnailsFolder).string();
    return s;
}

}  // namespace kavlo::apps
