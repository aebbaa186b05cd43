#pragma once

// The older notifier's reading of the older service's "status" reply: the view record the
// popover renders, the state code (high nibble 0x10 while this user is filtered, low nibble the
// condition: 1 exempted network, 2 Wi-Fi hotspot, 3 error) that picks the tray icon, whether the
// item is wanted, and what to do with the two user notifications. Every entry is optional: a
// missing entry, or one of another type, counts as absent.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/Value.h"

namespace kavlo::sorvel {

// One parsed reply; everything starts empty, 0 or false.
struct KavloStatusViewInfo {
    std::string filteringStatus;
    std::string filteringProfile;
    int driverStatus = 0;  // 0 working, 7 a permission is wanted, anything else an error
    bool showEnabled = false;
    std::string lastSyncStatus;
    double lastSyncTime = 0;  // seconds since 1 January 2001; 0: none to show
    std::string packageVersion;
    std::string updateAvailabilityStatus;
    std::string updatePath;
    double lastUpdateCheckTime = 0;  // seconds since 1 January 2001; 0: none to show
    double downloadProgress = 0;     // a fraction while downloading, 100 when done
    bool syncInProgress = false;
    bool showProgress = false;
    bool showDownloadButton = false;
    bool showUpdateButton = false;
};

inline constexpr int kFilteredCode = 0x10;
inline constexpr int kExemptedNetworkCode = 1;
inline constexpr int kHotspotCode = 2;
inline constexpr int kErrorCode = 3;

inline constexpr const char* kUpdateNotification = "update";
inline constexpr const char* kPermissionNotification = "permission";

// Schedule (with the update's version text) or remove one of the two notifications.
struct NotificationChange {
    std::string type;
    bool schedule = false;
    std::string version;  // "update" only
    friend bool operator==(const NotificationChange&, const NotificationChange&) = default;
};

// Each fills its part of `info`; the filter and sync parts return their part of the state code.
int updateViewInfoWithFilterStatus(KavloStatusViewInfo& info, const Dictionary& filter,
                                   std::vector<NotificationChange>& notes);
int updateViewInfoWithAccountStatus(KavloStatusViewInfo& info, const Dictionary& sync);
int updateViewInfoWithUpdateStatus(KavloStatusViewInfo& info, const Dictionary& update,
                                   std::vector<NotificationChange>& notes);

// A filter condition hides a sync failure.
int combineStateCode(int filterCode, int syncCode);
// "active.pdf", "disabled_hotspot.pdf", ...
std::string imageNameForId(int stateCode);

struct StatusReading {
    KavloStatusViewInfo info;
    int stateCode = 0;
    std::string imageName = "disabled.pdf";
    std::vector<NotificationChange> notifications;
};

// The reply's "filter", "sync" and "update" dictionaries, each possibly absent.
StatusReading readStatus(const Dictionary* filter, const Dictionary* sync, const Dictionary* update);

// The parts of a reply's "response" value (none when absent or not a dictionary).
const Dictionary* replyPart(const Dictionary& response, const char* key);
// "settings" / "notifierEnabled" is true; absent counts as false.
bool notifierEnabled(const Dictionary& response);

}  // namespace kavlo::sorvel
