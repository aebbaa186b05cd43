#pragma once

// One child profile of the parent's account: what the server knows of the child, the networks on
// which the child is not filtered, and the child's screen-time plan as seven weekday records.
//
// Shared between the account (which replaces fields), the filtering path (token, network
// exemption, on every connection) and screen time: every field is read and written under the
// profile's lock, and getters return copies.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "service/KavloService/Accounts/DailyScreenTime.h"
#include "service/KavloService/Accounts/ExemptedNetworkAddress.h"

namespace kavlo {

class KavloProfile {
public:
    using Text = std::optional<std::string>;
    using DailyScreenTimes = std::vector<DailyScreenTimePtr>;

    // An empty record: every field nothing, both flags false.
    KavloProfile() = default;
    // The sign-in reader's record. The schedule tables, schedule plan, override identifier and
    // exemption cache start empty.
    KavloProfile(Text identifier, Text name, Value age, Text gender, Text thumbnailURL, Text thumbnail, Text sorvelId,
                 Text oldIdentifier, Text token, std::vector<ExemptedNetworkAddress> exemptedNetworks,
                 std::optional<DailyScreenTimes> dailyBlockedTimes, Text stConfigIdentifier,
                 std::optional<Dictionary> screenTimeOverrides, std::optional<Dictionary> vacationMode,
                 Text dashboardURL);
    KavloProfile(const KavloProfile&) = delete;
    KavloProfile& operator=(const KavloProfile&) = delete;

    // Whether the network with this public IPv4 address is exempt from filtering for the child.
    // The last address asked about and its answer are kept, and asking again for the same
    // address answers from them (a missing address is never the same).
    bool shouldExemptNetworkWithAddress(const std::optional<std::string>& address);

    // Builds the weekday records from `dailySchedulesInformation` (one per weekday dictionary,
    // Sunday first) in the system time zone as it is at `nowUnix`, and publishes them as
    // `dailyScTimes`.
    void rebuildDailyScTimes(double nowUnix);

    bool shouldFetchThumbnail() const;
    void setShouldFetchThumbnail(bool v);
    bool cachedExemptStatus() const;
    void setCachedExemptStatus(bool v);
    Text identifier() const;
    void setIdentifier(Text v);
    Text old_identifier() const;
    void setOld_identifier(Text v);
    Text name() const;
    void setName(Text v);
    Value age() const;  // a number, or null
    void setAge(Value v);
    Text thumbnailURL() const;
    void setThumbnailURL(Text v);
    Text thumbnail() const;  // path of the downloaded picture
    void setThumbnail(Text v);
    // The older edition keeps the picture itself instead of a file.
    std::optional<Data> thumbnailData() const;
    void setThumbnailData(std::optional<Data> v);
    // A picture is held, as a file or as bytes.
    bool hasThumbnail() const;
    Text token() const;  // the filter token
    void setToken(Text v);
    std::vector<ExemptedNetworkAddress> exemptedNetworks() const;
    void setExemptedNetworks(std::vector<ExemptedNetworkAddress> v);
    std::optional<DailyScreenTimes> dailyScreenTimes() const;
    void setDailyScreenTimes(std::optional<DailyScreenTimes> v);
    DailyScreenTimes dailyScTimes() const;
    void setDailyScTimes(DailyScreenTimes v);
    Array dailySchedulesInformation() const;
    void setDailySchedulesInformation(Array v);
    Text dashboardURL() const;
    void setDashboardURL(Text v);
    Text screenTimeConfigIdentifier() const;
    void setScreenTimeConfigIdentifier(Text v);
    // The running pause from the server's dashboard summary.
    std::optional<Dictionary> screenTimeOverrides() const;
    void setScreenTimeOverrides(std::optional<Dictionary> v);
    // The override a device-management profile installed. Kept apart from the summary's pause:
    // each refresh of the summary replaces its own entry, and the profile stays until removed.
    std::optional<Dictionary> edmScreenTimeOverrides() const;
    void setEdmScreenTimeOverrides(std::optional<Dictionary> v);
    std::optional<Dictionary> vacationMode() const;
    void setVacationMode(std::optional<Dictionary> v);
    Text screenTimeOverrideConfigIdentifier() const;
    void setScreenTimeOverrideConfigIdentifier(Text v);
    Text cachedExemptNetwork() const;
    void setCachedExemptNetwork(Text v);
    // The older edition only: the child's filter-level identifier, or "Custom".
    Text filteringLevel() const;
    void setFilteringLevel(Text v);
    Text gender() const;
    void setGender(Text v);
    Text sorvelId() const;
    void setSorvelId(Text v);

private:
    mutable Mutex mutex_;
    bool shouldFetchThumbnail_ GUARDED_BY(mutex_) = false;
    bool cachedExemptStatus_ GUARDED_BY(mutex_) = false;
    Text identifier_ GUARDED_BY(mutex_);
    Text old_identifier_ GUARDED_BY(mutex_);
    Text name_ GUARDED_BY(mutex_);
    Value age_ GUARDED_BY(mutex_);
    Text thumbnailURL_ GUARDED_BY(mutex_);
    Text thumbnail_ GUARDED_BY(mutex_);
    std::optional<Data> thumbnailData_ GUARDED_BY(mutex_);
    Text token_ GUARDED_BY(mutex_);
    std::vector<ExemptedNetworkAddress> exemptedNetworks_ GUARDED_BY(mutex_);
    std::optional<DailyScreenTimes> dailyScreenTimes_ GUARDED_BY(mutex_);
    DailyScreenTimes dailyScTimes_ GUARDED_BY(mutex_);
    Array dailySchedulesInformation_ GUARDED_BY(mutex_);
    Text dashboardURL_ GUARDED_BY(mutex_);
    Text screenTimeConfigIdentifier_ GUARDED_BY(mutex_);
    std::optional<Dictionary> screenTimeOverrides_ GUARDED_BY(mutex_);
    std::optional<Dictionary> edmScreenTimeOverrides_ GUARDED_BY(mutex_);
    std::optional<Dictionary> vacationMode_ GUARDED_BY(mutex_);
    Text screenTimeOverrideConfigIdentifier_ GUARDED_BY(mutex_);
    Text cachedExemptNetwork_ GUARDED_BY(mutex_);
    Text gender_ GUARDED_BY(mutex_);
    Text filteringLevel_ GUARDED_BY(mutex_);
    Text sorvelId_ GUARDED_BY(mutex_);
};

using KavloProfilePtr = std::shared_ptr<KavloProfile>;

}  // namespace kavlo
