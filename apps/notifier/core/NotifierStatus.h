#pragma once

// The notifier's reading of a "status" reply: what the popover and the tray icon show, which
// panel holds it, and which desktop notifications to post or withdraw. Every key is optional:
// a missing key, or one holding a value of another type, counts as absent.

#include <optional>
#include <string>
#include <vector>

#include "apps/common/core/StatusValues.h"
#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo::notifier {

// A new one for every reply; every field is absent until the reply gives it.
struct KavloStatusInfo {
    std::optional<std::string> filteringStatus;
    std::optional<std::string> filteringProfile;
    std::optional<std::string> parentModeDuration;
    std::optional<std::string> lastSyncStatus;
    std::optional<double> lastSyncTime;  // seconds since 1 January 2001
    std::optional<std::string> packageVersion;
    std::optional<std::string> updateAvailabilityStatus;
    std::optional<std::string> updatePath;
    std::optional<double> lastUpdateCheckTime;  // seconds since 1 January 2001
    std::optional<bool> syncInProgress;
    std::optional<bool> showProgress;
    std::optional<bool> showDownloadButton;
    std::optional<bool> showUpdateButton;
};

// The state code: 16 when this user is filtered, plus a condition in the low four bits.
inline constexpr int IMAGE_DISABLED = 0;
inline constexpr int IMAGE_ACTIVE = 16;
inline constexpr int IMAGE_NETWORK = 1;
inline constexpr int IMAGE_HOTSPOT = 2;
inline constexpr int IMAGE_ERROR = 3;

inline constexpr const char* kUpdateNotification = "update";
inline constexpr const char* kPermissionNotification = "permission";

// Post (with the subtitle) or withdraw one of the two desktop notifications.
struct NotificationRequest {
    std::string identifier;
    bool post = false;
    std::string subtitle;
    friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

struct StatusReading {
    KavloStatusInfo info;
    int stateCode = IMAGE_DISABLED;
    std::string iconName;
    bool notifierEnabled = false;
    std::vector<NotificationRequest> notifications;
};

// `response`: the reply's "response" dictionary ("filter", "sync", "update", "settings").
StatusReading readStatusReply(const Dictionary& response);

// Each fills `info` from its dictionary; the first two return their part of the state code.
int readFilterStatus(const Dictionary& filter, KavloStatusInfo& info, std::vector<NotificationRequest>& notes);
int readSyncStatus(const Dictionary& sync, KavloStatusInfo& info);
void readUpdateStatus(const Dictionary& update, KavloStatusInfo& info, std::vector<NotificationRequest>& notes);

// The failure of a filter condition wins over a failed sync.
int combineStateCode(int filterCode, int syncCode);
// One of the eight icon names ("active_hotspot.pdf", "disabled.pdf", ...).
std::string iconName(int stateCode);

// The service did not answer at all (no connection, or it ended): unlike an error reply, this
// shows as the "not running" state until a reply comes again.
bool serviceUnreachable(const OptError& error);
// What the icon and the pop-over show while the service is not running.
StatusReading notRunningReading();
inline constexpr const char* kNotRunningText = "Kavlo is not running";

using apps::decimalNumber;

// Each notification at most once per run; withdrawing is always allowed.
class NotificationGate {
public:
    // Whether `identifier` may still be posted in this run; the first yes uses it up.
    bool takePost(const std::string& identifier);

private:
    bool update_ = true;
    bool permission_ = true;
};

}  // namespace kavlo::notifier
