#pragma once

// What every application reads of the deployment settings: where the service's control port is,
// the "hash" placeholder its control client sends, the bus of the service's notifications, the
// web addresses the screens open and the folder of the account and child pictures. None of it is
// a secret: the applications run as ordinary users.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/deployment/Deployment.h"

namespace kavlo::apps {

struct AppSettings {
    std::string controlHost = "localhost";
    std::int64_t controlPort = 60440;
    std::optional<std::string> hashPlaceholder;
    // Empty: the system bus.
    std::string busAddress;
    // The maker's web site; the sign-up page is its "/signup".
    std::string webBase = "https://www.kavlo.invalid";
    // Resolved below KAVLO_ROOT.
    std::string thumbnailsFolder = "/Library/Kavlo/Thumbnails";

    // Support articles ("/article/...").
    std::string supportBase = "https://support.kavlo.invalid";
    // Where downloaded child pictures are kept (KAVLO_THUMBNAIL_CACHE, else the user's cache).
    std::string thumbnailCache;
    // Picture downloads: https only unless KAVLO_THUMBNAIL_ALLOW_HTTP is "1"; at most this many
    // bytes (KAVLO_MAX_THUMBNAIL).
    bool allowHttpThumbnails = false;
    std::uint64_t maxThumbnailBytes = 2 * 1024 * 1024;
    // Extra trust anchors (PEM) for the picture downloads.
    std::optional<std::string> caFile;

    static constexpr const char* kControlHost = "KAVLO_CONTROL_HOST";
    static constexpr const char* kControlPort = "KAVLO_CONTROL_PORT";
    static constexpr const char* kWebBase = "KAVLO_WEBSITE_URL";

    // Values that do not parse keep their default (and are logged).
    static AppSettings fromDeployment(const Deployment& deployment);

    std::string signUpURL() const { return webBase + "/signup"; }
    std::string termsURL() const { return webBase + "/terms"; }
    std::string privacyURL() const { return webBase + "/privacy"; }
    std::string adminAccountHelpURL() const { return supportBase + "/article/separate-admin-account-for-a-child"; }
};

}  // namespace kavlo::apps
