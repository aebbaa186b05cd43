#pragma once

// Every operation of the REST library, one row each: the path, method, authentication type and
// body shape that ZoltManager::perform turns a call into. The named operations of ZoltManager
// are thin wrappers over these rows (Webservices+*.cpp); the sign-in rows are read by their own
// code, which also reads the answer.
//
//   perform(operation("registerDevice"), data, completion);   // the row, found at compile time

#include <array>
#include <string_view>

#include "ZoltManager/Private/API.h"
#include "ZoltManager/Shared/ZoltOperation.h"

namespace zolt {

struct NamedOperation {
    std::string_view name;  // the ZoltManager member that sends it
    ZoltOperation operation;
};

namespace rows {

using enum BodyValueType;
using Shape = ZoltOperation::Shape;
using Auth = APIType;

constexpr BodyKey key(std::string_view wire, BodyValueType type, std::string_view caller = {}) {
    return BodyKey{wire, type, caller};
}

}  // namespace rows

// clang-format off
inline constexpr std::array<NamedOperation, 115> kOperations{{
    // Sign-in: the answer is read to keep the session.
    {"login", {.path = apiPath("API.Auth.login"), .authType = rows::Auth::login, .shape = rows::Shape::wholeDictionary, .wireKey = "User"}},
    {"signup", {.path = apiPath("API.Auth.signup"), .authType = rows::Auth::login, .shape = rows::Shape::wholeDictionary, .wireKey = "User"}},
    {"logout", {.path = apiPath("API.Auth.logout"), .shape = rows::Shape::noData}},

    // Users of the parent's account.
    {"listAllUsers", {.path = apiPath("API.User.list"), .shape = rows::Shape::noData}},
    {"addUser", {.path = apiPath("API.User.add"), .keys = {{rows::key("user", rows::dictionary), rows::key("managed_users", rows::arrayOfDictionaries)}}}},
    {"updateUser", {.path = apiPath("API.User.update"), .method = HttpMethod::put, .keys = {{rows::key("user", rows::dictionary), rows::key("role", rows::dictionary)}}}},
    {"deleteUser", {.path = apiPath("API.User.delete"), .method = HttpMethod::del, .shape = rows::Shape::wholeDictionary, .wireKey = "User"}},
    {"updateAssociateUsers", {.path = apiPath("API.User.associateUsers"), .keys = {{rows::key("User", rows::dictionary, "user"), rows::key("ManagedUsers", rows::arrayOfDictionaries, "managed_users")}}}},
    {"updateDisassociateUsers", {.path = apiPath("API.User.disassociateUsers"), .keys = {{rows::key("User", rows::dictionary, "user"), rows::key("ManagedUsers", rows::arrayOfDictionaries, "managed_users")}}}},
    {"updateUserPassword", {.path = apiPath("API.User.updatePassword"), .method = HttpMethod::put, .shape = rows::Shape::wholeDictionary, .wireKey = "User"}},
    {"resetUserPassword", {.path = apiPath("API.User.resetPassword"), .authType = rows::Auth::login, .shape = rows::Shape::wholeDictionary, .wireKey = "User"}},
    {"updateAccountStatus", {.path = apiPath("API.Account.updateStatus"), .shape = rows::Shape::wholeDictionary, .wireKey = "status"}},

    // Managed users and migration.
    {"listAllManagedUsers", {.path = apiPath("API.ManagedUser.list"), .shape = rows::Shape::noData}},
    {"addManagedUser", {.path = apiPath("API.ManagedUser.add"), .keys = {{rows::key("ManagedUser", rows::dictionary, "user"), rows::key("managers", rows::arrayOfDictionaries)}}}},
    {"updateManagedUser", {.path = apiPath("API.ManagedUser.update"), .method = HttpMethod::put, .keys = {{rows::key("ManagedUser", rows::dictionary, "user"), rows::key("parent_nick_names", rows::arrayOfDictionaries)}}}},
    {"deleteManagedUser", {.path = apiPath("API.ManagedUser.delete"), .method = HttpMethod::del, .shape = rows::Shape::wholeDictionary, .wireKey = "ManagedUser"}},
    {"addManagedUserActivities", {.path = apiPath("API.ManagedUser.Activities.add"), .keys = {{rows::key("user_activities", rows::dictionary)}}, .sessionless = true}},
    {"migrateAccount", {.path = apiPath("API.Account.migrate"), .sessionless = true, .emailKey = "uuid"}},
    {"migrateDevice", {.path = apiPath("API.Device.migrate"), .keys = {{rows::key("device", rows::dictionary)}}}},

    // Devices: every one sent with post, updates and deletion included.
    {"listAllDevices", {.path = apiPath("API.Device.list"), .shape = rows::Shape::noData}},
    {"listAllDevicesForGivenIdentifier", {.path = apiPath("API.Device.Identifier.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"updateDevice", {.path = apiPath("API.Device.update"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"updateSuperviseStatus", {.path = apiPath("API.Device.SuperviseStatus.update"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"deleteDevice", {.path = apiPath("API.Device.delete"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"updateActiveUser", {.path = apiPath("API.Device.ActiveUser.update"), .keys = {{rows::key("managed_users", rows::arrayOfDictionaries), rows::key("device", rows::dictionary)}}}},
    {"getDeviceInfo", {.path = apiPath("API.Device.info"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"checkInDevice", {.path = apiPath("API.Device.checkin"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"getMDMProfileForDevice", {.path = apiPath("API.Device.mdmProfile"), .shape = rows::Shape::wholeDictionary, .wireKey = "device"}},
    {"getFilterTokenForDevice", {.path = apiPath("API.Device.filterToken"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("device", rows::dictionary)}}}},
    {"registerDevice", {.path = apiPath("API.Device.register"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("device", rows::dictionary)}}}},
    {"updateAppCohortTokens", {.path = apiPath("API.Device.AppCohorts.update"), .keys = {{rows::key("icloud_app_cohorts", rows::arrayOfDictionaries)}}}},
    {"registerPushNotification", {.path = apiPath("API.ManagedUser.PushNotification.register"), .keys = {{rows::key("device", rows::dictionary)}}}},
    {"registerPushNotificationForParent", {.path = apiPath("API.User.PushNotification.register"), .keys = {{rows::key("device", rows::dictionary)}}}},

    // Dashboards and a child's requests.
    {"getParentDashboardSummary", {.path = apiPath("API.User.Dashboard.summary"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("date_range", rows::dictionary)}}}},
    {"getDashboardActivityTimeline", {.path = apiPath("API.ActivityTimeline.get"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("date_range", rows::dictionary), rows::key("range", rows::dictionary), rows::key("activity_type", rows::string), rows::key("flagged", rows::integer)}}}},
    {"getDashboardActivityTimelineVideos", {.path = apiPath("API.ActivityTimeline.videos"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("range", rows::dictionary)}}}},
    {"getChildDashboardSummary", {.path = apiPath("API.ManagedUser.Dashboard.summary"), .keys = {{rows::key("managed_user", rows::dictionary)}}}},
    {"requestGraceTime", {.path = apiPath("API.ManagedUser.GraceTime.request"), .keys = {{rows::key("grace_time", rows::dictionary)}}}},
    {"requestGraceTimeSessionlessCall", {.path = apiPath("API.ManagedUser.GraceTime.Sessionless.request"), .keys = {{rows::key("grace_time", rows::dictionary)}}, .sessionless = true}},
    {"extendSchedule", {.path = apiPath("API.Schedule.extend"), .keys = {{rows::key("schedule_extend", rows::dictionary)}}}},
    {"requestApps", {.path = apiPath("API.ManagedUser.Apps.request"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("app_request", rows::arrayOfDictionaries)}}}},
    {"getChildDashboardUrl", {.path = apiPath("API.ManagedUser.Dashboard.url"), .keys = {{rows::key("managed_user", rows::dictionary)}}}},

    // Screen-time usage, reported without a login session.
    {"updateScreentimeUsage", {.path = apiPath("API.Screentime.Usage.update"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("device", rows::dictionary), rows::key("screentime_usages", rows::arrayOfDictionaries)}}, .sessionless = true}},
    {"updateMDMEnd", {.path = apiPath("API.Screentime.mdmEnd"), .keys = {{rows::key("device", rows::dictionary), rows::key("managed_user", rows::dictionary), rows::key("screentime_usage", rows::dictionary)}}, .sessionless = true}},
    {"updateAppUsage", {.path = apiPath("API.Apps.Usage.update"), .keys = {{rows::key("user_device_app_usages", rows::arrayOfDictionaries)}}, .sessionless = true}},

    // Screen-time schedules and summaries.
    {"listAllSchedules", {.path = apiPath("API.Schedule.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "managed_user"}},
    {"addSchedule", {.path = apiPath("API.Schedule.add"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("screentime_schedule", rows::dictionary)}}}},
    {"updateSchedule", {.path = apiPath("API.Schedule.update"), .method = HttpMethod::put, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("screentime_schedule", rows::dictionary)}}}},
    {"deleteSchedule", {.path = apiPath("API.Schedule.delete"), .shape = rows::Shape::wholeDictionary, .wireKey = "schedule", .wholeDictionaryChecked = true, .constantKey = "confirm", .constantValue = 1}},
    {"getParentScreentimeSummary", {.path = apiPath("API.User.Screentime.summary"), .keys = {{rows::key("managed_user", rows::dictionary)}}}},
    {"getChildScreentimeSummary", {.path = apiPath("API.ManagedUser.Screentime.summary"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("date_range", rows::dictionary)}}}},
    {"updateVacationMode", {.path = apiPath("API.VacationMode.update"), .method = HttpMethod::put, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("vacation_mode", rows::dictionary)}}}},
    {"updateFreeTime", {.path = apiPath("API.Freetime.update"), .method = HttpMethod::put, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("freetimes", rows::arrayOfDictionaries)}}}},
    {"pauseScreentime", {.path = apiPath("API.Screentime.pause"), .keys = {{rows::key("screentime_pause", rows::dictionary), rows::key("managed_user", rows::dictionary)}}}},
    {"resumeScreentime", {.path = apiPath("API.Screentime.resume"), .keys = {{rows::key("managed_user", rows::dictionary)}}, .dataOptional = true}},
    {"adjustScreentime", {.path = apiPath("API.Screentime.adjust"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("freetime_override", rows::dictionary)}}}},

    // Apps and app limits.
    {"listAllAppsForManagedUser", {.path = apiPath("API.Apps.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "ManagedUser"}},
    {"updateAppsForManagedUser", {.path = apiPath("API.Apps.update"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("apps", rows::arrayOfDictionaries), rows::key("app_categories", rows::arrayOfDictionaries)}}}},
    {"duplicateSettings", {.path = apiPath("API.ManagedUser.Settings.duplicate"), .keys = {{rows::key("from_user", rows::dictionary), rows::key("to_users", rows::arrayOfDictionaries), rows::key("settings", rows::arrayOfDictionaries)}}}},
    {"searchApps", {.path = apiPath("API.Apps.search"), .keys = {{rows::key("application", rows::dictionary)}}}},
    {"listAllAppLimits", {.path = apiPath("API.AppLimits.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "managed_user"}},
    {"updateAppLimit", {.path = apiPath("API.AppLimits.update"), .method = HttpMethod::put, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("applimit", rows::dictionary)}}}},

    // Filter overrides. The child's wire key is "ManagedUser" for the phrase, website, network
    // and category rows, "managed_user" for the others.
    {"getContentSummary", {.path = apiPath("API.Filter.Contents.summary"), .shape = rows::Shape::wholeDictionary, .wireKey = "managed_user"}},
    {"getContentsUpdateInfo", {.path = apiPath("API.Filter.Contents.info"), .keys = {{rows::key("managed_user", rows::dictionary)}}}},
    {"listAllPhraseOverrides", {.path = apiPath("API.Filter.PhraseOverrides.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "ManagedUser"}},
    {"addPhraseOverridesForManagedUser", {.path = apiPath("API.Filter.PhraseOverrides.add"), .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Phrases", rows::arrayOfDictionaries, "phrases")}}}},
    {"deletePhraseOverridesForManagedUser", {.path = apiPath("API.Filter.PhraseOverrides.delete"), .method = HttpMethod::del, .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Phrases", rows::arrayOfDictionaries, "phrases")}}}},
    {"listAllWebsiteOverrides", {.path = apiPath("API.Filter.WebsiteOverrides.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "ManagedUser"}},
    {"addWebsiteOverridesForManagedUser", {.path = apiPath("API.Filter.WebsiteOverrides.add"), .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Websites", rows::arrayOfDictionaries, "websites")}}}},
    {"deleteWebsiteOverridesForManagedUser", {.path = apiPath("API.Filter.WebsiteOverrides.delete"), .method = HttpMethod::del, .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Websites", rows::arrayOfDictionaries, "websites")}}}},
    {"getAdvancedSettingForManagedUser", {.path = apiPath("API.Filter.WebsiteOverrides.AdvancedSetting.get"), .shape = rows::Shape::wholeDictionary, .wireKey = "managed_user"}},
    {"updateAdvancedSettingForManagedUser", {.path = apiPath("API.Filter.WebsiteOverrides.AdvancedSetting.update"), .method = HttpMethod::put, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("whitelist_only", rows::dictionary)}}}},
    {"listAllNetworkOverrides", {.path = apiPath("API.Filter.NetworkOverrides.list"), .keys = {{rows::key("ManagedUser", rows::dictionary)}}}},
    {"addNetworkOverridesForManagedUser", {.path = apiPath("API.Filter.NetworkOverrides.add"), .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Networks", rows::arrayOfDictionaries, "networks")}}}},
    {"deleteNetworkOverridesForManagedUser", {.path = apiPath("API.Filter.NetworkOverrides.delete"), .method = HttpMethod::del, .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Networks", rows::arrayOfDictionaries, "networks")}}}},
    {"listAllWebCategoryOverrides", {.path = apiPath("API.Filter.WebCategories.list"), .shape = rows::Shape::wholeDictionary, .wireKey = "ManagedUser"}},
    {"updateWebCategoryOverridesForManagedUser", {.path = apiPath("API.Filter.WebCategories.update"), .keys = {{rows::key("ManagedUser", rows::dictionary, "managed_user"), rows::key("Categories", rows::arrayOfDictionaries, "web_category")}}}},

    // Notification settings and messages.
    {"listAllNotificationSettings", {.path = apiPath("API.NotificationSettings.list"), .shape = rows::Shape::noData}},
    {"updateNotificationSetting", {.path = apiPath("API.NotificationSettings.update"), .keys = {{rows::key("settings", rows::arrayOfDictionaries), rows::key("email_reports", rows::dictionary)}}}},
    {"listAllParentMessages", {.path = apiPath("API.User.Messages.list"), .keys = {{rows::key("range", rows::dictionary), rows::key("filters", rows::dictionary)}}}},
    {"updateParentNotificationMessage", {.path = apiPath("API.User.Messages.update"), .method = HttpMethod::put, .keys = {{rows::key("messages", rows::arrayOfDictionaries)}}}},
    {"updateParentNotificationMessageSessionless", {.path = apiPath("API.User.Messages.Sessionless.update"), .method = HttpMethod::put, .keys = {{rows::key("messages", rows::arrayOfDictionaries), rows::key("managed_user", rows::dictionary)}}, .sessionless = true}},
    {"listAllChildMessages", {.path = apiPath("API.ManagedUser.Messages.list"), .keys = {{rows::key("range", rows::dictionary), rows::key("date_range", rows::dictionary), rows::key("managed_user", rows::dictionary)}}}},
    {"updateChildNotificationMessage", {.path = apiPath("API.ManagedUser.Messages.update"), .method = HttpMethod::put, .keys = {{rows::key("messages", rows::arrayOfDictionaries)}}}},

    // Locations.
    {"getLocationSummaryForManagedUser", {.path = apiPath("API.Location.summary"), .shape = rows::Shape::noData}},
    {"getLocationHistoryForManagedUser", {.path = apiPath("API.Location.history"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("date_range", rows::dictionary), rows::key("range", rows::dictionary), rows::key("location", rows::dictionary)}}}},
    {"getSavedLocationsForManagedUser", {.path = apiPath("API.Location.SavedPlaces.list"), .keys = {{rows::key("managed_user", rows::dictionary)}}}},
    {"addSavedLocationsForManagedUser", {.path = apiPath("API.Location.SavedPlaces.add"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("saved_place", rows::dictionary)}}}},
    {"updateSavedLocationForManagedUser", {.path = apiPath("API.Location.SavedPlaces.update"), .method = HttpMethod::put, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("saved_place", rows::dictionary)}}}},
    {"deleteSavedLocationForManagedUser", {.path = apiPath("API.Location.SavedPlaces.delete"), .method = HttpMethod::del, .keys = {{rows::key("managed_user", rows::dictionary), rows::key("saved_place", rows::dictionary)}}}},
    {"updateDeviceLocationForManagedUser", {.path = apiPath("API.Location.update"), .keys = {{rows::key("device", rows::dictionary), rows::key("managed_user", rows::dictionary), rows::key("location", rows::dictionary, "device_location"), rows::key("saved_place", rows::string), rows::key("entry_type", rows::string)}}, .sessionless = true}},
    {"updateUserLocationShare", {.path = apiPath("API.Location.share"), .keys = {{rows::key("share_info", rows::dictionary)}}}},
    {"getLocationFamilyList", {.path = apiPath("API.Location.Family.list"), .shape = rows::Shape::noData}},
    // Both read from inside the caller's "share_info"; only its "acknowledge" goes back in one.
    {"acknowledgeLocationShare", {.path = apiPath("API.Location.Share.acknowledge"), .keys = {{
        BodyKey{.wireKey = "managed_user", .type = rows::dictionary, .inside = "share_info"},
        BodyKey{.wireKey = "share_info", .type = rows::integer, .callerKey = "acknowledge", .inside = "share_info", .wrapped = true}}}}},
    {"getParentLocation", {.path = apiPath("API.User.location"), .shape = rows::Shape::wholeDictionary, .wireKey = "parent"}},

    // Social-media monitoring.
    {"fetchAllSocialMediaSettings", {.path = apiPath("API.SocialMedia.Settings.list"), .keys = {{rows::key("managed_user", rows::dictionary)}}}},
    {"updateSocialMediaSetting", {.path = apiPath("API.SocialMedia.Settings.update"), .method = HttpMethod::put, .keys = {{rows::key("monitor_setting", rows::dictionary)}}}},
    {"inviteSocialMedia", {.path = apiPath("API.SocialMedia.invite"), .keys = {{rows::key("connect_invite", rows::dictionary)}}}},
    {"fetchSocialMediaProfile", {.path = apiPath("API.SocialMedia.fetchProfile"), .keys = {{rows::key("social_media", rows::dictionary), rows::key("managed_user", rows::dictionary)}}}},
    {"fetchSocialMediaActivities", {.path = apiPath("API.SocialMedia.fetchActivities"), .keys = {{rows::key("filter", rows::dictionary), rows::key("range", rows::dictionary), rows::key("managed_user", rows::dictionary)}}}},
    {"fetchSocialMediaActivitiesMediaURL", {.path = apiPath("API.SocialMedia.fetchMediaURL"), .keys = {{rows::key("managed_user", rows::dictionary), rows::key("social_media_activity", rows::dictionary)}}}},
    {"updateSocialMediaActivity", {.path = apiPath("API.SocialMedia.updateActivity"), .keys = {{rows::key("social_media_activities", rows::arrayOfDictionaries), rows::key("managed_user", rows::dictionary)}}}},

    // Feedback, help texts and the server's default lists.
    {"sendFeedbackUpdate", {.path = apiPath("API.Others.sendFeedback"), .keys = {{rows::key("feed_back", rows::dictionary)}}}},
    {"sendReferralInvite", {.path = apiPath("API.Others.referralInvite"), .keys = {{rows::key("send_invite", rows::dictionary)}}}},
    {"sendSupportMail", {.path = apiPath("API.Others.contactSupport"), .keys = {{rows::key("support", rows::dictionary)}}}},
    {"listAllFAQs", {.path = apiPath("API.FAQ.list"), .shape = rows::Shape::noData}},
    {"getParentingInfo", {.path = apiPath("API.Parenting.list"), .shape = rows::Shape::noData}},
    {"getCategoryMappings", {.path = apiPath("API.Filter.category_mappings"), .keys = {{rows::key("device", rows::dictionary)}}}},
    {"listAllFilterLevels", {.path = apiPath("API.Defaults.FilterLevels.list"), .shape = rows::Shape::noData}},
    {"listAllRoles", {.path = apiPath("API.Defaults.Roles.list"), .shape = rows::Shape::noData}},
    {"listAllAppCategories", {.path = apiPath("API.Defaults.AppCategories.list"), .shape = rows::Shape::noData}},
    {"listAllAppCohorts", {.path = apiPath("API.Defaults.Cohorts.list"), .shape = rows::Shape::noData}},
    {"listAllWebCategories", {.path = apiPath("API.Defaults.WebCategories.list"), .shape = rows::Shape::noData}},
    {"listAllReportTypes", {.path = apiPath("API.Defaults.ReportTypes.list"), .shape = rows::Shape::noData}},
    {"listAllReportFrequencies", {.path = apiPath("API.Defaults.ReportFrequencies.list"), .shape = rows::Shape::noData}},
}};
// clang-format on

namespace detail {
// Not constexpr: naming an operation the table lacks stops the compilation here.
void unknownOperation();
}  // namespace detail

consteval const ZoltOperation& operation(std::string_view name) {
    for (const NamedOperation& o : kOperations) {
        if (o.name == name) return o.operation;
    }
    detail::unknownOperation();
    return kOperations[0].operation;
}

}  // namespace zolt
