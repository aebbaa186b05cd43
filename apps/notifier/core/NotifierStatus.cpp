#include "apps/notifier/core/NotifierStatus.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "client/UIErrors.h"

namespace kavlo::notifier {

namespace {

const std::string* text(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}

bool is(const Dictionary& d, std::string_view key, std::string_view value) {
    const std::string* t = text(d, key);
    return t && *t == value;
}

std::optional<std::string> optionalText(const Dictionary& d, std::string_view key) {
    const std::string* t = text(d, key);
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

std::optional<std::int64_t> integer(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? std::nullopt : it->second.asInteger();
}

const Dictionary& part(const Dictionary& response, std::string_view key) {
    static const Dictionary kNone;
    auto it = response.find(key);
    if (it == response.end()) return kNone;
    const Dictionary* d = it->second.asDictionary();
    return d ? *d : kNone;
}

// Absent texts fill a format as empty text.
std::string orEmpty(const std::string* t) { return t ? *t : std::string(); }

std::optional<std::int64_t> decimalInteger(const std::string& t) {
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size() || t.size() - i > 18) return std::nullopt;
    for (std::size_t j = i; j < t.size(); ++j) {
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
    }
    return std::strtoll(t.c_str(), nullptr, 10);
}

}  // namespace

int readFilterStatus(const Dictionary& filter, KavloStatusInfo& info, std::vector<NotificationRequest>& notes) {
    int code = IMAGE_DISABLED;
    if (is(filter, "filtering", "1")) {
        info.filteringStatus = "Filtering Enabled";
        info.filteringProfile = optionalText(filter, "profile");
        code = IMAGE_ACTIVE;
    } else {
        info.filteringStatus = "Filtering Disabled";
        info.filteringProfile = std::string();
        // Parent mode only counts while the user is not filtered.
        if (is(filter, "parentmodeenabled", "1")) {
            info.filteringStatus = "Parent Mode";
            info.filteringProfile = optionalText(filter, "parentmodeprofile");
            info.parentModeDuration = optionalText(filter, "durationstring");
        }
    }
    // The first condition that holds ends the reading: a driver problem hides a hotspot, a
    // hotspot an exempted network.
    if (auto driver = integer(filter, "kavlodriverstatus")) {
        if (*driver != 0) {
            if (*driver == 7) {
                notes.push_back({kPermissionNotification, true, {}});
                info.filteringStatus = "User Permission Required!";
            } else {
                info.filteringStatus = "Driver Error!";
            }
            info.filteringProfile = std::string();
            return code + IMAGE_ERROR;
        }
        notes.push_back({kPermissionNotification, false, {}});
    }
    if (is(filter, "hotspot", "1")) {
        info.filteringStatus = "Wifi hotspot!";
        info.filteringProfile = "Wifi hotspot!";
        return code + IMAGE_HOTSPOT;
    }
    if (is(filter, "networkexempted", "1")) {
        info.filteringStatus = "Exempted network!";
        info.filteringProfile = optionalText(filter, "profile");
        return code + IMAGE_NETWORK;
    }
    return code;
}

int readSyncStatus(const Dictionary& sync, KavloStatusInfo& info) {
    info.syncInProgress = false;
    if (is(sync, "syncInProgress", "1")) {
        info.lastSyncStatus = "Sync in progress";
        info.lastSyncTime = 0;
        info.syncInProgress = true;
        return IMAGE_ACTIVE;
    }
    if (is(sync, "syncInProgress", "-1")) {
        info.lastSyncStatus = "Account not setup";
        info.lastSyncTime = 0;
        return IMAGE_ACTIVE;
    }
    if (const std::string* persist = text(sync, "persist"); persist && *persist != "0") {
        info.lastSyncStatus = "Keychain Error (" + *persist + ")";
        info.lastSyncTime = 0;
        return IMAGE_ACTIVE;
    }
    if (is(sync, "code", "0")) {
        info.lastSyncStatus = "Successfully synced";
        info.lastSyncTime = decimalNumber(text(sync, "synctime"));
        return IMAGE_ACTIVE;
    }
    const std::string code = orEmpty(text(sync, "code"));
    info.lastSyncStatus = "Sync failed (" + code + ")";
    if (is(sync, "domain", "NSURLErrorDomain")) {
        auto number = decimalInteger(code);
        if (number && (*number == -1005 || *number == -1009)) info.lastSyncStatus = "No Internet Connection";
    }
    info.lastSyncTime = decimalNumber(text(sync, "synctime"));
    return IMAGE_ERROR;
}

void readUpdateStatus(const Dictionary& update, KavloStatusInfo& info, std::vector<NotificationRequest>& notes) {
    info.packageVersion = "About Kavlo (v. " + orEmpty(text(update, "currentPackageVersion")) + ")";
    if (is(update, "checkInProgress", "1")) {
        info.updateAvailabilityStatus = "Checking for update ...";
        info.lastUpdateCheckTime = 0;
        info.showDownloadButton = info.showProgress = info.showUpdateButton = false;
        return;
    }
    if (!is(update, "updateAvailable", "1")) {
        info.updateAvailabilityStatus = "Up to date";
        info.showDownloadButton = info.showProgress = info.showUpdateButton = false;
        notes.push_back({kUpdateNotification, false, {}});
    } else {
        const std::string version =
            orEmpty(text(update, "updateShortVersion")) + " (" + orEmpty(text(update, "updateVersion")) + ")";
        if (!is(update, "updateDownloaded", "1")) {
            info.updateAvailabilityStatus = version + " available";
            info.showDownloadButton = true;
            info.showProgress = info.showUpdateButton = false;
        } else if (decimalNumber(text(update, "downloadProgress")) == 100.0) {
            info.updateAvailabilityStatus = version + " downloaded";
            info.showUpdateButton = true;
            info.showDownloadButton = info.showProgress = false;
            info.updatePath = optionalText(update, "updatePath");
        } else {
            info.updateAvailabilityStatus = version;
            info.showProgress = true;
            info.showDownloadButton = info.showUpdateButton = false;
        }
        notes.push_back({kUpdateNotification, true, version});
    }
    info.lastUpdateCheckTime = decimalNumber(text(update, "lastChecked"));
}

int combineStateCode(int filterCode, int syncCode) {
    if ((filterCode & 0x0f) != 0) return filterCode;
    return (filterCode & 0xf0) + (syncCode & 0x0f);
}

std::string iconName(int stateCode) {
    const unsigned byte = static_cast<unsigned>(stateCode) & 0xffu;
    const std::string stem = (byte >= 16 && byte <= 31) ? "active" : "disabled";
    switch (byte & 0x0fu) {
        case IMAGE_NETWORK: return stem + "_exemptnetwork.pdf";
        case IMAGE_HOTSPOT: return stem + "_hotspot.pdf";
        case IMAGE_ERROR: return stem + "_error.pdf";
        default: return stem + ".pdf";
    }
}

StatusReading readStatusReply(const Dictionary& response) {
    StatusReading out;
    out.notifierEnabled = is(part(response, "settings"), "notifierEnabled", "1");
    const int filterCode = readFilterStatus(part(response, "filter"), out.info, out.notifications);
    const int syncCode = readSyncStatus(part(response, "sync"), out.info);
    readUpdateStatus(part(response, "update"), out.info, out.notifications);
    out.stateCode = combineStateCode(filterCode, syncCode);
    out.iconName = iconName(out.stateCode);
    return out;
}

bool serviceUnreachable(const OptError& error) {
    if (!error || error->domain != ui::kUIErrorDomain) return false;
    return error->code == ui::uierror::kNotConnected || error->code == ui::uierror::kConnectionClosed;
}

StatusReading notRunningReading() {
    StatusReading out;
    out.info.filteringStatus = kNotRunningText;
    out.info.filteringProfile = std::string();
    out.stateCode = IMAGE_ERROR;
    out.iconName = iconName(out.stateCode);
    return out;
}

bool NotificationGate::takePost(const std::string& identifier) {
    bool* flag = identifier == kUpdateNotification       ? &update_
                 : identifier == kPermissionNotification ? &permission_
                                                         : nullptr;
    if (!flag || !*flag) return false;
    *flag = false;
    return true;
}

}  // namespace kavlo::notifier
