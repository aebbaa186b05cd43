#include "apps/common/core/AppSettings.h"

#include <cstdlib>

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
    // Every application carries the same value; the service does not check it. The shipped
    // file's placeholder counts as none.
    s.hashPlaceholder = deployment.secret(Deployment::kUIHashPlaceholder);
    s.busAddress = deployment.dbusAddress().value_or("");
    std::string web = deployment.get(kWebBase, s.webBase);
    while (!web.empty() && web.back() == '/') web.pop_back();
    if (web.starts_with("https://") || web.starts_with("http://")) {
        s.webBase = web;
    } else {
        log::warn(kWebBase, " is not a web address; using ", s.webBase);
    }
    s.thumbnailsFolder = deployment.path(s.thumbnailsFolder).string();
    std::string support = deployment.supportSiteURL();
    while (!support.empty() && support.back() == '/') support.pop_back();
    if (support.starts_with("https://") || support.starts_with("http://")) s.supportBase = support;
    if (auto cache = deployment.thumbnailCache(); cache && !cache->empty()) {
        s.thumbnailCache = *cache;
    } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        s.thumbnailCache = std::string(xdg) + "/kavlo/thumbnails";
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        s.thumbnailCache = std::string(home) + "/.cache/kavlo/thumbnails";
    }
    s.allowHttpThumbnails = deployment.get("KAVLO_THUMBNAIL_ALLOW_HTTP", "0") == "1";
    if (auto max = deployment.getSize("KAVLO_MAX_THUMBNAIL", s.maxThumbnailBytes); max && *max > 0) {
        s.maxThumbnailBytes = *max;
    }
    s.caFile = deployment.caFile();
    return s;
}

}  // namespace kavlo::apps
