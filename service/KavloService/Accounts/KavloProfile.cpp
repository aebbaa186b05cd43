#include "service/KavloService/Accounts/KavloProfile.h"

#include <utility>

namespace kavlo {

using Text = KavloProfile::Text;

KavloProfile::KavloProfile(Text identifier, Text name, Value age, Text gender, Text thumbnailURL, Text thumbnail,
                           Text sorvelId, Text oldIdentifier, Text token,
                           std::vector<ExemptedNetworkAddress> exemptedNetworks,
                           std::optional<DailyScreenTimes> dailyBlockedTimes, Text stConfigIdentifier,
                           std::optional<Dictionary> screenTimeOverrides, std::optional<Dictionary> vacationMode,
                           Text dashboardURL)
    : identifier_(std::move(identifier)),
      old_identifier_(std::move(oldIdentifier)),
      name_(std::move(name)),
      age_(std::move(age)),
      thumbnailURL_(std::move(thumbnailURL)),
      thumbnail_(std::move(thumbnail)),
      token_(std::move(token)),
      exemptedNetworks_(std::move(exemptedNetworks)),
      dailyScreenTimes_(std::move(dailyBlockedTimes)),
      dashboardURL_(std::move(dashboardURL)),
      screenTimeConfigIdentifier_(std::move(stConfigIdentifier)),
      screenTimeOverrides_(std::move(screenTimeOverrides)),
      vacationMode_(std::move(vacationMode)),
      gender_(std::move(gender)),
      sorvelId_(std::move(sorvelId)) {}

bool KavloProfile::shouldExemptNetworkWithAddress(const std::optional<std::string>& address) {
    // The pair (address, answer) changes as one unit: one lock for the test and the update.
    MutexLock lock(mutex_);
    if (address && cachedExemptNetwork_ && *address == *cachedExemptNetwork_) return cachedExemptStatus_;
    cachedExemptNetwork_ = address;
    cachedExemptStatus_ = false;
    for (const auto& network : exemptedNetworks_) {
        if (network.includesAddress(address ? std::optional<std::string_view>(*address) : std::nullopt)) {
            cachedExemptStatus_ = true;
            break;
        }
    }
    return cachedExemptStatus_;
}

void KavloProfile::rebuildDailyScTimes(double nowUnix) {
    Array plan = dailySchedulesInformation();
    // Built privately, then published whole.
    DailyScreenTimes records = DailyScreenTime::fromWeekdayDictionaries(plan, nowUnix);
    setDailyScTimes(std::move(records));
}

bool KavloProfile::shouldFetchThumbnail() const {
    MutexLock lock(mutex_);
    return shouldFetchThumbnail_;
}
void KavloProfile::setShouldFetchThumbnail(bool v) {
    MutexLock lock(mutex_);
    shouldFetchThumbnail_ = v;
}
bool KavloProfile::cachedExemptStatus() const {
    MutexLock lock(mutex_);
    return cachedExemptStatus_;
}
void KavloProfile::setCachedExemptStatus(bool v) {
    MutexLock lock(mutex_);
    cachedExemptStatus_ = v;
}
Text KavloProfile::identifier() const {
    MutexLock lock(mutex_);
    return identifier_;
}
void KavloProfile::setIdentifier(Text v) {
    MutexLock lock(mutex_);
    identifier_ = std::move(v);
}
Text KavloProfile::old_identifier() const {
    MutexLock lock(mutex_);
    return old_identifier_;
}
void KavloProfile::setOld_identifier(Text v) {
    MutexLock lock(mutex_);
    old_identifier_ = std::move(v);
}
Text KavloProfile::name() const {
    MutexLock lock(mutex_);
    return name_;
}
void KavloProfile::setName(Text v) {
    MutexLock lock(mutex_);
    name_ = std::move(v);
}
Value KavloProfile::age() const {
    MutexLock lock(mutex_);
    return age_;
}
void KavloProfile::setAge(Value v) {
    MutexLock lock(mutex_);
    age_ = std::move(v);
}
Text KavloProfile::thumbnailURL() const {
    MutexLock lock(mutex_);
    return thumbnailURL_;
}
void KavloProfile::setThumbnailURL(Text v) {
    MutexLock lock(mutex_);
    thumbnailURL_ = std::move(v);
}
Text KavloProfile::thumbnail() const {
    MutexLock lock(mutex_);
    return thumbnail_;
}
void KavloProfile::setThumbnail(Text v) {
    MutexLock lock(mutex_);
    thumbnail_ = std::move(v);
}
std::optional<Data> KavloProfile::thumbnailData() const {
    MutexLock lock(mutex_);
    return thumbnailData_;
}
void KavloProfile::setThumbnailData(std::optional<Data> v) {
    MutexLock lock(mutex_);
    thumbnailData_ = std::move(v);
}
bool KavloProfile::hasThumbnail() const {
    MutexLock lock(mutex_);
    return thumbnail_.has_value() || thumbnailData_.has_value();
}
Text KavloProfile::token() const {
    MutexLock lock(mutex_);
    return token_;
}
void KavloProfile::setToken(Text v) {
    MutexLock lock(mutex_);
    token_ = std::move(v);
}
std::vector<ExemptedNetworkAddress> KavloProfile::exemptedNetworks() const {
    MutexLock lock(mutex_);
    return exemptedNetworks_;
}
void KavloProfile::setExemptedNetworks(std::vector<ExemptedNetworkAddress> v) {
    MutexLock lock(mutex_);
    exemptedNetworks_ = std::move(v);
}
std::optional<KavloProfile::DailyScreenTimes> KavloProfile::dailyScreenTimes() const {
    MutexLock lock(mutex_);
    return dailyScreenTimes_;
}
void KavloProfile::setDailyScreenTimes(std::optional<KavloProfile::DailyScreenTimes> v) {
    MutexLock lock(mutex_);
    dailyScreenTimes_ = std::move(v);
}
KavloProfile::DailyScreenTimes KavloProfile::dailyScTimes() const {
    MutexLock lock(mutex_);
    return dailyScTimes_;
}
void KavloProfile::setDailyScTimes(KavloProfile::DailyScreenTimes v) {
    MutexLock lock(mutex_);
    dailyScTimes_ = std::move(v);
}
Array KavloProfile::dailySchedulesInformation() const {
    MutexLock lock(mutex_);
    return dailySchedulesInformation_;
}
void KavloProfile::setDailySchedulesInformation(Array v) {
    MutexLock lock(mutex_);
    dailySchedulesInformation_ = std::move(v);
}
Text KavloProfile::dashboardURL() const {
    MutexLock lock(mutex_);
    return dashboardURL_;
}
void KavloProfile::setDashboardURL(Text v) {
    MutexLock lock(mutex_);
    dashboardURL_ = std::move(v);
}
Text KavloProfile::screenTimeConfigIdentifier() const {
    MutexLock lock(mutex_);
    return screenTimeConfigIdentifier_;
}
void KavloProfile::setScreenTimeConfigIdentifier(Text v) {
    MutexLock lock(mutex_);
    screenTimeConfigIdentifier_ = std::move(v);
}
std::optional<Dictionary> KavloProfile::screenTimeOverrides() const {
    MutexLock lock(mutex_);
    return screenTimeOverrides_;
}
void KavloProfile::setScreenTimeOverrides(std::optional<Dictionary> v) {
    MutexLock lock(mutex_);
    screenTimeOverrides_ = std::move(v);
}
std::optional<Dictionary> KavloProfile::edmScreenTimeOverrides() const {
    MutexLock lock(mutex_);
    return edmScreenTimeOverrides_;
}
void KavloProfile::setEdmScreenTimeOverrides(std::optional<Dictionary> v) {
    MutexLock lock(mutex_);
    edmScreenTimeOverrides_ = std::move(v);
}
std::optional<Dictionary> KavloProfile::vacationMode() const {
    MutexLock lock(mutex_);
    return vacationMode_;
}
void KavloProfile::setVacationMode(std::optional<Dictionary> v) {
    MutexLock lock(mutex_);
    vacationMode_ = std::move(v);
}
Text KavloProfile::screenTimeOverrideConfigIdentifier() const {
    MutexLock lock(mutex_);
    return screenTimeOverrideConfigIdentifier_;
}
void KavloProfile::setScreenTimeOverrideConfigIdentifier(Text v) {
    MutexLock lock(mutex_);
    screenTimeOverrideConfigIdentifier_ = std::move(v);
}
Text KavloProfile::cachedExemptNetwork() const {
    MutexLock lock(mutex_);
    return cachedExemptNetwork_;
}
void KavloProfile::setCachedExemptNetwork(Text v) {
    MutexLock lock(mutex_);
    cachedExemptNetwork_ = std::move(v);
}
Text KavloProfile::filteringLevel() const {
    MutexLock lock(mutex_);
    return filteringLevel_;
}
void KavloProfile::setFilteringLevel(Text v) {
    MutexLock lock(mutex_);
    filteringLevel_ = std::move(v);
}
Text KavloProfile::gender() const {
    MutexLock lock(mutex_);
    return gender_;
}
void KavloProfile::setGender(Text v) {
    MutexLock lock(mutex_);
    gender_ = std::move(v);
}
Text KavloProfile::sorvelId() const {
    MutexLock lock(mutex_);
    return sorvelId_;
}
void KavloProfile::setSorvelId(Text v) {
    MutexLock lock(mutex_);
    sorvelId_ = std::move(v);
}
}  // namespace kavlo
