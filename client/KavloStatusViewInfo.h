#pragma once

// What the about and update screens show of the software update.

#include <optional>
#include <string>

namespace kavlo::ui {

struct KavloStatusViewInfo {
    std::optional<std::string> packageVersion;
    std::optional<std::string> updateAvailabilityStatus;
    std::optional<std::string> updatePath;
    double lastUpdateCheckTime = 0;  // seconds since 2001; 0 while a check runs
    double downloadProgress = 0;     // percent
    bool syncInProgress = false;
    bool showProgress = false;
    bool showDownloadButton = false;
    bool showUpdateButton = false;
    bool isUpdateAvailable = false;
    bool isUpdateAutoDownloading = false;
    std::optional<std::string> updateVersion;
};

}  // namespace kavlo::ui
