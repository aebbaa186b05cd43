#include "apps/notifier-sorvel/core/StatusViewModel.h"

#include <cmath>

#include "apps/common/core/StatusValues.h"

namespace kavlo::sorvel {

namespace {

// One of two texts (a ternary of literals into a string trips GCC 12's -O3 warnings).
std::string titleOr(bool first, const char* a, const char* b) {
    std::string out;
    out.assign(first ? a : b);
    return out;
}

}  // namespace

StatusView showStatusForCurrentInfo(const KavloStatusViewInfo& info, bool refresh, double now, bool fixAvailable) {
    StatusView v;
    v.filterStatusLabel = info.filteringStatus;
    const bool fix = info.driverStatus == 7;
    v.settingsButtonVisible = !fix || fixAvailable;
    if (info.showEnabled) {
        v.settingsButtonTitle = titleOr(fix, "Fix", "Settings");
        if (info.driverStatus == 0) v.filterStatusLabel = info.filteringProfile;
        v.accountIcon = "icon_filter_active.png";
    } else {
        v.accountIcon = "icon_filter.png";
        v.settingsButtonTitle = titleOr(fix, "Fix", "Enable Filter");
    }
    v.syncStatusLabel = info.lastSyncStatus;
    v.syncIcon = titleOr(info.syncInProgress, "icon_sync_active.png", "icon_sync.png");
    if (info.lastSyncTime > 0) v.syncTimeLabel = readableTimeSinceReferenceInterval(info.lastSyncTime, now);
    v.versionLabel = info.packageVersion;
    v.updateStatusLabel = info.updateAvailabilityStatus;
    if (info.lastUpdateCheckTime > 0) {
        v.updateCheckTimeLabel = readableTimeSinceReferenceInterval(info.lastUpdateCheckTime, now);
        v.updateCheckVisible = true;
    }
    if (!refresh) v.aboutTint = StatusView::AboutTint::mint;
    if (info.showProgress) {
        v.versionIcon = "icon_version_downloading.png";
        v.updateButtonTitle = "Downloading";
        v.updateButtonState = downloading;
        // The service's fraction, kept to a whole circle at most.
        const double p = std::isfinite(info.downloadProgress) ? info.downloadProgress : 0;
        v.progressRing = p < 0 ? 0 : (p > 1 ? 1 : p);
    } else if (info.showDownloadButton) {
        v.versionIcon = "icon_version.png";
        v.updateButtonTitle = "Download Now";
        v.updateButtonState = download;
    } else if (info.showUpdateButton) {
        v.versionIcon = "icon_version_active.png";
        v.updateButtonTitle = "Update Now";
        v.updateButtonState = install;
    } else {
        v.versionIcon = "icon_version.png";
        v.updateButtonTitle = "Check Now";
        v.updateButtonState = checkForUpdate;
        if (!refresh) v.aboutTint = StatusView::AboutTint::white;
        return v;
    }
    // An update is on its way: its line replaces the last check's.
    v.updateCheckVisible = false;
    return v;
}

std::string readableTimeSinceReferenceInterval(double since, double now) {
    const double d = now - since;
    if (!(d > 1)) return "Just now";
    if (d < 60) return std::to_string(static_cast<long long>(d)).append(" seconds ago");
    if (d < 120) return "1 minute ago";
    if (d < 3600) return std::to_string(static_cast<long long>(d / 60)).append(" minutes ago");
    if (d < 7200) return "1 hour ago";
    if (d < 86400) return std::to_string(static_cast<long long>(d / 3600)).append(" hours ago");
    if (d < 172800) return "1 day ago";
    if (d > 31536000) return {};
    return apps::formatReferenceDate(since);
}

ButtonAction didClickButton(PopoverButton button, ButtonState updateState, const KavloStatusViewInfo& info) {
    switch (button) {
        case PopoverButton::settings:
            return info.driverStatus == 7 ? ButtonAction::openSystemPrefs : ButtonAction::settings;
        case PopoverButton::sync: return ButtonAction::sync;
        case PopoverButton::update:
            switch (updateState) {
                case checkForUpdate: return ButtonAction::updateCheck;
                case download: return ButtonAction::download;
                case install: return ButtonAction::install;
                case downloading: return ButtonAction::none;
            }
            return ButtonAction::none;
    }
    return ButtonAction::none;
}

}  // namespace kavlo::sorvel
