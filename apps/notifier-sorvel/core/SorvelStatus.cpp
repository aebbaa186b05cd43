#include "apps/notifier-sorvel/core/SorvelStatus.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "apps/common/core/StatusValues.h"

namespace kavlo::sorvel {

namespace {

const Dictionary kNone;

const Value* entry(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

const std::string* text(const Dictionary& d, std::string_view key) {
    const Value* v = entry(d, key);
    return v ? v->asString() : nullptr;
}

bool is(const Dictionary& d, std::string_view key, std::string_view value) {
    const std::string* t = text(d, key);
    return t && *t == value;
}

std::string orEmpty(const std::string* t) { return t ? *t : std::string(); }

// Joins texts (without "literal" + string, which GCC 12 misreads at -O3).
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

// An integer sent as a number or as decimal text; anything else (or out of range) is 0.
int integerOf(const Dictionary& d, std::string_view key) {
    const Value* v = entry(d, key);
    if (!v) return 0;
    std::optional<std::int64_t> n = v->asInteger();
    if (!n) {
        const std::string* t = v->asString();
        auto number = apps::decimalNumber(t);
        if (number && *number == static_cast<double>(static_cast<std::int64_t>(*number)) &&
            *number >= std::numeric_limits<int>::min() && *number <= std::numeric_limits<int>::max()) {
            n = static_cast<std::int64_t>(*number);
        }
    }
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(*n);
}

// A number sent as text or as a number; 0 when absent or not finite.
double numberOf(const Dictionary& d, std::string_view key) {
    const Value* v = entry(d, key);
    if (!v) return 0;
    if (auto n = v->asInteger()) return static_cast<double>(*n);
    if (auto r = v->asReal()) return std::isfinite(*r) ? *r : 0;
    return apps::decimalNumber(v->asString()).value_or(0);
}

}  // namespace

int updateViewInfoWithFilterStatus(KavloStatusViewInfo& info, const Dictionary& filter,
                                   std::vector<NotificationChange>& notes) {
    int code = 0;
    if (is(filter, "filtering", "1")) {
        info.filteringStatus = "Filtering Enabled";
        info.filteringProfile = orEmpty(text(filter, "profile"));
        info.showEnabled = true;
        code = kFilteredCode;
    } else {
        info.filteringStatus = "Filtering Disabled";
        info.filteringProfile.clear();
        info.showEnabled = false;
    }
    info.driverStatus = integerOf(filter, "kavlodriverstatus");
    if (info.driverStatus == 7) {
        notes.push_back({kPermissionNotification, true, {}});
        info.filteringStatus = "User Permission Required!";
        info.filteringProfile.clear();
        return code | kErrorCode;
    }
    if (info.driverStatus != 0) {
        info.filteringStatus = "Driver Error!";
        info.filteringProfile.clear();
        return code | kErrorCode;
    }
    notes.push_back({kPermissionNotification, false, {}});
    if (is(filter, "hotspot", "1")) {
        info.filteringStatus = info.filteringProfile = "Wifi hotspot!";
        code |= kHotspotCode;
    } else if (is(filter, "networkexempted", "1")) {
        info.filteringStatus = info.filteringProfile = "Exempted network!";
        code |= kExemptedNetworkCode;
    }
    return code;
}

int updateViewInfoWithAccountStatus(KavloStatusViewInfo& info, const Dictionary& sync) {
    info.syncInProgress = false;
    if (is(sync, "syncInProgress", "1")) {
        info.lastSyncStatus = "Sync in progress";
        info.lastSyncTime = 0;
        info.syncInProgress = true;
        return kFilteredCode;
    }
    if (is(sync, "syncInProgress", "-1")) {
        info.lastSyncStatus = "Account not setup";
        info.lastSyncTime = 0;
        return kFilteredCode;
    }
    if (const std::string* persist = text(sync, "persist"); persist && *persist != "0") {
        info.lastSyncStatus = joined({"Keychain Error (", *persist, ")"});
        info.lastSyncTime = 0;
        return kFilteredCode;
    }
    if (is(sync, "code", "0")) {
        info.lastSyncStatus = "Successfully synced";
        info.lastSyncTime = numberOf(sync, "synctime");
        return kFilteredCode;
    }
    const std::string code = orEmpty(text(sync, "code"));
    info.lastSyncStatus = joined({"Sync failed (", code, ")"});
    if (is(sync, "domain", "NSURLErrorDomain") && (code == "-1005" || code == "-1009")) {
        info.lastSyncStatus = "No Internet Connection";
    }
    info.lastSyncTime = numberOf(sync, "synctime");
    return kErrorCode;
}

int updateViewInfoWithUpdateStatus(KavloStatusViewInfo& info, const Dictionary& update,
                                   std::vector<NotificationChange>& notes) {
    info.packageVersion = joined({"Version: ", orEmpty(text(update, "currentPackageVersion"))});
    info.showProgress = info.showDownloadButton = info.showUpdateButton = false;
    if (is(update, "checkInProgress", "1")) {
        info.updateAvailabilityStatus = "Checking for update ...";
        info.lastUpdateCheckTime = 0;
        return kFilteredCode;
    }
    if (is(update, "updateAvailable", "1")) {
        const std::string version =
            joined({orEmpty(text(update, "updateShortVersion")), " (", orEmpty(text(update, "updateVersion")), ")"});
        const double progress = numberOf(update, "downloadProgress");
        if (is(update, "updateDownloaded", "1") && progress != 100) {
            info.updateAvailabilityStatus = version;
            info.downloadProgress = progress;
            info.showProgress = true;
        } else if (is(update, "updateDownloaded", "1")) {
            info.updateAvailabilityStatus = joined({version, " downloaded"});
            info.showUpdateButton = true;
            info.updatePath = orEmpty(text(update, "updatePath"));
        } else {
            info.updateAvailabilityStatus = joined({version, " available"});
            info.showDownloadButton = true;
        }
        notes.push_back({kUpdateNotification, true, version});
    } else {
        info.updateAvailabilityStatus = "Up to date";
        notes.push_back({kUpdateNotification, false, {}});
    }
    info.lastUpdateCheckTime = numberOf(update, "lastChecked");
    return kFilteredCode;
}

int combineStateCode(int filterCode, int syncCode) {
    if ((filterCode & 0x0f) != 0) return filterCode;
    return (filterCode & 0xf0) | (syncCode & 0x0f);
}

std::string imageNameForId(int stateCode) {
    const std::string_view base = (stateCode & 0xf0) == kFilteredCode ? "active" : "disabled";
    switch (stateCode & 0x0f) {
        case kExemptedNetworkCode: return joined({base, "_exemptnetwork.pdf"});
        case kHotspotCode: return joined({base, "_hotspot.pdf"});
        case kErrorCode: return joined({base, "_error.pdf"});
        default: return joined({base, ".pdf"});
    }
}

StatusReading readStatus(const Dictionary* filter, const Dictionary* sync, const Dictionary* update) {
    StatusReading out;
    const int filterCode = updateViewInfoWithFilterStatus(out.info, filter ? *filter : kNone, out.notifications);
    const int syncCode = updateViewInfoWithAccountStatus(out.info, sync ? *sync : kNone);
    updateViewInfoWithUpdateStatus(out.info, update ? *update : kNone, out.notifications);
    out.stateCode = combineStateCode(filterCode, syncCode);
    out.imageName = imageNameForId(out.stateCode);
    return out;
}

const Dictionary* replyPart(const Dictionary& response, const char* key) {
    const Value* v = entry(response, key);
    return v ? v->asDictionary() : nullptr;
}

bool notifierEnabled(const Dictionary& response) {
    const Dictionary* settings = replyPart(response, "settings");
    const Value* v = settings ? entry(*settings, "notifierEnabled") : nullptr;
    if (!v) return false;
    if (const std::string* t = v->asString()) return *t == "1" || *t == "true" || *t == "YES";
    if (auto b = v->asBool()) return *b;
    if (auto n = v->asInteger()) return *n != 0;
    return false;
}

}  // namespace kavlo::sorvel
